// Artifact downloads against the loopback artifact server: resume, restart, retries, the size limit,
// digests, TLS and cancellation.
#include "software/internal/storage/download.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "testing/artifact_server.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"
#include "testing/wait.h"

namespace zavo::software::storage {
namespace {

using namespace std::chrono_literals;
using zavo::testing::ArtifactServer;
using zavo::testing::TempTree;

// The one-shot EVP_Digest works this out apart from the downloader's incremental Hasher, so the
// tests do not check that class against itself. The result is lowercase hexadecimal, the form the
// downloader's own Hex gives for the digest it computed.
std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  std::string hex;
  // Two digits for each byte, leading zero included: 0x0a becomes "0a". A single "a" would leave
  // an odd count, which DecodeHex rejects.
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Text whose position matters: i = 0, 1 and 13 give 'a', 'h' and 'o'. The i / 13 term stretches
// the repeat from 26 bytes to 338, so a continuation joined at an offset wrong by 500 or 1000
// bytes yields a different file and a different digest.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// The machine's files with waits that are only counted: a retry waits on its Env, never on the clock.
class CountedWaits final : public EnvWrapper {
 public:
  CountedWaits() : EnvWrapper(DefaultEnv()) {}
  // ArtifactDownload must pause through SleepUnlessStopped, which a cancellation can end; a plain
  // sleep would ignore the signal, so one fails the test.
  void SleepFor(std::chrono::nanoseconds) override { ADD_FAILURE() << "a sleep no stop can end"; }
  // Records the wait and returns at once, so an interval of an hour costs no time. The result
  // follows what Pause expects: true when the wait ran its course, false when a stop was
  // requested.
  bool SleepUnlessStopped(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      // Copied under the lock and run after its release: mu_ is not recursive, so a callback that
      // called During or waits() while it was held would deadlock.
      during = during_;
    }
    if (during) during();
    // Read after the callback, so a signal raised inside it ends this very wait and not a later
    // one.
    return !stop.stop_requested();
  }
  // Runs in every wait, before it ends.
  void During(std::function<void()> f) {
    std::lock_guard lock(mu_);
    during_ = std::move(f);
  }
  std::vector<std::chrono::nanoseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;  // guarded by mu_
  std::function<void()> during_;                 // guarded by mu_
};

// A server with one artifact, an empty directory for the target and options that record what the
// download reports. googletest builds a new fixture for each test, so requests, progress and log
// entries start empty there but add up over several downloads within one test.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(server_.Start(), IsOk());
    server_.Put("/a.deb", content_);
    artifact_.FileName = "a.deb";
    artifact_.Size = static_cast<int64_t>(content_.size());
    artifact_.HashType = "SHA256";
    artifact_.HashValue = Digest(EVP_sha256(), content_);
    artifact_.Link = server_.Url("/a.deb");
    options_.retry_interval = 0s;
    // The options share this signal with the fixture: done_->Raise() cancels a running download. A
    // test that replaces one pointer must replace the other too if it still wants to cancel
    // through done_.
    options_.done = done_;
    options_.env = waits_;
    // Runs inside the download, after a chunk has been written or when earlier bytes are counted.
    // The lock is needed because a test may read progress() from another thread meanwhile.
    options_.progress = [this](int64_t n) {
      struct stat st{};
      // 0 stands for no temporary file, as when a target already in place is reported as fetched;
      // a set of exactly 0600 therefore also shows that the file existed at each report.
      const unsigned mode = ::stat(Temp().c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
      std::lock_guard lock(mu_);
      progress_.push_back(n);
      temp_modes_.insert(mode);
    };
  }
  std::string Target() const { return dir_.Path("a.deb"); }
  // Must match what TemporaryPath builds from Target(): the tests plant partial files here and
  // look here for leftovers.
  std::string Temp() const { return dir_.Path("_temporary-a.deb"); }
  Status Download() { return DownloadArtifact(Target(), artifact_, options_, logger_); }
  std::vector<int64_t> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }
  // The modes the temporary file had while bytes arrived.
  std::set<unsigned> temp_modes() {
    std::lock_guard lock(mu_);
    return temp_modes_;
  }

  const std::string content_ = Content(200000);
  ArtifactServer server_;
  TempTree dir_;
  Artifact artifact_;
  DownloadOptions options_;
  std::shared_ptr<CancelSignal> done_ = std::make_shared<CancelSignal>();
  std::shared_ptr<CountedWaits> waits_ = std::make_shared<CountedWaits>();
  log::MemoryLogger logger_;
  std::mutex mu_;
  std::vector<int64_t> progress_;
  std::set<unsigned> temp_modes_;
};

