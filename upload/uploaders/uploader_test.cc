/*
 * Drives both uploaders through their public factory functions against an in-process HTTP or TLS
 * endpoint and compares what the endpoint received with the file that was sent. A test writes a
 * file into a temporary tree, opens it, builds an uploader with the fixture's helpers and calls
 * UploadFile; the result, the endpoint's recorded uploads and the memory log then show what
 * happened. The order of calls matters, because an upload starts at the file's current position: a
 * handle that was already sent must be rewound or opened again.
 */
#include "upload/uploaders/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include "platform/tls/load.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"
#include "testing/upload_fake.h"

namespace zavo::upload {
namespace {

using namespace std::chrono_literals;
using zavo::testing::HttpFake;
using zavo::testing::ScriptedResponse;
using zavo::testing::TempTree;
using zavo::testing::UploadEndpoint;

// The helpers pass log_ by reference to the factories. It is a fixture member, so it outlives the
// uploaders that test bodies create.
class UploaderTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
  // endpoint that did not start.
  void SetUp() override { ASSERT_THAT(endpoint_.Start(), IsOk()); }

  // Uses EXPECT because GoogleTest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one. The same holds for the two helpers below.
  File OpenFile(const std::string& name, const std::string& content) {
    EXPECT_THAT(tree_.WriteFile(name, content), IsOk());
    auto f = File::Open(tree_.Path(name));
    EXPECT_THAT(f, IsOk());
    return std::move(*f);
  }
  // Takes the options by value and adds the endpoint's URL only when the key is absent, so a test
  // that gives its own "https.url" keeps it.
  std::unique_ptr<Uploader> Generic(Options options, std::string cert = "") {
    if (!options.contains("https.url")) options["https.url"] = endpoint_.Url();
    auto u = NewHTTPUploader(options, std::move(cert), log_);
    EXPECT_THAT(u, IsOk());
    return u ? std::move(*u) : nullptr;
  }
  // The request id is fixed at "r-1"; the checks on the form field and on the log messages rely on
  // that value.
  std::unique_ptr<Uploader> Multipart(std::string url, std::string cert = "") {
    auto u =
        NewMultipartUploader({{"multipart.url", std::move(url)}, {"req_id", "r-1"}}, std::move(cert), log_);
    EXPECT_THAT(u, IsOk());
    return u ? std::move(*u) : nullptr;
  }

