// The runit collector on fixture service directories; the supervisord collector over XML-RPC against a
// loopback HTTP fake and a Unix-socket responder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "metrics/internal/collector/hardware/supervisors.h"
#include "metrics/internal/collector/hardware/test_util.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "platform/base/unique_fd.h"
#include "testing/http_fake.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"

namespace zavo::collector {
namespace {

using namespace std::chrono_literals;
using testing::FixtureTree;
using Entries = std::vector<testing::FixtureEntry>;
using ::testing::HasSubstr;

// A runit status record: TAI64 label of the change, pid, wanted state and run state.
std::string Record(int64_t unix_seconds, uint32_t pid, char want, uint8_t state) {
  // The bytes not set below stay zero. The length matters: the service given a 12-byte record
  // further down is expected to be skipped.
  std::string b(20, '\0');
  // TAI64 counts seconds from 2^62, and the 10 is the distance between TAI and Unix time that
  // decoding has to take off again. So 1700000000 is stored as 2^62 + 1700000010 and must come
  // back as 1700000000 in the timestamp metric.
  const uint64_t tai = (uint64_t{1} << 62) + static_cast<uint64_t>(unix_seconds) + 10;
  // The label is big-endian: the shift runs from 56 for byte 0 down to 0 for byte 7.
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<char>(tai >> (56 - 8 * i));
  // The pid, unlike the label, is little-endian: 321 is 0x141 and becomes 0x41, 0x01, 0, 0 at
  // offsets 12 to 15.
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(12 + i)] = static_cast<char>(pid >> (8 * i));
  b[17] = want;
  b[19] = static_cast<char>(state);
  return b;
}

TEST(RunitCollector, ServicesFromTheDirectory) {
  // The entries differ in one respect each: a running service, a stopped one with a down file, one
  // reached through a relative symlink, a plain file, a directory without a status record and one
  // whose record is too short.
  FixtureTree tree(Entries{{"etc/service/web/supervise/status", Record(1700000000, 321, 'u', 1)},
                           {"etc/service/db/supervise/status", Record(1700000100, 0, 'd', 0)},
                           {"etc/service/db/supervise/down", ""},
                           {"srv/cron/supervise/status", Record(1700000200, 9, 'x', 2)},
                           {"etc/service/cron", "../../srv/cron", true},
                           {"etc/service/README", "not a service"},
                           {"etc/service/nostatus/run", "#!/bin/sh\n"},
                           {"etc/service/short/supervise/status", std::string(12, '\0')}});
  auto log = std::make_shared<log::MemoryLogger>(log::Level::kDebug);
  // The clock is fixed 300 seconds after the change recorded for web, so the logged duration has
  // one exact value.
  auto c = std::make_shared<runitCollector>(
      tree.fs(), "/etc/service",
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000300)); }, log);
  testing::RecordingChannel ch;
  // Success is required although two directories have no usable record: a bad service costs its
  // own metrics, not the whole update.
  ASSERT_THAT(c->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_service_state", {"web"}), 1);
  EXPECT_EQ(ch.Value("node_service_desired_state", {"web"}), 1);
  EXPECT_EQ(ch.Value("node_service_normal_state", {"web"}), 1);
  EXPECT_EQ(ch.Value("node_service_state_last_change_timestamp_seconds", {"web"}), 1700000000);
  // The down file makes the normal state 0. The web service has no such file and reports 1 above.
  EXPECT_EQ(ch.Value("node_service_normal_state", {"db"}), 0);
  EXPECT_EQ(ch.Value("node_service_desired_state", {"db"}), 0);
  EXPECT_EQ(ch.Value("node_service_state", {"cron"}), 2);
  // The wanted state is 1 for 'u'; another letter, here 'x', has to come out as 0 just like 'd'.
  EXPECT_EQ(ch.Value("node_service_desired_state", {"cron"}), 0);
  EXPECT_EQ(ch.metrics().size(), 12u);  // three services; README is a file, two have no usable record
  int skipped = 0;
  for (const auto& e : log->entries()) {
    if (e.message == "Couldn't get status") ++skipped;
    // The duration shows up in the log and not as a metric: 1700000300 - 1700000000 = 300. The
    // indexes tie this check to the order in which the collector adds its log fields.
    if (e.message == "duration" && e.fields[0].value == "web") {
      EXPECT_EQ(e.fields[3].value, "300");
    }
  }
  EXPECT_EQ(skipped, 2);
  // This comes after the log entries are counted, because a further update of the same collector
  // would add its own skip messages to the shared log.
  auto g = testing::GatherText("runit", c);
  EXPECT_THAT(g.text, HasSubstr("node_service_state{service=\"web\",supervisor=\"runit\"} 1\n"));
  testing::ExpectPromtoolAccepts(g.text);

  // In an empty tree the directory itself is absent. That has to fail the whole update, and the
  // error has to name the path tried.
  FixtureTree none;
  runitCollector missing(none.fs(), "", [] { return std::chrono::system_clock::now(); }, log);
  EXPECT_THAT(missing.Update(ch), HasErrorContaining("/etc/service"));
}