TEST_F(DownloadTest, FetchesChecksAndRenamesIntoPlace) {
  // With no mask, the modes seen below are the ones the downloader sets itself. The mask belongs
  // to the whole process, so it is put back right after the download.
  const mode_t umask = ::umask(0);
  ASSERT_THAT(Download(), IsOk());
  ::umask(umask);
  // The artifact may be private until it is in place: the temporary file is the owner's alone.
  EXPECT_EQ(temp_modes(), std::set<unsigned>{0600u});
  EXPECT_EQ(dir_.Read("a.deb"), content_);
  EXPECT_FALSE(FileExists(Temp()));
  struct stat st{};
  ASSERT_EQ(::stat(Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "nothing in an artifact runs from the storage";
  // The chunks reported one by one must add up to the announced size, with nothing counted twice.
  int64_t sum = 0;
  for (auto n : progress()) sum += n;
  EXPECT_EQ(sum, artifact_.Size);
  // Present with the right digest: not fetched again, the whole size reported at once.
  progress_.clear();
  // ReuseTarget validates the file and returns before any request: the count stays at 1 and
  // progress gets a single report of 200000. temp_modes() was checked earlier because this report
  // adds a 0.
  ASSERT_THAT(Download(), IsOk());
  EXPECT_EQ(server_.http().RequestCount(), 1u);
  EXPECT_EQ(progress(), std::vector<int64_t>{artifact_.Size});
}

// The mixed case of the type names exercises the case-insensitive choice in Hasher::For. Each
// round removes the target first, as a reused file would skip the transfer and its running digest.
TEST_F(DownloadTest, EveryDigestKind) {
  for (auto [type, md] :
       {std::pair{"md5", EVP_md5()}, std::pair{"SHA1", EVP_sha1()}, std::pair{"sha256", EVP_sha256()}}) {
    SCOPED_TRACE(type);
    ::unlink(Target().c_str());
    artifact_.HashType = type;
    // Uppercase digits must decode to the same bytes, since CompareDigest compares decoded bytes
    // and not text.
    artifact_.HashValue = ToUpper(Digest(md, content_));
    EXPECT_THAT(Download(), IsOk());
  }
  ::unlink(Target().c_str());
  // A well-formed digest of other data gets past DecodeHex and fails in the comparison. With no
  // retries that ends the download, and Discard removes the temporary file.
  artifact_.HashValue = Digest(EVP_md5(), "other");
  artifact_.HashType = "MD5";
  EXPECT_THAT(Download(), HasErrorContaining("checksum does not match: "));
  EXPECT_FALSE(FileExists(Target()));
  EXPECT_FALSE(FileExists(Temp()));
  // An unknown type does not stop OpenTemporary: the bytes are fetched without a hasher, and
  // CheckDigest then reports the error.
  artifact_.HashType = "";
  EXPECT_THAT(Download(), HasError("unknown hash type: "));
}

TEST_F(DownloadTest, TheLinksPasswordIsNeverLogged) {
  // Puts user information in front of the host. No token is set, so the warning about that is one
  // of the messages that carry the link, and it must show the redacted form.
  artifact_.Link = "http://fetch:s3cret@" + server_.Url("/a.deb").substr(std::string_view("http://").size());
  ASSERT_THAT(Download(), IsOk());
  EXPECT_TRUE(logger_.Contains("http://xxxxx@"));
  for (const auto& e : logger_.entries()) EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
}

TEST_F(DownloadTest, ResumesWithRangeAfterACut) {
  // The first answer ends after 50000 of 200000 bytes. The head was a success, so the attempt
  // counts as opened and its bytes stay in the file; TakeOver hashes them again, and the second
  // request asks for the other 150000.
  server_.CutNext(1, 50000);
  options_.retry_count = 1;
  ASSERT_THAT(Download(), IsOk());
  EXPECT_EQ(dir_.Read("a.deb"), content_);
  const auto requests = server_.http().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].HasHeader("Range"));
  EXPECT_EQ(requests[1].Header("Range"), "bytes=50000-");
}

