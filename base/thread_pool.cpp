// Worker loop of the thread pool, its growth and retirement of extra workers, and the process-wide
// instance.
#include "base/thread_pool.h"

#include <algorithm>
#include <system_error>

namespace velmora {

// Core workers start with the first tasks that find none idle, not with the pool: a program's start
// makes no threads it does not use yet.
ThreadPool::ThreadPool(size_t workers, ThreadPoolLimits limits)
    : core_workers_(std::max<size_t>(workers, 1)), limits_(limits) {}

ThreadPool::~ThreadPool() { shutdown(); }

size_t ThreadPool::size() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

bool ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    join_finished();
    grow_if_needed();
  }
  wake_.notify_one();
  return true;
}

void ThreadPool::grow_if_needed() {
  if (queue_.size() <= idle_ || workers_.size() >= std::max(limits_.max_workers, core_workers_)) return;
  try {
    const bool extra = core_started_ >= core_workers_;
    std::thread worker([this, extra] { work(extra); });
    auto id = worker.get_id();
    workers_.emplace(id, std::move(worker));
    if (!extra) ++core_started_;
  } catch (const std::system_error&) {
    // No thread to be had: the task waits for a running worker, as in a fixed pool.
  }
}

void ThreadPool::join_finished() {
  for (auto& done : finished_)
    if (done.joinable()) done.join();
  finished_.clear();
}

void ThreadPool::shutdown() {
  std::lock_guard joining(shutdown_mutex_);  // two callers must not join the same thread
  std::map<std::thread::id, std::thread> running;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Workers may still start extra ones while the queue drains, so join until none is left.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      join_finished();
      running.swap(workers_);
      if (running.empty()) return;
    }
    for (auto& [id, worker] : running)
      if (worker.joinable()) worker.join();
    running.clear();
  }
}

void ThreadPool::work(bool extra) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool timed_out = false;
    if (extra && !stopping_) {
      timed_out = !wake_.wait_for(lock, limits_.idle_retire, [this] { return stopping_ || !queue_.empty(); });
    } else {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    }
    --idle_;
    if (queue_.empty() && (stopping_ || timed_out)) {
      // Hand this thread's own handle to the next post or shutdown to join.
      auto self = workers_.find(std::this_thread::get_id());
      if (self != workers_.end()) {
        finished_.push_back(std::move(self->second));
        workers_.erase(self);
      }
      return;
    }
    if (queue_.empty()) continue;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

ThreadPool& shared_thread_pool() {
  // Never destroyed: tasks may still be running while the process exits.
  static ThreadPool* pool = new ThreadPool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace velmora
