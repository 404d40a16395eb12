/*
 * Drives the runners against small shell scripts that each test writes into a fresh temporary
 * directory, so real processes, pipes and signals are exercised. Most runs go through
 * ConfinedRunner, which checks where the program lies and then hands the command to a RealRunner,
 * so one call covers both. Tests that stop a program half-way run it on a second thread and wait
 * for a marker file the script creates before raising the stop. The result is read only after that
 * thread is joined.
 */
#include "platform/process/runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "testing/matchers.h"
#include "testing/wait.h"

namespace zavo::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary bin directory of stand-in scripts.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char tmpl[] = "/tmp/runner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    bin_ = root_ + "/bin";
    fs::create_directory(bin_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes an executable script into bin_, or into dir when one is given. A failed ASSERT in here
  // returns from this helper only, not from the calling test.
  void Script(const std::string& name, const std::string& body, const std::string& dir = {}) {
    const std::string path = (dir.empty() ? bin_ : dir) + "/" + name;
    ASSERT_THAT(WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0755), IsOk());
  }
  std::string root_, bin_;
};

TEST_F(RunnerTest, ExitStatusAndBothStreams) {
  Script("tool", R"(echo "out $1"; echo "err $2" >&2; exit "$3")");
  ConfinedRunner runner(bin_);
  struct Case {
    std::string code;
    int want;
  };
  // 255 is the largest status a program can report, since only the low eight bits of an exit code
  // reach the parent.
  for (const Case& c : {Case{"0", 0}, Case{"1", 1}, Case{"3", 3}, Case{"255", 255}}) {
    auto r = runner.Run({.argv = {"tool", "a b", "c", c.code}});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->exit_code, c.want);
    EXPECT_EQ(r->ok(), c.want == 0);
    EXPECT_EQ(r->out, "out a b\n");
    EXPECT_EQ(r->err, "err c\n");
    EXPECT_FALSE(r->timed_out);
  }
}

