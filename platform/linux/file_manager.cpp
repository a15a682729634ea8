// The file manager on Linux: FileManager1.ShowItems through gdbus, else xdg-open on the folder; both
// through the process runner, never a shell.
#include "platform/file_manager.h"

#include <chrono>

#include "base/process_runner.h"

namespace velmora::platform {

namespace {

// A D-Bus call that hangs (no file manager answering) must not hold the caller for long.
constexpr std::chrono::milliseconds kShowItemsTimeout{5000};

bool is_uri_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char c : path.string()) {
    auto byte = static_cast<unsigned char>(c);
    if (is_uri_unreserved(byte)) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    }
  }
  return uri;
}

Status open_folder_in_file_manager(const std::filesystem::path& folder) {
  ProcessRequest request;
  request.program = "xdg-open";
  request.args = {folder.string()};
  return process_runner().spawn_detached(request);
}

Status reveal_in_file_manager(const std::filesystem::path& file) {
  ProcessRequest request;
  request.program = "gdbus";
  // The URI holds no quote or bracket once percent-encoded, so it is safe inside the GVariant text.
  request.args = {"call",
                  "--session",
                  "--dest",
                  "org.freedesktop.FileManager1",
                  "--object-path",
                  "/org/freedesktop/FileManager1",
                  "--method",
                  "org.freedesktop.FileManager1.ShowItems",
                  "['" + file_uri(file) + "']",
                  ""};
  request.timeout = kShowItemsTimeout;
  auto shown = process_runner().run(request);
  if (shown.ok() && shown->success()) return {};
  return open_folder_in_file_manager(file.parent_path());
}

}  // namespace velmora::platform
