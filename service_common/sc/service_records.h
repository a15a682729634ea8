// velmora-sc's own bookkeeping: one record per installed service under the shared data folder
// ("services/<name>.json"), and the command line a record names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::sc {

struct ServiceRecord {
  std::string bin_path;  // the command line, quoted as on Windows
  std::string display_name;
  std::string description;
  std::string sid_type;
  std::string start_type;
  std::string depend;
  bool delete_pending = false;  // deleted while running: removed when it stops
  bool operator==(const ServiceRecord&) const = default;
};

// Letters, digits and "$_.-" only, 1 to 128 characters, so a name is always a plain file name.
bool valid_service_name(std::string_view name);

std::filesystem::path services_folder();
std::filesystem::path record_path(std::string_view name);

// None when there is no record, and when it fails the shared folder's checks (no link, a regular
// file of root's in a folder only root can change): then the reason goes to standard error.
std::optional<ServiceRecord> read_record(std::string_view name);
// Fails, writing nothing, when record_text does.
Status write_record(std::string_view name, const ServiceRecord& record);
// A record file's text; none when it is not a JSON object. Fields of another type read as empty.
std::optional<ServiceRecord> parse_record(std::string_view text);
// The text write_record stores; fails, naming the field, when a field is not UTF-8 (JSON text cannot
// carry it, and a changed command line would run another program).
Result<std::string> record_text(const ServiceRecord& record);
void remove_record(std::string_view name);

// Splits a command line at blanks outside double quotes; the quotes are dropped.
std::vector<std::string> split_command_line(std::string_view command_line);

}  // namespace velmora::sc
