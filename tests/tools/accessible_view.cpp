// A program's windows as a person with a screen reader meets them, for the end-to-end window tests:
// reads the accessibility tree of a running application on the session bus and prints its buttons,
// fields (with what each holds, and the one with the focus) and texts as JSON, or presses a button or focuses a field by its name. A fresh process per
// look, so nothing is read from a cache that the pages have changed under.
//
//   velmora_accessible_view <application> view
//   velmora_accessible_view <application> press <button name>
//   velmora_accessible_view <application> focus <field name>   (a filled field: its label alone)
#include <atspi/atspi.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// One node of the tree, with the reference it holds.
class Node {
 public:
  explicit Node(AtspiAccessible* node) : node_(node) {}  // takes the reference
  Node(const Node& other) : node_(other.node_ ? static_cast<AtspiAccessible*>(g_object_ref(other.node_)) : nullptr) {}
  Node& operator=(Node other) {
    std::swap(node_, other.node_);
    return *this;
  }
  ~Node() {
    if (node_) g_object_unref(node_);
  }

  std::string name() const { return owned(atspi_accessible_get_name(node_, nullptr)); }
  AtspiRole role() const { return atspi_accessible_get_role(node_, nullptr); }

  bool has_state(AtspiStateType state) const {
    AtspiStateSet* set = atspi_accessible_get_state_set(node_);
    const bool found = set && atspi_state_set_contains(set, state);
    if (set) g_object_unref(set);
    return found;
  }

  // The node's own text (fields, paragraphs), with the marks that stand for child objects blanked.
  std::string text() const {
    AtspiText* text = atspi_accessible_get_text_iface(node_);
    if (!text) return "";
    const std::string raw = owned(atspi_text_get_text(text, 0, -1, nullptr));
    g_object_unref(text);
    constexpr std::string_view kObjectMark = "\xEF\xBF\xBC";
    std::string out;
    size_t from = 0;
    for (size_t at; (at = raw.find(kObjectMark, from)) != std::string::npos; from = at + kObjectMark.size())
      out.append(raw, from, at - from).push_back(' ');
    out.append(raw, from);
    return out;
  }

  // Its first action ("press" for a button), as a pointer click would.
  bool press() const {
    AtspiAction* action = atspi_accessible_get_action_iface(node_);
    if (!action) return false;
    const bool done = atspi_action_do_action(action, 0, nullptr);
    g_object_unref(action);
    return done;
  }

  bool focus() const {
    AtspiComponent* component = atspi_accessible_get_component_iface(node_);
    if (!component) return false;
    const bool done = atspi_component_grab_focus(component, nullptr);
    g_object_unref(component);
    return done;
  }

  // This node and every node below it, depth first, up to a depth no page of ours reaches.
  void walk(const std::function<void(const Node&)>& visit, int depth = 0) const {
    visit(*this);
    if (depth > 80) return;
    const int count = atspi_accessible_get_child_count(node_, nullptr);
    for (int i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node_, i, nullptr);
      if (child) Node(child).walk(visit, depth + 1);
    }
  }

  AtspiAccessible* raw() const { return node_; }

 private:
  static std::string owned(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
  }

  AtspiAccessible* node_;
};

std::optional<Node> find_application(const std::string& name) {
  Node desktop(atspi_get_desktop(0));
  const int count = atspi_accessible_get_child_count(desktop.raw(), nullptr);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop.raw(), i, nullptr);
    if (!app) continue;
    Node node(app);
    if (node.name() == name) return node;
  }
  return std::nullopt;
}

bool is_button(AtspiRole role) { return role == ATSPI_ROLE_PUSH_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON; }
bool is_field(AtspiRole role) { return role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <application> view | press <button> | focus <field>\n", argv[0]);
    return 2;
  }
  const std::string verb = argv[2];
  if (verb != "view" && argc != 4) return 2;
  if (atspi_init() < 0) {
    std::fprintf(stderr, "no accessibility bus\n");
    return 3;
  }
  auto app = find_application(argv[1]);
  if (!app) {
    std::fprintf(stderr, "no application %s on the accessibility bus\n", argv[1]);
    return 1;
  }

  if (verb == "view") {
    nlohmann::json buttons = nlohmann::json::array(), fields = nlohmann::json::array();
    nlohmann::json values = nlohmann::json::object();
    std::string text, focused;
    app->walk([&](const Node& node) {
      const AtspiRole role = node.role();
      const std::string name = node.name();
      if (is_button(role)) buttons.push_back({{"name", name}, {"enabled", node.has_state(ATSPI_STATE_ENABLED)}});
      if (is_field(role)) {
        fields.push_back(name);
        values[name] = node.text();
        if (node.has_state(ATSPI_STATE_FOCUSED)) focused = name;
      }
      if (!name.empty()) text += name + "\n";
      const std::string own = node.text();
      if (!own.empty()) text += own + "\n";
    });
    std::printf("%s\n", nlohmann::json{{"buttons", buttons}, {"fields", fields}, {"values", values},
                                        {"focused", focused}, {"text", text}}
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                            .c_str());
    return 0;
  }

  const std::string wanted = argv[3];
  std::optional<Node> found;
  app->walk([&](const Node& node) {
    if (found) return;
    const AtspiRole role = node.role();
    const std::string name = node.name();
    // A filled field's name carries its text after the label.
    if (verb == "press" ? is_button(role) && name == wanted
                        : is_field(role) && (name == wanted || name.starts_with(wanted + " ")))
      found = node;
  });
  if (!found) {
    std::fprintf(stderr, "no %s named \"%s\"\n", verb == "press" ? "button" : "field", wanted.c_str());
    return 1;
  }
  const bool done = verb == "press" ? found->press() : verb == "focus" ? found->focus() : false;
  if (!done) std::fprintf(stderr, "could not %s \"%s\"\n", verb.c_str(), wanted.c_str());
  return done ? 0 : 1;
}
