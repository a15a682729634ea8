// The tray on the headless shell: its items and icon, which clicks bring up the widget, and the quit
// item, which waits for the tunnel disconnect (whatever its outcome) before exiting with status 0.
#include "desktop/src/main/tray.h"

#include <png.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <vector>

#include "desktop/src/app_windows/widget_window.h"
#include "desktop/src/drive/provider_commands.h"
#include "drive/placeholders/src/provider/provider_runtime.h"
#include "platform/cloud_files.h"
#include "tests/desktop/window_fixture.h"

namespace velmora::desktop {
namespace {

using platform::MouseButton;
using platform::MouseButtonState;
using platform::TrayIconEvent;
using platform::TrayIconEventKind;
using testing::FaultyShell;
using testing::WindowTest;

// A disconnect that records its calls and, when asked, holds the caller until released.
struct RecordingDisconnect {
  // Guards `calls` and `released`, which the thread running the disconnect and the test's thread
  // both use. `hold` and `outcome` are meant to be set before the shell starts.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VpnState> calls;
  bool hold = false;
  bool released = false;
  Status outcome;

  // The returned function keeps a pointer to this object, so the object must stay in place for as
  // long as the hook can be called.
  TunnelDisconnect hook() {
    return [this](VpnState vpn) -> Status {
      std::unique_lock lock(mutex);
      calls.push_back(vpn);
      // One condition variable serves two kinds of waiter, the test waiting for a call and the
      // hook waiting for its release. notify_all is needed so that the right one wakes.
      changed.notify_all();
      // Waiting gives up the mutex, which lets wait_for_call() and release() in. Because the flag
      // is checked first, a release that came early is not lost.
      if (hold) changed.wait(lock, [&] { return released; });
      return outcome;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Returns true once the disconnect has begun, not when it has finished. The 20 seconds turn a
  // quit that never gets that far into a failure instead of a hang.
  bool wait_for_call() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return !calls.empty(); });
  }
};

// Starts the shell with only the states the tray needs; the runtime is built with a null pointer,
// as these tests need no core. Each test sets up `disconnect` first and then calls start_tray().
class TrayTest : public WindowTest {
 protected:
  RecordingDisconnect disconnect;
  std::shared_ptr<AppRuntime> runtime;
  std::shared_ptr<VpnClientState> vpn_client;

  void start_tray(std::optional<std::string> icon = std::nullopt) {
    runtime = std::make_shared<AppRuntime>(AppRuntime{nullptr});
    vpn_client = std::make_shared<VpnClientState>(dir / "vpn-folder");
    // The states are managed and the window events registered before the tray is built, so that
    // they are in place by the time a click or menu choice can arrive.
    start({.prepare = [this, icon](FaultyShell& s) {
      s.manage(runtime);
      s.manage(vpn_client);
      register_widget_window_events(s.window("main"));
      ASSERT_TRUE(build_tray(s, icon, disconnect.hook()).ok());
    }});
    // Hides the widget and waits until that has happened. Each test thus starts from a hidden
    // window, and a visible one later can only come from the click or menu item it tried.
    headless().run_on_main_thread([this] { hide_widget_window(*shell); });
    headless().sync();
  }
};

TEST_F(TrayTest, HasTwoItemsATooltipAndOpensItsMenuOnTheRightButtonOnly) {
  // These bytes are no real PNG: the tray must pass them on as they are, without decoding them.
  start_tray("png bytes");
  auto tray = headless().tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->tooltip, "Velmora AI");
  EXPECT_EQ(tray->icon_png, std::optional<std::string>("png bytes"));
  // The left button is kept for bringing up the widget, so it must not open the menu as well.
  EXPECT_FALSE(tray->menu_on_left_click);
  ASSERT_EQ(tray->menu.size(), 2u);
  EXPECT_EQ(tray->menu[0].id, "open");
  EXPECT_EQ(tray->menu[0].text, "Open Velmora AI");
  EXPECT_TRUE(tray->menu[0].enabled);
  EXPECT_EQ(tray->menu[1].id, "quit");
  EXPECT_EQ(tray->menu[1].text, "Quit");
  EXPECT_TRUE(tray->menu[1].enabled);
}

TEST_F(TrayTest, WithoutAnIconTheTrayIsStillBuilt) {
  start_tray();
  ASSERT_TRUE(headless().tray().has_value());
  EXPECT_FALSE(headless().tray()->icon_png.has_value());
}

