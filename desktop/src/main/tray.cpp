// The tray: its items, its two callbacks and the icon's PNG encoding (libpng).
#include "desktop/src/main/tray.h"

#include <cstring>
#include <exception>
#include <memory>

#include "base/library_table.h"
#include "base/png_library.h"
#include "base/thread_pool.h"
#include "core/src/log/error_report_log.h"
#include "desktop/src/app_windows/widget_window.h"

namespace velmora::desktop {

std::optional<std::string> encode_tray_icon_png(const IconBitmap& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t{icon.width} * icon.height * 4)
    return std::nullopt;
  // The program's own icon was encoded at build time.
  const IconBitmap own = default_window_icon();
  if (icon.rgba.data() == own.rgba.data() && icon.rgba.size() == own.rgba.size() && icon.width == own.width &&
      icon.height == own.height)
    return std::string(default_icon_png());
  const PngLibrary& png = table_or_exit(png_library());
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = icon.width;
  image.height = icon.height;
  image.format = PNG_FORMAT_RGBA;
  // Encoded once, fast, into the largest size it can take: the encoding stands before the first
  // answer.
  image.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  // Left uninitialised: zeroing the largest size touched every page of it, where the encoder writes
  // only the few it needs.
  std::unique_ptr<char[]> buffer(new char[size]);
  if (!png.png_image_write_to_memory(&image, buffer.get(), &size, 0, icon.rgba.data(), 0, nullptr)) {
    png.png_image_free(&image);
    return std::nullopt;
  }
  return std::string(buffer.get(), size);
}

Status build_tray(platform::Shell& app, std::optional<std::string> icon_png, TunnelDisconnect disconnect) {
  platform::TrayConfig tray;
  tray.tooltip = "Velmora AI";
  tray.icon_png = std::move(icon_png);
  tray.menu = {{"open", "Open Velmora AI", true}, {"quit", "Quit", true}};
  tray.menu_on_left_click = false;
  tray.on_menu_event = [disconnect = std::move(disconnect)](platform::Shell& shell, const std::string& id) {
    handle_tray_menu_event(shell, id, disconnect);
  };
  tray.on_icon_event = [](platform::Shell& shell, const platform::TrayIconEvent& event) {
    handle_tray_icon_event(shell, event);
  };
  return app.create_tray(std::move(tray));
}

void handle_tray_menu_event(platform::Shell& app, const std::string& item_id, const TunnelDisconnect& disconnect) {
  if (item_id == "open") {
    (void)core::append_error_report("INFO", "tray.menu", "Opening tray widget");
    show_widget_window(app);
    return;
  }
  if (item_id != "quit") return;
  quit_desktop_app(app, kTrayQuitTarget, disconnect);
}

void handle_tray_icon_event(platform::Shell& app, const platform::TrayIconEvent& event) {
  if (event.kind != platform::TrayIconEventKind::Click || event.button != platform::MouseButton::Left ||
      event.button_state != platform::MouseButtonState::Released)
    return;
  (void)core::append_error_report("INFO", "tray.click", "Showing tray widget");
  show_widget_window(app);
}

}  // namespace velmora::desktop
