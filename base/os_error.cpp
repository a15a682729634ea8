// Text of operating-system error numbers, in the one form every error chain uses.
#include "base/os_error.h"

#include <system_error>

namespace velmora {

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

Error os_error(int error_number) { return Error(os_error_text(error_number)); }

}  // namespace velmora
