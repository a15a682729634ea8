// A fixed set of worker threads taking tasks from one queue, and the process-wide pool on which
// asynchronous commands and background tasks run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace velmora {

class ThreadPool {
 public:
  explicit ThreadPool(size_t workers);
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

  size_t size() const { return workers_.size(); }

 private:
  void work();

  std::mutex shutdown_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The process-wide pool, started on first use with one worker per hardware thread (at least four).
// It lives until the process ends.
ThreadPool& shared_thread_pool();

}  // namespace velmora