  log::MemoryLogger log_;
  TempTree tree_;
  UploadEndpoint endpoint_;
};

// Only a regular file (or a link to one) is opened for sending, and opening never waits: a FIFO without
// a writer would otherwise hold the transfer in open() for good.
TEST_F(UploaderTest, OnlyRegularFilesOpenAndOpeningNeverWaits) {
  ASSERT_THAT(tree_.WriteFile("plain.log", "x"), IsOk());
  ASSERT_THAT(tree_.Symlink("link.log", "plain.log"), IsOk());
  ASSERT_THAT(tree_.MakeDir("dir"), IsOk());
  ASSERT_EQ(::mkfifo(tree_.Path("pipe").c_str(), 0644), 0);
  ASSERT_THAT(tree_.Symlink("pipe-link", "pipe"), IsOk());
  // The expected errors name the path that was asked for: "pipe-link" is reported under its own
  // name, not under that of the FIFO it points to.
  struct Case {
    std::string name;
    std::string error;  // empty: opens
  } cases[] = {
      {"plain.log", ""},
      {"link.log", ""},
      {"dir", "open " + tree_.Path("dir") + ": not a regular file"},
      {"pipe", "open " + tree_.Path("pipe") + ": not a regular file"},
      {"pipe-link", "open " + tree_.Path("pipe-link") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = File::Open(tree_.Path(c.name));
    if (c.error.empty()) {
      EXPECT_THAT(f, IsOk());
    } else {
      EXPECT_THAT(f, HasError(c.error));
    }
  }
}

// Bad options are refused by the factory, before any file or connection is involved. An empty
// value counts as a missing one, and the method is put in upper case before it is judged, so
// "patch" is reported as PATCH.
TEST_F(UploaderTest, ConstructionNeedsItsOptions) {
  struct Case {
    bool multipart;
    Options options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {false, {}, "upload URL not specified"},
      {false, {{"https.url", ""}}, "upload URL not specified"},
      {false, {{"https.url", "http://h/"}, {"https.method", "patch"}}, "unsupported HTTP method: PATCH"},
      {true, {{"req_id", "r"}}, "multipart upload URL not specified"},
      {true, {{"multipart.url", "http://h/"}}, "req_id not specified for multipart upload"},
      {true, {{"multipart.url", "http://h/"}, {"req_id", ""}}, "req_id not specified for multipart upload"},
  };
  for (const Case& c : cases) {
    auto u = c.multipart ? NewMultipartUploader(c.options, "", log_) : NewHTTPUploader(c.options, "", log_);
    EXPECT_THAT(u, HasError(c.error));
  }
}

TEST_F(UploaderTest, GenericSendsTheFileAsRawBodyWithHeadersAndChecksum) {
  // 18 bytes of text plus 300000 make 300018. That is the Content-Length expected below, although
  // the options ask for "1": the configured value must not replace the real size.
  const std::string content = "line one\nline two\n" + std::string(300000, 'z');
  File f = OpenFile("app.log", content);
  auto up = Generic({{"https.method", "post"},
                     {"https.header.x-token", "t0k"},
                     {"https.header.content-type", "text/plain"},
                     {"https.header.content-length", "1"},
                     {"info.ignored", "x"}});
  // The empty braces make an empty KeepGoing. Calling an empty std::function throws, so an
  // uploader has to test for one before asking it.
  ASSERT_THAT(up->UploadFile(f, true, {}), IsOk());

  File g = OpenFile("put.bin", "abc");
  ASSERT_THAT(Generic({})->UploadFile(g, false, {}), IsOk());

  const auto uploads = endpoint_.Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].request.method, "POST");
  EXPECT_EQ(uploads[0].content, content);
  EXPECT_EQ(uploads[0].request.Header("X-Token"), "t0k");
  EXPECT_EQ(uploads[0].content_type, "text/plain");
  EXPECT_EQ(uploads[0].request.Header("Content-Length"), std::to_string(content.size()));
  // The checksum read the file and set it back: the body is still whole.
  auto again = File::Open(f.path());
  // Hashes through a fresh handle, because ComputeMD5 starts at the current position and the
  // upload has left f at its end.
  EXPECT_EQ(uploads[0].request.Header("Content-MD5"), *ComputeMD5(*again, true));
  EXPECT_EQ(uploads[1].request.method, "PUT");
  // No content type was configured for this upload, so this is the generic uploader's default.
  EXPECT_EQ(uploads[1].content_type, "application/x-binary");
  EXPECT_EQ(uploads[1].content, "abc");
  EXPECT_FALSE(uploads[1].request.HasHeader("Content-MD5"));
}

TEST_F(UploaderTest, MD5IsStandardBase64OrRawBytes) {
  File f = OpenFile("h", "hello");
  // 16 bytes become 24 base64 characters, two of them padding. The leading "XU" stands for the
  // values 23 and 20, whose bits begin with 01011101, the 0x5d checked below. The second call sees
  // the same five bytes because the first one set the position back to the start.
  EXPECT_EQ(*ComputeMD5(f, true), "XUFAKrxLKna5cZ2REBfFkg==");
  const auto raw = ComputeMD5(f, false);
  ASSERT_THAT(raw, IsOk());
  EXPECT_EQ(raw->size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>((*raw)[0]), 0x5d);
}

