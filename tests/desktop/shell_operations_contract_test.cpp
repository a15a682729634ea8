// The pages' built-in operations in the headless shell, checked with the program's own access rules.
#include "tests/support/headless_harness.h"
#include "tests/support/program_operations.h"
#include "tests/support/shell_contract.h"

namespace velmora::testing {
namespace {

// Adapts the headless harness to the shared contract suite. What a user does goes straight to the
// shell, while what a page does goes through the harness under the page's window label.
class HeadlessPageSubject : public ShellSubject {
 public:
  explicit HeadlessPageSubject(platform::CallAuthorizer authorize)
      : harness_({}, {}, options(std::move(authorize))) {}
  platform::Shell& shell() override { return harness_.shell(); }
  void user_close(const std::string& label) override { harness_.shell().user_close(label); }
  int exit_code() override { return harness_.exit_code(); }
  void open_page(const std::string& label) override {
    // ASSERT leaves only this method on failure; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(harness_.shell().create_window(contract_window(label)).ok());
  }
  void page_post(const std::string& label, const std::string& name, const nlohmann::json& args) override {
    // Posts the call without waiting for an answer, so the fixed id 1 is never matched here;
    // page_call is the variant that returns one.
    harness_.send_line(nlohmann::json{{"id", 1}, {"cmd", name}, {"args", args}, {"window", label}}.dump());
  }
  nlohmann::json page_call(const std::string& label, const std::string& name, const nlohmann::json& args) override {
    return harness_.call_from(label, name, args);
  }

 private:
  // Static because it runs in the constructor's initializer list, before harness_ exists. The
  // access rules have to be in the options by then, as the harness takes them when it is built.
  static platform::HeadlessOptions options(platform::CallAuthorizer authorize) {
    platform::HeadlessOptions options;
    options.authorize_call = std::move(authorize);
    return options;
  }
  HeadlessHarness harness_;
};

INSTANTIATE_TEST_SUITE_P(Headless, ShellOperationsContractTest,
                         ::testing::Values(program_operations_maker("headless",
                                                                    [](platform::CallAuthorizer authorize) {
                                                                      // Naming the base type fixes the lambda's return
                                                                      // type; it would otherwise be deduced as a pointer
                                                                      // to the concrete class.
                                                                      return std::unique_ptr<ShellSubject>(
                                                                          new HeadlessPageSubject(std::move(authorize)));
                                                                    })),
                         operations_maker_name);

}  // namespace
}  // namespace velmora::testing
