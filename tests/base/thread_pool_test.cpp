// The thread pool: results through futures, parallel workers, growth past blocked workers, and a
// shutdown that drains the queue.
#include "base/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <stdexcept>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, SubmitGivesResultsAndExceptionsThroughTheFuture) {
  ThreadPool pool(2);
  auto answer = pool.submit([] { return 42; });
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->get(), 42);

  auto failing = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
  ASSERT_TRUE(failing.ok());
  EXPECT_THROW(failing->get(), std::runtime_error);

  auto after = pool.submit([] { return std::string("still working"); });  // the worker survived
  EXPECT_EQ(after->get(), "still working");
}

TEST(ThreadPool, WorkersRunTasksSideBySide) {
  constexpr int kWorkers = 4;
  ThreadPool pool(kWorkers);
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  std::atomic<int> met{0};
  for (int i = 0; i < kWorkers; ++i) {
    pool.post([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      all_in.notify_all();
      // Only true when every task is running at the same moment.
      if (all_in.wait_for(lock, 10s, [&] { return arrived == kWorkers; })) ++met;
    });
  }
  pool.shutdown();
  EXPECT_EQ(met.load(), kWorkers);
}

TEST(ThreadPool, ShutdownFinishesQueuedWorkThenRefusesMore) {
  ThreadPool pool(1);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> done{0};
  pool.post([&] { std::lock_guard wait(gate); });  // keeps the only worker busy
  for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
  std::thread closer([&] { pool.shutdown(); });
  hold.unlock();
  closer.join();
  EXPECT_EQ(done.load(), 100);

  EXPECT_FALSE(pool.post([&] { ++done; }));
  auto refused = pool.submit([] { return 1; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "thread pool is shut down");
  pool.shutdown();  // a second call is harmless
  EXPECT_EQ(done.load(), 100);
}

TEST(ThreadPool, BlockedWorkersNeverKeepALaterTaskWaiting) {
  ThreadPoolLimits limits;
  limits.idle_retire = 20ms;
  ThreadPool pool(2, limits);
  std::mutex gate;
  std::unique_lock hold(gate);
  constexpr int kBlocked = 32;
  for (int i = 0; i < kBlocked; ++i) pool.post([&] { std::lock_guard wait(gate); });
  // Every core worker (and more) is stuck; the next task still runs while they are.
  auto quick = pool.submit([] { return 5; });
  ASSERT_TRUE(quick.ok());
  ASSERT_EQ(quick->wait_for(10s), std::future_status::ready);
  EXPECT_EQ(quick->get(), 5);
  EXPECT_GE(pool.size(), static_cast<size_t>(kBlocked + 1));
  hold.unlock();

  // Once idle, the extra workers end and the core ones stay.
  for (int i = 0; i < 2000 && pool.size() > pool.core_size(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.submit([] { return 6; })->get(), 6);
}

TEST(ThreadPool, GrowthStopsAtTheLimitAndQueuedTasksStillRun) {
  ThreadPoolLimits limits;
  limits.max_workers = 3;
  ThreadPool pool(1, limits);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) pool.post([&] {
    std::lock_guard wait(gate);
    ++done;
  });
  EXPECT_EQ(pool.size(), 3u);
  hold.unlock();
  pool.shutdown();
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(pool.size(), 0u);
}

TEST(ThreadPool, SharedPoolIsOneInstanceThatRunsTasks) {
  ThreadPool& pool = shared_thread_pool();
  EXPECT_EQ(&pool, &shared_thread_pool());
  EXPECT_GE(pool.core_size(), 4u);
  auto result = pool.submit([] { return 7; });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->get(), 7);
}

// A pool starts no thread until a task needs one: three tasks that block get three of the four.
TEST(ThreadPool, WorkersStartWithTheTasksThatNeedThem) {
  ThreadPool pool(4);
  EXPECT_EQ(pool.size(), 0u);
  std::mutex gate;
  std::unique_lock hold(gate);
  for (int i = 0; i < 3; ++i) pool.post([&] { std::lock_guard wait(gate); });
  EXPECT_EQ(pool.size(), 3u);
  hold.unlock();
  EXPECT_EQ(pool.submit([] { return 8; })->get(), 8);
}

}  // namespace
}  // namespace velmora
