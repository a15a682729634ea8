// A private X server for window tests: Xvfb on a display number it picks itself, with openbox as its
// window manager, started at first use and stopped when the test program ends. DISPLAY is set for
// the test process, so windows never land on the developer's own screen.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/support/eventually.h"

namespace velmora::testing {

class VirtualDisplay {
 public:
  // The process's display, started on the first call (1920 x 1080, 24 bits). Fails when Xvfb or
  // openbox is missing or does not come up.
  static Result<VirtualDisplay*> shared();

  const std::string& name() const { return name_; }  // ":N"

  // Runs an X tool (xdotool, wmctrl, xprop, xwininfo, import) against this display; its standard
  // output, or an error when it cannot run or exits non-zero.
  Result<std::string> tool(const std::string& program, const std::vector<std::string>& args) const;

  // Starts a system tray (trayer) on the display, once; tray icons are embedded in it.
  Status start_tray_host();

  // Starts a private D-Bus session bus, once, and points DBUS_SESSION_BUS_ADDRESS of this process
  // (and so of its children) at it: programs on the display publish their accessibility tree there,
  // never on the developer's own bus.
  Status start_session_bus();

  // The whole screen as a PNG file.
  Status screenshot(const std::filesystem::path& png) const;

  ~VirtualDisplay();

 private:
  VirtualDisplay() = default;
  Status start();

  std::string name_;
  int server_pid_ = -1;
  int window_manager_pid_ = -1;
  int tray_pid_ = -1;
  int bus_pid_ = -1;
};

// As long as a loaded machine may need to start a program of the display (Xvfb, the session bus) or
// WebKit's processes and draw: dozens of Xvfb starting at once take over 15 s each. CTest's own
// time-out still bounds the test.
inline constexpr std::chrono::seconds kLoadedStartLimit{120};

// Calls `ready` every 20 ms until it returns true or `limit` has passed; its last answer.
inline bool poll_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = kLoadedStartLimit) {
  return eventually(ready, limit, std::chrono::milliseconds(20));
}

}  // namespace velmora::testing
