// Service records of velmora-sc as small JSON files, written atomically.
#include "service_common/sc/service_records.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "service_common/src/shared_folder.h"

namespace velmora::sc {

// Turns a service name into a path, and a ServiceRecord into JSON text and back. Reading runs from
// record_path through the shared folder's checked read to parse_record; writing runs through
// record_text first, so text that JSON cannot hold is refused before the record file is touched.
// The path functions use the name as it stands, so it has to pass valid_service_name beforehand,
// which refuses separators, "." and "..". split_command_line touches no file: it turns a stored
// bin_path into an argument list.
bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' ||
                 c == '_' || c == '.' || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::filesystem::path services_folder() { return service::service_data_dir() / "services"; }

std::filesystem::path record_path(std::string_view name) {
  return services_folder() / (std::string(name) + ".json");
}

std::optional<ServiceRecord> read_record(std::string_view name) {
  Result<std::optional<std::string>> bytes = service::read_shared_file_if_present(record_path(name));
  if (!bytes.ok()) {
    // Runs as root: a record another user could have written is never acted on. The reason goes
    // where an operator looks, apart from the tool's answer.
    Error refused = std::move(bytes).error().context("refusing the service record " + record_path(name).string());
    std::fprintf(stderr, "%s\n", refused.full().c_str());
    return std::nullopt;
  }
  // The outer result tells whether the file passed the checks, the inner optional whether there
  // was one. Absence is ordinary and stays silent.
  if (!*bytes) return std::nullopt;
  return parse_record(**bytes);
}

std::optional<ServiceRecord> parse_record(std::string_view text) {
  Result<nlohmann::json> parsed = parse_json_lenient(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& value = *parsed;
  // A missing key reads as empty, just like one of another type. The keys have to match those in
  // record_text; start_type is stored as "start".
  auto text_of = [&](const char* key) {
    auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  ServiceRecord record;
  record.bin_path = text_of("binPath");
  record.display_name = text_of("displayName");
  record.description = text_of("description");
  record.sid_type = text_of("sidType");
  record.start_type = text_of("start");
  record.depend = text_of("depend");
  auto pending = value.find("deletePending");
  record.delete_pending = pending != value.end() && pending->is_boolean() && pending->get<bool>();
  return record;
}

Result<std::string> record_text(const ServiceRecord& record) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"binPath", &record.bin_path}, {"displayName", &record.display_name}, {"description", &record.description},
      {"sidType", &record.sid_type}, {"start", &record.start_type},         {"depend", &record.depend}};
  // Checked ahead of dump, which throws on a string that is not UTF-8.
  for (const auto& [key, text] : fields)
    if (!is_valid_utf8(*text)) return Error(std::string("the service record's ") + key + " is not UTF-8");
  nlohmann::json value = {{"binPath", record.bin_path},         {"displayName", record.display_name},
                          {"description", record.description},  {"sidType", record.sid_type},
                          {"start", record.start_type},         {"depend", record.depend},
                          {"deletePending", record.delete_pending}};
  return value.dump(2);
}

Status write_record(std::string_view name, const ServiceRecord& record) {
  // Parent first: the services folder lies inside it.
  VEL_CHECK(service::ensure_shared_folder(service::service_data_dir()));
  VEL_CHECK(service::ensure_shared_folder(services_folder()));
  std::string text = VEL_TRY(record_text(record));
  return write_file_atomic(record_path(name), text, 0600);
}

void remove_record(std::string_view name) {
  // With an error code a failed removal does not throw; a record already gone is no error.
  std::error_code ec;
  std::filesystem::remove(record_path(name), ec);
}

// For example, "/opt/a b/svc" --port 5 with those quotes gives three words: /opt/a b/svc, --port
// and 5. A backslash is an ordinary character, and an unclosed quote runs to the end of the line.
std::vector<std::string> split_command_line(std::string_view command_line) {
  std::vector<std::string> words;
  std::string current;
  bool quoted = false;
  bool have_word = false;
  for (char c : command_line) {
    if (c == '"') {
      quoted = !quoted;
      // A quote opens a word even with nothing inside, so "" yields an empty argument.
      have_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (have_word) words.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next word.
      current.clear();
      have_word = false;
    } else {
      current += c;
      have_word = true;
    }
  }
  if (have_word) words.push_back(std::move(current));
  return words;
}

}  // namespace velmora::sc