// The group is the name plus "s", so a mix-up of the two labels would fail the lookups below. The
// members also vary in form on purpose of coverage: exitstatus uses i4 where the others use int,
// and description has a value without a type element, which XML-RPC reads as a string.
std::string ProcessStruct(const std::string& name, int state, int64_t start, const std::string& extra = "") {
  return fmt::format(
      "<value><struct><member><name>name</name><value><string>{}</string></value></member>"
      "<member><name>group</name><value><string>{}</string></value></member>"
      "<member><name>state</name><value><int>{}</int></value></member>"
      "<member><name>statename</name><value><string>S</string></value></member>"
      "<member><name>start</name><value><int>{}</int></value></member>"
      "<member><name>exitstatus</name><value><i4>0</i4></value></member>"
      "<member><name>pid</name><value><int>42</int></value></member>"
      "<member><name>description</name><value>pid 42</value></member>{}</struct></value>",
      name, name + "s", state, start, extra);
}
std::string Reply(const std::string& values) {
  return "<?xml version='1.0'?><methodResponse><params><param><value><array><data>" + values +
         "</data></array></value></param></params></methodResponse>";
}

TEST(SupervisordCollector, ProcessesOverHttp) {
  zavo::testing::HttpFake fake;
  ASSERT_THAT(fake.Start(), IsOk());
  // The same answer serves as the default for all requests, so the later gathering pass can fetch
  // it again.
  fake.SetDefault(zavo::testing::ScriptedResponse::Code(
      200, Reply(ProcessStruct("api", 20, 1700000000) + ProcessStruct("worker", 100, 1600000000))));
  auto c = std::make_shared<supervisordCollector>(NewSupervisordClient(fake.Url("/RPC2"), 2s),
                                                  std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_supervisord_up", {"api", "apis"}), 1);
  EXPECT_EQ(ch.Value("node_supervisord_state", {"api", "apis"}), 20);
  EXPECT_EQ(ch.Value("node_supervisord_start_time_seconds", {"api", "apis"}), 1700000000);
  // State 20 counts as up above, while state 100 has to give 0 here.
  EXPECT_EQ(ch.Value("node_supervisord_up", {"worker", "workers"}), 0);
  EXPECT_EQ(ch.Value("node_supervisord_exit_status", {"worker", "workers"}), 0);
  // A process that isn't up has no start time sample, even though its reply carries one
  // (1600000000).
  EXPECT_FALSE(ch.Value("node_supervisord_start_time_seconds", {"worker", "workers"}).has_value());
  auto req = fake.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/RPC2");
  EXPECT_THAT(req.body, HasSubstr("<methodName>supervisor.getAllProcessInfo</methodName>"));
  testing::ExpectPromtoolAccepts(testing::GatherText("supervisord", c).text,
                                 /*lint_ok=*/true);  // the counter's name has no _total
}

TEST(SupervisordCollector, FaultsAndMalformedReplies) {
  zavo::testing::HttpFake fake;
  ASSERT_THAT(fake.Start(), IsOk());
  // The short timeout bounds the last case, in which the server holds its answer back and the call
  // has to end with an error of its own.
  auto c = std::make_shared<supervisordCollector>(NewSupervisordClient(fake.Url("/RPC2"), 500ms),
                                                  std::make_shared<log::NullLogger>());
  struct Case {
    zavo::testing::ScriptedResponse answer;
    // A part of the expected message, matched as a substring, so text that varies between runs can
    // be left out.
    const char* error;
  };
  const Case cases[] = {
      {zavo::testing::ScriptedResponse::Code(
           200,
           "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>1</int></value>"
           "</member><member><name>faultString</name><value><string>UNKNOWN_METHOD</string></value></member>"
           "</struct></value></fault></methodResponse>"),
       "unable to call supervisord: UNKNOWN_METHOD (fault 1)"},
      {zavo::testing::ScriptedResponse::Code(500, "oops"), "unable to call supervisord: Post "},
      {zavo::testing::ScriptedResponse::Code(200, "<html>"),
       "unable to call supervisord: cannot decode XML-RPC response"},
      {zavo::testing::ScriptedResponse::Code(
           200,
           "<methodResponse><params><param><value><int>1</int></value></param></params></methodResponse>"),
       "not an array"},
      {zavo::testing::ScriptedResponse::Code(200, Reply("<value><int>1</int></value>")),
       "an entry is not a struct"},
      {zavo::testing::ScriptedResponse::Code(
           200, Reply("<value><struct><member><name>state</name><value><string>RUNNING</string></value></"
                      "member></struct></value>")),
       "state is not an integer"},
      {zavo::testing::ScriptedResponse::Code(200,
                                             Reply("<value><struct><member><name>pid</name><value><int>x</"
                                                   "int></value></member></struct></value>")),
       "XML-RPC integer \"x\" does not parse"},
      {zavo::testing::ScriptedResponse::Hold(), "unable to call supervisord: Post "},
  };
  for (const auto& k : cases) {
    // One answer is queued for one update, which keeps answers and cases paired. A failed
    // expectation doesn't stop the loop, and the case's text in the output tells which one it was.
    fake.Enqueue(k.answer);
    testing::RecordingChannel ch;
    EXPECT_THAT(c->Update(ch), HasErrorContaining(k.error)) << k.error;
  }
  // Lets go of the request held by the last case once its client has given up.
  fake.ReleaseHeld();
}

// Answers one HTTP request per connection on a Unix socket with a fixed XML-RPC reply.
class UnixResponder {
 public:
  UnixResponder(std::string path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
    fd_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy leaves its last byte alone, so the path stays
    // terminated. On Linux that allows 107 characters; a longer path would be cut and the client
    // would look for a different socket.
    strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before the thread does, so a client that connects right after construction
    // is queued even if accept hasn't been reached yet.
    EXPECT_EQ(listen(fd_.get(), 4), 0);
    thread_ = std::thread([this] {
      const UniqueFd client(accept(fd_.get(), nullptr, nullptr));
      // Accept also returns without a client when the destructor shuts the listening socket down.
      if (!client.valid()) return;
      const int c = client.get();
      std::string in;
      char buf[4096];
      while (true) {
        // A read may deliver any part of the request, so the loop goes on until the header and the
        // announced body are in. With the blank line found at 116 and a Content-Length of 50, it
        // stops at 116 + 4 + 50 = 170 bytes. Without that header the body counts as empty.
        const size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          const size_t cl = in.find("Content-Length: ");
          const size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          if (in.size() >= end + 4 + len) break;
        }
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      // Written by this thread and read in request() after a join, so the string needs no lock.
      request_ = in;
      const std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
          std::to_string(reply_.size()) + "\r\n\r\n" + reply_;
      (void)!write(c, out.data(), out.size());
    });
  }
  ~UnixResponder() {
    // The shutdown wakes a thread still blocked in accept, which the join would otherwise wait for
    // without end. The descriptor is closed after the join, so the thread can't be left using a
    // closed one.
    shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
    fd_.Reset();
  }
  std::string request() {
    // Waits until the exchange is over, so a client must have connected first or this blocks.
    thread_.join();
    // The destructor joins unconditionally, and joining a thread twice throws. An empty thread
    // takes the place of the finished one to keep thread_ joinable.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  std::string path_, reply_, request_;
  UniqueFd fd_;
  std::thread thread_;
};

TEST(SupervisordCollector, ProcessesOverAUnixSocket) {
  zavo::testing::TempTree dir;
  const std::string sock = dir.Path("supervisor.sock");
  UnixResponder responder(sock, Reply(ProcessStruct("api", 20, 5)));
  auto client = NewSupervisordClient("unix://" + sock, 2s);
  // The URL supplies the Host header and the request target, while the socket path decides where
  // the connection goes; the request text is checked for both parts below.
  EXPECT_EQ(client->url(), "http://unix/RPC2");
  EXPECT_EQ(client->unix_socket(), sock);
  supervisordCollector c(client, std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  ASSERT_THAT(c.Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_supervisord_start_time_seconds", {"api", "apis"}), 5);
  const std::string req = responder.request();
  EXPECT_THAT(req, ::testing::StartsWith("POST /RPC2 HTTP/1.1\r\n"));
  EXPECT_THAT(req, HasSubstr("Host: unix\r\n"));

  // No socket exists at this path, so the connection attempt itself has to surface as the
  // collector's error.
  supervisordCollector gone(NewSupervisordClient("unix://" + dir.Path("absent.sock"), 1s),
                            std::make_shared<log::NullLogger>());
  EXPECT_THAT(gone.Update(ch), HasErrorContaining("unable to call supervisord: "));
}

}  // namespace
}  // namespace zavo::collector
