#include "metrics/internal/collector/storage/statfs.h"

#include <sys/vfs.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace zavo::collector::storage {

namespace {

class RealStatfs final : public Statfser {
 public:
  Result<StatfsValues> Statfs(const std::string& path) override {
    struct statfs st{};
    if (::statfs(path.c_str(), &st) != 0) {
      const int e = errno;
      char buf[256];
      return Fail(Error::WithKind(Error::FromErrno(e, "statfs").kind(), strerror_r(e, buf, sizeof buf)));
    }
    StatfsValues v;
    v.blocks = st.f_blocks;
    v.bfree = st.f_bfree;
    v.bavail = st.f_bavail;
    v.files = st.f_files;
    v.ffree = st.f_ffree;
    v.bsize = static_cast<int64_t>(st.f_bsize);
    return v;
  }
};

}  // namespace

std::shared_ptr<Statfser> RealStatfser() {
  static const std::shared_ptr<Statfser> real = std::make_shared<RealStatfs>();
  return real;
}

struct BlockingWorkers::State {
  State(size_t keep, size_t max) : keep_idle(keep), max_threads(max) {}
  const size_t keep_idle;
  const size_t max_threads;

  std::mutex mu;
  std::condition_variable work_cv;         // a job arrived or stop
  std::condition_variable idle_cv;         // a thread went idle or ended
  std::deque<std::function<void()>> jobs;  // guarded by mu
  size_t threads = 0;                      // guarded by mu
  size_t idle = 0;                         // guarded by mu
  bool stop = false;                       // guarded by mu
};

BlockingWorkers::BlockingWorkers(size_t keep_idle, size_t max_threads)
    : state_(std::make_shared<State>(keep_idle, max_threads < 1 ? 1 : max_threads)) {}

BlockingWorkers::~BlockingWorkers() {
  std::unique_lock lock(state_->mu);
  state_->stop = true;
  state_->jobs.clear();
  state_->work_cv.notify_all();
  // Wait for the idle threads to go; busy ones end on their own once their call returns.
  state_->idle_cv.wait(lock, [&] { return state_->idle == 0; });
}

void BlockingWorkers::Run(std::function<void()> job) {
  std::unique_lock lock(state_->mu);
  state_->jobs.push_back(std::move(job));
  if (state_->idle >= state_->jobs.size()) {
    // Woken after the lock is released, so the idle thread does not wake only to wait for it.
    lock.unlock();
    state_->work_cv.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;  // queued for the next thread that frees up
  ++state_->threads;
  std::thread([s = state_] { Loop(s); }).detach();
}

size_t BlockingWorkers::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

void BlockingWorkers::Loop(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->jobs.empty()) {
      if (s->stop || s->threads > s->keep_idle) break;
      ++s->idle;
      s->work_cv.wait(lock, [&] { return s->stop || !s->jobs.empty(); });
      --s->idle;
      s->idle_cv.notify_all();
      continue;
    }
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own outcome; an escaping exception must not end the process.
    }
    job = nullptr;
    lock.lock();
  }
  --s->threads;
  s->idle_cv.notify_all();
}

}  // namespace zavo::collector::storage
