#include "platform/process/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/base/text.h"
#include "platform/base/unique_fd.h"

extern char** environ;

namespace zavo::process {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Closes a descriptor once.
std::string ErrnoText(int e) {
  // Go's lower-case forms read better inside our messages: "no such file or directory".
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Starts the program at path with in_fd (-1: /dev/null), out_fd and err_fd as its standard streams: the
// default signal mask and dispositions, a process group of its own, no descriptors of ours beyond 0, 1
// and 2.
Result<pid_t> Spawn(const Command& command, const std::string& path, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, command.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // The programs block SIGINT/SIGTERM for their signal thread; children must not inherit that.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (command.env) {
    for (const auto& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), command.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail("fork/exec " + path + ": " + ErrnoText(rc));
  return pid;
}

int PollWait(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

void SetStatus(int status, CommandOutput& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
}

// What an unnamed output file holds so far. pread leaves the offset alone, which the program shares and
// may still write at.
std::string ReadWritten(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t r = ::pread(fd, buf, sizeof buf, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
    at += r;
  }
  return out;
}

// Ends a child and its process group at once.
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// The pipes of a child's standard streams: output and error always, input when there is text to send.
struct Pipes {
  UniqueFd out_r, out_w, err_r, err_w, in_r, in_w;
};

Status OpenPipes(bool with_input, Pipes& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return FailErrno(errno, "pipe");
  p.out_r.Reset(fds[0]);
  p.out_w.Reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return FailErrno(errno, "pipe");
  p.err_r.Reset(fds[0]);
  p.err_w.Reset(fds[1]);
  if (with_input) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return FailErrno(errno, "pipe");
    p.in_r.Reset(fds[0]);
    p.in_w.Reset(fds[1]);
  }
  return kOk;
}

// Once the child has started: closes the child's ends, so that the reads see the end when it exits, and
// makes the input's end non-blocking (or closes it at once when there is nothing to send).
void KeepOurEnds(Pipes& p, bool no_input) {
  p.out_w.Reset();
  p.err_w.Reset();
  p.in_r.Reset();
  if (!p.in_w.valid()) return;
  ::fcntl(p.in_w.get(), F_SETFL, ::fcntl(p.in_w.get(), F_GETFL) | O_NONBLOCK);
  if (no_input) p.in_w.Reset();
}

// A child that exits without reading its input turns our next write into EPIPE and a SIGPIPE that would
// end the whole daemon. While this lives SIGPIPE is blocked on this thread; at its end the one our own
// write raised is taken away (unless one was pending before or the thread blocks it anyway) and the mask
// is restored.
class SigpipeBlock {
 public:
  explicit SigpipeBlock(bool block) {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    if (!block || ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_) != 0) return;
    active_ = true;
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!active_) return;
    if (raised_ && !was_pending_ && !sigismember(&old_mask_, SIGPIPE)) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe_set_, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // A write of ours failed with EPIPE.
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool active_ = false;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Appends what one read of fd gives; closes fd at its end or on an error.
void ReadSome(UniqueFd& fd, std::string& into) {
  char buf[65536];
  const ssize_t r = ::read(fd.get(), buf, sizeof buf);
  if (r > 0)
    into.append(buf, static_cast<size_t>(r));
  else if (r == 0 || (errno != EINTR && errno != EAGAIN))
    fd.Reset();
}

// Writes what the input pipe takes of the rest of the input; closes it once all is sent, or when the child
// no longer reads.
void WriteSome(UniqueFd& fd, std::string_view& input, SigpipeBlock& sigpipe) {
  const ssize_t w = ::write(fd.get(), input.data(), input.size());
  if (w > 0) input.remove_prefix(static_cast<size_t>(w));
  if (w < 0 && errno == EPIPE) sigpipe.Raised();
  if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) fd.Reset();
}

// How the exchange with a child ended.
enum class Outcome {
  kOutputsEnded,  // both outputs reached their end
  kTimedOut,      // the command's time-out came first: the group is to be killed
  kEndedByUs,     // Command::end_when was raised and the group outlived its grace: it is to be killed
};

// Reads the child's output and error and feeds it its input, concurrently, until both outputs have ended.
// Once the command's end_when is raised the child's group gets SIGTERM, and the exchange gives up when
// the group's outputs are still open end_grace later.
Outcome Exchange(Pipes& p, std::string_view input, const Command& command, pid_t pid,
                 const std::optional<std::chrono::steady_clock::time_point>& timeout, SigpipeBlock& sigpipe,
                 CommandOutput& result) {
  std::optional<std::chrono::steady_clock::time_point> grace_end;
  while (p.out_r.valid() || p.err_r.valid()) {
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_end = -1;
    if (p.out_r.valid()) {
      idx_out = n;
      fds[n++] = {p.out_r.get(), POLLIN, 0};
    }
    if (p.err_r.valid()) {
      idx_err = n;
      fds[n++] = {p.err_r.get(), POLLIN, 0};
    }
    if (p.in_w.valid()) {
      idx_in = n;
      fds[n++] = {p.in_w.get(), POLLOUT, 0};
    }
    if (command.end_when && !grace_end) {
      idx_end = n;
      fds[n++] = {command.end_when->fd(), POLLIN, 0};
    }
    auto deadline = timeout;
    if (grace_end && (!deadline || *grace_end < *deadline)) deadline = grace_end;
    const int pr = ::poll(fds, static_cast<nfds_t>(n), PollWait(deadline));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (timeout && now >= *timeout) return Outcome::kTimedOut;
    if (grace_end && now >= *grace_end) return Outcome::kEndedByUs;
    if (idx_end >= 0 && (fds[idx_end].revents & POLLIN)) {
      ::kill(-pid, SIGTERM);
      ::kill(pid, SIGTERM);
      grace_end = now + command.end_grace;
    }
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    if (idx_out >= 0 && (fds[idx_out].revents & kReadable)) ReadSome(p.out_r, result.out);
    if (idx_err >= 0 && (fds[idx_err].revents & kReadable)) ReadSome(p.err_r, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP)))
      WriteSome(p.in_w, input, sigpipe);
  }
  return Outcome::kOutputsEnded;
}