// Two downloads without retries, so each must succeed within its first attempt whatever the server
// makes of the Range header.
TEST_F(DownloadTest, ContinuesATemporaryFileOrStartsAgainWhenRangeIsIgnored) {
  // Left by an earlier run that made it readable by all.
  ASSERT_THAT(dir_.WriteFile("_temporary-a.deb", content_.substr(0, 1000), 0644), IsOk());
  ASSERT_THAT(Download(), IsOk());
  EXPECT_EQ(dir_.Read("a.deb"), content_);
  // Opening an existing file leaves its mode alone; the fchmod in OpenTemporary is what turns 0644
  // into 0600 before the first report.
  EXPECT_EQ(temp_modes(), std::set<unsigned>{0600u});
  EXPECT_EQ(server_.http().Requests()[0].Header("Range"), "bytes=1000-");
  // The 1000 bytes taken over are reported first, once the head has confirmed the resume, so that
  // the sum still reaches the full size.
  EXPECT_EQ(progress().front(), 1000);

  ::unlink(Target().c_str());
  // The answer is now the whole artifact, so OnHead empties the file and lets the same body fill
  // it, with no second request.
  server_.IgnoreRange(true);
  // Kept in front of the whole body, these 29 bytes would take the file past the announced size
  // and fail the download.
  ASSERT_THAT(dir_.WriteFile("_temporary-a.deb", "garbage that is not the start"), IsOk());
  ASSERT_THAT(Download(), IsOk());
  EXPECT_EQ(dir_.Read("a.deb"), content_);
}

// A 206 continues the temporary file exactly when its Content-Range starts where the file ends, with
// Accept-Ranges or without; one that starts elsewhere empties the file and the artifact is asked for
// again from byte 0.
TEST_F(DownloadTest, A206ContinuesTheFileOnlyWhereItsRangeStarts) {
  struct Case {
    const char* name;
    bool accept_ranges;
    // Where the server's range starts whatever was asked; nullopt leaves it at the requested byte.
    std::optional<size_t> range_from;
    bool resumed;
  };
  const Case cases[] = {
      {"without Accept-Ranges", false, std::nullopt, true},
      {"a range before the file's end", true, 500, false},
      {"a range after the file's end", true, 2000, false},
      {"the whole file as a range, without Accept-Ranges", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Target().c_str());
    // The server's request log grows over the cases, so each looks only at what was added after
    // this point.
    const size_t before = server_.http().Requests().size();
    progress_.clear();
    server_.OmitAcceptRanges(!c.accept_ranges);
    server_.AnswerRangeFrom(c.range_from);
    // Needed in each case, because the previous download renamed its temporary file into place.
    // The 1000 bytes make the request start at byte 1000.
    ASSERT_THAT(dir_.WriteFile("_temporary-a.deb", content_.substr(0, 1000)), IsOk());
    ASSERT_THAT(Download(), IsOk());
    EXPECT_EQ(dir_.Read("a.deb"), content_);
    const auto all = server_.http().Requests();
    const std::vector<zavo::testing::RecordedRequest> requests(all.begin() + static_cast<ptrdiff_t>(before),
                                                               all.end());
    // Asking again after a wrong range happens inside one attempt: retry_count is 0 here, yet
    // there are two requests. The second has no Range header because the start offset is back to
    // 0.
    ASSERT_EQ(requests.size(), c.resumed ? 1u : 2u);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=1000-");
    if (c.resumed) {
      EXPECT_EQ(progress().front(), 1000);
    } else {
      EXPECT_FALSE(requests[1].HasHeader("Range"));
      EXPECT_TRUE(logger_.Contains("resume is not supported, remove previous file: " + Temp()));
    }
  }
}

TEST_F(DownloadTest, RetriesFailedOpeningsAndGivesUp) {
  // Two retries allow three attempts: 503, 503, then success.
  server_.FailNext(2, 503);
  options_.retry_count = 2;
  ASSERT_THAT(Download(), IsOk());
  EXPECT_EQ(server_.http().RequestCount(), 3u);

  ::unlink(Target().c_str());
  // More failures than the two attempts can use up, so the error of the last attempt is the
  // result.
  server_.FailNext(5, 404);
  options_.retry_count = 1;
  EXPECT_THAT(Download(), HasError("http status code is not in the 2xx range: 404"));
}

