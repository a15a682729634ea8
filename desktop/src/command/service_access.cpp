// Telling apart why a local service cannot be used.
#include "desktop/src/command/service_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::desktop {

namespace {

bool never_connected(const Error& failure, std::string_view not_running_text) {
  for (const auto& message : failure.chain())
    if (message == not_running_text || message.find("Couldn't connect to server") != std::string::npos ||
        message.find("Connection refused") != std::string::npos || message.find("Failed to connect") != std::string::npos)
      return true;
  return false;
}

}  // namespace

ServiceProblem local_service_problem(const std::filesystem::path& token_file, const Error& failure,
                                     std::string_view not_running_text) {
  // Non-blocking, so a FIFO in the file's place never holds the caller.
  const int fd = ::open(token_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // The shared folder is open to the group only: outside it even the file's existence is hidden.
    if (errno == EACCES || errno == EPERM) return {"no_token_access", std::nullopt};
    return {"not_running", std::nullopt};
  }
  ::close(fd);
  if (never_connected(failure, not_running_text)) return {"not_running", std::nullopt};
  return {"error", failure.message()};
}

}  // namespace velmora::desktop
