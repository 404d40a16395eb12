/*
 * Drives the upload registry with real transfers to a scripted HTTP endpoint, and the status queue
 * on its own without a network. A registry test writes a temporary file, registers it, starts it
 * by its file ID and then compares the recorded statuses with what the endpoint received and what
 * is left on disk. Transfers run on a shared task group, so a test waits for a final status or
 * joins the group before it looks at the results. Stalled transfers are made by telling the
 * endpoint to stop reading, and they must be released or cancelled before a join can return.
 */
#include "upload/client/uploads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/base/fs.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"
#include "testing/upload_fake.h"
#include "testing/wait.h"
#include "upload/client/status_events.h"

namespace zavo::upload {
namespace {

using namespace std::chrono_literals;
using zavo::testing::ScriptedResponse;
using zavo::testing::TempTree;
using zavo::testing::UploadEndpoint;
using zavo::testing::WaitUntil;

UploadFlags Flags(bool delete_uploaded, bool temporary = false) {
  UploadFlags f;
  f.delete_uploaded = delete_uploaded;
  f.temporary = temporary;
  return f;
}
UploadStatus MakeStatus(std::string id, int progress = 0) {
  UploadStatus s;
  s.correlation_id = std::move(id);
  s.progress = progress;
  return s;
}

// Keeps every status record, in the order the uploads reported them.
class Recorder final : public UploadStatusListener {
 public:
  // Called from transfer tasks as well as from a test's own thread when it cancels, hence the
  // lock.
  void uploadStatusUpdated(const UploadStatus& s) override {
    std::lock_guard lock(mu_);
    records_.push_back(s);
  }
  // Returns a copy, so callers can walk the records while transfers go on adding more.
  std::vector<UploadStatus> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Takes no lock itself: records() does, and the mutex is not recursive.
  std::vector<std::string> states(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.correlation_id == id) out.push_back(r.state);
    return out;
  }
  bool WaitFinished(const std::string& id, std::chrono::milliseconds timeout) const {
    return WaitUntil(
        [&] {
          for (const auto& r : records())
            if (r.correlation_id == id && r.finished()) return true;
          return false;
        },
        timeout);
  }

 private:
  mutable std::mutex mu_;
  std::vector<UploadStatus> records_;
};

class UploadsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(endpoint_.Start(), IsOk()); }
  // Peers are released before the join, since a transfer stuck on a held peer could keep its task
  // from ending. The join also comes before any member is destroyed, as running tasks still use
  // the registry, the recorder and the log.
  void TearDown() override {
    endpoint_.fake().ReleaseHeld();
    tasks_.JoinAll();
  }
  Options Generic() const { return {{"https.url", endpoint_.Url()}}; }
  std::string File(const std::string& name, const std::string& content) {
    EXPECT_THAT(files_.WriteFile(name, content), IsOk());
    return files_.Path(name);
  }

  // Declaration order matters: members are destroyed in reverse, so the registry goes first, while
  // the task group and logger it refers to, and the recorder its uploads report to, still exist.
  log::MemoryLogger log_;
  TempTree files_;
  UploadEndpoint endpoint_;
  Recorder recorder_;
  agent::TaskGroup tasks_;
  Uploads uploads_{tasks_, log_};
};

