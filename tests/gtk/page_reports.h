// What the pages of a window test tell the test: a command handler whose "report" command records
// its arguments, with a few commands for the pages to call, and waits for the reports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace velmora::testing {

class PageReports {
 public:
  // "report" records {what, ...} and answers null; "echo" answers its arguments; "fail" rejects with
  // "it broke"; "later" is answered with {"late": true} from another thread; anything else is unknown.
  platform::CommandHandler handler() {
    return [this](platform::Shell&, platform::CommandCall call) {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({call.name, call.window_label});
      }
      if (call.name == "report") {
        {
          std::lock_guard lock(mutex_);
          reports_.push_back(call.args);
        }
        changed_.notify_all();
        call.reply->resolve(nullptr);
        return true;
      }
      if (call.name == "echo") return call.reply->resolve(call.args), true;
      if (call.name == "fail") return call.reply->reject(nlohmann::json("it broke")), true;
      if (call.name == "later") {
        std::thread([reply = call.reply] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          reply->resolve_text(R"({"late":true})");
        }).detach();
        return true;
      }
      return false;
    };
  }

  // The first report with that `what` (waits for it); a failure and null after the limit.
  nlohmann::json wait(const std::string& what, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    nlohmann::json found;
    bool seen = changed_.wait_for(lock, limit, [&] {
      for (const auto& r : reports_)
        if (r.value("what", "") == what) return found = r, true;
      return false;
    });
    if (!seen) ADD_FAILURE() << "no report \"" << what << "\"; reports so far: " << nlohmann::json(reports_).dump();
    return found;
  }

  // Every report with that `what` so far.
  std::vector<nlohmann::json> all(const std::string& what) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& r : reports_)
      if (r.value("what", "") == what) out.push_back(r);
    return out;
  }

  size_t count(const std::string& what) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& r : reports_) n += r.value("what", "") == what;
    return n;
  }

  // Names of the commands that reached the handler, with the label of the calling window.
  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> reports_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// A page whose script runs once the shell's global exists.
inline std::string page_with_script(const std::string& script, const std::string& body = "") {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>test page</title></head><body>" + body +
         "<script>\nconst shell = window.__VELMORA_SHELL__;\nconst report = (what, data) => shell.invoke(\"report\", "
         "Object.assign({what}, data || {}));\n" +
         script + "\n</script></body></html>";
}

}  // namespace velmora::testing