// After a kill: what the outputs still hold, without waiting for more.
void ReadWhatIsLeft(Pipes& p, CommandOutput& result) {
  char buf[65536];
  for (UniqueFd* fd : {&p.out_r, &p.err_r}) {
    if (!fd->valid()) continue;
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    std::string& into = fd == &p.out_r ? result.out : result.err;
    for (;;) {
      const ssize_t r = ::read(fd->get(), buf, sizeof buf);
      if (r <= 0) break;
      into.append(buf, static_cast<size_t>(r));
    }
  }
}

// Run for a command with stop_waiting: output into unnamed files, waiting on the child's pidfd and the
// stop together.
Result<CommandOutput> RunLettingGo(const Command& command, const std::string& path) {
  const StopWaiting& stop = *command.stop_waiting;
  if (stop.Raised()) return Fail(kErrCanceled);
  UniqueFd out{::memfd_create("stdout", MFD_CLOEXEC)};
  if (!out.valid()) return FailErrno(errno, "memfd_create");
  UniqueFd err{::memfd_create("stderr", MFD_CLOEXEC)};
  if (!err.valid()) return FailErrno(errno, "memfd_create");
  auto pid = Spawn(command, path, -1, out.get(), err.get());
  if (!pid) return Fail(pid.error());
  CommandOutput result;
  const auto deadline =
      command.timeout ? std::optional(std::chrono::steady_clock::now() + *command.timeout) : std::nullopt;
  // Without a pidfd (a kernel before 5.3) the wait cannot be broken off and goes to the program's end.
  UniqueFd child{static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0))};
  while (child.valid()) {
    pollfd fds[2] = {{child.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    const int pr = ::poll(fds, 2, PollWait(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      result.timed_out = true;
      KillGroup(*pid);
      break;
    }
    if (fds[1].revents & POLLIN) {
      result.left_running = true;
      result.exit_code = -1;
      break;
    }
  }
  if (!result.left_running) {
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
      if (errno != EINTR) return FailErrno(errno, "wait", path);
    }
    SetStatus(status, result);
  }
  result.out = ReadWritten(out.get());
  result.err = ReadWritten(err.get());
  return result;
}

}  // namespace