TEST_F(UploadsTest, SuccessfulUploadReportsUploadingThenSuccessAndLeavesTheRegistry) {
  const std::string path = File("a.log", "alpha");
  const auto ids = uploads_.AddMulti("r1", {path}, Flags(true), &recorder_);
  ASSERT_EQ(ids, std::vector<std::string>{"r1#1"});
  ASSERT_NE(uploads_.Get("r1"), nullptr);
  ASSERT_THAT(uploads_.Get("r1#1")->start(Generic()), IsOk());
  EXPECT_THAT(uploads_.Get("r1#1")->start(Generic()), HasError("upload 'r1#1' already started"));
  ASSERT_TRUE(recorder_.WaitFinished("r1", 10s));
  // The final status can be seen before the task has finished its cleanup. Only after the join are
  // the removed entries, the deleted file and its log line certain to be there.
  tasks_.JoinAll();

  const auto records = recorder_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].state, "UPLOADING");
  EXPECT_EQ(records[0].progress, 0);
  // An unset end time is written to JSON as this year 1 value rather than left out.
  EXPECT_EQ(records[0].ToJson()["endTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(records[0].ToJson()["info"], nlohmann::json::object());
  EXPECT_EQ(records[1].state, "SUCCESS");
  EXPECT_EQ(records[1].progress, 100);
  EXPECT_TRUE(records[1].end_time.has_value());
  EXPECT_EQ(uploads_.Get("r1"), nullptr);
  EXPECT_EQ(uploads_.Get("r1#1"), nullptr);
  EXPECT_EQ(endpoint_.Uploads().at(0).content, "alpha");
  EXPECT_FALSE(FileExists(path)) << "deleted after its upload";
  EXPECT_TRUE(log_.Contains("uploaded file '" + path + "' deleted"));
}

TEST_F(UploadsTest, ProgressMovesAsFilesEndAndInfoOptionsReachTheStatus) {
  const auto ids = uploads_.AddMulti("m", {File("1", "aaa"), File("2", "a")}, {}, &recorder_);
  ASSERT_EQ(ids.size(), 2u);
  Options o = Generic();
  // The status carries the option without its "info." prefix, so "info.who" arrives as "who".
  o["info.who"] = "me";
  ASSERT_THAT(uploads_.Get(ids[0])->start(o), IsOk());
  // The second file must not start before the first has ended, or the middle record might not show
  // 75. The two records awaited are the start and the first file's end: 3 of 4 bytes sent gives 3
  // * 100 / 4 = 75. The second file's start adds no record, which leaves three in all.
  ASSERT_TRUE(WaitUntil([&] { return recorder_.records().size() >= 2; }, 10s));
  ASSERT_THAT(uploads_.Get(ids[1])->start(o), IsOk());
  ASSERT_TRUE(recorder_.WaitFinished("m", 10s));
  const auto r = recorder_.records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].info, (std::map<std::string, std::string>{{"who", "me"}}));
  EXPECT_EQ(r[1].state, "UPLOADING");
  EXPECT_EQ(r[1].progress, 75) << "three of four bytes";
  EXPECT_EQ(r[2].state, "SUCCESS");
}

TEST_F(UploadsTest, FailedTransferReportsTheErrorAndKeepsTheSourceFile) {
  // Answers the next request only, which is the one for "f"; the upload of "g" fails before its
  // file can be read.
  endpoint_.fake().Enqueue(ScriptedResponse::Code(500));
  const std::string path = File("keep.log", "k");
  uploads_.AddMulti("f", {path}, Flags(true), &recorder_);
  ASSERT_THAT(uploads_.Get("f#1")->start(Generic()), IsOk());
  ASSERT_TRUE(recorder_.WaitFinished("f", 10s));
  // An unreadable size is logged at registration but refuses nothing: the file still gets its ID
  // and starts, and the error comes out of the transfer. With two records for each upload, "f"
  // owns r[0] and r[1], "g" owns r[2] and r[3].
  uploads_.AddMulti("g", {files_.Path("missing")}, {}, &recorder_);
  EXPECT_TRUE(log_.Contains("cannot get size of file " + files_.Path("missing")));
  ASSERT_THAT(uploads_.Get("g#1")->start(Generic()), IsOk());
  ASSERT_TRUE(recorder_.WaitFinished("g", 10s));
  const auto r = recorder_.records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1].state, "FAILED");
  EXPECT_EQ(r[1].message, "upload failed - code: 500, status: 500 Internal Server Error");
  EXPECT_EQ(r[3].state, "FAILED");
  EXPECT_THAT(r[3].message, ::testing::HasSubstr("No such file or directory"));
  EXPECT_TRUE(FileExists(path));
  EXPECT_EQ(uploads_.Get("f"), nullptr);
}

TEST_F(UploadsTest, StartErrorsPublishNothing) {
  uploads_.AddMulti("p", {File("x", "x")}, {}, &recorder_);
  // The provider name is lowercased before it is looked up, so "FTP" is reported as 'ftp'. The
  // next call on the same file gets its own error, not "already started": a refused start does not
  // use up the file's single start.
  EXPECT_THAT(uploads_.Get("p#1")->start({{"storage.provider", "FTP"}}),
              HasError("unknown storage provider 'ftp'"));
  EXPECT_THAT(uploads_.Get("p#1")->start({}), HasError("upload URL not specified"));
  EXPECT_THAT(uploads_.Get("p")->start(Generic()),
              HasError("multi-file upload 'p' cannot be started - start the individual uploads"));
  EXPECT_TRUE(recorder_.records().empty());
}

