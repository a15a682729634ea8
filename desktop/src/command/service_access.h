// Why the program cannot use one of the two local services, told apart for the user: the service is
// not running, this user may not read its token (not in the "velmora" group yet), or the service
// answered with an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::desktop {

struct ServiceProblem {
  std::string kind;                   // "not_running", "no_token_access" or "error"
  std::optional<std::string> detail;  // the service's own text, for "error"
};

// `failure` is what the request gave; `not_running_text` is the client's own text for a service it
// could not reach (a request that never connected, or a token that is not there).
ServiceProblem local_service_problem(const std::filesystem::path& token_file, const Error& failure,
                                     std::string_view not_running_text);

}  // namespace velmora::desktop
