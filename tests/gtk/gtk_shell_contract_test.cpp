// The window-shell contract, kept by the GTK shell on a real (virtual) X display with a window manager,
// and the pages' built-in operations called from real pages with the program's own access rules.
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "tests/gtk/gtk_harness.h"
#include "tests/support/program_operations.h"
#include "tests/support/shell_contract.h"

namespace velmora::testing {
namespace {

// A page that hands every answer to a call made by the test ("t…" ids) back to the program, and says
// when it is ready.
constexpr const char* kForwardAnswers = R"js((function () {
  var ipc = window.__VELMORA_IPC__;
  ipc.receive = function (m) {
    if (!m || typeof m.id !== "string" || m.id.charAt(0) !== "t") return;
    var answer = m.ok ? { ok: m.value } : { error: m.value };
    ipc.post(JSON.stringify({ id: "forward", cmd: "answer", args: { id: m.id, answer: answer } }));
  };
  document.addEventListener("DOMContentLoaded", function () {
    ipc.post(JSON.stringify({ id: "forward", cmd: "ready", args: {} }));
  });
})();
)js";

// Lets the shared contract tests drive a GtkShell. Calls go out as script run in a page, and the
// answers come back as "answer" commands through handler(), which fills ready_ and answers_ under
// mutex_ and wakes the test thread waiting on changed_.
class GtkSubject : public ShellSubject {
 public:
  // The handler is set in the step before run(), so a page opened by `setup` already finds it. It
  // captures `this` while harness_ is still being built, which works because the members it uses
  // are declared earlier and exist by then.
  explicit GtkSubject(std::function<Status(platform::Shell&)> setup, platform::CallAuthorizer authorize = {})
      : harness_(options(std::move(authorize)),
                 [this](platform::GtkShell& shell) { shell.set_command_handler(handler()); }, std::move(setup)) {}
  platform::Shell& shell() override { return harness_.shell(); }
  // The window manager's close, as its title-bar button or Alt+F4 would ask it.
  void user_close(const std::string& label) override {
    // -i makes wmctrl read the argument as a window id rather than as part of a title.
    auto closed = test_display().tool("wmctrl", {"-i", "-c", harness_.x11_window(label)});
    EXPECT_TRUE(closed.ok()) << closed.error().full();
  }
  // Blocks until run() has returned.
  int exit_code() override { return harness_.exit_code(); }

  void open_page(const std::string& label) override {
    auto config = contract_window(label);
    config.url = "index.html";
    ASSERT_TRUE(harness_.shell().create_window(config).ok());
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a page that reported "ready" before this wait
    // began is not missed.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ready_.contains(label); }))
        << "the page of " << label << " did not load";
  }
  void page_post(const std::string& label, const std::string& name, const nlohmann::json& args) override {
    std::string id;
    {
      std::lock_guard lock(mutex_);
      // The "t" is what kForwardAnswers looks for. The answers to its own "forward" calls lack it
      // and are dropped there; otherwise every forwarded answer would cause another one.
      id = "t" + std::to_string(next_id_++);
    }
    auto window = harness_.shell().window(label);
    ASSERT_NE(window, nullptr);
    // Dumped twice: here into the message text, and in the next statement into a quoted script
    // literal, because post() takes a string. {"id":"t1"} thus becomes "{\"id\":\"t1\"}".
    const std::string call = nlohmann::json{{"id", id}, {"cmd", name}, {"args", args}}.dump();
    ASSERT_TRUE(window->eval("window.__VELMORA_IPC__.post(" + nlohmann::json(call).dump() + ")").ok());
    last_id_ = id;
  }
  // Returns {"ok": value} or {"error": value}, as the page script wraps it. After ten seconds
  // without an answer the test is marked failed and the result is null.
  nlohmann::json page_call(const std::string& label, const std::string& name, const nlohmann::json& args) override {
    page_post(label, name, args);
    const std::string id = last_id_;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.contains(id); })) {
      ADD_FAILURE() << "no answer to " << name << " from " << label;
      return nullptr;
    }
    return answers_[id];
  }

 private:
  // Static because it runs in the constructor's initializer list, before harness_ exists.
  static platform::GtkShellOptions options(platform::CallAuthorizer authorize) {
    platform::GtkShellOptions options;
    options.page_scripts = {kForwardAnswers};
    // Every address gets the same page; the tests act through the injected script, not the
    // content.
    options.serve_page = [](std::string_view) -> Result<platform::PageResource> {
      return platform::PageResource{"text/html", "<!DOCTYPE html><html><body>contract page</body></html>"};
    };
    options.authorize_call = std::move(authorize);
    return options;
  }
  platform::CommandHandler handler() {
    return [this](platform::Shell&, platform::CommandCall call) {
      if (call.name == "ready") {
        std::lock_guard lock(mutex_);
        ready_.insert(call.window_label);
      } else if (call.name == "answer") {
        std::lock_guard lock(mutex_);
        answers_[call.args.value("id", "")] = call.args["answer"];
      } else {
        // Reports the command as not handled here, so nothing is recorded and no reply is given.
        return false;
      }
      // Wakes every waiter, since open_page and page_call wait on the same condition for different
      // things.
      changed_.notify_all();
      call.reply->resolve(nullptr);
      return true;
    };
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> ready_;
  std::map<std::string, nlohmann::json> answers_;
  int next_id_ = 1;
  std::string last_id_;
  GtkHarness harness_;  // last: its shell calls the handler above until it is gone
};

INSTANTIATE_TEST_SUITE_P(Gtk, ShellContractTest,
                         ::testing::Values(ShellMaker{"gtk",
                                                      [](std::function<Status(platform::Shell&)> setup) {
                                                        return std::unique_ptr<ShellSubject>(
                                                            new GtkSubject(std::move(setup)));
                                                      }}),
                         shell_maker_name);

// These subjects get no set-up, only the access check under test.
INSTANTIATE_TEST_SUITE_P(Gtk, ShellOperationsContractTest,
                         ::testing::Values(program_operations_maker("gtk",
                                                                    [](platform::CallAuthorizer authorize) {
                                                                      return std::unique_ptr<ShellSubject>(
                                                                          new GtkSubject({}, std::move(authorize)));
                                                                    })),
                         operations_maker_name);

}  // namespace
}  // namespace velmora::testing
