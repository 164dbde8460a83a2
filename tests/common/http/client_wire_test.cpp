// The client against raw peers: answers no well-behaved server gives, and connections that never complete.

#include "common/http/client.hpp"
#include "common/http/connection.hpp"
#include "fetch.hpp"
#include "raw_server.hpp"
#include "support/test_ca.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace tarnoki::common::http;
using namespace std::chrono_literals;
using tarnoki::testing::client_options;
using tarnoki::testing::fetch;
using tarnoki::testing::RawPeer;
using tarnoki::testing::RawServer;
using tarnoki::testing::TestCa;

// Pass the URL without its query, since the client leaves the query out of its errors.
std::string prefix(const std::string& url) { return "error sending request for url (" + url + "): "; }

// Answers every request with `answer` and closes.
RawServer::Script answering(std::string answer) {
    return [answer = std::move(answer)](RawPeer& peer) {
        // Nothing is sent if no request head could be read. The answer goes out in one call, so
        // several messages in it may reach the client together.
        if (!peer.read_head().empty()) peer.send(answer);
    };
}

// Run once in plain HTTP and once in TLS.
class RawPeerTest : public ::testing::TestWithParam<bool> {
protected:
    // A null CA makes the server speak plain HTTP. The test parameter therefore selects the
    // transport, while the client options stay the same for both runs.
    TestCa* ca() { return GetParam() ? &ca_ : nullptr; }
    ClientOptions options() { return client_options(ca_.ca_file()); }

private:
    // Belongs to the fixture, so it outlives the servers, which are locals of the test bodies.
    TestCa ca_;
};

TEST_P(RawPeerTest, SkipsInterimAnswers) {
    // Three messages follow one another in a single send. After each interim head the client has
    // to keep the bytes already received, as they may hold the start of the next one.
    RawServer server(answering("HTTP/1.1 100 Continue\r\n\r\n"
                               "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
                               "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\nok"),
                     ca());
    const auto response = fetch(Request{.url = server.url("/")}, options());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "ok");
    // Comparing the whole list shows that the Link header of the 103 answer did not leak into the
    // final one.
    EXPECT_EQ(response->headers, (std::vector<Header>{{"X-Final", "1"}, {"Content-Length", "2"}}));
}

TEST_P(RawPeerTest, ReadsABodyEndedByClosing) {
    // With neither Content-Length nor chunked coding, only the closing of the connection marks the
    // end of the body. Here a close is a proper end, unlike in the cut answers below.
    RawServer server(answering("HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nhello, world"), ca());
    const auto response = fetch(Request{.url = server.url("/")}, options());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "hello, world");
}

// Separates answers that break off from answers that are wrong. Three bytes of a promised ten, or
// two of a five-byte chunk, count as closed early; a bad status, a bad chunk size or two
// conflicting lengths count as invalid.
TEST_P(RawPeerTest, RefusesMalformedOrCutAnswers) {
    const struct {
        const char* answer;
        const char* reason;  // what the message ends with; a leading '*' only requires that prefix
    } cases[] = {
        {"", "connection closed before message completed"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "connection closed before message completed"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "connection closed before message completed"},
        {"HTTP/1.1 200 OK\r\nContent-Le", "connection closed before message completed"},
        {"garbage\r\n\r\n", "*invalid HTTP response: "},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "*invalid HTTP response: "},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", "*invalid HTTP response: "},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "*invalid HTTP response: "},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", "unexpected protocol switch"},
    };
    for (const auto& c : cases) {
        RawServer server(answering(c.answer), ca());
        const auto url = server.url("/p");
        // The query is added only to the request, so the comparisons with `prefix(url)` also prove
        // that it stays out of the error.
        const auto response = fetch(Request{.url = url + "?q=secret"}, options());
        ASSERT_FALSE(response) << c.answer;
        const std::string_view reason = c.reason;
        if (reason.starts_with('*')) {
            // The star is cut off and the rest compared as a prefix, because the parser's own
            // detail follows and is not fixed here.
            EXPECT_TRUE(response.error().message.starts_with(prefix(url) + std::string(reason.substr(1))))
                << c.answer << " -> " << response.error().message;
        } else {
            EXPECT_EQ(response.error().message, prefix(url) + c.reason) << c.answer;
        }
    }
}

// `Bool()` yields false and true; the naming function turns them into Plain and Tls in the test
// names.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, RawPeerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(ConnectLimit, BoundsAHandshakeThatNeverStarts) {
    TestCa ca;
    RawServer silent([](RawPeer& peer) { peer.read_head(); }, nullptr);  // takes the ClientHello, says nothing
    auto options = client_options(ca.ca_file());
    options.connect_timeout = 300ms;
    // The https URL is written out because the server itself has no TLS. The TCP connection
    // succeeds, so the connect limit must cover the handshake as well to end this.
    const auto url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
    const auto response = fetch(Request{.url = url}, options);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, prefix(url) + "operation timed out");
}

// A listener that never accepts, with its queue full: a new connection attempt gets no answer at all.
class FullBacklog {
public:
    FullBacklog() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the zeroed address is 0, so the kernel picks one and `getsockname` writes it
        // back for the connects below. If a call fails, `full_` stays false and the test is
        // skipped.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        // How many connections fit in the queue depends on the kernel, so it is filled one at a
        // time until one hangs, with 16 as the upper bound.
        for (int i = 0; i < 16 && !full_; ++i) {
            // Non-blocking, so `connect` returns at once and the poll below can tell a finished
            // attempt from a hanging one.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            fillers_.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd wait{fd, POLLOUT, 0};
            full_ = ::poll(&wait, 1, 300) == 0;  // still connecting: the queue is full
        }
    }
    ~FullBacklog() {
        // The fillers stay open until here because they are what keeps the queue full while the
        // test runs.
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    bool full() const { return full_; }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

TEST(ConnectLimit, BoundsAConnectionThatNeverCompletes) {
    FullBacklog backlog;
    if (!backlog.full()) GTEST_SKIP() << "this kernel answers connections beyond a full listen queue";
    auto options = client_options();
    options.connect_timeout = 300ms;
    const auto url = "http://127.0.0.1:" + std::to_string(backlog.port()) + "/x";
    // Plain http, so only the TCP connect is involved. The total limit of 20 s is far above the
    // connect limit of 300 ms and ends the test if the latter has no effect.
    const auto response = fetch(Request{.url = url, .total_timeout = 20s}, options);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, prefix(url) + "operation timed out");
}

TEST(Connect, ReportsARefusedConnection) {
    std::uint16_t port = 0;
    {
        // Binding to port 0 finds a free port. The acceptor closes at the end of this block, which
        // leaves a port number that nobody listens on.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
        port = probe.local_endpoint().port();
    }
    const auto url = "http://127.0.0.1:" + std::to_string(port) + "/agent";
    const auto response = fetch(Request{.url = url + "?token=t"}, client_options());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, prefix(url) + "connection refused");
}

TEST(Connect, ConfiguresKeepAliveAndNoDelay) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    // The socket must be open first, since options are set on an existing descriptor. It needs no
    // connection.
    socket.open(boost::asio::ip::tcp::v4());
    ASSERT_FALSE(configure_socket(socket));
    const auto option = [&](int level, int name) {
        // Starts at a value that none of the checks expect, so a failed `getsockopt` cannot pass
        // for a match.
        int value = -1;
        socklen_t length = sizeof value;
        ::getsockopt(socket.native_handle(), level, name, &value, &length);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    // Together these give up on a dead idle peer after about 60 + 6 × 10 = 120 seconds: one minute
    // of silence, then six unanswered probes ten seconds apart.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 6);
}

}  // namespace
