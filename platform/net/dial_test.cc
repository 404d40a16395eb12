#include "platform/net/dial.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"

#include "testing/matchers.h"

namespace zavo::net {
namespace {

using namespace std::chrono_literals;

// A TCP listener on a free loopback port; with `black_hole`, its queue is full, so that a new
// connection to it is never completed (the SYN goes unanswered, as to a host that is gone).
class Listener {
 public:
  explicit Listener(bool black_hole) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sa_.sin_family = AF_INET;
    sa_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa_), sizeof sa_), 0);
    EXPECT_EQ(::listen(fd_.get(), black_hole ? 0 : 8), 0);
    socklen_t len = sizeof sa_;
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa_), &len), 0);
    for (int i = 0; black_hole && i < 4; ++i) {
      queued_.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      (void)::connect(queued_.back().get(), reinterpret_cast<sockaddr*>(&sa_), sizeof sa_);
    }
  }
  [[nodiscard]] int port() const { return ntohs(sa_.sin_port); }
  [[nodiscard]] sockaddr_in address() const { return sa_; }

 private:
  UniqueFd fd_;
  sockaddr_in sa_{};
  std::vector<UniqueFd> queued_;
};

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

// Every TCP connection asks a silent peer whether it is still there, and gives up on one that does not
// answer, so that a transfer without a time-out of its own does not wait for ever.
TEST(DialTest, TcpConnectionsKeepAlive) {
  Listener server(false);
  struct Case {
    std::string name;
    KeepAlive keep_alive;
    int idle, interval, probes;
    unsigned user_timeout_ms;
  } const cases[] = {
      {"the defaults", KeepAlive{}, 15, 15, 9, 150000},
      {"chosen", KeepAlive{2s, 1s, 3}, 2, 1, 3, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = DialTcp("127.0.0.1", std::to_string(server.port()), {.dial = "dial tcp"}, Clock::now() + 5s,
                      Stop(), c.keep_alive);
    ASSERT_THAT(fd, IsOk());
    EXPECT_EQ(IntOption(fd->get(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(fd->get(), IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(IntOption(fd->get(), IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(IntOption(fd->get(), IPPROTO_TCP, TCP_KEEPCNT), c.probes);
    EXPECT_EQ(static_cast<unsigned>(IntOption(fd->get(), IPPROTO_TCP, TCP_USER_TIMEOUT)), c.user_timeout_ms);
    EXPECT_EQ(IntOption(fd->get(), IPPROTO_TCP, TCP_NODELAY), 1);
  }
}

// A first address that never answers takes its share of the time, not all of it: the next one is
// still tried within the deadline.
TEST(DialTest, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
  Listener gone(true);
  Listener there(false);
  sockaddr_in addresses[] = {gone.address(), there.address()};
  addrinfo list[2]{};
  for (int i = 0; i < 2; ++i) {
    list[i].ai_family = AF_INET;
    list[i].ai_socktype = SOCK_STREAM;
    list[i].ai_addr = reinterpret_cast<sockaddr*>(&addresses[i]);
    list[i].ai_addrlen = sizeof addresses[i];
    list[i].ai_next = i == 0 ? &list[1] : nullptr;
  }
  auto fd = DialAddresses(list, {.dial = "dial tcp"}, Clock::now() + 4s, Stop());
  ASSERT_THAT(fd, IsOk());
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(fd->get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), there.port());

  // Alone, the address that never answers still gets the whole time, and the dial ends with it.
  list[0].ai_next = nullptr;
  auto alone = DialAddresses(list, {.dial = "dial tcp"}, Clock::now() + 300ms, Stop());
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().kind(), ErrorKind::kTimeout);
}

// Both kinds of plain socket, as their dials make them (non-blocking), with the far end kept by the test.
struct SocketPair {
  std::unique_ptr<Stream> stream;
  UniqueFd peer;
};

SocketPair UnixPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  return {NewSocketStream(UniqueFd(fds[0])), UniqueFd(fds[1])};
}

SocketPair TcpPair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  auto fd = DialTcp("127.0.0.1", std::to_string(ntohs(sa.sin_port)), {.dial = "dial tcp"}, Clock::now() + 5s,
                    Stop());
  EXPECT_TRUE(fd.has_value());
  UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {NewSocketStream(fd ? std::move(*fd) : UniqueFd()), std::move(peer)};
}

// A read waits as long as it is asked to, whatever the reads before it waited: a shorter wait after a
// long one ends in its own time, a longer one after a short one still gets what comes late, and a
// Shutdown from another thread ends a read that waits. The same while another thread writes all along
// (a reader of a Unix socket then waits in another way).
TEST(StreamTest, ReadsWaitAsLongAsAskedAndShutdownEndsThem) {
  struct Case {
    const char* name;
    SocketPair (*make)();
    bool writer;  // another thread writes on the stream meanwhile, and the peer takes it in
  };
  const Case cases[] = {
      {"unix", UnixPair, false},
      {"tcp", TcpPair, false},
      {"unix, writes meanwhile", UnixPair, true},
      {"tcp, writes meanwhile", TcpPair, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p = c.make();
    ASSERT_TRUE(p.peer.valid());
    std::thread writer, drain;
    if (c.writer) {
      writer = std::thread([&] {
        const std::string_view pieces[] = {"w"};
        while (p.stream->Write(pieces, 5s)) std::this_thread::sleep_for(5ms);
      });
      drain = std::thread([&] {
        char got[64];
        while (::recv(p.peer.get(), got, sizeof got, 0) > 0) {
        }
      });
    }
    char buf[8];
    EXPECT_THAT(p.stream->Read(buf, 0ms), ::testing::Optional(0u)) << "nothing there yet";
    ASSERT_EQ(::send(p.peer.get(), "a", 1, 0), 1);
    EXPECT_THAT(p.stream->Read(buf, 60s), ::testing::Optional(1u)) << "what is there comes at once";

    auto start = Clock::now();
    EXPECT_THAT(p.stream->Read(buf, 100ms), ::testing::Optional(0u));
    EXPECT_GE(Clock::now() - start, 100ms) << "no sooner than asked";
    EXPECT_LT(Clock::now() - start, 30s) << "not the minute the read before was allowed";

    std::thread late([&] {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(::send(p.peer.get(), "b", 1, 0), 1);
    });
    EXPECT_THAT(p.stream->Read(buf, 30ms), ::testing::Optional(0u));
    EXPECT_THAT(p.stream->Read(buf, 60s), ::testing::Optional(1u)) << "the longer wait gets it";
    late.join();

    std::promise<Result<size_t>> read;
    std::thread reader([&] { read.set_value(p.stream->Read(buf, 60s)); });
    auto result = read.get_future();
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "the read waits for data";
    p.stream->Shutdown();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    reader.join();
    EXPECT_THAT(result.get(), HasSentinel(kErrStreamClosed));
    EXPECT_THAT(p.stream->Read(buf, 0ms), HasSentinel(kErrStreamClosed));
    if (writer.joinable()) writer.join();
    if (drain.joinable()) drain.join();
  }
}

// A stream whose peer ended it reads the generic sentinel, in words that fit any peer (the HTTP client's
// server as much as a broker), unless it was made with a sentinel of its own (the MQTT client's).
TEST(StreamTest, APeerThatEndsTheStreamIsNamedByTheStreamsSentinel) {
  static constexpr ErrorSentinel kClosedByTheOther{"connection closed by the other side"};
  struct Case {
    const char* name;
    const ErrorSentinel* own;  // null: the default
    const ErrorSentinel& want;
  };
  const Case cases[] = {
      {"default", nullptr, kClosedByPeer},
      {"its own", &kClosedByTheOther, kClosedByTheOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd mine(fds[0]);
    ::close(fds[1]);
    auto stream =
        c.own == nullptr ? NewSocketStream(std::move(mine)) : NewSocketStream(std::move(mine), *c.own);
    char buf[8];
    auto n = stream->Read(buf, std::chrono::milliseconds(1000));
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Is(c.want)) << n.error().message();
    EXPECT_EQ(n.error().message(), c.want.text());
  }
  EXPECT_EQ(kClosedByPeer.text(), "connection closed by the peer");
}

}  // namespace
}  // namespace zavo::net