TEST_F(TrayTest, OnlyAReleasedLeftClickBringsUpTheWidget) {
  start_tray();
  // Each row differs from the event that works (Click, Left, Released) in exactly one field, so
  // every part of the condition is tested by itself. Without the check on the button state, one
  // click would show the widget twice, on press and on release.
  const TrayIconEvent ignored[] = {
      {TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Pressed, {}},
      {TrayIconEventKind::Click, MouseButton::Right, MouseButtonState::Released, {}},
      {TrayIconEventKind::Click, MouseButton::Middle, MouseButtonState::Released, {}},
      {TrayIconEventKind::DoubleClick, MouseButton::Left, MouseButtonState::Released, {}},
      {TrayIconEventKind::Enter, MouseButton::Left, MouseButtonState::Released, {}},
      {TrayIconEventKind::Move, MouseButton::Left, MouseButtonState::Released, {}},
      {TrayIconEventKind::Leave, MouseButton::Left, MouseButtonState::Released, {}},
  };
  for (const auto& event : ignored) headless().tray_icon_event(event);
  EXPECT_FALSE(window("main").visible);
  EXPECT_EQ(shell->count("widget-shown"), 0u);
  EXPECT_EQ(log_text(), "");

  headless().tray_icon_event({TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Released, {}});
  auto w = window("main");
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(testing::placement_of(w), "420x700 at (1444, 316)");
  // The count covers the ignored events too, so exactly one of all the events sent has shown the
  // widget.
  EXPECT_EQ(shell->count("widget-shown"), 1u);
  EXPECT_NE(log_text().find("] INFO tray.click: Showing tray widget\n\n"), std::string::npos) << log_text();
}

TEST_F(TrayTest, OpenShowsTheWidgetEvenWhenItIsUpAndOtherIdsDoNothing) {
  start_tray();
  // Ids are matched exactly: different case, a trailing space or a newline makes them unknown. Had
  // "quit " or "QUIT" been accepted, the disconnect would have been recorded, which the last line
  // of the test rules out.
  for (const char* id : {"Open", "quit ", "", "QUIT", "open\n"}) headless().tray_menu_select(id);
  EXPECT_FALSE(window("main").visible);
  EXPECT_EQ(log_text(), "");

  headless().tray_menu_select("open");
  // The second choice finds the widget already visible and must still send its event and write its
  // log line, hence the counts of two below.
  headless().tray_menu_select("open");
  EXPECT_TRUE(window("main").visible);
  EXPECT_EQ(shell->count("widget-shown"), 2u);
  EXPECT_EQ(testing::count_of(log_text(), "] INFO tray.menu: Opening tray widget\n\n"), 2u);
  EXPECT_TRUE(disconnect.calls.empty());
}

