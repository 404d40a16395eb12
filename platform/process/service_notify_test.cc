// The service manager's notifications reach the socket NOTIFY_SOCKET names, and nothing is sent
// without one.
#include "platform/process/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/unique_fd.h"
#include "testing/notify_socket.h"

namespace zavo::process {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ServiceNotifier, ReadyAndEachNewStatusReachTheSocket) {
  testing::NotifySocket socket;
  ASSERT_FALSE(socket.path().empty());
  ServiceNotifier notifier(socket.path());
  EXPECT_TRUE(notifier.Ready());
  EXPECT_TRUE(notifier.Status("local broker: linked"));
  EXPECT_TRUE(notifier.Status("local broker: linked"));  // not sent again
  EXPECT_TRUE(notifier.Status("two\nlines"));
  EXPECT_TRUE(notifier.Send("STOPPING=1"));
  // Messages arrive in the order sent, so once the last one is there the earlier ones are too.
  EXPECT_TRUE(socket.WaitFor([](const std::string& m) { return m == "STOPPING=1"; }, 5s));
  // Five calls give four messages: the repeated status returned true but left no datagram, and the
  // line break became a blank.
  EXPECT_THAT(socket.messages(),
              ElementsAre("READY=1", "STATUS=local broker: linked", "STATUS=two lines", "STOPPING=1"));
}

TEST(ServiceNotifier, AnAbstractSocketIsNamedWithAnAt) {
  const std::string name = "zavo-notify-test-" + std::to_string(::getpid());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name starts at the second byte; the first stays zero from the initialisation, which marks
  // the abstract namespace.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The 1 counts that leading zero byte. Send must arrive at the same length, where the "@" takes
  // its place, or the two addresses would differ.
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ServiceNotifier notifier("@" + name);
  ASSERT_TRUE(notifier.Ready());
  char buffer[64];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
  // A failed recv returns -1, which becomes an empty string here rather than a huge length.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
}

TEST(ServiceNotifier, WithoutASocketNothingIsSent) {
  ServiceNotifier none("");
  EXPECT_FALSE(none.enabled());
  EXPECT_FALSE(none.Ready());
  EXPECT_FALSE(none.Status("x"));
  ::unsetenv("NOTIFY_SOCKET");
  // An unset variable becomes an empty address, the same state as the notifier above.
  EXPECT_FALSE(ServiceNotifier::FromEnvironment()->enabled());
  // A socket nobody listens on loses the message.
  testing::TempTree dir;
  // This address is not empty, so the false comes from Send and not from the enabled() test.
  EXPECT_FALSE(ServiceNotifier(dir.Path("nobody")).Ready());
}

}  // namespace
}  // namespace zavo::process
