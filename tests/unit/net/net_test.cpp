// SPDX-License-Identifier: BSD-2-Clause
// Address text, deadlines, listening and dialling over loopback.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/detached.hpp>

#include "net/accept_backoff.h"
#include "net/net.h"
#include "support/case_name.h"
#include "support/net.h"

namespace ferrygate {
namespace {

// Runs one coroutine to its end on the calling thread and hands back its value. The optional lets
// T do without a default constructor, and the moves let it be a type that can't be copied, such as
// a result holding a socket.
template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        T value = co_await std::move(task);
        result.emplace(std::move(value));
      },
      asio::detached);
  // A context whose run() has ended for lack of work stays stopped, and a further run() would
  // return at once. The restart lets a test use the same context for several calls, as the
  // dialEndpoints test does.
  io.restart();
  // An open socket with no operation pending doesn't count as work, so this returns once the task
  // is done even though the connection stays up.
  io.run();
  return std::move(*result);
}

// The socket belongs to `io`, which must outlive it.
DialResult dial(asio::io_context& io, const std::string& host, int64_t port, Deadline deadline = {}) {
  return runOn(io, dialTcp(host, port, deadline));
}

std::string port(int p) { return std::to_string(p); }

// Shared by three suites: `text` is the joined address in the first and the complete error in the
// two that refuse ports. The port is 64 bits wide so that rows can hold values no real port has,
// such as -5 or 70000.
struct AddressCase {
  std::string host;
  int64_t port;
  std::string text;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.text; }

// gtest wants unique names without punctuation, while "[::1]:443" and "[[::1]]:443" differ in
// nothing else; the index is passed along to tell rows apart.
std::string addressCaseName(const ::testing::TestParamInfo<AddressCase>& info) {
  return test::caseName(info.index, info.param.text);
}

class BracketsHostsWithAColonAndKeepsTheRestAsItIs : public ::testing::TestWithParam<AddressCase> {};

TEST_P(BracketsHostsWithAColonAndKeepsTheRestAsItIs, Case) {
  EXPECT_EQ(addressText(GetParam().host, GetParam().port), GetParam().text);
}

// A colon in the host is all that brings brackets: "[::1]" has colons and gets a second pair,
// while the empty host and the spaces stay as they are. The port isn't checked here, so -5 and
// 70000 are simply printed.
INSTANTIATE_TEST_SUITE_P(addressText, BracketsHostsWithAColonAndKeepsTheRestAsItIs,
                         ::testing::Values(AddressCase{"127.0.0.1", 80, "127.0.0.1:80"},
                                           AddressCase{"::1", 443, "[::1]:443"},
                                           AddressCase{"[::1]", 443, "[[::1]]:443"}, AddressCase{"", 8080, ":8080"},
                                           AddressCase{"host", -5, "host:-5"}, AddressCase{" spaced ", 1, " spaced :1"},
                                           AddressCase{"fe80::1%lo", 70000, "[fe80::1%lo]:70000"}),
                         addressCaseName);

TEST(Deadline, ZeroSetsNoneNegativeHasPassedPositiveLiesAhead) {
  EXPECT_FALSE(Deadline::afterSeconds(0).at);
  EXPECT_FALSE(Deadline::afterSeconds(0).passed());
  EXPECT_TRUE(Deadline::afterSeconds(-1).passed());
  // Neither extreme fits a 64-bit count of nanoseconds once converted from seconds. The result
  // must still fall on the side its sign says: the smallest value has passed, the largest lies
  // ahead.
  EXPECT_TRUE(Deadline::afterSeconds(INT64_MIN).passed());
  EXPECT_FALSE(Deadline::afterSeconds(30).passed());
  EXPECT_FALSE(Deadline::afterSeconds(INT64_MAX).passed());
}

TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecondAndRestartsAfterASuccess) {
  AcceptBackoff backoff;
  std::vector<int64_t> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(backoff.failed().count());
  // The eighth pause is 5 * 2^7 = 640; the ninth would be 1280 and is held at 1000, where it
  // stays.
  EXPECT_EQ(pauses, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  backoff.succeeded();
  EXPECT_EQ(backoff.failed().count(), 5);
}

// A host and port refused before any socket is made; `text` is the error.
class ListenTcpRefusesInvalidPorts : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenTcpRefusesInvalidPorts, Case) {
  asio::io_context io;
  const Result<Tcp::acceptor> acceptor = listenTcp(io.get_executor(), GetParam().host, GetParam().port);
  ASSERT_FALSE(acceptor.ok()) << GetParam().text;
  EXPECT_EQ(acceptor.error().text, GetParam().text);
}

// 65536 is one past the largest port. With an empty host the address in the error shrinks to
// ":-1".
INSTANTIATE_TEST_SUITE_P(listenTcp, ListenTcpRefusesInvalidPorts,
                         ::testing::Values(AddressCase{"127.0.0.1", 65536, "listen tcp 127.0.0.1:65536: invalid port"},
                                           AddressCase{"", -1, "listen tcp :-1: invalid port"}),
                         addressCaseName);

TEST(listenTcp, ReportsBusyAddresses) {
  asio::io_context io;
  // Holds its port until the test ends, so the bind below must fail. Nothing connects to it, hence
  // the empty handler.
  test::Server occupant([](test::Conn&) {});
  const Result<Tcp::acceptor> acceptor = listenTcp(io.get_executor(), "127.0.0.1", occupant.port());
  const std::string error = "listen tcp 127.0.0.1:" + port(occupant.port()) + ": bind: address already in use";
  ASSERT_FALSE(acceptor.ok()) << error;
  EXPECT_EQ(acceptor.error().text, error);
}