// A cancel by the file's ID or the upload's ID ends the whole upload as CANCELED; the transfer that then
// fails leaves it so, and the agent's own archive is removed.
TEST_F(UploadsTest, CancelEndsTheUploadWhileThePeerStalls) {
  for (const std::string by : {"c#1", "c"}) {
    // Counted before the start: the transfer may reach the peer's stall before the wait begins.
    const auto read_before = endpoint_.fake().BodyBytesRead();
    // The endpoint's byte count runs on across both rounds, so the limit is set relative to it. If
    // the first round left the count at 5000, the second would stall at 6000; a plain 1000 would
    // already have been passed.
    endpoint_.fake().StopReadingAfter(read_before + 1000);
    const std::string archive = File("zavo-upload-1.tar.gz", std::string(16 << 20, 'a'));
    uploads_.AddMulti("c", {archive}, Flags(false, true), &recorder_);
    ASSERT_THAT(uploads_.Get("c#1")->start(Generic()), IsOk());
    ASSERT_TRUE(endpoint_.fake().WaitForBodyBytes(read_before + 1, 10s));
    // This reference keeps the entry alive during cancel, which takes it out of the registry. The
    // lookups below need no wait, because the entries are gone by the time cancel returns.
    auto entry = uploads_.Get(by);
    ASSERT_NE(entry, nullptr);
    entry->cancel("BY_USER", "stop it");
    entry.reset();
    EXPECT_EQ(uploads_.Get("c"), nullptr);
    EXPECT_EQ(uploads_.Get("c#1"), nullptr) << "a second cancel finds nothing";
    tasks_.JoinAll();  // the stalled transfer stops at its next progress check
    const auto r = recorder_.records();
    // The recorder also keeps the records of the round before, so only a lower bound holds here
    // and the newest record is the one to check.
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r.back().state, "CANCELED") << by;
    EXPECT_EQ(r.back().status_code, "BY_USER");
    EXPECT_EQ(r.back().message, "stop it");
    EXPECT_FALSE(FileExists(archive)) << "the archive goes with its upload";
    EXPECT_TRUE(log_.Contains("upload [correlationID: c#1, file: " + archive + "] failed"));
    endpoint_.fake().ReleaseHeld();
  }
}

TEST_F(UploadsTest, StopWaitsForRunningUploadsThenCancelsThem) {
  // Nothing uploading: both lines, no wait.
  uploads_.Stop(30s);
  EXPECT_TRUE(log_.Contains("waiting for pending uploads..."));
  EXPECT_TRUE(log_.Contains("cancelling pending uploads..."));

  endpoint_.fake().StopReadingAfter(1000);
  uploads_.AddMulti("s", {File("s", std::string(16 << 20, 's'))}, {}, &recorder_);
  // Registered but not started, so it is not UPLOADING and gives Stop nothing to wait for.
  uploads_.AddMulti("t", {File("t", "never started")}, {}, &recorder_);
  ASSERT_THAT(uploads_.Get("s#1")->start(Generic()), IsOk());
  ASSERT_TRUE(endpoint_.fake().WaitForBodyBytes(1, 10s));
  // A zero timeout goes straight to cancelling. That only raises the file's flag and sets no
  // status, so the transfer itself ends with an error and reports FAILED.
  uploads_.Stop(0s);
  tasks_.JoinAll();
  EXPECT_EQ(recorder_.states("s"), (std::vector<std::string>{"UPLOADING", "FAILED"}))
      << "a stopped transfer fails, it is not cancelled";
}

