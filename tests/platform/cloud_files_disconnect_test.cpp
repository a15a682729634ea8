// A disconnect while a callback is under way: the callback is cancelled, and the disconnect returns
// only once it has returned, so whatever the provider gave it (its state, its log) may go right after;
// a callback that never returns holds the disconnect only for the layer's limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "platform/cloud_files.h"
#include "platform/linux/placeholder_folder.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

using velmora::testing::eventually;

// Bounded only against a layer that never gets there. Polled every millisecond, so a thread that
// sleeps on a futex is seen there.
constexpr std::chrono::seconds kWaitLimit{20};
constexpr std::chrono::milliseconds kPoll{1};

// Whether the thread sleeps on a futex (a lock or a condition variable), as the kernel reports it.
bool sleeps_on_futex(pid_t thread) {
  std::ifstream wchan("/proc/self/task/" + std::to_string(thread) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("futex") != std::string::npos;
}

// Steady time that leaps a second at every reading, so a limit on it runs out without anyone waiting.
class LeapingClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point{} + std::chrono::seconds(++reads_);
  }
  int reads() const { return reads_.load(); }

 private:
  mutable std::atomic<int> reads_{0};
};

// Steady time that moves only when the test moves it, so a limit on it never runs out by itself.
class HeldClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(offset_.load());
  }
  void advance(std::chrono::milliseconds by) { offset_ += by.count(); }

 private:
  std::atomic<int64_t> offset_{0};
};

// What a fetch callback and the test tell each other.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool returned = false;
  bool disconnect_returned = false;
  bool cancelled_when_released = false;
  bool outlived_the_disconnect = false;
  HResult late_answer = kHrOk;
  std::shared_ptr<const std::atomic<bool>> cancel;  // the request's, once the callback entered

  void set(bool Gate::*flag) {
    {
      std::lock_guard lock(mutex);
      this->*flag = true;
    }
    changed.notify_all();
  }
  bool is(bool Gate::*flag) {
    std::lock_guard lock(mutex);
    return this->*flag;
  }
};

class CloudFilesDisconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root);
    ASSERT_EQ(layer->register_sync_root(root, {"Test", "1", "identity", "{provider}"}, {}, 0), kHrOk);
  }

  // Connects with `fetch` as the fetch-data callback and makes one placeholder, "file.bin".
  void connect(CallbackFunction fetch) {
    const CallbackRegistration callbacks[] = {{CallbackType::FetchData, std::move(fetch)}, {CallbackType::None, {}}};
    ASSERT_EQ(layer->connect_sync_root(root, callbacks, 0, &key), kHrOk);
    PlaceholderCreateInfo entry;
    entry.relative_file_name = "file.bin";
    entry.file_size = 5;
    entry.file_identity = "item-1";
    uint32_t processed = 0;
    ASSERT_EQ(layer->create_placeholders(root, std::span(&entry, 1), 0, &processed), kHrOk);
  }

  // A fetch callback held at the gate until the test lets it go; it then answers late, as a cancelled
  // download still does, and notes whether the disconnect had already returned.
  CallbackFunction held_fetch() {
    return [gate = gate, layer = layer.get()](const CallbackInfo* info, const CallbackParameters*) {
      std::unique_lock lock(gate->mutex);
      gate->entered = true;
      gate->cancel = info->cancelled;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->released; });
      gate->cancelled_when_released = info->cancelled && info->cancelled->load();
      lock.unlock();
      OperationInfo op;
      op.type = OperationType::TransferData;
      op.connection_key = info->connection_key;
      op.transfer_key = info->transfer_key;
      op.request_key = info->request_key;
      OperationParameters failed;
      failed.transfer_data.completion_status = kStatusUnsuccessful;
      const HResult answer = layer->execute(op, failed);
      lock.lock();
      gate->late_answer = answer;
      gate->outlived_the_disconnect = gate->disconnect_returned;
      gate->returned = true;
      gate->changed.notify_all();
    };
  }

  velmora::testing::TempDir dir;
  std::filesystem::path root = dir / "drive";
  std::shared_ptr<InProcessCloudFiles> layer = std::make_shared<InProcessCloudFiles>(dir / "records");
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  ConnectionKey key = 0;
};