TEST_F(TrayTest, QuitWaitsForTheDisconnectThenExitsWithStatusZero) {
  // Must be set before the quit, or the disconnect would return at once and there would be no wait
  // to observe.
  disconnect.hold = true;
  start_tray();
  headless().tray_menu_select("quit");
  // Only once the disconnect is running is the main thread known to be held; work posted earlier
  // could still slip through ahead of it.
  ASSERT_TRUE(disconnect.wait_for_call());
  // The main thread is held: work asked of it now waits with it.
  auto later = std::make_shared<std::promise<void>>();
  auto ran = later->get_future();
  // The closure shares ownership of the promise, so the promise stays valid even if the work runs
  // late or outlives this test's own variables.
  headless().run_on_main_thread([later] { later->set_value(); });
  EXPECT_EQ(ran.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  disconnect.release();
  // Asked for only after release(), because the program cannot end while the disconnect is held.
  EXPECT_EQ(app->exit_code(), 0);
  ASSERT_EQ(disconnect.calls.size(), 1u);
  // Shows that the disconnect gets the state from the managed VpnClientState and not a default
  // one.
  EXPECT_EQ(disconnect.calls[0].preferences_dir, dir / "vpn-folder");
  EXPECT_EQ(testing::count_of(log_text(), "] INFO tray.menu: Quitting desktop app\n\n"), 1u);
}

// The end of standard input is a quit request: it runs the tray's quit routine, disconnect included.
TEST_F(TrayTest, AQuitRequestRunsTheSameQuitRoutine) {
  disconnect.hold = true;
  // No tray is built here: routing the quit requests is enough by itself, and it needs the same
  // managed states.
  start({.prepare = [this](FaultyShell& s) {
    runtime = std::make_shared<AppRuntime>(AppRuntime{nullptr});
    vpn_client = std::make_shared<VpnClientState>(dir / "vpn-folder");
    s.manage(runtime);
    s.manage(vpn_client);
    route_quit_requests(s, disconnect.hook());
  }});
  headless().close_input();
  ASSERT_TRUE(disconnect.wait_for_call());
  disconnect.release();
  EXPECT_EQ(app->exit_code(), 0);
  ASSERT_EQ(disconnect.calls.size(), 1u);
  EXPECT_EQ(disconnect.calls[0].preferences_dir, dir / "vpn-folder");
  // The message is the same as for the menu item, but the scope is "app.quit" instead of
  // "tray.menu", so the log tells the two ways of quitting apart.
  EXPECT_EQ(testing::count_of(log_text(), "] INFO app.quit: Quitting desktop app\n\n"), 1u);
}

// The quit tells the drive folder's start or refresh under way to stop before anything it waits for
// (the tunnel's disconnect here, then the loop's end and the store's checkpoint), so by the time it
// disconnects the folder the refresh has let go of it.
TEST_F(TrayTest, AQuitTellsTheDriveFoldersRefreshToStopBeforeItWaitsForAnything) {
  disconnect.hold = true;
  auto drive = drive_provider_state_over(std::make_shared<platform::InProcessCloudFiles>(dir / "sync-roots"));
  // Taken before the shell starts. The test compares against this value and does not expect a
  // fixed count, since it matters only that a stop was signalled.
  const uint64_t began = drive->provider->stops.load();
  start({.prepare = [&](FaultyShell& s) {
    runtime = std::make_shared<AppRuntime>(AppRuntime{nullptr});
    vpn_client = std::make_shared<VpnClientState>(dir / "vpn-folder");
    s.manage(runtime);
    s.manage(vpn_client);
    s.manage(drive);
    ASSERT_TRUE(build_tray(s, std::nullopt, disconnect.hook()).ok());
  }});
  headless().tray_menu_select("quit");
  ASSERT_TRUE(disconnect.wait_for_call());
  // The place of this check is what proves the order: the disconnect has begun but is still held,
  // so the stop must have been signalled before it. After release() the same check would say
  // nothing about order.
  EXPECT_NE(drive->provider->stops.load(), began);
  disconnect.release();
  EXPECT_EQ(app->exit_code(), 0);
}

TEST_F(TrayTest, AFailedDisconnectIsIgnoredAndNotLogged) {
  // Set before the tray starts, so the quit gets this failure from its one call. The word
  // "refused" occurs nowhere else in the test, which makes it a good marker to search the log for.
  disconnect.outcome = Error("connect to 127.0.0.1:48739: connection refused");
  start_tray();
  headless().tray_menu_select("quit");
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_EQ(disconnect.calls.size(), 1u);
  const std::string log = log_text();
  EXPECT_NE(log.find("Quitting desktop app"), std::string::npos);
  EXPECT_EQ(log.find("refused"), std::string::npos);
  EXPECT_EQ(log.find("] ERROR"), std::string::npos);
}

// The program's own icon comes as encoded at build time; the same pixels elsewhere in memory are
// encoded at run time. Either reads back as those pixels.
TEST(TrayIconTest, TheDefaultIconBecomesAPngOfTheSamePixels) {
  const IconBitmap icon = default_window_icon();
  // The same pixels at another address, so the encoder cannot recognize the built-in icon and has
  // to encode them itself. `copy` only views this vector, which must therefore outlive it.
  const std::vector<uint8_t> copied(icon.rgba.begin(), icon.rgba.end());
  const IconBitmap copy{copied, icon.width, icon.height};
  // Only the built-in icon is compared byte for byte. A PNG encoded at run time may be compressed
  // differently, so both are compared by their decoded pixels below.
  ASSERT_EQ(encode_tray_icon_png(icon), std::optional<std::string>(default_icon_png()));
  for (const IconBitmap& which : {icon, copy}) {
    auto png = encode_tray_icon_png(which);
    ASSERT_TRUE(png.has_value());
    ASSERT_GT(png->size(), 8u);
    // Every PNG file starts with this eight-byte signature. The size check above ensures that
    // there is more than the signature to read.
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    png_image image;
    std::memset(&image, 0, sizeof image);
    // libpng's simplified reader wants a zeroed struct with the version filled in before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
    // The format must be chosen before the buffer is sized, because PNG_IMAGE_SIZE works from
    // width, height and format. With four bytes per pixel, a 32 by 32 image would take 4096 bytes.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(image.width, icon.width);
    EXPECT_EQ(image.height, icon.height);
    // The form with both end iterators also compares the lengths, so a shorter or longer result
    // fails instead of being read past its end.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), icon.rgba.begin(), icon.rgba.end()));
  }

  // Pixels that do not fill the stated size are refused rather than read past their end.
  EXPECT_FALSE(encode_tray_icon_png(IconBitmap{icon.rgba.first(100), icon.width, icon.height}).has_value());
  // No pixels do fill a size of 0 by 0, so the length check alone would let this through; an empty
  // image has to be refused separately.
  EXPECT_FALSE(encode_tray_icon_png(IconBitmap{{}, 0, 0}).has_value());
}

}  // namespace
}  // namespace velmora::desktop
