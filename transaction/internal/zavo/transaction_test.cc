#include "transaction/internal/zavo/transaction.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/text.h"
#include "platform/log/line_logger.h"
#include "platform/process/runner.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"
#include "transaction/testing/standins.h"

namespace zavo::transaction {
namespace {

using namespace std::chrono_literals;
using zavo::testing::TempTree;
using Calls = std::vector<std::vector<std::string>>;

// Keeps the results in the order they were sent. The mutex is there for the lock tests, where
// several threads send; sent() returns a copy, so a caller can go through it while more arrive.
class RecordingSender : public ResultSender {
 public:
  void SendMessage(const ditto::Json& value, std::string_view subject) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(std::string(subject), value);
  }
  std::vector<std::pair<std::string, ditto::Json>> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, ditto::Json>> sent_;
};

struct Fixture {
  explicit Fixture(const testing::StandinScripts& scripts = {})
      : runner(std::make_shared<process::ConfinedRunner>(testing::WriteStandins(tree, scripts))) {
    TransactionOptions o;
    o.runner = runner;
    o.hold_time = 5s;
    // Recording the time and returning at once spares the tests the five seconds while still
    // showing that the hold was asked for.
    o.hold = [this](std::chrono::milliseconds d) { holds.push_back(d); };
    transaction = std::make_unique<Transaction>(sender, logger, o);
    transaction->Init();
  }
  // Reduces the recorded commands to their argument lists, program name first, in the order they
  // were run.
  Calls calls() const {
    Calls out;
    for (const auto& c : runner->calls()) out.push_back(c.argv);
    return out;
  }