TEST_F(UploaderTest, StatusDecidesSuccessAndFailuresNameCodeAndStatusText) {
  struct Case {
    int status;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {{201, ""},
                                   {204, ""},
                                   {400, "upload failed - code: 400, status: 400 Bad Request"},
                                   {500, "upload failed - code: 500, status: 500 Internal Server Error"}};
  for (const Case& c : cases) {
    // Both uploaders must give the same error text for the same status, so each of the four cases
    // runs twice, with one scripted response queued before each upload.
    for (bool multipart : {false, true}) {
      endpoint_.fake().Enqueue(ScriptedResponse::Code(c.status, "why"));
      File f = OpenFile("s.txt", "data");
      auto up = multipart ? Multipart(endpoint_.Url()) : Generic({});
      const Status s = up->UploadFile(f, false, {});
      if (c.error.empty()) {
        EXPECT_THAT(s, IsOk()) << c.status;
      } else {
        EXPECT_THAT(s, HasError(c.error)) << c.status << (multipart ? " multipart" : " generic");
      }
    }
  }
  // The response body "why" goes to the log only; the returned error carries just the code and the
  // status text.
  EXPECT_TRUE(log_.Contains("file upload failed with status 500: why"));
}

TEST_F(UploaderTest, MultipartSendsReqIdAndTheFileUnderItsBaseName) {
  const std::string content(200000, '\x01');
  File f = OpenFile("a b.tar.gz", content);
  // Asks for a checksum, yet the request is expected below to have no Content-MD5: the multipart
  // uploader does not act on the flag.
  ASSERT_THAT(Multipart(endpoint_.Url())->UploadFile(f, true, {}), IsOk());
  File q = OpenFile("we\"ird.txt", "q");
  ASSERT_THAT(Multipart(endpoint_.Url())->UploadFile(q, false, {}), IsOk());

  const auto uploads = endpoint_.Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].request.method, "POST");
  EXPECT_EQ(uploads[0].req_id, "r-1");
  EXPECT_EQ(uploads[0].filename, "a b.tar.gz");
  EXPECT_EQ(uploads[0].content_type, "application/octet-stream");
  EXPECT_EQ(uploads[0].content, content);
  EXPECT_THAT(uploads[0].request.Header("Content-Type"),
              ::testing::StartsWith("multipart/form-data; boundary="));
  EXPECT_FALSE(uploads[0].request.HasHeader("Content-MD5"));
  EXPECT_EQ(uploads[1].filename, "we\\\"ird.txt") << "the quote travels escaped inside the quoted name";
  EXPECT_TRUE(log_.Contains("uploading file " + f.path() + " to server for req_id r-1"));
  EXPECT_TRUE(log_.Contains("file " + f.path() + " uploaded successfully for req_id r-1"));
}

TEST_F(UploaderTest, OnlyHttpAndHttpsAreSentTo) {
  File f = OpenFile("x", "x");
  // The scheme is judged by UploadFile and not at construction; the helpers expect the factories
  // to accept these URLs.
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://h/"}) {
    EXPECT_THAT(Generic({{"https.url", url}})->UploadFile(f, false, {}),
                HasErrorContaining("unsupported protocol scheme"));
    EXPECT_THAT(Multipart(url)->UploadFile(f, false, {}), HasErrorContaining("unsupported protocol scheme"));
  }
  EXPECT_EQ(endpoint_.fake().RequestCount(), 0u);
}

TEST_F(UploaderTest, CancelStopsATransferThatThePeerStoppedReading) {
  endpoint_.fake().StopReadingAfter(64 * 1024);
  // 32 MiB against the 64 KiB that the peer reads, so that socket buffers cannot take in the rest
  // and the sender is really stuck.
  File f = OpenFile("big", std::string(32 << 20, 'b'));
  // Atomic because the test's thread writes it while the uploading thread reads it through the
  // callback.
  std::atomic<bool> canceled{false};
  auto up = Generic({});
  auto done =
      std::async(std::launch::async, [&] { return up->UploadFile(f, false, [&] { return !canceled; }); });
  // Waits until the body is under way, so that the cancel hits a running transfer and not one that
  // is still connecting.
  ASSERT_TRUE(endpoint_.fake().WaitForBodyBytes(64 * 1024, 10s));
  ASSERT_EQ(done.wait_for(200ms), std::future_status::timeout) << "the peer reads nothing more";
  canceled = true;
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const Status s = done.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), ErrorKind::kCanceled);
  endpoint_.fake().ReleaseHeld();
}

