// The built-in operations of the window shells. Images, menus and trays that pages make live in one
// table of resources, found by their resource id until the page closes them.
#include "platform/shell_operations.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <variant>
#include <vector>

#include "base/png_library.h"
#include "platform/page_bridge.h"

namespace velmora::platform {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Image files that pages name are read whole; anything larger is refused.
constexpr uintmax_t kMaxImageFile = uintmax_t{64} << 20;

// Answers may carry file names and paths, which need not be valid UTF-8 on Linux; replacing the
// bad bytes keeps dump from throwing.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }
json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }

// The argument readers below use this error for a value of the wrong type as well as for an absent
// one.
Error missing(std::string_view key) { return Error("missing field `" + std::string(key) + "`"); }

Result<std::string> text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return missing(key);
  return it->get<std::string>();
}

// Pages may name a resource by its bare id or by the pair that item_ref writes, so 5 and [5,
// "Menu"] both give 5. Negative numbers, fractions and an empty array are refused.
Result<uint32_t> rid_arg(const json& args, const char* key = "rid") {
  auto it = args.find(key);
  if (it == args.end()) return missing(key);
  const json* value = &*it;
  if (value->is_array() && !value->empty()) value = &value->front();  // [rid, kind]
  if (!value->is_number_unsigned() || value->get<uint64_t>() > UINT32_MAX) return missing(key);
  return value->get<uint32_t>();
}

Result<bool> bool_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return missing(key);
  return it->get<bool>();
}

// One entry that is not text refuses the whole list, so callers never work on part of it.
Result<std::vector<std::string>> texts_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return missing(key);
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return missing(key);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Pixels are four bytes each in the order red, green, blue, alpha, with the rows packed without
// padding.
struct Image {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Any entry of a menu tree, from the menu itself down to a single item. The children in items are
// resource ids, not owned objects: an entry can be unlinked from its menu and still exist, and
// closing a menu leaves its children open.
struct MenuEntry {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  json icon;
  std::vector<uint32_t> items;
};

// The state of a tray icon that a page made. The menu is held as a resource id, which closing that
// menu clears.
struct TrayEntry {
  std::string id;
  json icon;
  bool icon_as_template = false;
  std::optional<uint32_t> menu;
  bool menu_on_left_click = true;
  std::optional<std::string> temp_dir;
  std::optional<std::string> title;
  std::optional<std::string> tooltip;
  bool visible = true;
};

using Resource = std::variant<Image, MenuEntry, TrayEntry>;

// Decodes in the two steps of libpng's simplified API: the first reads the header and so gives the
// size, the second writes the pixels. The size is judged between them, before memory for the
// pixels is taken.
Result<Image> decode_png(const std::vector<uint8_t>& bytes) {
  const PngLibrary& png = *VEL_TRY(png_library().context("the image cannot be read"));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png.png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return Error("the image cannot be read: " + std::string(image.message));
  // The format must be set before PNG_IMAGE_SIZE is used, because that macro works out the bytes
  // per pixel from it. It also makes libpng convert palette, grey and 16-bit images to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  // The limit is 67,108,864 pixels, or 256 MiB once decoded: 8192 by 8192 just passes. Giving up
  // here needs png_image_free, since the finishing call that would release libpng's state is not
  // reached.
  if (size_t{image.width} * image.height > (size_t{1} << 26)) {
    png.png_image_free(&image);
    return Error("the image is too large");
  }
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // No background colour and no colour map are needed for RGBA output, and a row stride of 0 means
  // tightly packed rows, which matches the buffer's size.
  if (!png.png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
    return Error("the image cannot be read: " + std::string(image.message));
  return out;
}

// Bytes come as a JSON array of numbers. A value such as 256, -1 or 1.5 refuses the whole array
// instead of being cut down to eight bits.
Result<std::vector<uint8_t>> bytes_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return missing(key);
  std::vector<uint8_t> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > 255) return Error("`" + std::string(key) + "` must hold bytes");
    out.push_back(v.get<uint8_t>());
  }
  return out;
}

// Works on the text alone, without asking the file system, so symbolic links are not followed and
// the path need not exist. "/a/b/../c/" becomes "/a/c"; the root keeps its only slash, and an
// empty path becomes ".".
std::string normal_text(const fs::path& path) {
  if (path.empty()) return ".";
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

}  // namespace

// The full rectangle is the base object, so its position and size sit at the top level beside the
// name, while the work area is nested with the same two keys.
json monitor_json(const Monitor& m) {
  auto rect = [](const PhysicalRect& r) { return json{{"position", position_json(r.position)}, {"size", size_json(r.size)}}; };
  json out = rect(m.bounds);
  out["name"] = m.name;
  out["workArea"] = rect(m.work_area);
  out["scaleFactor"] = m.scale_factor;
  return out;
}