  // The order of the members matters: the runner's initialiser writes its scripts into tree, so
  // tree must exist first. The transaction comes last and is therefore destroyed first, while the
  // sender it refers to is still there.
  TempTree tree;
  std::shared_ptr<process::ConfinedRunner> runner;
  std::shared_ptr<log::MemoryLogger> logger = std::make_shared<log::MemoryLogger>();
  RecordingSender sender;
  // Without a lock of its own, hence the single thread.
  std::vector<std::chrono::milliseconds> holds;
  std::unique_ptr<Transaction> transaction;
};

const std::vector<std::string> kReboot = {"shutdown", "-r", "now"};
const std::vector<std::string> kHalt = {"shutdown", "-h", "now"};
const std::vector<std::string> kReset = {"morva-ota-reset", "-F"};
const std::vector<std::string> kDiagnosis = {"sys-diagnostic", "-q"};
const std::vector<std::string> kIntegrity = {"aide_report", "-q"};

// Compares the exact list of programs for a set of parameter texts, so an extra, missing or
// misplaced run fails the case.
TEST(TransactionExecute, RunsTheOperationsAskedForInTheirOrder) {
  struct Case {
    const char* name;
    const char* params;
    Calls want;
    std::vector<std::string> subjects;
  };
  // "everything" names its keys in the reverse of the running order, which shows that the order
  // comes from Execute and not from the text. Its kReboot appears twice, once for the reboot asked
  // for and once after the reset. In the cases without a req_id the call still succeeds, but the
  // report tools stay unrun.
  const Case cases[] = {
      {"reboot then diagnosis",
       R"({"intelligent_diagnosis":"1","reboot_device_timeout":"5","req_id":"r"})",
       {kReboot, kDiagnosis},
       {"diagnosis"}},
      {"everything",
       R"({"integrity_check":"","intelligent_diagnosis":"","wipe_data_timeout":"",)"
       R"("shutdown_device_timeout":"","reboot_device_timeout":"","req_id":"r"})",
       {kReboot, kHalt, kReset, kReboot, kDiagnosis, kIntegrity},
       {"diagnosis", "integrity"}},
      {"empty text is present", R"({"reboot_device_timeout":""})", {kReboot}, {}},
      {"null is absent", R"({"reboot_device_timeout":null})", {}, {}},
      {"no operation", R"({"name":"n","command":"c"})", {}, {}},
      {"diagnosis without req_id ends the call",
       R"({"intelligent_diagnosis":"","integrity_check":""})",
       {},
       {}},
      {"integrity without req_id", R"({"shutdown_device_timeout":"","integrity_check":""})", {kHalt}, {}},
      {"value fits its kind", R"({"value":"12.5","value_type":1,"reboot_device_timeout":""})", {kReboot}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture for each case, so calls, results and holds start out empty.
    Fixture f;
    EXPECT_THAT(f.transaction->Execute(c.params), IsOk());
    EXPECT_EQ(f.calls(), c.want);
    std::vector<std::string> subjects;
    for (const auto& [s, v] : f.sender.sent()) subjects.push_back(s);
    EXPECT_EQ(subjects, c.subjects);
    EXPECT_EQ(f.holds.size(), c.subjects.size()) << "each result keeps its lock for the hold time";
  }
}

// Apart from the first two texts, which hold no parameters, the cases also ask for a reboot. The
// empty call list thus proves that parsing and checking finish before a program is started.
TEST(TransactionExecute, BadParametersRunNothing) {
  struct Case {
    const char* params;
    const char* error;
    const char* line;
  };
  const Case cases[] = {
      {"[1]", "parse params failed", nullptr},
      {"not json", "parse params failed", nullptr},
      {R"({"value_type":"1","reboot_device_timeout":""})", "parse params failed", nullptr},
      {R"({"value":"-3","reboot_device_timeout":""})", "check params failed",
       "invalid value type, want int, is: -3"},
      {R"({"value":"1","value_type":7,"reboot_device_timeout":""})", "check params failed",
       "invalid value type: 7"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_THAT(f.transaction->Execute(c.params), HasError(c.error)) << c.params;
    EXPECT_TRUE(f.calls().empty()) << c.params;
    // A null line means that the case checks no log text.
    if (c.line) {
      EXPECT_TRUE(f.logger->Contains(c.line)) << c.params;
    }
  }
}

TEST(TransactionExecute, AFailedResetIsNotFollowedByAReboot) {
  Fixture f({.reset = "echo 'no flash' >&2; exit 1"});
  EXPECT_THAT(f.transaction->Execute(R"({"wipe_data_timeout":"30"})"), IsOk());
  EXPECT_EQ(f.calls(), (Calls{kReset}));
  // The line feed that echo adds appears in the entry as a backslash and an n.
  EXPECT_TRUE(f.logger->Contains(
      "Error running command: morva-ota-reset, args: [-F], err: exit status 1, stderr: no flash\\n"));
  // The failure reaches the closing log line through last, although Execute itself returned
  // success.
  EXPECT_TRUE(f.logger->Contains("execute command output: , error: exit status 1"));

  Fixture ok;
  EXPECT_THAT(ok.transaction->Execute(R"({"wipe_data_timeout":"30"})"), IsOk());
  EXPECT_EQ(ok.calls(), (Calls{kReset, kReboot}));
  EXPECT_TRUE(ok.logger->Contains("Running command: morva-ota-reset, args: [-F]"));
  EXPECT_TRUE(ok.logger->Contains("execute command output: , error: <nil>"));
}

TEST(TransactionExecute, SendsTheResultWithTheRequestId) {
  Fixture f;
  EXPECT_THAT(f.transaction->Execute(R"({"req_id":"r-7","intelligent_diagnosis":"","integrity_check":""})"),
              IsOk());
  auto sent = f.sender.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "diagnosis");
  // Comparing the encoded text checks the whole message: the two keys and nothing besides.
  EXPECT_EQ(*ditto::EncodeJson(sent[0].second), R"({"req_id":"r-7","result":"diag-out"})");
  EXPECT_EQ(sent[1].first, "integrity");
  EXPECT_EQ(*ditto::EncodeJson(sent[1].second), R"({"req_id":"r-7","result":"aide-out"})");
  // The number is the length in bytes of "diag-out"; "aide-out" below has 8 as well.
  EXPECT_TRUE(f.logger->Contains("intelligent diagnosis result: 8"));
  EXPECT_TRUE(f.logger->Contains("integrity check result: 8"));
  // Both tools ran, and the closing line shows the later one.
  EXPECT_TRUE(f.logger->Contains("execute command output: aide-out, error: <nil>"));
  EXPECT_EQ(f.holds, (std::vector<std::chrono::milliseconds>{5s, 5s}));
}

TEST(TransactionExecute, CutsTheOutputAndSendsAnEmptyResultForAFailedTool) {
  // The script prints 600,000 letters; the first 524,288 are sent and the remaining 75,712
  // dropped. The logged size is taken after the cut.
  Fixture big({.diagnostic = "head -c 600000 /dev/zero | tr '\\0' 'a'"});
  EXPECT_THAT(big.transaction->Execute(R"({"req_id":"r","intelligent_diagnosis":""})"), IsOk());
  ASSERT_EQ(big.sender.sent().size(), 1u);
  EXPECT_EQ(big.sender.sent()[0].second["result"].get<std::string>(), std::string(524288, 'a'));
  EXPECT_TRUE(big.logger->Contains("intelligent diagnosis result: 524288"));

  // "partial" is on standard output before the exit with 3, yet the result sent is empty. The
  // requester still gets a message, and the reason stands in the log alone.
  Fixture failing({.integrity = "printf 'partial'; echo oops >&2; exit 3"});
  EXPECT_THAT(failing.transaction->Execute(R"({"req_id":"r","integrity_check":""})"), IsOk());
  ASSERT_EQ(failing.sender.sent().size(), 1u);
  EXPECT_EQ(failing.sender.sent()[0].second["result"], "");
  EXPECT_TRUE(failing.logger->Contains(
      "Error running command: aide_report, args: [-q], err: exit status 3, stderr: oops"));
  EXPECT_TRUE(failing.logger->Contains("integrity check result: 0"));
}

// A tool's output stands on the line of its entry, its own line breaks written as escapes: nothing a tool
// prints can start a line of the log, not even a line feed at its very end.
TEST(TransactionExecute, AToolsOutputStaysOnItsLogLine) {
  // Collects what the logger writes as one running text. Nothing is added between writes: the
  // expected entries end in a line feed that comes from the logger, so a stray break would show up
  // as a line of its own.
  class Lines final : public log::Sink {
   public:
    bool Write(std::string_view line) override {
      std::lock_guard lock(mu_);
      text_ += line;
      return true;
    }
    std::string text() {
      std::lock_guard lock(mu_);
      return text_;
    }

   private:
    std::mutex mu_;
    std::string text_;
  };
  // Shaped like a genuine entry, time stamp included, so it would pass for one if it ever began a
  // line.
  const std::string forged = "2026/01/01 00:00:00.000000  [zavo-transaction] ERROR  forged";
  // Prints "oops", the forged entry and a closing line feed, which gives breaks before, after and
  // at the very end of the text.
  const std::string print = "printf 'oops\\n%s\\n' '" + forged + "'";
  struct Case {
    const char* name;
    testing::StandinScripts scripts;
    const char* params;
    std::vector<std::string> entries;  // the entries that carry the tool's text, each a whole line
  };
  // The two ways a tool's text reaches the log: standard output, written at debug level and again
  // in the closing line, and standard error, written when the tool fails.
  const Case cases[] = {
      {"standard output",
       {.diagnostic = print},
       R"({"req_id":"r","intelligent_diagnosis":""})",
       {"  DEBUG  command output: oops\\n" + forged + "\\n\n",
        "  DEBUG  execute command output: oops\\n" + forged + "\\n, error: <nil>\n"}},
      {"standard error of a failed tool",
       {.integrity = print + " >&2; exit 3"},
       R"({"req_id":"r","integrity_check":""})",
       {"  ERROR  Error running command: aide_report, args: [-q], err: exit status 3, stderr: oops\\n" +
        forged + "\\n\n"}},
  };
  for (const auto& c : cases) {
    TempTree tree;
    auto runner = std::make_shared<process::ConfinedRunner>(testing::WriteStandins(tree, c.scripts));
    auto sink = std::make_shared<Lines>();
    // Debug level is needed for the entries that carry standard output.
    auto logger = std::make_shared<log::AgentLogger>("[zavo-transaction]", 20, log::Level::kDebug, sink);
    RecordingSender sender;
    TransactionOptions o;
    o.runner = runner;
    o.hold = [](std::chrono::milliseconds) {};
    Transaction transaction(sender, logger, o);
    transaction.Init();
    EXPECT_THAT(transaction.Execute(c.params), IsOk()) << c.name;
    const std::string text = sink->text();
    std::string_view rest = text, line;
    while (NextLine(rest, line)) {
      // A genuine line begins with the year of its time stamp, hence "20". The second condition is
      // needed because the forged line begins that way too.
      EXPECT_TRUE(line.starts_with("20") && !line.starts_with(forged))
          << c.name << ": a line of its own: \"" << line << "\"\n"
          << text;
    }
    // The text must also be there, escaped and within its entry, so dropping the output would not
    // pass.
    for (const auto& want : c.entries)
      EXPECT_NE(text.find(want), std::string::npos) << c.name << ": no " << want << " in\n" << text;
  }
}

// The cut counts bytes, so a character can be split; the wire encoding repairs what is left.
TEST(TransactionExecute, InvalidUtf8InTheOutputIsRepairedOnTheWire) {
  // The script prints 524,287 letters and then the two bytes of an accented e, 0xC3 0xA9. The cut
  // at 524,288 keeps the 0xC3 alone, while the 0xFF and "end" fall away behind it.
  Fixture f({.diagnostic = "head -c 524287 /dev/zero | tr '\\0' 'a'; printf '\\303\\251\\377end'"});
  EXPECT_THAT(f.transaction->Execute(R"({"req_id":"r","intelligent_diagnosis":""})"), IsOk());
  ASSERT_EQ(f.sender.sent().size(), 1u);
  auto text = ditto::EncodeJson(f.sender.sent()[0].second);
  ASSERT_THAT(text, IsOk());
  // EF BF BD is U+FFFD, the replacement character, standing where the lone 0xC3 was; the quote and
  // brace close the JSON object.
  EXPECT_TRUE(text->ends_with("a\xEF\xBF\xBD\"}")) << text->substr(text->size() - 20);
}

// Both calls return success, so the log line is the one sign that a request was turned away.
TEST(TransactionExecute, MissingRequestIdSendsNothing) {
  Fixture f;
  EXPECT_THAT(f.transaction->Execute(R"({"intelligent_diagnosis":""})"), IsOk());
  EXPECT_TRUE(f.logger->Contains("missing req_id for diagnosis"));
  EXPECT_THAT(f.transaction->Execute(R"({"integrity_check":""})"), IsOk());
  EXPECT_TRUE(f.logger->Contains("missing req_id for integrity check"));
  EXPECT_TRUE(f.calls().empty());
  EXPECT_TRUE(f.sender.sent().empty());
}

// A latch the hold time waits on, so a test keeps a lock taken as long as it needs.
class HeldLock {
 public:
  // Counts the caller in, wakes WaitHolding and then blocks until Release. After the release it
  // returns at once, so later holds do not block.
  void Hold(std::chrono::milliseconds) {
    std::unique_lock lock(mu_);
    ++holding_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // Waits until n holds have begun in total; the count does not go down when a hold ends. The
  // ten-second limit turns a hold that fails to come into a test failure instead of a hang.
  bool WaitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return holding_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
};

// Two threads park inside their hold while the main thread sends further requests. The letters in
// req_id tell the requests apart: a, c, e and f run, b and d are refused.
TEST(TransactionLocks, ASecondRunIsRefusedAtOnceWhileTheFirstHoldsItsLock) {
  TempTree tree;
  auto runner = std::make_shared<process::ConfinedRunner>(testing::WriteStandins(tree));
  auto logger = std::make_shared<log::MemoryLogger>();
  RecordingSender sender;
  HeldLock held;
  TransactionOptions o;
  o.runner = runner;
  o.hold = [&](std::chrono::milliseconds d) { held.Hold(d); };
  Transaction t(sender, logger, o);
  t.Init();

  std::thread first([&] { EXPECT_THAT(t.Execute(R"({"req_id":"a","intelligent_diagnosis":""})"), IsOk()); });
  // By now request a has run its tool and sent its result, and its lock is surely taken. Without
  // this wait, request b could get the lock first.
  ASSERT_TRUE(held.WaitHolding(1));
  // The diagnosis lock is taken: refused, and nothing after it in the same call runs.
  EXPECT_THAT(t.Execute(R"({"req_id":"b","intelligent_diagnosis":"","integrity_check":""})"), IsOk());
  EXPECT_TRUE(logger->Contains("intelligent diagnosis is already running"));
  // The integrity check has a lock of its own.
  std::thread second([&] { EXPECT_THAT(t.Execute(R"({"req_id":"c","integrity_check":""})"), IsOk()); });
  // A count of two shows that the integrity check got through while the diagnosis lock was still
  // taken.
  ASSERT_TRUE(held.WaitHolding(2));
  EXPECT_THAT(t.Execute(R"({"req_id":"d","integrity_check":""})"), IsOk());
  EXPECT_TRUE(logger->Contains("Integrity check is already running"));

  // A new Transaction (a new edge configuration) starts with free locks.
  Transaction fresh(sender, logger, {.runner = runner, .hold_time = 0ms, .hold = [](auto) {}});
  fresh.Init();
  // Request e runs although a and c still hold the locks of the other Transaction.
  EXPECT_THAT(fresh.Execute(R"({"req_id":"e","intelligent_diagnosis":""})"), IsOk());

  // Has to come before the joins, since both threads are waiting for it.
  held.Release();
  first.join();
  second.join();
  Calls calls;
  for (const auto& c : runner->calls()) calls.push_back(c.argv);
  // These are the runs of a, c and e. The waits above fix their order, and the refused b and d
  // left no call behind.
  EXPECT_EQ(calls, (Calls{kDiagnosis, kIntegrity, kDiagnosis}));
  ASSERT_EQ(sender.sent().size(), 3u);
  // Released after the hold: the next request runs.
  EXPECT_THAT(t.Execute(R"({"req_id":"f","intelligent_diagnosis":""})"), IsOk());
  // The joins made sure that the locks were given back, and the released latch lets the hold of f
  // return at once.
  EXPECT_EQ(sender.sent().size(), 4u);
}

// A lock can be taken again after Unlock, but unlocking a free one ends the process, so callers
// must pair the two calls exactly.
TEST(TransactionLocks, NonBlockingLock) {
  NonBlockingLock lock;
  EXPECT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());
  lock.Unlock();
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
  EXPECT_DEATH(lock.Unlock(), "unlock of unlocked nonblocking lock");
}

}  // namespace
}  // namespace zavo::transaction