StopWaiting::StopWaiting() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopWaiting::Raise() {
  if (raised_.exchange(true)) return;
  const uint64_t one = 1;
  if (fd_.valid()) (void)!::write(fd_.get(), &one, sizeof one);
}

bool StopWaiting::Raised() const { return raised_.load(); }

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  if (path != nullptr) {
    for (const auto dir : Split(path, ':')) {
      const std::string d = dir.empty() ? "." : std::string(dir);
      std::string candidate = d + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
}

Result<CommandOutput> RealRunner::Run(const Command& command) {
  if (command.argv.empty() || command.argv[0].empty()) return Fail("exec: no command");
  auto path = LookPath(command.argv[0]);
  if (!path) return Fail(path.error());
  if (command.stop_waiting) return RunLettingGo(command, *path);

  if (command.end_when && command.end_when->Raised()) return Fail(kErrCanceled);
  Pipes pipes;
  ZAVO_RETURN_IF_ERROR(OpenPipes(command.stdin_text.has_value(), pipes));
  auto spawned = Spawn(command, *path, pipes.in_r.get(), pipes.out_w.get(), pipes.err_w.get());
  if (!spawned) return Fail(spawned.error());
  const pid_t pid = *spawned;
  CommandOutput result;
  bool killed = false;
  {
    std::string_view input = command.stdin_text ? std::string_view(*command.stdin_text) : std::string_view();
    KeepOurEnds(pipes, input.empty());
    SigpipeBlock sigpipe(pipes.in_w.valid());
    const auto deadline =
        command.timeout ? std::optional(std::chrono::steady_clock::now() + *command.timeout) : std::nullopt;
    const Outcome outcome = Exchange(pipes, input, command, pid, deadline, sigpipe, result);
    if (outcome != Outcome::kOutputsEnded) {
      result.timed_out = outcome == Outcome::kTimedOut;
      killed = true;
      KillGroup(pid);
    }
    pipes.in_w.Reset();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return FailErrno(errno, "wait", *path);
  }
  // Whatever the killed group left in the pipes is still worth reporting.
  if (killed) ReadWhatIsLeft(pipes, result);
  SetStatus(status, result);
  return result;
}

ConfinedRunner::ConfinedRunner(std::string bin_dir)
    : bin_dir_([&] {
        char* real = ::realpath(bin_dir.c_str(), nullptr);
        std::string out = real ? std::string(real) : bin_dir;
        std::free(real);
        while (out.size() > 1 && out.back() == '/') out.pop_back();
        return out;
      }()) {}

Result<CommandOutput> ConfinedRunner::Run(const Command& command) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(command);
  }
  if (command.argv.empty() || command.argv[0].empty()) return Fail("exec: no command");
  const std::string& name = command.argv[0];
  std::string path = name.find('/') == std::string::npos ? bin_dir_ + "/" + name : name;
  char* real = ::realpath(path.c_str(), nullptr);
  const std::string resolved = real ? std::string(real) : std::string();
  std::free(real);
  // The parent directory must be the bin directory itself: no escape through "..", links or subfolders.
  const size_t slash = resolved.rfind('/');
  const bool inside =
      !resolved.empty() && slash != std::string::npos && resolved.substr(0, slash) == bin_dir_;
  if (!inside || !IsExecutableFile(resolved)) {
    if (name.find('/') == std::string::npos && !IsExecutableFile(path))
      return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
    return Fail("refusing to run " + Quote(name) + ": not a program in " + bin_dir_);
  }
  Command c = command;
  c.argv[0] = path;
  auto r = real_.Run(c);
  return r;
}

std::vector<Command> ConfinedRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::shared_ptr<CommandRunner> DefaultRunner() {
  static const auto runner = std::make_shared<RealRunner>();
  return runner;
}

std::string ExitText(const CommandOutput& out) {
  if (out.left_running) return "still running";
  if (out.timed_out) return "signal: killed";
  if (out.term_signal != 0) {
    // "Terminated" -> "terminated", as the logs of the other programs of the device write it.
    const char* descr = ::sigdescr_np(out.term_signal);
    if (descr == nullptr) return "signal: " + std::to_string(out.term_signal);
    std::string name(descr);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(out.exit_code);
}

}  // namespace zavo::process