// What pages have made or registered, shared by all calls. The methods do not lock; the caller
// must hold mutex for the call and for as long as it uses a pointer that came out of it.
struct ShellOperations::State {
  std::mutex mutex;
  uint32_t next_rid = 1;
  std::map<uint32_t, Resource> resources;
  int64_t next_listener = 1;
  std::map<int64_t, std::string> app_listeners;
  std::optional<uint32_t> app_menu;
  std::map<std::string, uint32_t> window_menus;

  // Code that holds the lock can read next_rid beforehand and know which id the next add will
  // give; making a menu or a tray relies on that.
  uint32_t add(Resource resource) {
    const uint32_t rid = next_rid++;
    resources.emplace(rid, std::move(resource));
    return rid;
  }
  template <class T>
  Result<T*> get(uint32_t rid) {
    // An unknown id and an id of another kind give different errors. The pointer stays valid while
    // other resources are added, as map nodes do not move, but dies when this resource is erased.
    auto it = resources.find(rid);
    if (it == resources.end()) return Error("resource id " + std::to_string(rid) + " is invalid");
    T* found = std::get_if<T>(&it->second);
    if (!found) return Error("resource id " + std::to_string(rid) + " is not of the expected kind");
    return found;
  }
  const MenuEntry* menu_entry(uint32_t rid) const {
    auto it = resources.find(rid);
    return it == resources.end() ? nullptr : std::get_if<MenuEntry>(&it->second);
  }
  // The pair form in which menu entries are handed to pages, for example [7, "Submenu"]. An id
  // that no longer names a menu entry is reported as a "MenuItem".
  json item_ref(uint32_t rid) const {
    const MenuEntry* entry = menu_entry(rid);
    return json::array({rid, entry ? entry->kind : "MenuItem"});
  }
  // The menu entries an "items" list names (each a resource id or a [rid, kind] pair), or the one that
  // "item" names.
  Result<std::vector<uint32_t>> item_list(const json& args) {
    // When both are given, an "items" array wins over "item". A single item is wrapped in an array
    // of one, so a [rid, kind] pair stays one entry instead of becoming two.
    json list;
    if (auto items = args.find("items"); items != args.end() && items->is_array()) {
      list = *items;
    } else if (auto item = args.find("item"); item != args.end()) {
      list = json::array({*item});
    } else {
      return missing("items");
    }
    std::vector<uint32_t> out;
    for (const auto& entry : list) {
      const uint32_t rid = VEL_TRY(rid_arg(json{{"rid", entry}}));
      // Only the lookup's failure matters here. Every id is checked before the list is returned,
      // so one bad entry leaves the caller's menu as it was.
      VEL_TRY(get<MenuEntry>(rid));
      out.push_back(rid);
    }
    return out;
  }
};

ShellOperations::ShellOperations(ShellAppInfo identity, EnvLookup env)
    : identity_(std::move(identity)), env_(std::move(env)), state_(std::make_unique<State>()) {}

ShellOperations::~ShellOperations() = default;