// Between two attempts the download waits the retry interval, except before the last attempt to open
// the source; a cancel during a wait ends it. Each case with what it logs from INFO up.
TEST_F(DownloadTest, RetriesWaitTheIntervalAndSayWhy) {
  const std::string url = artifact_.Link;
  const std::string no_token = "WARN Request download without token for link: " + url;
  const std::string validate = "INFO Validate [" + Temp() + "] with SHA256";
  const std::string timeout = "INFO 1h0m0s timeout until next attempt";
  // Valid hexadecimal, so that the case fails on the comparison and not on decoding.
  const std::string wrong = Digest(EVP_sha256(), "other");
  // The computed digest comes first, then the expected text. The string is built here while
  // HashValue still holds the right digest, before a case replaces it.
  const std::string mismatch = "checksum does not match: " + artifact_.HashValue + " != " + wrong;
  struct Case {
    const char* name;
    // Runs after the per-case reset below, so what it changes holds for that case alone.
    std::function<void()> arrange;
    int64_t retries;
    std::string error;  // empty: the download succeeds
    size_t waits;
    size_t requests;
    std::vector<std::string> log;
  };
  // With two refused openings and 2 retries, the first failure leaves 1 and waits; the second
  // leaves 0 and, the source never having opened, goes on at once without a log line: one wait,
  // three requests. A failure after opening waits even before the last attempt. A whole temporary
  // file with a wrong digest uses up a retry and a wait before any request, without the "timeout"
  // line.
  const std::vector<Case> cases = {
      {"two refused openings",
       [&] { server_.FailNext(2, 503); },
       2,
       "",
       1,
       3,
       {no_token,
        "ERROR error downloading artifact " + url +
            ", remaining attempts - 1, cause: http status code is not in the 2xx range: 503",
        timeout, no_token, no_token, validate}},
      {"refused to the end",
       [&] { server_.FailNext(2, 404); },
       1,
       "http status code is not in the 2xx range: 404",
       0,
       2,
       {no_token, no_token}},
      {"a transfer cut short",
       [&] { server_.CutNext(1, 50000); },
       1,
       "",
       1,
       2,
       {no_token,
        "ERROR error copying artifact a.deb, remaining attempts - 0, cause: Get \"" + url +
            "\": transfer closed with 150000 bytes remaining to read",
        timeout, "INFO retrying to download artifact a.deb, current bytes written - 50000", no_token,
        validate}},
      {"a wrong digest each time",
       [&] { artifact_.HashValue = wrong; },
       1,
       mismatch,
       1,
       2,
       {no_token, validate, "ERROR error copying artifact a.deb, remaining attempts - 0, cause: " + mismatch,
        timeout, "INFO retrying to download artifact a.deb, current bytes written - 0", no_token, validate}},
      {"a whole temporary file that fails its digest",
       [&] { ASSERT_THAT(dir_.WriteFile("_temporary-a.deb", std::string(content_.size(), 'x')), IsOk()); },
       1,
       "",
       1,
       1,
       {"INFO validating previously downloaded artifact: " + Temp(), validate, no_token, validate}},
      {"cancelled while waiting",
       [&] {
         server_.FailNext(1, 503);
         // done_ is read when the wait runs, so this raises the signal the current case's options
         // hold.
         waits_->During([&] { done_->Raise(); });
       },
       3,
       "cancel operation",
       1,
       1,
       {no_token,
        "ERROR error downloading artifact " + url +
            ", remaining attempts - 2, cause: http status code is not in the 2xx range: 503",
        timeout}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Target().c_str());
    ::unlink(Temp().c_str());
    // Undoes the wrong digest an earlier case left behind.
    artifact_.HashValue = Digest(EVP_sha256(), content_);
    // A raised signal cannot be lowered, so each case needs its own. The fixture and the options
    // each hold a pointer, and both must move to the new one.
    options_.done = done_ = std::make_shared<CancelSignal>();
    // A new Env starts with no recorded waits and no callback from an earlier case.
    options_.env = waits_ = std::make_shared<CountedWaits>();
    options_.retry_count = c.retries;
    options_.retry_interval = 1h;
    c.arrange();
    const size_t before = server_.http().RequestCount();
    log::MemoryLogger logger;
    const Status s = DownloadArtifact(Target(), artifact_, options_, logger);
    if (c.error.empty()) {
      EXPECT_THAT(s, IsOk());
      // Compared inside EXPECT_TRUE so that a failure does not print both 200000-byte strings.
      EXPECT_TRUE(dir_.Read("a.deb") == content_) << "the artifact in place";
    } else {
      EXPECT_THAT(s, HasError(c.error));
    }
    // Checks the length of the waits as well as their number: c.waits entries of exactly one hour.
    EXPECT_EQ(waits_->waits(), std::vector<std::chrono::nanoseconds>(c.waits, 1h));
    EXPECT_EQ(server_.http().RequestCount() - before, c.requests);
    std::vector<std::string> logged;
    for (const auto& e : logger.entries()) {
      if (e.level <= log::Level::kInfo)
        logged.push_back(fmt::format("{} {}", log::LevelWord(e.level), e.message));
    }
    // The whole list is compared, so an extra, missing or reordered message fails the case.
    EXPECT_EQ(logged, c.log);
  }
}