TEST_F(RunnerTest, ArgumentsReachTheProgramUnchanged) {
  // No shell between us and the program: quotes, globs and semicolons are plain bytes.
  Script("args", R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  ConfinedRunner runner(bin_);
  // Five arguments must give five bracket pairs. The empty one shows as "[]", so a dropped
  // argument would be noticed.
  auto r = runner.Run({.argv = {"args", "*", "$(id)", "; rm -rf /", "", "-x"}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->out, "[*][$(id)][; rm -rf /][][-x]");
}

TEST_F(RunnerTest, EndedBySignalAndSignalMaskReset) {
  // The suite's programs block SIGTERM for their signal thread; a child must still die of it.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // The mask set on this thread is what a spawned child would inherit. With SIGTERM still blocked
  // there, the script's own kill would stay pending, sleep would finish and the run would end with
  // status 0.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  Script("selfkill", "kill -TERM $$; sleep 5");
  ConfinedRunner runner(bin_);
  // The old mask is put back right after the run, ahead of the assertions, because a failing
  // ASSERT leaves the test at once.
  auto r = runner.Run({.argv = {"selfkill"}});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->term_signal, SIGTERM);
  EXPECT_FALSE(r->ok());
}

TEST_F(RunnerTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 4 MiB on each stream, interleaved, far beyond any pipe buffer.
  Script(
      "noisy",
      R"(i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; i=$((i+1)); done)");
  ConfinedRunner runner(bin_);
  auto r = runner.Run({.argv = {"noisy"}});
  ASSERT_THAT(r, IsOk());
  // 64 rounds of 65536 bytes are 4194304, which is 4 << 20. Reading one stream to its end before
  // the other would leave the child blocked on the full second pipe.
  EXPECT_EQ(r->out.size(), 4u << 20);
  EXPECT_EQ(r->err.size(), 4u << 20);
}

TEST_F(RunnerTest, StandardInput) {
  Script("count", "wc -c");
  ConfinedRunner runner(bin_);
  auto none = runner.Run({.argv = {"count"}});
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(TrimSpace(none->out), "0");  // /dev/null
  const std::string big(3 << 20, 'i');   // larger than a pipe: written while output is read
  auto given = runner.Run({.argv = {"count"}, .stdin_text = big});
  ASSERT_THAT(given, IsOk());
  EXPECT_EQ(TrimSpace(given->out), std::to_string(big.size()));
  // The first cat returns the input while it is still being sent, so sending all 3 MiB before
  // reading would block both sides. The second cat reads /dev/null and adds nothing.
  Script("echoin", "cat; cat >&2 </dev/null; echo done >&2");
  auto echoed = runner.Run({.argv = {"echoin"}, .stdin_text = big});
  ASSERT_THAT(echoed, IsOk());
  EXPECT_EQ(echoed->out, big);
}

TEST_F(RunnerTest, ChildIgnoringItsInputDoesNotRaiseSigpipe) {
  // The daemons keep SIGPIPE's default action; a child that exits before reading must not end them.
  Script("deaf", "exit 0");
  ConfinedRunner runner(bin_);
  // The block runs in a process of its own, so a SIGPIPE that got through would show as death by
  // signal instead of exit code 7. Code 3 means that a run itself failed.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        for (int i = 0; i < 5; ++i) {
          // 8 MiB is more than the pipe holds, so the child is gone before all of it is written
          // and a write meets EPIPE. The signal must also be taken off the thread before its mask
          // is restored, or it would strike then.
          auto r = runner.Run({.argv = {"deaf"}, .stdin_text = std::string(8 << 20, 'x')});
          if (!r || !r->ok()) std::_Exit(3);
        }
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST_F(RunnerTest, TimeoutKillsTheWholeGroup) {
  // The grandchild holds the pipes open: only killing the process group ends the run.
  Script("hang", "echo started; sleep 60 & sleep 60; wait");
  ConfinedRunner runner(bin_);
  const auto start = std::chrono::steady_clock::now();
  auto r = runner.Run({.argv = {"hang"}, .timeout = 300ms});
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->ok());
  // The signal comes from the wait status, not from the time-out flag, so this shows that SIGKILL
  // really ended the shell.
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  // Both sleeps last 60 seconds, so a return within 30 cannot come from the program ending by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// A program its caller ends (Command::end_when): SIGTERM to its group at once, SIGKILL to the group
// when it still holds its output after the grace; raised before the start, nothing runs.
TEST_F(RunnerTest, AProgramEndedByItsCallerGetsTermThenKill) {
  struct Case {
    const char* name;
    std::string script;
    int signal;
    const char* text;
  };
  // Each script creates this file after its echo and, in the second case, after its trap. Once it
  // exists the output is written and the signal handling is settled.
  const std::string started = root_ + "/started";
  // exec puts sleep in the shell's place, so SIGTERM ends the program directly. An ignored signal
  // stays ignored in child processes, so in the second case the sleeps survive too and the outputs
  // stay open until the grace of 200 ms is over.
  const Case cases[] = {
      {"ends on SIGTERM", "echo started; : > " + started + "; exec sleep 60", SIGTERM, "signal: terminated"},
      {"ignores SIGTERM", "trap '' TERM; echo started; : > " + started + "; while :; do sleep 1; done",
       SIGKILL, "signal: killed"},
  };
  ConfinedRunner runner(bin_);
  // The marker is removed for each case, since one left by the case before would end the wait
  // before the new script has started.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(started.c_str());
    Script("tool", c.script);
    auto end = std::make_shared<StopWaiting>();
    std::optional<Result<CommandOutput>> r;
    std::thread caller([&] { r = runner.Run({.argv = {"tool"}, .end_when = end, .end_grace = 200ms}); });
    ASSERT_TRUE(zavo::testing::WaitUntil([&] { return FileExists(started); }, 20s));
    end->Raise();
    caller.join();
    ASSERT_TRUE(r.has_value());
    ASSERT_THAT(*r, IsOk());
    EXPECT_EQ((*r)->term_signal, c.signal);
    // A SIGKILL after the grace must not be taken for a time-out, although both end the group the
    // same way.
    EXPECT_FALSE((*r)->timed_out);
    EXPECT_EQ(ExitText(**r), c.text);
    EXPECT_EQ((*r)->out, "started\n");
  }
  auto raised = std::make_shared<StopWaiting>();
  raised->Raise();
  auto late = runner.Run({.argv = {"tool"}, .end_when = raised});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrCanceled));
}

// A program the caller stops waiting for runs on to its end: it is not signalled, and what it writes
// after the caller went finds no broken pipe.
TEST_F(RunnerTest, AProgramLetGoRunsOnUndisturbed) {
  // Opening a FIFO for reading blocks until a writer comes, so the gate holds the program in
  // mid-run while its caller leaves.
  const std::string gate = root_ + "/gate", started = root_ + "/started", done = root_ + "/done";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  Script("long", R"(echo "out $1"; echo "err $1" >&2; : > "$2"; read line < "$3"; echo "after $line"; )"
                 R"(echo "after $line" >&2; echo "finished $line" > "$4")");
  ConfinedRunner runner(bin_);
  auto stop = std::make_shared<StopWaiting>();
  std::optional<Result<CommandOutput>> r;
  std::thread caller(
      [&] { r = runner.Run({.argv = {"long", "x", started, gate, done}, .stop_waiting = stop}); });
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return FileExists(started); }, 20s));
  stop->Raise();
  caller.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_THAT(*r, IsOk());
  EXPECT_TRUE((*r)->left_running);
  EXPECT_FALSE((*r)->ok());
  EXPECT_EQ(ExitText(**r), "still running");
  // The output is what the files held when the wait was given up. The "after" lines are missing
  // because the program is still at the gate.
  EXPECT_EQ((*r)->out, "out x\n");
  EXPECT_EQ((*r)->err, "err x\n");
  // The program goes on once let through the gate, writing on both streams first.
  {
    // This open waits for a reader in turn, so it returns only if the program is still alive to
    // open the gate.
    const UniqueFd fd(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), "go\n", 3), 3);
  }
  // The script writes this file last, after both late echoes, so a SIGPIPE on either stream would
  // have kept it from appearing. Comparing the whole text also waits out a file that is created
  // but still empty.
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return ReadFile(done).value_or("") == "finished go\n"; }, 20s));

  // Not stopped: the program's whole run as usual.
  Script("short", R"(echo out; echo err >&2; exit 3)");
  auto whole = runner.Run({.argv = {"short"}, .stop_waiting = std::make_shared<StopWaiting>()});
  ASSERT_THAT(whole, IsOk());
  EXPECT_FALSE(whole->left_running);
  EXPECT_EQ(whole->exit_code, 3);
  EXPECT_EQ(whole->out, "out\n");
  EXPECT_EQ(whole->err, "err\n");
  // Stopped before the start: nothing runs.
  auto late = runner.Run({.argv = {"short"}, .stop_waiting = stop});
  // The stop from the first run is still raised, as a StopWaiting cannot be lowered again.
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(kErrCanceled));
}

