// Which built-in window-shell operations the pages of which windows may call, as compiled-in data,
// and the check the shell applies to every call from a page. The program's own commands are open to
// every page served from the embedded front end and closed to remote pages.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velmora::desktop {

// The windows whose pages are granted operations.
inline constexpr std::string_view kGrantedWindows[] = {"dashboard", "main", "side-tab-button", "side-tab-popover"};

// One built-in operation of the shell, and whether pages are granted it.
struct ShellOperation {
  std::string_view module;
  std::string_view name;
  bool granted;
};

// All 169 operations of the eleven modules, module by module.
std::span<const ShellOperation> shell_operations();

// The key of an operation. Pages invoke it by "<module>.<name>"; the program's commands have no module.
struct OperationKey {
  std::string module;
  std::string name;
  auto operator<=>(const OperationKey&) const = default;
  bool operator==(const OperationKey&) const = default;
  std::string invoke_name() const { return module.empty() ? name : module + "." + name; }
};

// "window.inner_size" -> {window, inner_size}; a name without "." is a program command.
OperationKey operation_key_from_invoke_name(std::string_view invoked);

// A glob pattern for window or webview labels ("*", "?", "[...]", "\" escapes), case-sensitive.
class LabelPattern {
 public:
  // Fails for an unterminated "[" class or a trailing "\".
  static Result<LabelPattern> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }
  bool operator==(const LabelPattern&) const = default;

 private:
  std::string text_;
};

// Where a page came from: served by the shell from the embedded front end, or anything else.
struct PageOrigin {
  bool local = true;
  std::string url;  // the page's address (remote pages)
  static PageOrigin local_page() { return {true, {}}; }
  static PageOrigin remote_page(std::string url) { return {false, std::move(url)}; }
};

struct GrantContext {
  bool local = true;
  std::optional<LabelPattern> remote_url;  // remote grants only
  bool operator==(const GrantContext&) const = default;
};

struct CommandGrant {
  GrantContext context;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<uint64_t> scope;
  bool operator==(const CommandGrant&) const = default;
};

// One permission of a module: the operations it allows or denies.
struct Permission {
  std::string identifier;  // "allow-inner-size", "deny-inner-size"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const Permission&) const = default;
};

struct PermissionTable {
  std::map<std::string, Permission> permissions;
  std::vector<std::string> default_set;  // identifiers; "<module>:default" for the core table
  bool operator==(const PermissionTable&) const = default;
};

struct ScopeData {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  bool operator==(const ScopeData&) const = default;
};

struct AccessAuthority {
  std::map<std::string, PermissionTable> permission_tables;  // the eleven modules and "core"
  std::map<OperationKey, std::vector<CommandGrant>> allow_list;
  std::map<OperationKey, std::vector<CommandGrant>> deny_list;
  std::map<uint64_t, ScopeData> command_scopes;
  std::map<std::string, ScopeData> global_scopes;
  bool check_application_commands = false;  // also check the program's commands from local pages
  bool operator==(const AccessAuthority&) const = default;
};

// The compiled-in authority. Fails only when a compiled-in pattern does not compile.
Result<AccessAuthority> build_access_authority();

// The grants of `key` that match the caller, or none when the call is refused (denied, or no grant
// matches). One matching grant is enough.
std::optional<std::vector<const CommandGrant*>> resolve_access(const AccessAuthority& authority,
                                                              const OperationKey& key,
                                                              std::string_view window_label,
                                                              std::string_view webview_label,
                                                              const PageOrigin& origin);

enum class CallTarget { shell_operation, program_command };

struct PageCallPermit {
  CallTarget target = CallTarget::program_command;
  OperationKey key;
  std::vector<const CommandGrant*> grants;  // empty for an unchecked program command
};

// The check of one call from a page, under the name the page invoked. Refused: "Command {} not
// allowed by ACL". A permitted call that names no operation or command is the caller's to refuse
// with command_not_found.
Result<PageCallPermit> check_page_call(const AccessAuthority& authority, std::string_view invoked_name,
                                       std::string_view window_label, std::string_view webview_label,
                                       const PageOrigin& origin);

Error command_not_allowed(std::string_view invoked_name);  // "Command {} not allowed by ACL"
Error command_not_found(std::string_view invoked_name);    // "Command {} not found"

}  // namespace velmora::desktop