namespace {

// Finds a named folder from the environment lookup, without creating it or checking that it
// exists. With HOME=/home/u, no XDG variables and the identifier org.demo.App, "AppLog" gives
// /home/u/.local/share/org.demo.App/logs.
Result<fs::path> base_directory(const std::string& name, const ShellAppInfo& identity, const EnvLookup& env) {
  auto var = [&](const char* key) -> std::optional<fs::path> {
    auto value = env(key);
    // A relative value counts as unset, so a folder never depends on where the program was
    // started.
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return fs::path(*value);
  };
  auto home = var("HOME");
  // HOME is needed only for the fallback, so a set XDG variable is enough when the home folder is
  // unknown.
  auto under_home = [&](const char* xdg, const char* fallback) -> Result<fs::path> {
    if (auto given = var(xdg)) return *given;
    if (!home) return Error("the home folder is unknown");
    return *home / fallback;
  };
  // Takes a Result so that a failed lookup of the base passes straight through. An empty
  // identifier is refused because appending it would yield the folder shared by all programs.
  auto app = [&](Result<fs::path> base) -> Result<fs::path> {
    if (!base.ok()) return base;
    if (identity.identifier.empty()) return Error("the application has no identifier");
    return base.value() / identity.identifier;
  };
  if (name == "Home") {
    if (!home) return Error("the home folder is unknown");
    return *home;
  }
  if (name == "Cache") return under_home("XDG_CACHE_HOME", ".cache");
  if (name == "Config") return under_home("XDG_CONFIG_HOME", ".config");
  if (name == "Data" || name == "LocalData") return under_home("XDG_DATA_HOME", ".local/share");
  if (name == "AppCache") return app(under_home("XDG_CACHE_HOME", ".cache"));
  if (name == "AppConfig") return app(under_home("XDG_CONFIG_HOME", ".config"));
  if (name == "AppData" || name == "AppLocalData") return app(under_home("XDG_DATA_HOME", ".local/share"));
  if (name == "AppLog") {
    auto data = VEL_TRY(app(under_home("XDG_DATA_HOME", ".local/share")));
    return data / "logs";
  }
  if (name == "Font") {
    auto data = VEL_TRY(under_home("XDG_DATA_HOME", ".local/share"));
    return data / "fonts";
  }
  if (name == "Executable") return under_home("XDG_BIN_HOME", ".local/bin");
  if (name == "Runtime") {
    if (auto runtime = var("XDG_RUNTIME_DIR")) return *runtime;
    return Error("the runtime folder is unknown");
  }
  if (name == "Temp") return var("TMPDIR").value_or(fs::path("/tmp"));
  if (name == "Resource") {
    std::error_code ec;
    // The link names the running executable, so the resources are looked for beside it, whatever
    // the working folder is.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("the program's folder is unknown");
    return self.parent_path();
  }
  // Each entry pairs the variable to ask first with the folder below HOME to use otherwise:
  // "Audio" falls back to /home/u/Music when HOME is /home/u.
  static const std::map<std::string, std::pair<const char*, const char*>> user_dirs = {
      {"Audio", {"XDG_MUSIC_DIR", "Music"}},         {"Desktop", {"XDG_DESKTOP_DIR", "Desktop"}},
      {"Document", {"XDG_DOCUMENTS_DIR", "Documents"}}, {"Download", {"XDG_DOWNLOAD_DIR", "Downloads"}},
      {"Picture", {"XDG_PICTURES_DIR", "Pictures"}},  {"Public", {"XDG_PUBLICSHARE_DIR", "Public"}},
      {"Template", {"XDG_TEMPLATES_DIR", "Templates"}}, {"Video", {"XDG_VIDEOS_DIR", "Videos"}},
  };
  if (auto it = user_dirs.find(name); it != user_dirs.end()) return under_home(it->second.first, it->second.second);
  return Error("unknown base directory `" + name + "`");
}

}  // namespace