TEST_F(RunnerTest, EnvironmentAndWorkingDirectory) {
  Script("where", R"(pwd; echo "${ZAVO_X:-unset}")");
  ConfinedRunner runner(bin_);
  // The given entries replace the whole environment, so the child gets no PATH from us. The script
  // needs none, as pwd and echo are built into the shell.
  auto r = runner.Run({.argv = {"where"}, .env = std::vector<std::string>{"ZAVO_X=1"}, .dir = root_});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->out, root_ + "\n1\n");
}

TEST_F(RunnerTest, ConfinementRefusesEverythingOutsideTheBinDirectory) {
  Script("ok", "exit 0");
  fs::create_directory(bin_ + "/sub");
  Script("inner", "exit 0", bin_ + "/sub");
  Script("outside", "exit 0", root_);
  // The link lies in the bin directory, but realpath follows it and the parent of its target is
  // compared, so it is refused.
  fs::create_symlink("/bin/true", bin_ + "/linked");
  ASSERT_THAT(WriteFileAtomic(bin_ + "/plain", "data", 0644), IsOk());
  ConfinedRunner runner(bin_);
  struct Case {
    std::string argv0;
    std::string error;  // empty: runs
  };
  // A bare name with no executable file behind it gets the "not found" text. Other misplaced names
  // get the refusal: bin_/../outside resolves to root_/outside, whose parent is root_ and not
  // bin_.
  const Case cases[] = {
      {"ok", ""},
      {bin_ + "/ok", ""},
      {"missing", "exec: \"missing\": executable file not found in $PATH"},
      {"/bin/true", "refusing to run \"/bin/true\": not a program in " + bin_},
      {"true", "exec: \"true\": executable file not found in $PATH"},  // never found through PATH
      {bin_ + "/../outside", "refusing to run \"" + bin_ + "/../outside\": not a program in " + bin_},
      {bin_ + "/sub/inner", "refusing to run \"" + bin_ + "/sub/inner\": not a program in " + bin_},
      {"sub/inner", "refusing to run \"sub/inner\": not a program in " + bin_},
      {"linked", "refusing to run \"linked\": not a program in " + bin_},
      {"plain", "exec: \"plain\": executable file not found in $PATH"},  // not executable
      {"", "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    auto r = runner.Run({.argv = {c.argv0}});
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, HasError(c.error));
    }
  }
  // Commands are recorded before any check, so even the empty name counts.
  EXPECT_EQ(runner.calls().size(), std::size(cases));
  // The record keeps the caller's "ok", because the full path is put into a copy made later.
  EXPECT_EQ(runner.calls()[0].argv[0], "ok");
}

TEST_F(RunnerTest, RealRunnerLooksUpPathAndReportsStartFailures) {
  Script("standin", "echo here");
  const char* saved = std::getenv("PATH");
  // Copied at once, because setenv may invalidate the pointer getenv returned.
  const std::string old_path = saved ? saved : "";
  ::setenv("PATH", (root_ + "/nowhere:" + bin_).c_str(), 1);
  // The first PATH entry does not exist, so the lookup must pass over it and go on to bin_.
  RealRunner runner;
  auto found = runner.Run({.argv = {"standin"}});
  auto missing = runner.Run({.argv = {"zavo-no-such-tool"}});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(found->out, "here\n");
  EXPECT_THAT(missing, HasError("exec: \"zavo-no-such-tool\": executable file not found in $PATH"));
  // A name with a slash skips the PATH lookup, so the failure comes from posix_spawn and carries
  // the system's reason.
  EXPECT_THAT(runner.Run({.argv = {bin_ + "/absent"}}),
              HasError("fork/exec " + bin_ + "/absent: no such file or directory"));
  EXPECT_THAT(runner.Run({.argv = {}}), HasError("exec: no command"));
}

}  // namespace
}  // namespace zavo::process
