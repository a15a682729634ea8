// The front end's two logging commands, thin wrappers around the error-report log.
#pragma once

#include "base/result.h"
#include "core/src/bridge/command_records.h"

namespace velmora::desktop {

// Level as given ("INFO" when none), target `source`; fails with the system's text.
Status report_client_log(const core::ClientLogRequest& request);
// Level "ERROR", target `source`; fails with the system's text.
Status report_client_error(const core::ErrorReportRequest& request);

}  // namespace velmora::desktop
