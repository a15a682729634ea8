// A started core whose backend is the fake backend on loopback, with the device key registered, an
// account to sign in with, and a recording stand-in for the window shell.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/src/auth/stored_login.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/runtime/shell_port.h"
#include "core/src/log/error_report_log.h"
#include "core/src/startup/core_startup.h"
#include "tests/core/core_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_backend.h"
#include "tests/support/temp_dir.h"

namespace velmora::core::testing {

inline constexpr const char* kTestEmail = "tester@example.com";
inline constexpr const char* kTestPassword = "correct horse";

class RecordingShell : public ShellPort {
 public:
  Status emit_event(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
    return emit_result_;
  }
  void hide_widget() override {
    std::lock_guard lock(mutex_);
    ++hides_;
  }
  Status open_in_default_browser(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    return open_result_;
  }

  void fail_opening(std::string text) { open_result_ = Error(std::move(text)); }
  void fail_emitting(std::string text) { emit_result_ = Error(std::move(text)); }
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int hides() const {
    std::lock_guard lock(mutex_);
    return hides_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> opened_;
  int hides_ = 0;
  Status open_result_;
  Status emit_result_;
};

// For waits on work on other threads. That work runs child programs and loopback requests, which a
// loaded machine can keep from ending for seconds, so the limit only keeps a fault from hanging the
// test until CTest's own.
inline constexpr std::chrono::seconds kBackgroundWorkLimit{60};

class SessionWorld {
 public:
  // `register_key`: whether the backend already knows the device's public key (as after an earlier
  // desktop session registration); signed requests verify only then.
  explicit SessionWorld(bool register_key = true)
      : backend_env_("KOSSAM_MAIN_BACKEND_BASE_URL", backend.url().c_str()) {
    backend.add_account(kTestEmail, kTestPassword);
    auto started = core_startup(testing::test_paths());
    if (!started) {
      ADD_FAILURE() << "core_startup: " << started.error().full();
      std::abort();
    }
    core = std::move(started).value();
    if (register_key) backend.register_device_key(core->identity.device_id, encode_spki(*core->signing_key.get().value()));
  }

  // A stored login with tokens the backend knows, expiring `seconds_left` from now, on disk and in
  // the core state.
  StoredLogin sign_in(int64_t seconds_left = 3600) {
    auto tokens = backend.issue_tokens(kTestEmail);
    StoredLogin session{tokens.access_token, tokens.refresh_token, unix_seconds_now() + seconds_left};
    Status stored = store_login(*core, session);
    EXPECT_TRUE(stored.ok());
    return session;
  }

  std::optional<StoredLogin> login_in_memory() const {
    return core->with_state([](CoreState& s) { return s.stored_login; });
  }
  std::pair<AuthState, std::string> auth() const {
    return core->with_state([](CoreState& s) { return std::pair{s.auth_state, s.message}; });
  }
  std::string log_text() const { return velmora::testing::read_file(error_report_log_path()); }
  std::filesystem::path data_dir() const { return world.data_dir(); }

  velmora::testing::FakeBackend backend;
  CoreWorld world;

 private:
  velmora::testing::ScopedEnv backend_env_;

 public:
  CoreHandle core;
};

}  // namespace velmora::core::testing
