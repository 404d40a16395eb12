// A set of owned tasks: each Start runs a function on a thread of its own; JoinAll waits for all of
// them. The agents handle every Ditto message on a task of its own, and no task may outlive the
// feature object it uses, so the feature owns a TaskGroup and joins it before it goes away.
//
// Thread-safe. Finished threads are joined (reaped) on the next Start. Exceptions escaping a task are
// caught at its top frame and reported to the error callback.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zavo::agent {

class TaskGroup {
 public:
  explicit TaskGroup(std::function<void(const std::string&)> on_error = {})
      : on_error_(std::move(on_error)) {}
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Start(std::function<void()> fn) {
    auto task = std::make_unique<Task>();
    Task* raw = task.get();
    std::lock_guard lock(mu_);
    Reap();
    raw->thread = std::thread([this, raw, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        if (on_error_) on_error_(e.what());
      } catch (...) {
        if (on_error_) on_error_("unknown exception");
      }
      raw->done = true;
    });
    tasks_.push_back(std::move(task));
  }

  // Waits for every task started so far (and for tasks they start meanwhile).
  void JoinAll() {
    for (;;) {
      std::list<std::unique_ptr<Task>> all;
      {
        std::lock_guard lock(mu_);
        all.swap(tasks_);
      }
      if (all.empty()) return;
      for (auto& t : all)
        if (t->thread.joinable()) t->thread.join();
    }
  }

  // Tasks not yet reaped (running, or finished since the last Start).
  [[nodiscard]] size_t size() const {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::function<void(const std::string&)> on_error_;
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;  // guarded by mu_
};

}  // namespace zavo::agent