// Without libcrypto a multipart upload (its boundary is drawn at random) and a checksum fail the upload
// with the loader's reason, and the agent goes on; nothing is sent.
TEST_F(UploaderTest, WithoutLibcryptoTheUploadFails) {
  File f = OpenFile("t", "log");
  tls::internal::SetLibraryNamesForTesting("libzavo-missing-crypto.so.3", "libssl.so.3");
  // The part after the library name is glibc's own wording for a library it cannot find.
  const std::string reason =
      "cannot load libcrypto: libzavo-missing-crypto.so.3: cannot open shared object file: No such file or "
      "directory";
  EXPECT_THAT(Multipart(endpoint_.Url())->UploadFile(f, false, {}),
              HasError("failed to create form file: " + reason));
  // The checksum flag is what makes the generic upload need libcrypto. Its error is the bare
  // reason, while the multipart one puts its own step in front.
  EXPECT_THAT(Generic({})->UploadFile(f, true, {}), HasError(reason));
  // The names are set outside the fixture, so they must be put back for the tests that follow. The
  // last upload also shows that an earlier failed load does not stick.
  tls::internal::SetLibraryNamesForTesting("libcrypto.so.3", "libssl.so.3");
  EXPECT_TRUE(endpoint_.Uploads().empty());
  EXPECT_THAT(Generic({})->UploadFile(f, true, {}), IsOk());
}

// Its SetUp replaces the base one, so the plain endpoint_ is never started here and each test must
// pass the URL of tls_ itself.
class TlsUploaderTest : public UploaderTest {
 protected:
  void SetUp() override { ASSERT_THAT(tls_.Start(), IsOk()); }
  UploadEndpoint tls_{HttpFake::Tls()};
};

TEST_F(TlsUploaderTest, ServerIsVerifiedAgainstTheServerCertificateFile) {
  File f = OpenFile("t", "secret log");
  EXPECT_THAT(Multipart(tls_.Url(), tls_.fake().ca_file())->UploadFile(f, false, {}), IsOk());
  // The finished upload left the position at the end; without this the next one would have nothing
  // to send.
  ASSERT_THAT(f.Rewind(), IsOk());
  EXPECT_THAT(Generic({{"https.url", tls_.Url()}}, tls_.fake().ca_file())->UploadFile(f, false, {}), IsOk());
  ASSERT_THAT(f.Rewind(), IsOk());
  EXPECT_FALSE(Generic({{"https.url", tls_.Url()}})->UploadFile(f, false, {}).has_value())
      << "the system roots do not know the test CA";
  EXPECT_FALSE(Generic({{"https.url", tls_.Url()}}, tls_.fake().other_ca_file())
                   ->UploadFile(f, false, {})
                   .has_value());
  ASSERT_THAT(tree_.WriteFile("nocert.pem", "not a certificate\n"), IsOk());
  EXPECT_FALSE(
      Generic({{"https.url", tls_.Url()}}, tree_.Path("nocert.pem"))->UploadFile(f, false, {}).has_value())
      << "a file without certificates trusts no server";
  // A missing certificate file does not stop construction; it fails the upload, and the log names
  // the path.
  EXPECT_THAT(Generic({{"https.url", tls_.Url()}}, tree_.Path("missing.pem"))->UploadFile(f, false, {}),
              HasErrorContaining("No such file or directory"));
  EXPECT_TRUE(log_.Contains("Error reading CA certificate file - \"" + tree_.Path("missing.pem") + "\""));
  // Of the six attempts only the first two count: the four with no usable trust for this server
  // left no upload at the endpoint.
  EXPECT_EQ(tls_.Uploads().size(), 2u);
  EXPECT_EQ(tls_.Uploads()[0].content, "secret log");
}

}  // namespace
}  // namespace zavo::upload
