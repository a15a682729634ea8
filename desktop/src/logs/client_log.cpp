// The front end's log entries go to the same file as the program's own, unchanged.
#include "desktop/src/logs/client_log.h"

#include "core/src/log/error_report_log.h"

namespace velmora::desktop {

Status report_client_log(const core::ClientLogRequest& request) {
  return core::append_error_report(request.level ? *request.level : "INFO", request.source, request.message,
                                   request.details);
}

Status report_client_error(const core::ErrorReportRequest& request) {
  return core::append_error_report("ERROR", request.source, request.message, request.details);
}

}  // namespace velmora::desktop