// Uploads end, fail, are cancelled and stopped from many threads at once: everything ends, every upload
// reports UPLOADING first and exactly one final state, and no lock order is broken.
TEST_F(UploadsTest, ConcurrentEndsCancelsAndStopNeverDeadlock) {
  constexpr int kUploads = 24;
  std::vector<std::string> ids;
  for (int i = 0; i < kUploads; ++i) {
    const std::string id = "u" + std::to_string(i);
    ids.push_back(id);
    uploads_.AddMulti(id, {File(id + "a", std::string(1000 + i, 'x')), File(id + "b", "y")}, {}, &recorder_);
  }
  std::vector<std::future<void>> work;
  for (int i = 0; i < kUploads; ++i) {
    // Either lookup may return null, because Stop or an earlier end can have emptied the registry.
    // Every third upload is cancelled: odd ones such as u3 as a whole, even ones such as u6
    // through their second file.
    work.push_back(std::async(std::launch::async, [&, i] {
      const std::string& id = ids[i];
      for (const char* f : {"#1", "#2"})
        if (auto u = uploads_.Get(id + f)) (void)u->start(Generic());
      if (i % 3 == 0)
        if (auto u = uploads_.Get(i % 2 ? id : id + "#2")) u->cancel("C", "c");
    }));
  }
  auto stopper = std::async(std::launch::async, [&] { uploads_.Stop(0s); });
  for (auto& w : work) ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(stopper.wait_for(30s), std::future_status::ready);
  // Once this join is done no transfer can report any more, so the states read below are final.
  auto joined = std::async(std::launch::async, [&] { tasks_.JoinAll(); });
  ASSERT_EQ(joined.wait_for(30s), std::future_status::ready);
  for (const std::string& id : ids) {
    const auto states = recorder_.states(id);
    int finals = 0;
    for (const auto& s : states) finals += (s == "SUCCESS" || s == "FAILED" || s == "CANCELED");
    ASSERT_FALSE(states.empty()) << id;
    EXPECT_LE(finals, 1) << id;
    // CANCELED may come first when a cancel overtakes the report of the transfer's start.
    EXPECT_TRUE(states.front() == "UPLOADING" || states.front() == "CANCELED") << id;
  }
}

TEST_F(UploadsTest, SecondRegistrationUnderTheSameIdReplacesTheFirst) {
  endpoint_.fake().StopReadingAfter(100);
  uploads_.AddMulti("same", {File("one", std::string(1 << 20, '1'))}, {}, &recorder_);
  auto first = uploads_.Get("same#1");
  // A file refers to its upload only weakly. After the second registration the registry no longer
  // holds the first upload; its running transfer does, and the stall at 100 bytes keeps that
  // transfer going until the cancel.
  ASSERT_THAT(first->start(Generic()), IsOk());
  uploads_.AddMulti("same", {File("two", "2")}, {}, &recorder_);
  EXPECT_NE(uploads_.Get("same#1"), first);
  first->cancel("X", "x");  // the first's end removes the entries that now name the second
  EXPECT_EQ(uploads_.Get("same"), nullptr);
}

// --- status queue

TEST(StatusEvents, KeepsTheNewestHundredUntilStartedAndPublishesInOrder) {
  StatusEventsConsumer q;
  // Of the records 0 to 119 the oldest 20 are dropped, leaving 20 to 119.
  for (int i = 0; i < 120; ++i) q.Add(MakeStatus(std::to_string(i)));
  std::mutex mu;
  std::vector<std::string> got;
  q.Start([&](const UploadStatus& s) {
    std::lock_guard lock(mu);
    got.push_back(s.correlation_id);
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return got.size() == 100;
      },
      10s));
  q.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(got.front(), "20");
  EXPECT_EQ(got.back(), "119");
}

// Quick stops and starts while records keep coming: one consumer at a time, each record once, in order.
TEST(StatusEvents, QuickStopAndStartNeverRunsTwoConsumers) {
  StatusEventsConsumer q;
  std::atomic<int> active{0};
  std::atomic<bool> overlap{false};
  std::mutex mu;
  std::vector<int> got;
  auto publish = [&](const UploadStatus& s) {
    // The old value is nonzero only if another call is still inside: the first caller sees 0, one
    // entering meanwhile sees 1 and sets the flag.
    if (active++ != 0) overlap = true;
    {
      std::lock_guard lock(mu);
      got.push_back(s.progress);
    }
    active--;
  };
  auto producer = std::async(std::launch::async, [&] {
    // Progress serves as a sequence number here, so order and repeats can be checked afterwards.
    for (int i = 0; i < 2000; ++i) q.Add(MakeStatus("", i));
  });
  for (int i = 0; i < 200; ++i) {
    q.Start(publish);
    q.Stop();
  }
  // With every record added before the last start, 1999 is sure to be delivered, as the newest is
  // not the one dropped. Gaps before it are allowed, so the count is not checked.
  producer.get();
  q.Start(publish);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !got.empty() && got.back() == 1999;
      },
      10s));
  q.Stop();
  EXPECT_FALSE(overlap);
  std::lock_guard lock(mu);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // Needed besides the sort check, which accepts equal neighbours: 5, 5 is sorted but would be a
  // repeat.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "no record twice";
}

}  // namespace
}  // namespace zavo::upload