// Carries out one built-in operation, named "module.op". No value means that no such operation
// exists, which lets the caller send its own refusal; an error means the operation was recognised
// but failed; success holds the answer as finished JSON text. Argument readers may also throw
// nlohmann exceptions on values of the wrong type, which dispatch_page_call turns into rejections.
std::optional<Result<std::string>> ShellOperations::run(Shell& shell, const std::string& name, const json& args,
                                                        const std::string& caller_window) {
  // The split is at the first dot: "window.title" gives module "window" and op "title". A name
  // without a dot belongs to the command handler.
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string module = name.substr(0, dot);
  const std::string op = name.substr(dot + 1);
  auto answer = [](const json& value) -> std::optional<Result<std::string>> { return Result<std::string>(dump(value)); };
  auto fail = [](Error error) -> std::optional<Result<std::string>> { return Result<std::string>(std::move(error)); };

  if (module == "app") {
    if (op == "version") return answer(identity_.version);
    if (op == "name") return answer(identity_.name);
    if (op == "identifier") return answer(identity_.identifier);
    if (op == "shell_version") return answer(kShellVersion);
    if (op == "bundle_type") return answer(identity_.bundle_type ? json(*identity_.bundle_type) : json(nullptr));
    if (op == "supports_multiple_windows") return answer(true);
    if (op == "register_listener") {
      std::string event = VEL_TRY(text_arg(args, "event"));
      // Listener ids have their own counter, apart from resource ids, so the same number can name
      // a listener and a resource at once.
      std::lock_guard lock(state_->mutex);
      const int64_t id = state_->next_listener++;
      state_->app_listeners.emplace(id, std::move(event));
      return answer(id);
    }
    if (op == "remove_listener") {
      auto id = args.find("id");
      if (id == args.end() || !id->is_number_integer()) return fail(missing("id"));
      std::lock_guard lock(state_->mutex);
      // Removing an id that is not registered, or removing one twice, is not an error.
      state_->app_listeners.erase(id->get<int64_t>());
      return answer(nullptr);
    }
    return std::nullopt;
  }

  if (module == "path") {
    if (op == "resolve_directory") {
      fs::path dir = VEL_TRY(base_directory(VEL_TRY(text_arg(args, "directory")), identity_, env_));
      if (auto sub = args.find("path"); sub != args.end() && sub->is_string()) dir /= sub->get<std::string>();
      return answer(normal_text(dir));
    }
    // "resolve" starts at the working folder and lets an absolute part start over, while "join"
    // strips the leading slash of later parts. For "a", "/b", "c", resolve gives "/b/c" and join
    // gives "a/b/c". A first part that is absolute keeps its root in both.
    if (op == "resolve" || op == "join") {
      auto parts = VEL_TRY(texts_arg(args, "paths"));
      fs::path out;
      if (op == "resolve") {
        std::error_code ec;
        out = fs::current_path(ec);
        if (ec) return fail(Error("the working folder is unknown"));
      }
      for (const auto& part : parts) {
        if (op == "join" && !part.empty() && part.front() == '/' && !out.empty())
          out /= fs::path(part).relative_path();  // joining never jumps to the root
        else
          out /= part;
      }
      return answer(normal_text(out));
    }
    // The remaining path operations all take "path", so it is read once here; without it the call
    // fails before the operation's name is looked at.
    const std::string path = VEL_TRY(text_arg(args, "path"));
    if (op == "normalize") return answer(normal_text(path));
    if (op == "is_absolute") return answer(fs::path(path).is_absolute());
    // Normalizing first removes a trailing slash, which would otherwise make the last component
    // empty: for "/a/b/" the dirname is "/a" and the basename "b".
    const fs::path p = fs::path(normal_text(path));
    if (op == "dirname") {
      if (p == "/" || p == ".") return fail(Error("`" + path + "` has no parent folder"));
      return answer(p.has_parent_path() ? p.parent_path().string() : std::string("."));
    }
    if (op == "extname") {
      std::string ext = p.extension().string();
      if (ext.empty()) return fail(Error("`" + path + "` has no extension"));
      // The extension is answered without its dot, so "notes.txt" gives "txt". A name such as
      // ".profile" counts as having none.
      return answer(ext.substr(1));
    }
    if (op == "basename") {
      std::string base = p.filename().string();
      if (auto ext = args.find("ext"); ext != args.end() && ext->is_string()) {
        const std::string suffix = ext->get<std::string>();
        // The suffix is cut only when something remains: "a.txt" with ".txt" gives "a", but a file
        // named just ".txt" keeps its name.
        if (base.size() > suffix.size() && base.ends_with(suffix)) base.resize(base.size() - suffix.size());
      }
      return answer(base);
    }
    return std::nullopt;
  }

  if (module == "resource") {
    if (op != "close") return std::nullopt;
    const uint32_t rid = VEL_TRY(rid_arg(args));
    std::lock_guard lock(state_->mutex);
    auto& st = *state_;
    // Erasing comes first, so an id that was never given out or is already closed fails before any
    // reference is touched.
    if (!st.resources.erase(rid)) return fail(Error("resource id " + std::to_string(rid) + " is invalid"));
    // Nothing keeps pointing at what was closed.
    for (auto& [owner, resource] : st.resources) {
      // An id may stand several times in one menu, and in several menus; std::erase drops each
      // occurrence. The entries themselves stay open, only the links go.
      if (auto* menu = std::get_if<MenuEntry>(&resource)) std::erase(menu->items, rid);
      if (auto* tray = std::get_if<TrayEntry>(&resource); tray && tray->menu == rid) tray->menu.reset();
    }
    if (st.app_menu == rid) st.app_menu.reset();
    std::erase_if(st.window_menus, [&](const auto& entry) { return entry.second == rid; });
    return answer(nullptr);
  }

  if (module == "image") {
    if (op == "new") {
      auto rgba = VEL_TRY(bytes_arg(args, "rgba"));
      auto width = args.find("width"), height = args.find("height");
      if (width == args.end() || !width->is_number_unsigned()) return fail(missing("width"));
      if (height == args.end() || !height->is_number_unsigned()) return fail(missing("height"));
      const uint64_t w = width->get<uint64_t>(), h = height->get<uint64_t>();
      if (w > UINT32_MAX || h > UINT32_MAX || w * h * 4 != rgba.size())
        return fail(Error("the RGBA bytes do not match the image's size"));
      std::lock_guard lock(state_->mutex);
      return answer(state_->add(Image{std::move(rgba), static_cast<uint32_t>(w), static_cast<uint32_t>(h)}));
    }
    if (op == "from_bytes" || op == "from_path") {
      std::vector<uint8_t> bytes;
      if (op == "from_bytes") {
        bytes = VEL_TRY(bytes_arg(args, "bytes"));
      } else {
        // The size is checked before reading, so a huge file is refused without being loaded.
        const fs::path path = VEL_TRY(text_arg(args, "path"));
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        if (ec) return fail(Error("cannot read `" + path.string() + "`: " + ec.message()));
        if (size > kMaxImageFile) return fail(Error("`" + path.string() + "` is too large for an image"));
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A file that could not be opened leaves the stream failed but not at its end, and is
        // reported here instead of reaching the decoder as zero bytes.
        if (!in.good() && !in.eof()) return fail(Error("cannot read `" + path.string() + "`"));
      }
      // Decoding happens before the lock is taken, so a large image does not hold up other calls
      // that use the table.
      Image image = VEL_TRY(decode_png(bytes));
      std::lock_guard lock(state_->mutex);
      return answer(state_->add(std::move(image)));
    }
    if (op == "rgba" || op == "size") {
      const uint32_t rid = VEL_TRY(rid_arg(args));
      std::lock_guard lock(state_->mutex);
      // The pointer is into the table, so the lock is kept until the answer's text has been made
      // from it.
      Image* image = VEL_TRY(state_->get<Image>(rid));
      if (op == "size") return answer(json{{"width", image->width}, {"height", image->height}});
      return answer(json(image->rgba));
    }
    return std::nullopt;
  }

  if (module == "menu") {
    // One lock covers the whole menu call, so checking ids, changing lists and handing out a new
    // id act as one step. The mutex is not recursive: nothing called from here may come back into
    // an operation that takes it.
    std::lock_guard lock(state_->mutex);
    auto& st = *state_;
    if (op == "new" || op == "create_default") {
      MenuEntry entry;
      // Only "new" looks at "kind"; "create_default" gives an entry of kind "Menu" whatever the
      // arguments say.
      entry.kind = op == "new" && args.contains("kind") && args["kind"].is_string() ? args["kind"].get<std::string>()
                                                                                     : std::string("Menu");
      static const char* kinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
      if (std::find(std::begin(kinds), std::end(kinds), entry.kind) == std::end(kinds))
        return fail(Error("unknown menu kind `" + entry.kind + "`"));
      json options = args.value("options", json::object());
      if (!options.is_object()) options = json::object();
      // These defaults apply only when the key is absent. A value of the wrong type, such as a
      // number for "text", makes nlohmann throw, which is before anything has been added.
      entry.text = options.value("text", "");
      entry.enabled = options.value("enabled", true);
      entry.checked = options.value("checked", false);
      if (auto acc = options.find("accelerator"); acc != options.end() && acc->is_string())
        entry.accelerator = acc->get<std::string>();
      if (auto icon = options.find("icon"); icon != options.end()) entry.icon = *icon;
      if (options.contains("items")) entry.items = VEL_TRY(st.item_list(options));
      // Read ahead of add because an entry without an id of its own takes its resource id as text:
      // the fifth resource made answers [5, "5"]. It is the id add will give, since the lock is
      // held throughout.
      const uint32_t rid = st.next_rid;
      entry.id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>()
                                                                       : std::to_string(rid);
      // Copied because entry is moved into the table before the answer is built.
      const std::string id = entry.id;
      const std::string kind = entry.kind;
      st.add(std::move(entry));
      return answer(json::array({rid, id}));
    }
    if (op == "set_as_windows_menu_for_nsapp" || op == "set_as_help_menu_for_nsapp") {
      // The menu has no effect here, but its id is still checked, so a wrong one fails as it does
      // for other menu operations.
      VEL_TRY(st.get<MenuEntry>(VEL_TRY(rid_arg(args))));
      return answer(nullptr);  // a macOS menu; nothing to do elsewhere
    }
    const uint32_t rid = VEL_TRY(rid_arg(args));
    // Nothing below adds or erases a resource, so this pointer holds for the rest of the menu
    // operations.
    MenuEntry* menu = VEL_TRY(st.get<MenuEntry>(rid));
    // A lambda, so that "position" is demanded only by the operations that use it.
    auto position = [&]() -> Result<size_t> {
      auto it = args.find("position");
      if (it == args.end() || !it->is_number_unsigned()) return missing("position");
      return static_cast<size_t>(it->get<uint64_t>());
    };
    if (op == "append" || op == "prepend" || op == "insert") {
      auto items = VEL_TRY(st.item_list(args));
      if (std::find(items.begin(), items.end(), rid) != items.end()) return fail(Error("a menu cannot hold itself"));
      // The new entries go in as a block in the order given: prepending 7, 8 to 1, 2 gives 7, 8,
      // 1, 2. An insert position past the end is treated as the end, so 10 in a menu of three
      // entries means 3.
      size_t at = op == "append" ? menu->items.size() : 0;
      if (op == "insert") at = std::min(VEL_TRY(position()), menu->items.size());
      menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
      return answer(nullptr);
    }
    if (op == "remove") {
      auto items = VEL_TRY(st.item_list(args));
      // This takes the entries out of the menu only; they remain resources and can be put into
      // another menu until the page closes them.
      for (uint32_t item : items) std::erase(menu->items, item);
      return answer(nullptr);
    }
    if (op == "remove_at") {
      const size_t at = VEL_TRY(position());
      // A position past the end is answered with null, not with an error.
      if (at >= menu->items.size()) return answer(nullptr);
      const uint32_t removed = menu->items[at];
      menu->items.erase(menu->items.begin() + static_cast<std::ptrdiff_t>(at));
      return answer(st.item_ref(removed));
    }
    if (op == "items") {
      json out = json::array();
      for (uint32_t item : menu->items) out.push_back(st.item_ref(item));
      return answer(out);
    }
    if (op == "get") {
      const std::string id = VEL_TRY(text_arg(args, "id"));
      // Searches the direct children only, not their submenus, and takes the first with the id.
      // Menu ids are chosen by pages and are not checked for uniqueness.
      for (uint32_t item : menu->items) {
        const MenuEntry* entry = st.menu_entry(item);
        if (entry && entry->id == id) return answer(st.item_ref(item));
      }
      return answer(nullptr);
    }
    if (op == "popup") return answer(nullptr);  // pages' menus are not drawn by this shell
    if (op == "set_as_app_menu") {
      // The menu that was set before is answered, so the page can put it back; null when there was
      // none.
      json previous = st.app_menu && st.resources.contains(*st.app_menu) ? st.item_ref(*st.app_menu) : json(nullptr);
      st.app_menu = rid;
      return answer(previous);
    }
    if (op == "set_as_window_menu") {
      // Without a "window" argument the menu goes to the window whose page made the call. The
      // window must exist, so window_menus gains no entry for an unknown label.
      std::string window = caller_window;
      if (auto given = args.find("window"); given != args.end() && given->is_string()) window = given->get<std::string>();
      if (!shell.window(window)) return fail(Error("window `" + window + "` not found"));
      auto it = st.window_menus.find(window);
      json previous = it != st.window_menus.end() && st.resources.contains(it->second) ? st.item_ref(it->second)
                                                                                        : json(nullptr);
      st.window_menus[window] = rid;
      return answer(previous);
    }
    if (op == "text") return answer(menu->text);
    // The argument is read before the assignment, so a missing or wrong one leaves the old text in
    // place. The setters below that use the comma form follow the same order.
    if (op == "set_text") return menu->text = VEL_TRY(text_arg(args, "text")), answer(nullptr);
    if (op == "is_enabled") return answer(menu->enabled);
    if (op == "set_enabled") return menu->enabled = VEL_TRY(bool_arg(args, "enabled")), answer(nullptr);
    if (op == "is_checked") return answer(menu->checked);
    if (op == "set_checked") return menu->checked = VEL_TRY(bool_arg(args, "checked")), answer(nullptr);
    if (op == "set_accelerator") {
      auto acc = args.find("accelerator");
      // Anything but text, null included, clears the accelerator.
      menu->accelerator = acc != args.end() && acc->is_string() ? std::optional(acc->get<std::string>()) : std::nullopt;
      return answer(nullptr);
    }
    if (op == "set_icon") {
      menu->icon = args.value("icon", json(nullptr));
      return answer(nullptr);
    }
    return std::nullopt;
  }

  if (module == "tray") {
    // The tray operations only read and change the stored entries; none of them calls the shell.
    std::lock_guard lock(state_->mutex);
    auto& st = *state_;
    auto find_id = [&](const std::string& id) -> std::optional<uint32_t> {
      for (auto& [rid, resource] : st.resources)
        if (auto* tray = std::get_if<TrayEntry>(&resource); tray && tray->id == id) return rid;
      return std::nullopt;
    };
    if (op == "new") {
      json options = args.value("options", json::object());
      if (!options.is_object()) options = json::object();
      TrayEntry tray;
      const uint32_t rid = st.next_rid;
      tray.id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>()
                                                                       : std::to_string(rid);
      // Ids must be unique among trays because get_by_id and remove_by_id act on the first match.
      // The check also covers an id taken from the resource number, which a page may have chosen
      // earlier for another tray.
      if (find_id(tray.id)) return fail(Error("a tray icon with the id `" + tray.id + "` exists already"));
      tray.icon = options.value("icon", json(nullptr));
      if (auto t = options.find("tooltip"); t != options.end() && t->is_string()) tray.tooltip = t->get<std::string>();
      if (auto t = options.find("title"); t != options.end() && t->is_string()) tray.title = t->get<std::string>();
      if (options.contains("menu")) tray.menu = VEL_TRY(rid_arg(options, "menu"));
      tray.menu_on_left_click = options.value("showMenuOnLeftClick", true);
      const std::string id = tray.id;
      st.add(std::move(tray));
      return answer(json::array({rid, id}));
    }
    if (op == "get_by_id") {
      auto rid = find_id(VEL_TRY(text_arg(args, "id")));
      return answer(rid ? json(*rid) : json(nullptr));
    }
    if (op == "remove_by_id") {
      auto rid = find_id(VEL_TRY(text_arg(args, "id")));
      // Only the tray goes; its menu is a resource of its own and stays open. An unknown id is
      // answered like a successful removal.
      if (rid) st.resources.erase(*rid);
      return answer(nullptr);
    }
    TrayEntry* tray = VEL_TRY(st.get<TrayEntry>(VEL_TRY(rid_arg(args))));
    if (op == "set_icon") return tray->icon = args.value("icon", json(nullptr)), answer(nullptr);
    if (op == "set_icon_as_template") return tray->icon_as_template = VEL_TRY(bool_arg(args, "asTemplate")), answer(nullptr);
    if (op == "set_icon_with_as_template") {
      tray->icon = args.value("icon", json(nullptr));
      tray->icon_as_template = VEL_TRY(bool_arg(args, "asTemplate"));
      return answer(nullptr);
    }
    if (op == "set_menu") {
      auto menu = args.find("menu");
      // A missing or null "menu" detaches the current one. Otherwise the id must name a menu
      // entry, and is checked before the old menu is replaced.
      if (menu == args.end() || menu->is_null()) {
        tray->menu.reset();
      } else {
        const uint32_t menu_rid = VEL_TRY(rid_arg(args, "menu"));
        VEL_TRY(st.get<MenuEntry>(menu_rid));
        tray->menu = menu_rid;
      }
      return answer(nullptr);
    }
    if (op == "set_show_menu_on_left_click") return tray->menu_on_left_click = VEL_TRY(bool_arg(args, "onLeft")), answer(nullptr);
    // For these texts an absent, null or non-text value means none, so calling a setter without
    // its argument clears the field.
    auto optional_text = [&](const char* key) {
      auto it = args.find(key);
      return it != args.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    if (op == "set_temp_dir_path") return tray->temp_dir = optional_text("path"), answer(nullptr);
    if (op == "set_title") return tray->title = optional_text("title"), answer(nullptr);
    if (op == "set_tooltip") return tray->tooltip = optional_text("tooltip"), answer(nullptr);
    if (op == "set_visible") return tray->visible = VEL_TRY(bool_arg(args, "visible")), answer(nullptr);
    return std::nullopt;
  }

  if (module == "process") {
    if (op == "exit") {
      int code = 0;
      // Without a whole number the code is 0. A larger number is held to the int range: 5000000000
      // becomes 2147483647 instead of wrapping.
      if (auto given = args.find("code"); given != args.end() && given->is_number_integer())
        code = static_cast<int>(std::clamp<int64_t>(given->get<int64_t>(), INT32_MIN, INT32_MAX));
      shell.exit(code);
      return answer(nullptr);
    }
    if (op == "restart") {
      shell.restart();
      return answer(nullptr);
    }
    return std::nullopt;
  }

  if (module == "updater") {
    // The known updater operations fail with a fixed text, so a page can tell them from a name
    // that does not exist, which gets no value.
    if (op == "check" || op == "download" || op == "install" || op == "download_and_install")
      return fail(Error(kUpdaterUnavailable));
    return std::nullopt;
  }

  if (module == "window" || module == "webview") {
    // The operations from here to the mobile ones concern no particular window, so they must come
    // before the label lookup, which fails when the caller's window is unknown.
    if (op == "get_all_windows" || op == "get_all_webviews") {
      json out = json::array();
      for (const auto& w : shell.windows()) {
        if (module == "window")
          out.push_back(w->label());
        else
          out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
      }
      return answer(out);
    }
    if (op == "available_monitors" || op == "primary_monitor") {
      auto monitors = VEL_TRY(shell.monitors());
      // The first monitor in the shell's list is taken as the primary one; with no monitors the
      // answer is null.
      if (op == "primary_monitor") return answer(monitors.empty() ? json(nullptr) : monitor_json(monitors.front()));
      json out = json::array();
      for (const auto& m : monitors) out.push_back(monitor_json(m));
      return answer(out);
    }
    if (op == "monitor_from_point") {
      auto x = args.find("x"), y = args.find("y");
      if (x == args.end() || !x->is_number()) return fail(missing("x"));
      if (y == args.end() || !y->is_number()) return fail(missing("y"));
      const double px = x->get<double>(), py = y->get<double>();
      for (const auto& m : VEL_TRY(shell.monitors())) {
        const auto& b = m.bounds;
        // The right and bottom edges are exclusive, so a point belongs to one of two adjoining
        // monitors: with the first from 0 and 1920 wide, x = 1919.5 is on it and x = 1920 on the
        // next. Adding as double avoids overflow of 32-bit positions.
        if (px >= b.position.x && px < b.position.x + double(b.size.width) && py >= b.position.y &&
            py < b.position.y + double(b.size.height))
          return answer(monitor_json(m));
      }
      return answer(nullptr);
    }
    if (op == "cursor_position") return answer(position_json(VEL_TRY(shell.cursor_position())));
    if (op == "activity_name" || op == "scene_identifier")
      return fail(Error("`" + op + "` is only known on mobile systems"));

    // The rest acts on one window: the caller's own, unless "label" names another. The window is
    // looked up before the operation's name is checked, so an unknown label fails even for an
    // operation that does not exist.
    std::string label = caller_window;
    if (auto given = args.find("label"); given != args.end() && given->is_string()) label = given->get<std::string>();
    auto window = shell.window(label);
    if (!window) return fail(Error("window `" + label + "` not found"));
    if (op == "internal_toggle_devtools") return answer(nullptr);  // developer tools are off in this program
    if (op == "internal_toggle_maximize") {
      VEL_CHECK(window->toggle_maximize());
      return answer(nullptr);
    }
    if (op == "current_monitor") {
      auto monitor = VEL_TRY(window->current_monitor());
      return answer(monitor ? monitor_json(*monitor) : json(nullptr));
    }
    // A single snapshot serves all the queries below. An operation handled above this line does
    // not depend on facts succeeding.
    const WindowFacts f = VEL_TRY(window->facts());
    if (module == "webview") {
      if (op == "webview_position") return answer(position_json({0, 0}));  // the view fills its window
      if (op == "webview_size") return answer(size_json(f.inner_size));
      return std::nullopt;
    }
    if (op == "scale_factor") return answer(f.scale_factor);
    if (op == "inner_position") return answer(position_json(f.inner_position));
    if (op == "outer_position") return answer(position_json(f.outer_position));
    if (op == "inner_size") return answer(size_json(f.inner_size));
    if (op == "outer_size") return answer(size_json(f.outer_size));
    if (op == "is_fullscreen") return answer(f.fullscreen);
    if (op == "is_minimized") return answer(f.minimized);
    if (op == "is_maximized") return answer(f.maximized);
    if (op == "is_focused") return answer(f.focused);
    if (op == "is_decorated") return answer(f.decorated);
    // WindowFacts has no separate flag for maximizing, so the answer follows resizable, in line
    // with toggle_maximize, which maximizes only resizable windows.
    if (op == "is_resizable" || op == "is_maximizable") return answer(f.resizable);
    if (op == "is_minimizable" || op == "is_closable" || op == "is_enabled") return answer(true);
    if (op == "is_visible") return answer(f.visible);
    if (op == "is_always_on_top") return answer(f.always_on_top);
    if (op == "title") return answer(f.title);
    if (op == "theme") return answer(f.theme);
    return std::nullopt;
  }
  return std::nullopt;
}

// Routes one call by its name: with a dot it is an operation, tried first by own and then by the
// built-in ones; without a dot it goes to the command handler. Exceptions from any of them are
// caught here and become a rejection, so the page gets an answer and the shell's loop is not
// unwound.
void dispatch_page_call(Shell& shell, ShellOperations& operations, const OwnOperation& own,
                        const CommandHandler& handler, CommandCall call) {
  // Reply and name are copied out because call is moved into the handler, and both are still
  // needed if the handler declines or throws.
  auto reply = call.reply;
  const std::string name = call.name;
  try {
    if (name.find('.') != std::string::npos) {
      std::optional<Result<std::string>> result;
      // Being asked first, own can take over a built-in name; returning no value passes the call
      // on.
      if (own) result = own(name, call.args);
      if (!result) result = operations.run(shell, name, call.args, call.window_label);
      if (!result) {
        reply->reject(json(command_not_found_text(name)));
      } else if (result->ok()) {
        // The value is JSON text already. Passing it to resolve would encode it again and turn an
        // object into a quoted string.
        reply->resolve_text(std::move(*result).value());
      } else {
        reply->reject(json(result->error().message()));
      }
      return;
    }
    // A handler that returns true has taken over the call and may answer later through the shared
    // reply.
    if (handler && handler(shell, std::move(call))) return;
    reply->reject(json(command_not_found_text(name)));
  } catch (const std::exception& e) {
    // If the call was answered before the exception, CommandReply drops this second answer.
    reply->reject(json("command " + name + " failed: " + e.what()));
  }
}

}  // namespace velmora::platform