TEST_F(DownloadTest, RefusesMoreBytesThanAnnounced) {
  // Sink::Write fails as soon as a chunk takes the file past 100 bytes, and its error is reported
  // in place of the HTTP client's. This is not a cancellation, so the temporary file is removed.
  artifact_.Size = 100;
  EXPECT_THAT(Download(), HasError("file size exceeded"));
  EXPECT_FALSE(FileExists(Temp()));
  artifact_.Size = 0;  // not announced: no limit
  EXPECT_THAT(Download(), IsOk());
}

TEST_F(DownloadTest, CancelMidTransferKeepsTheTemporaryFileForLater) {
  // Slowed so that the transfer is still under way when the other thread raises the signal.
  server_.Slow(4096, 20ms);
  // Waiting for the first report guarantees that the temporary file holds some bytes, without
  // which the later download would send no Range header.
  std::thread canceller([this] {
    (void)zavo::testing::WaitUntil([this] { return !progress().empty(); }, 10s);
    done_->Raise();
  });
  // An EXPECT, not an ASSERT: returning here would destroy a thread that has not been joined,
  // which terminates the process.
  EXPECT_THAT(Download(), HasError("cancel operation"));
  canceller.join();
  EXPECT_TRUE(FileExists(Temp()));
  EXPECT_FALSE(FileExists(Target()));
  // A later download with a fresh signal continues the file.
  server_.Slow(16384, 0ms);
  // The old signal stays raised and would cancel this download too.
  options_.done = std::make_shared<CancelSignal>();
  ASSERT_THAT(Download(), IsOk());
  EXPECT_EQ(dir_.Read("a.deb"), content_);
  EXPECT_TRUE(server_.http().Requests().back().HasHeader("Range"));
}

TEST_F(DownloadTest, TokenGoesOnlyToTheServerOriginAlsoAcrossRedirects) {
  // A second server running beside server_, and so a different origin. The redirect crosses from
  // one to the other.
  ArtifactServer cdn;
  ASSERT_THAT(cdn.Start(), IsOk());
  cdn.Put("/a.deb", content_);
  server_.Redirect("/moved", cdn.Url("/a.deb"));
  artifact_.Link = server_.Url("/moved");
  options_.token = "secret";
  // Only the origin of this address counts: the token is sent although the link's path is another
  // one.
  options_.token_origin = server_.Url("/");
  ASSERT_THAT(Download(), IsOk());
  EXPECT_EQ(server_.http().Requests()[0].Header("Token"), "TargetToken secret");
  ASSERT_EQ(cdn.http().RequestCount(), 1u);
  // Request() compares origins anew for each hop, so the header sent with the first request is not
  // carried over.
  EXPECT_FALSE(cdn.http().Requests()[0].HasHeader("Token"));
}