TEST(listenTcp, EmptyHostListensOnEveryAddressWithOneSocket) {
  asio::io_context io;
  const int listenPort = test::freePort();
  Result<Tcp::acceptor> acceptor = listenTcp(io.get_executor(), "", listenPort);
  ASSERT_TRUE(acceptor.ok()) << acceptor.error().text;
  const Tcp::endpoint local = acceptor.value().local_endpoint();
  EXPECT_TRUE(local.address().is_unspecified());
  EXPECT_EQ(local.port(), listenPort);
  // Where the one socket is an IPv6 one, it serves IPv4 clients only with v6_only off. If the
  // listener came up on IPv4 instead, there is no such option to look at.
  if (local.address().is_v6()) {
    asio::ip::v6_only v6only;
    acceptor.value().get_option(v6only);
    EXPECT_FALSE(v6only.value());
  }
  // Goes through without an accept call, because the kernel completes connections into the
  // listener's backlog.
  EXPECT_TRUE(test::Conn::dial("127.0.0.1", listenPort).valid());
}

class DialTcpRefusesInvalidPorts : public ::testing::TestWithParam<AddressCase> {};

TEST_P(DialTcpRefusesInvalidPorts, Case) {
  asio::io_context io;
  const DialResult socket = dial(io, GetParam().host, GetParam().port);
  ASSERT_FALSE(socket.ok()) << GetParam().text;
  EXPECT_EQ(socket.error().text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(dialTcp, DialTcpRefusesInvalidPorts,
                         ::testing::Values(AddressCase{"127.0.0.1", 70000, "dial tcp 127.0.0.1:70000: invalid port"},
                                           AddressCase{"::1", -2, "dial tcp [::1]:-2: invalid port"}),
                         addressCaseName);

TEST(dialTcp, ReportsARefusedConnection) {
  const int closed = test::freePort();
  asio::io_context io;
  const DialResult socket = dial(io, "127.0.0.1", closed);
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().text, "dial tcp 127.0.0.1:" + port(closed) + ": connect: connection refused");
}

TEST(dialTcp, ReportsADeadlinePassedBeforeTheStart) {
  // The target does listen, so only the deadline can make this dial fail; the count of 0 at the
  // end shows that no connection reached it.
  test::Server listening([](test::Conn&) {});
  asio::io_context io;
  const DialResult socket = dial(io, "127.0.0.1", listening.port(), Deadline::afterSeconds(-1));
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().text, "dial tcp 127.0.0.1:" + port(listening.port()) + ": i/o timeout");
  EXPECT_EQ(listening.accepted(), 0);
}

TEST(dialTcp, GivesUpWhenTheDeadlinePassesDuringConnect) {
  asio::io_context io;
  test::SilentListener silent;
  const int silentPort = silent.port();

  // Set from a time point because afterSeconds takes whole seconds, and 300 ms keeps the test
  // short.
  Deadline deadline{Clock::now() + std::chrono::milliseconds(300)};
  const DialResult socket = dial(io, "127.0.0.1", silentPort, deadline);
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().text, "dial tcp 127.0.0.1:" + port(silentPort) + ": i/o timeout");
}

TEST(dialEndpoints, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
  asio::io_context io;
  test::SilentListener silent;
  // Reads until the dialling side closes, which keeps the connection up while the test asks for
  // its remote port.
  test::Server server([](test::Conn& conn) { conn.readAll(); });
  const std::vector<Tcp::endpoint> endpoints{
      Tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<asio::ip::port_type>(silent.port())),
      Tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<asio::ip::port_type>(server.port()))};
  // The first address may take half the time, so the second is still tried within the limit.
  DialResult socket = runOn(io, dialEndpoints(endpoints, "host:1", Deadline::afterSeconds(4)));
  ASSERT_TRUE(socket.ok()) << socket.error().text;
  EXPECT_EQ(socket.value().remote_endpoint().port(), server.port());

  // When every address fails, the first one's reason is reported.
  DialResult none = runOn(io, dialEndpoints({endpoints[0], endpoints[0]}, "host:1",
                                            Deadline{Clock::now() + std::chrono::milliseconds(300)}));
  ASSERT_FALSE(none.ok());
  // The error names the endpoint that was tried, not the "host:1" passed in as the name.
  EXPECT_EQ(none.error().text, "dial tcp 127.0.0.1:" + port(silent.port()) + ": i/o timeout");
}

TEST(dialTcp, TriesEveryAddressOfAHostAndTunesTheSocket) {
  test::Server v4only([](test::Conn& conn) { conn.readAll(); });
  // "localhost" may resolve to ::1 first, where nothing listens on this port.
  asio::io_context io;
  DialResult socket = dial(io, "localhost", v4only.port(), Deadline::afterSeconds(10));
  ASSERT_TRUE(socket.ok()) << socket.error().text;

  // The socket still owns this descriptor; it is only borrowed for the queries below and must not
  // be closed here.
  const int fd = socket.value().native_handle();
  // The value starts at 0, so an option that can't be read comes back as 0 and fails each of the
  // checks below.
  auto option = [fd](int level, int name) {
    int value = 0;
    socklen_t size = sizeof value;
    getsockopt(fd, level, name, &value, &size);
    return value;
  };
  EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  // Both are in seconds: the first probe goes out after 15 idle seconds, and unanswered ones are
  // repeated every 15.
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

}  // namespace
}  // namespace ferrygate