TEST_F(CloudFilesDisconnect, WaitsForTheCancelledCallbackWhichMayStillAnswer) {
  HeldClock clock;
  ScopedTime time(&clock);
  connect(held_fetch());
  Status opened;
  std::thread reader([&] { opened = layer->open_placeholder(root / "file.bin"); });
  ASSERT_TRUE(eventually([&] { return gate->is(&Gate::entered); }, kWaitLimit, kPoll));

  std::atomic<pid_t> disconnecting{0};
  HResult disconnected = kHrFail;
  std::thread closer([&] {
    disconnecting = static_cast<pid_t>(::gettid());
    disconnected = layer->disconnect_sync_root(key);
    gate->set(&Gate::disconnect_returned);
  });
  // Let go once the cancel was given and the disconnect returned or waits.
  EXPECT_TRUE(eventually([&] {
    return gate->cancel && gate->cancel->load() &&
           (gate->is(&Gate::disconnect_returned) || (disconnecting != 0 && sleeps_on_futex(disconnecting)));
  }, kWaitLimit, kPoll));
  gate->set(&Gate::released);
  // Its late answer must get through while the disconnect waits; a wait that holds what the answer
  // needs only ends with the limit, which this clock never reaches unless moved.
  const bool answered = eventually([&] { return gate->is(&Gate::returned); }, kWaitLimit, kPoll);
  if (!answered) clock.advance(PlaceholderFolder::kCallbackReturnLimit * 2);
  closer.join();
  reader.join();
  // Not a moment before the test's layer goes, whatever the disconnect did.
  ASSERT_TRUE(eventually([&] { return gate->is(&Gate::returned); }, kWaitLimit, kPoll));

  EXPECT_EQ(disconnected, kHrOk);
  EXPECT_TRUE(answered) << "the callback could not answer while the disconnect waited for it";
  EXPECT_FALSE(gate->is(&Gate::outlived_the_disconnect)) << "the callback ran on after the disconnect returned";
  EXPECT_TRUE(gate->is(&Gate::cancelled_when_released));
  EXPECT_EQ(gate->late_answer, kHrNotConnected);
  EXPECT_FALSE(opened.ok());
}

TEST_F(CloudFilesDisconnect, ACallbackThatNeverReturnsHoldsItOnlyForTheLimit) {
  LeapingClock clock;
  ScopedTime time(&clock);
  connect(held_fetch());
  Status opened;
  std::thread reader([&] { opened = layer->open_placeholder(root / "file.bin"); });
  ASSERT_TRUE(eventually([&] { return gate->is(&Gate::entered); }, kWaitLimit, kPoll));

  std::thread closer([&] {
    EXPECT_EQ(layer->disconnect_sync_root(key), kHrOk);
    gate->set(&Gate::disconnect_returned);
  });
  EXPECT_TRUE(eventually([&] { return gate->is(&Gate::disconnect_returned); }, kWaitLimit, kPoll));
  EXPECT_FALSE(gate->is(&Gate::returned));
  EXPECT_GE(std::chrono::seconds(clock.reads()), PlaceholderFolder::kCallbackReturnLimit);
  reader.join();
  EXPECT_FALSE(opened.ok());

  gate->set(&Gate::released);
  EXPECT_TRUE(eventually([&] { return gate->is(&Gate::returned); }, kWaitLimit, kPoll));
  closer.join();
  EXPECT_EQ(gate->late_answer, kHrNotConnected);
}

// A callback may end its own connection (it held the last hold on its layer): that close cannot wait
// for the callback it is called from.
TEST_F(CloudFilesDisconnect, ACallbackThatDisconnectsDoesNotWaitForItself) {
  LeapingClock clock;
  ScopedTime time(&clock);
  auto reads_during = std::make_shared<std::atomic<int>>(-1);
  connect([layer = layer.get(), reads_during, &clock](const CallbackInfo* info, const CallbackParameters*) {
    const int before = clock.reads();
    EXPECT_EQ(layer->disconnect_sync_root(info->connection_key), kHrOk);
    reads_during->store(clock.reads() - before);
  });
  EXPECT_FALSE(layer->open_placeholder(root / "file.bin").ok());
  ASSERT_TRUE(eventually([&] { return reads_during->load() >= 0; }, kWaitLimit, kPoll));
  EXPECT_LT(std::chrono::seconds(reads_during->load()), PlaceholderFolder::kCallbackReturnLimit);
}

}  // namespace
}  // namespace velmora::platform