// Locations in the forms a server may write them, resolved against the URL that answered: the Token
// still goes to the server's origin only.
TEST_F(DownloadTest, RelativeAndSchemeRelativeRedirects) {
  ArtifactServer cdn;
  ASSERT_THAT(cdn.Start(), IsOk());
  cdn.Put("/a.deb", content_);
  server_.Put("/dir/a.deb", content_);
  // Dropping "http:" leaves "//", the authority and "/", to which a file name can be added for a
  // location without a scheme.
  const std::string cdn_authority = cdn.Url("/").substr(std::string("http:").size(), std::string::npos);
  struct Case {
    std::string name;
    std::string link;      // on the server
    std::string location;  // the server's answer to it
    bool to_cdn;           // where the file comes from
  };
  // "../a.deb" against "/dir/sub/moved" and "a.deb?x=1" against "/dir/moved" both lead to
  // "/dir/a.deb"; the third location keeps only the scheme of the URL that answered.
  const Case cases[] = {
      {"parent", "/dir/sub/moved", "../a.deb", false},
      {"sibling", "/dir/moved", "a.deb?x=1", false},
      {"scheme-relative", "/dir/away", cdn_authority + "a.deb", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Target().c_str());
    const size_t server_before = server_.http().RequestCount();
    const size_t cdn_before = cdn.http().RequestCount();
    server_.Redirect(c.link, c.location);
    artifact_.Link = server_.Url(c.link);
    options_.token = "secret";
    options_.token_origin = server_.Url("/");
    ASSERT_THAT(Download(), IsOk());
    EXPECT_EQ(dir_.Read("a.deb"), content_);
    const auto on_server = server_.http().Requests();
    const auto on_cdn = cdn.http().Requests();
    ASSERT_EQ(on_cdn.size() - cdn_before, c.to_cdn ? 1u : 0u);
    // The server sees the redirected request in each case, and a second one when the file comes
    // from it as well.
    ASSERT_EQ(on_server.size() - server_before, c.to_cdn ? 1u : 2u);
    for (size_t i = server_before; i < on_server.size(); ++i)
      EXPECT_EQ(on_server[i].Header("Token"), "TargetToken secret");
    if (!c.to_cdn) {
      EXPECT_EQ(on_server.back().path, "/dir/a.deb");
    }
    for (size_t i = cdn_before; i < on_cdn.size(); ++i) EXPECT_FALSE(on_cdn[i].HasHeader("Token"));
  }
}

TEST_F(DownloadTest, LocalFilesAndTheirFailures) {
  ASSERT_THAT(dir_.WriteFile("src/a.deb", content_), IsOk());
  artifact_.Local = true;
  artifact_.Link = dir_.Path("src/a.deb");
  ASSERT_THAT(Download(), IsOk());
  EXPECT_EQ(dir_.Read("a.deb"), content_);
  ::unlink(Target().c_str());
  // The open fails before a byte is copied. Only the start of the message is checked, as the
  // system's own error text follows it.
  artifact_.Link = dir_.Path("src/missing");
  EXPECT_THAT(Download(), HasErrorContaining("error opening file - " + dir_.Path("src/missing")));
}

TEST(DownloadTlsTest, TrustsTheGivenRootsOnly) {
  ArtifactServer server(zavo::testing::HttpFake::Tls());
  ASSERT_THAT(server.Start(), IsOk());
  const std::string content = Content(5000);
  server.Put("/f.bin", content);
  TempTree dir;
  Artifact a;
  a.FileName = "f.bin";
  a.Size = 5000;
  a.HashType = "SHA256";
  a.HashValue = Digest(EVP_sha256(), content);
  a.Link = server.Url("/f.bin");
  log::MemoryLogger logger;
  DownloadOptions o;
  o.retry_interval = 0s;
  // Roots that did not issue the server's certificate: the handshake fails, so nothing is put in
  // place and the next download starts afresh.
  o.server_cert = server.http().other_ca_file();
  EXPECT_FALSE(DownloadArtifact(dir.Path("f.bin"), a, o, logger).has_value());
  o.server_cert = server.http().ca_file();
  EXPECT_THAT(DownloadArtifact(dir.Path("f.bin"), a, o, logger), IsOk());
  // The certificate file is read before a request is made. The target is removed first, since a
  // reusable one would end the download before the missing file was noticed.
  o.server_cert = dir.Path("none.pem");
  ::unlink(dir.Path("f.bin").c_str());
  EXPECT_THAT(DownloadArtifact(dir.Path("f.bin"), a, o, logger),
              HasError("error reading CA certificate file - \"" + dir.Path("none.pem") + "\""));
}

}  // namespace
}  // namespace zavo::software::storage
