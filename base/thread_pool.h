// A pool of worker threads taking tasks from one queue, and the process-wide pool on which
// asynchronous commands and background tasks run. The pool grows when every worker is busy, so a
// task that waits long on the network never keeps a later task from starting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace velmora {

struct ThreadPoolLimits {
  // Threads past the core ones are started when a task finds no idle worker, up to this many in all;
  // beyond it tasks wait in the queue.
  size_t max_workers = 1024;
  // An extra worker that has had nothing to do for this long ends.
  std::chrono::milliseconds idle_retire = std::chrono::seconds(30);
};

class ThreadPool {
 public:
  // Up to `workers` threads stay for the pool's life, each started when a task first needs it.
  explicit ThreadPool(size_t workers, ThreadPoolLimits limits = {});
  // Finishes the queued work first (see shutdown()).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task; false once the pool is shutting down (the task is then dropped).
  bool post(std::function<void()> task);

  // Queues a callable and gives a future for its result (an exception it throws is stored in
  // the future). Fails with "thread pool is shut down" once shutdown() has begun.
  template <class F>
  Result<std::future<std::invoke_result_t<F>>> submit(F&& work) {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    std::future<R> future = task->get_future();
    if (!post([task] { (*task)(); })) return Error("thread pool is shut down");
    return future;
  }

  // Stops taking tasks, runs everything already queued, then joins the workers. Idempotent.
  // Must not be called from one of this pool's own tasks.
  void shutdown();

  // Threads running now (core and extra).
  size_t size() const;
  size_t core_size() const { return core_workers_; }

 private:
  void work(bool extra);
  // With mutex_ held: starts one more worker when a queued task has no idle worker to take it.
  void grow_if_needed();
  // With mutex_ held: joins workers that have ended.
  void join_finished();

  const size_t core_workers_;
  const ThreadPoolLimits limits_;
  std::mutex shutdown_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  size_t idle_ = 0;
  size_t core_started_ = 0;  // core workers started so far; they never retire
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> finished_;
};

// The process-wide pool, started on first use with one core worker per hardware thread (at least
// four) and growing for work that blocks. It lives until the process ends.
ThreadPool& shared_thread_pool();

}  // namespace velmora
