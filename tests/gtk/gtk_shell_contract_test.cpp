// The window-shell contract, kept by the GTK shell on a real (virtual) X display with a window manager.
#include "tests/gtk/gtk_harness.h"
#include "tests/support/shell_contract.h"

namespace velmora::testing {
namespace {

class GtkSubject : public ShellSubject {
 public:
  explicit GtkSubject(std::function<Status(platform::Shell&)> setup) : harness_({}, {}, std::move(setup)) {}
  platform::Shell& shell() override { return harness_.shell(); }
  // The window manager's close, as its title-bar button or Alt+F4 would ask it.
  void user_close(const std::string& label) override {
    auto closed = test_display().tool("wmctrl", {"-i", "-c", harness_.x11_window(label)});
    EXPECT_TRUE(closed.ok()) << closed.error().full();
  }
  int exit_code() override { return harness_.exit_code(); }

 private:
  GtkHarness harness_;
};

INSTANTIATE_TEST_SUITE_P(Gtk, ShellContractTest,
                         ::testing::Values(ShellMaker{"gtk",
                                                      [](std::function<Status(platform::Shell&)> setup) {
                                                        return std::unique_ptr<ShellSubject>(
                                                            new GtkSubject(std::move(setup)));
                                                      }}),
                         shell_maker_name);

}  // namespace
}  // namespace velmora::testing
