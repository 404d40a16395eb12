/*
 * Turns blocked signals into numbers that ordinary code can wait for. The hub's thread polls two
 * descriptors in Loop: a signalfd for signals sent to the process, and a pipe on which Inject
 * writes numbers and Stop writes zero. Both lead to Deliver, which queues the number for Wait and
 * WaitFor and then calls the subscribers. mu_ guards the queue, the subscriptions and their
 * running counts, and is released while a subscriber runs.
 */
#include "platform/process/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zavo::process {

namespace {

sigset_t SetOf(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : signals) sigaddset(&set, s);
  return set;
}

}  // namespace

// The explicit vector selects the other overload; passing the list on as it is would call this one
// again.
Status BlockSignals(std::initializer_list<int> signals) { return BlockSignals(std::vector<int>(signals)); }

Status BlockSignals(const std::vector<int>& signals) {
  const sigset_t set = SetOf(signals);
  const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return FailErrno(rc, "pthread_sigmask");
  return kOk;
}

Result<int> WaitForSignal(const std::vector<int>& signals) {
  const sigset_t set = SetOf(signals);
  // An unblocked signal arriving outside sigwaitinfo would take its handler or default action
  // instead of staying pending.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return FailErrno(rc, "pthread_sigmask");
  for (;;) {
    const int sig = ::sigwaitinfo(&set, nullptr);
    if (sig > 0) return sig;
    if (errno != EINTR) return FailErrno(errno, "sigwaitinfo");
  }
}

SignalHub::SignalHub(std::vector<int> signals, size_t capacity)
    : signals_(std::move(signals)), capacity_(capacity == 0 ? 1 : capacity) {
  const sigset_t set = SetOf(signals_);
  // Blocked here too, so a hub made on a thread that forgot BlockSignals still takes them.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  // Both ends are non-blocking: Loop reads until the pipe is empty, and Inject gets an error from
  // a full pipe instead of waiting.
  if (int wake[2]; ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.Reset(wake[0]);
    wake_write_.Reset(wake[1]);
  }
  thread_ = std::thread([this] { Loop(); });
}

SignalHub::~SignalHub() { Stop(); }

int SignalHub::Subscribe(std::function<void(int)> fn) {
  MutexLock lock(mu_);
  const int id = next_id_++;
  subs_.emplace(id, std::make_shared<Subscriber>(std::move(fn)));
  return id;
}

void SignalHub::Unsubscribe(int id) {
  MutexLock lock(mu_);
  const auto it = subs_.find(id);
  if (it == subs_.end()) return;
  // Kept past the erase because the wait below reads its count. A subscriber unsubscribing itself
  // would wait here for its own call to end.
  const std::shared_ptr<Subscriber> sub = std::move(it->second);
  subs_.erase(it);
  // A call that began before the erase may still run on the hub's thread (or an Inject's): the
  // subscriber's state must outlive it.
  idle_cv_.wait(lock, [&] { return sub->running == 0; });
}

std::optional<int> SignalHub::Wait() {
  MutexLock lock(mu_);
  cv_.wait(lock, [&]() REQUIRES(mu_) { return !queue_.empty() || stopped_; });
  if (queue_.empty()) return std::nullopt;
  const int sig = queue_.front();
  queue_.pop_front();
  return sig;
}

std::optional<int> SignalHub::WaitFor(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return !queue_.empty() || stopped_; });
  // A time-out and a stopped hub look the same to the caller.
  if (queue_.empty()) return std::nullopt;
  const int sig = queue_.front();
  queue_.pop_front();
  return sig;
}

void SignalHub::Inject(int sig) {
  // Zero is Stop's mark on the pipe, so it must not enter from here.
  if (sig <= 0) return;
  if (wake_write_.valid()) {
    for (;;) {
      // A write this small enters a pipe whole or not at all, so concurrent calls cannot mix their
      // bytes.
      const ssize_t n = ::write(wake_write_.get(), &sig, sizeof sig);
      if (n == static_cast<ssize_t>(sizeof sig)) return;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  // No pipe (or it is full): deliver from here rather than lose the signal.
  Deliver(sig);
}

void SignalHub::Deliver(int sig) {
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    MutexLock lock(mu_);
    // With capacity 1, SIGTERM then SIGINT before a Wait leaves SIGTERM queued, while subscribers
    // get both.
    if (queue_.size() < capacity_) queue_.push_back(sig);
    for (const auto& [_, sub] : subs_) {
      ++sub->running;  // counted under the lock that Unsubscribe erases under
      subs.push_back(sub);
    }
  }
  cv_.notify_all();
  for (const auto& sub : subs) {
    try {
      sub->fn(sig);
    } catch (...) {
      // A subscriber's failure must not end signal delivery for the others.
    }
    {
      MutexLock lock(mu_);
      --sub->running;
    }
    idle_cv_.notify_all();
  }
}

void SignalHub::Loop() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int pr = ::poll(fds, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      // Several signals may be pending, so it reads until the descriptor has no more.
      while (::read(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        Deliver(static_cast<int>(info.ssi_signo));
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      int sig = 0;
      for (;;) {
        const ssize_t n = ::read(wake_read_.get(), &sig, sizeof sig);
        if (n != static_cast<ssize_t>(sizeof sig)) break;
        // Numbers injected before Stop lie ahead of the zero and are delivered first.
        if (sig == 0) return;  // Stop
        Deliver(sig);
      }
    }
  }
}

void SignalHub::Stop() {
  MutexLock stop_lock(stop_mu_);
  if (!thread_.joinable()) return;
  const int zero = 0;
  if (wake_write_.valid()) {
    while (::write(wake_write_.get(), &zero, sizeof zero) < 0 && errno == EINTR) {
    }
  }
  thread_.join();
  {
    // Set after the join, so waiters are not told of the end while Loop may still queue a signal.
    MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace zavo::process
