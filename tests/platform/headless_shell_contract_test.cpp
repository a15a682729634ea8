// The window-shell contract, kept by the in-memory shell.
#include "tests/support/headless_harness.h"
#include "tests/support/shell_contract.h"

namespace velmora::testing {
namespace {

// Fits the headless harness to the interface the shared contract tests drive, so the same tests
// can run against this shell. A user's close goes through the shell's own simulation of it.
class HeadlessSubject : public ShellSubject {
 public:
  // The empty first argument leaves the shell unconfigured; the contract's set-up is handed on as
  // the one run at start.
  explicit HeadlessSubject(std::function<Status(platform::Shell&)> setup) : harness_({}, std::move(setup)) {}
  platform::Shell& shell() override { return harness_.shell(); }
  void user_close(const std::string& label) override { harness_.shell().user_close(label); }
  int exit_code() override { return harness_.exit_code(); }

 private:
  HeadlessHarness harness_;
};

INSTANTIATE_TEST_SUITE_P(Headless, ShellContractTest,
                         ::testing::Values(ShellMaker{"headless",
                                                      [](std::function<Status(platform::Shell&)> setup) {
                                                        // Builds a new subject on every call, so windows and
                                                        // exit codes do not carry over.
                                                        return std::unique_ptr<ShellSubject>(
                                                            new HeadlessSubject(std::move(setup)));
                                                      }}),
                         shell_maker_name);

}  // namespace
}  // namespace velmora::testing
