/*
 * Spawns a program with both output streams on pipes and follows it from two reader threads. The
 * readers append to shared buffers under the lock and wake the waiting methods through the
 * condition variable. The exit status is collected separately by polling waitpid in Reap, which
 * stores it once for Running, Wait and the destructor. The end of the process and the end of its
 * output are therefore two events, and Wait allows for both.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

extern char** environ;

namespace zavo::testing {

Result<std::unique_ptr<ProcessUnderTest>> ProcessUnderTest::Start(Launch launch) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other children, where a stray write end would
  // delay end of file. The copies made by dup2 below stay open in this child.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return FailErrno(errno, "pipe");
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return FailErrno(errno, "pipe");
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  std::vector<std::string> argv{launch.program};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env;
  if (launch.env) {
    env = *launch.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  env.insert(env.end(), launch.extra_env.begin(), launch.extra_env.end());
  // A program takes the first entry of a name (getenv), so of entries with one name the last, the one
  // added, is the one kept.
  std::vector<std::string> kept;
  std::set<std::string_view> names;
  // Walking backwards meets the added entries first. A=1, B=2 with A=3 added keeps A=3 and B=2 and
  // drops A=1; the reversed copy below restores the order to B=2, A=3.
  for (auto e = env.rbegin(); e != env.rend(); ++e) {
    if (names.insert(std::string_view(*e).substr(0, e->find('='))).second) kept.push_back(*e);
  }
  env.assign(kept.rbegin(), kept.rend());
  // These arrays point into argv and env, so neither may change before the spawn. Both lists must
  // end with a null pointer.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  // The directory changes before the program is executed, so a relative program path is looked up
  // from launch.dir.
  if (!launch.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The test process may block signals for its own use; the child starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // An ignored signal stays ignored across exec, so these are reset for the child to react to them
  // as usual.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, launch.program.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the readers would never see end of file.
  out_write.Reset();
  err_write.Reset();
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return FailErrno(rc, "spawn", launch.program);
  std::unique_ptr<ProcessUnderTest> p(new ProcessUnderTest());
  p->pid_ = pid;
  p->out_reader_ =
      std::thread([raw = p.get(), fd = std::move(out_read)]() mutable { raw->Reader(std::move(fd), false); });
  p->err_reader_ =
      std::thread([raw = p.get(), fd = std::move(err_read)]() mutable { raw->Reader(std::move(fd), true); });
  return p;
}

// A killed child is reaped with a blocking wait so that no zombie remains. The readers use this
// object through a raw pointer, so they must be joined before its members go.
ProcessUnderTest::~ProcessUnderTest() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ProcessUnderTest::Reader(UniqueFd owned, bool is_err) {
  const int fd = owned.get();
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    std::string& all = is_err ? err_ : out_;
    std::string& partial = is_err ? partial_err_ : partial_out_;
    all.append(buf, n);
    partial.append(buf, n);
    size_t nl;
    // A read can end mid-line: "ab" followed by "c\nd" stores the line "abc" and leaves "d" in
    // partial.
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  owned.Reset();
  std::lock_guard lock(mu_);
  std::string& partial = is_err ? partial_err_ : partial_out_;
  // Output that ends without a newline still becomes a line.
  if (!partial.empty()) lines_.push_back(std::move(partial));
  partial.clear();
  // Counted under the same lock as the last line, so whoever sees zero open streams also sees all
  // the output.
  --open_streams_;
  cv_.notify_all();
}

bool ProcessUnderTest::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForOutputCount(text, 1, timeout);
}

bool ProcessUnderTest::WaitForOutputCount(const std::string& text, size_t n,
                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Lines are only ever appended: each wake-up looks at the new ones alone.
  size_t seen = 0, in_lines = 0;
  auto found = [&] {
    for (; seen < lines_.size(); ++seen)
      if (lines_[seen].find(text) != std::string::npos) ++in_lines;
    // Partial lines are counted afresh each time and not added to in_lines, since they would count
    // twice once complete. A line containing the text several times counts once.
    size_t count = in_lines;
    // A last line still being written counts too.
    if (partial_out_.find(text) != std::string::npos) ++count;
    if (partial_err_.find(text) != std::string::npos) ++count;
    return count >= n;
  };
  // The wait also ends when both streams have closed, as no more output can come; the second
  // found() then tells success from a mere end.
  return cv_.wait_for(lock, timeout, [&] { return found() || (open_streams_ == 0); }) && found();
}

std::string ProcessUnderTest::out() const {
  std::lock_guard lock(mu_);
  return out_;
}
std::string ProcessUnderTest::err() const {
  std::lock_guard lock(mu_);
  return err_;
}
std::string ProcessUnderTest::output() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& l : lines_) all += l + "\n";
  all += partial_out_ + partial_err_;
  return all;
}

void ProcessUnderTest::Signal(int sig) const {
  // Before a start pid_ is -1, which kill would take as every process it may signal.
  if (pid_ > 0) kill(pid_, sig);
}

void ProcessUnderTest::Reap(bool block) {
  {
    std::lock_guard lock(mu_);
    // A child can be reaped only once, so a stored status is final. The lock is released before
    // waitpid so that a blocking wait does not hold up the readers.
    if (status_) return;
  }
  int st = 0;
  pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  // Zero means still running and -1 an error; both leave the status unset.
  if (r != pid_) return;
  ExitStatus s;
  if (WIFEXITED(st)) s.exit_code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.term_signal = WTERMSIG(st);
  std::lock_guard lock(mu_);
  status_ = s;
}

bool ProcessUnderTest::Running() {
  Reap(false);
  std::lock_guard lock(mu_);
  return !status_.has_value();
}

std::optional<ExitStatus> ProcessUnderTest::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    // Reaping comes before the deadline check, so even a zero time-out reports a child that has
    // already ended.
    Reap(false);
    {
      std::unique_lock lock(mu_);
      if (status_) {
        // The child has ended, but its last output may still sit in the pipes: give the readers
        // the time to reach end of file (bounded, since a grandchild can keep a pipe open).
        cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5)),
                       [&] { return open_streams_ == 0; });
        return status_;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polling the child: there is no portable way to wait for a pid with a time-out.
    std::this_thread::sleep_for(pause);
    // The pauses grow 1, 2, 4, 8, 16, then stay at 20 ms: quick for short programs, cheap for long
    // ones.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace zavo::testing
