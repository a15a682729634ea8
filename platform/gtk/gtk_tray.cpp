// The tray icon: a GtkStatusIcon with its menu, and the clicks on it as tray events.
#include "platform/gtk/gtk_shell_inner.h"

namespace velmora::platform {

namespace {

// Returns a new reference that the caller must release, or null when the bytes do not decode as
// PNG.
GdkPixbuf* pixbuf_from_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it hands out; without this reference the image would go with the
    // loader.
    if (out) g_object_ref(out);
  } else {
    // A loader has to be closed before its last reference goes, also after a failed write.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// Numbers other than 2 and 3 are all reported as Left.
MouseButton button_of(guint button) {
  switch (button) {
    case 2: return MouseButton::Middle;
    case 3: return MouseButton::Right;
    default: return MouseButton::Left;
  }
}

}  // namespace

Status GtkShell::Inner::build_tray(const TrayConfig& config) {
  GdkPixbuf* image = nullptr;
  if (config.icon_png) {
    // Decoded before tray_created is set, so a bad image leaves the way open for another attempt.
    image = pixbuf_from_png(*config.icon_png);
    if (!image) return Error("the tray icon's image is not a PNG image");
  }
  {
    std::lock_guard lock(mutex);
    if (tray_created) {
      if (image) g_object_unref(image);
      return Error("the tray icon exists already");
    }
    tray_created = true;
    // The signal handlers read their callbacks from this copy, because config belongs to the
    // caller.
    tray = config;
  }
  // Without an image the icon starts out empty. The status icon takes its own reference to the
  // pixbuf, so ours is released right after.
  tray_icon = image ? gtk_status_icon_new_from_pixbuf(image) : gtk_status_icon_new();
  if (image) g_object_unref(image);
  gtk_status_icon_set_tooltip_text(tray_icon, config.tooltip.c_str());

  tray_menu = gtk_menu_new();
  // A new widget's reference is floating; sinking it makes the menu ours until teardown.
  g_object_ref_sink(tray_menu);
  for (const auto& item : config.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    // The item owns a copy of its id, which g_free releases together with the item.
    g_object_set_data_full(G_OBJECT(entry), "velmora-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                       auto* inner = static_cast<Inner*>(data);
                       std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "velmora-item-id"));
                       std::function<void(Shell&, const std::string&)> callback;
                       {
                         std::lock_guard lock(inner->mutex);
                         callback = inner->tray.on_menu_event;
                       }
                       if (callback) guarded("the tray menu callback", [&] { callback(*inner->self, id); });
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), entry);
    gtk_widget_show(entry);
  }

  auto on_button = +[](GtkStatusIcon* icon, GdkEventButton* button, gpointer data) -> gboolean {
    auto* inner = static_cast<Inner*>(data);
    // GDK sends a triple click on top of the ordinary presses, so it is swallowed. A double click
    // arrives as press, release, press, double press, release: the callback gets Click four times
    // and DoubleClick once, before the last release.
    if (button->type == GDK_3BUTTON_PRESS) return TRUE;
    // A GtkStatusIcon is not a widget and has no scale factor of its own, so the menu's is used: a
    // click at x 100.5 with scale 2 is reported at 201.
    const int scale = std::max(1, gtk_widget_get_scale_factor(inner->tray_menu));
    TrayIconEvent event;
    event.kind = button->type == GDK_2BUTTON_PRESS ? TrayIconEventKind::DoubleClick : TrayIconEventKind::Click;
    event.button = button_of(button->button);
    event.button_state = button->type == GDK_BUTTON_RELEASE ? MouseButtonState::Released : MouseButtonState::Pressed;
    event.position = {clamp_to_i32(button->x_root * scale), clamp_to_i32(button->y_root * scale)};
    std::function<void(Shell&, const TrayIconEvent&)> callback;
    bool menu_on_left = false;
    {
      std::lock_guard lock(inner->mutex);
      callback = inner->tray.on_icon_event;
      menu_on_left = inner->tray.menu_on_left_click;
    }
    // Only a plain press opens the menu, so the release and the double press that follow do not
    // open it again. This uses GDK's raw number, not the result of button_of.
    const bool opens_menu =
        button->type == GDK_BUTTON_PRESS && (button->button == 3 || (button->button == 1 && menu_on_left));
    if (opens_menu && inner->tray_menu)
      gtk_menu_popup_at_pointer(GTK_MENU(inner->tray_menu), reinterpret_cast<GdkEvent*>(button));
    // Called for menu-opening clicks as well, after the popup was requested.
    if (callback) guarded("the tray icon callback", [&] { callback(*inner->self, event); });
    (void)icon;
    return TRUE;  // the icon's own handling (activate, popup-menu) stays out
  };
  g_signal_connect(tray_icon, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(tray_icon, "button-release-event", G_CALLBACK(on_button), this);
  gtk_status_icon_set_visible(tray_icon, TRUE);
  return {};
}

}  // namespace velmora::platform
