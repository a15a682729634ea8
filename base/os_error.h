// How an operating-system error number reads in an error text: the system's description
// followed by its number, e.g. "No such file or directory (os error 2)".
#pragma once

#include <string>

#include "base/result.h"

namespace velmora {

std::string os_error_text(int error_number);

// An Error holding os_error_text(error_number).
Error os_error(int error_number);

}  // namespace velmora
