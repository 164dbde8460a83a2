// The client through proxies: a recording stand-in for the exact wire form, and a real tinyproxy end to end.

#include "common/http/client.hpp"
#include "fetch.hpp"
#include "raw_server.hpp"
#include "support/fake_cloud.hpp"
#include "tinyproxy.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tarnoki::common::http;
using tarnoki::testing::client_options;
using tarnoki::testing::FakeCloud;
using tarnoki::testing::fetch;
using tarnoki::testing::RawPeer;
using tarnoki::testing::RawServer;
using tarnoki::testing::ScriptedResponse;
using tarnoki::testing::Tinyproxy;
using boost::beast::http::verb;

std::string prefix(const std::string& url) { return "error sending request for url (" + url + "): "; }

// A port nothing listens on.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

TEST(ProxyWire, SendsPlainHttpInAbsoluteFormWithCredentials) {
    RawServer proxy([](RawPeer& peer) {
        if (!peer.read_head().empty()) peer.send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia proxy");
    });
    auto options = client_options();
    options.proxy.http_proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
    // The name is the proxy's to resolve: it never reaches this machine's resolver.
    const auto response = fetch(Request{.method = verb::post,
                                        .url = "http://api.invalid:8080/a/b?c=1#frag",
                                        .headers = {{"X-A", "1"}},
                                        .body = "xyz"},
                                options);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "via proxy");
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(proxy.heads()[0],
              "POST http://api.invalid:8080/a/b?c=1 HTTP/1.1\r\n"
              "Host: api.invalid:8080\r\n"
              "X-A: 1\r\n"
              "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"
              "Content-Length: 3\r\n"
              "\r\n");
}

TEST(ProxyWire, TunnelsHttpsThroughConnect) {
    RawServer proxy([](RawPeer& peer) {
        if (!peer.read_head().empty()) {
            peer.send("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
        }
    });
    auto options = client_options();
    options.proxy.https_proxy = "user:topsecret@127.0.0.1:" + std::to_string(proxy.port());
    const auto response =
        fetch(Request{.url = "https://api.invalid/agent?token=t", .headers = {{"Authorization", "Bearer x"}}},
              options);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message,
              prefix("https://api.invalid/agent") + "proxy refused the tunnel with status 407");
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(proxy.heads()[0],
              "CONNECT api.invalid:443 HTTP/1.1\r\n"
              "Host: api.invalid:443\r\n"
              "Proxy-Authorization: Basic dXNlcjp0b3BzZWNyZXQ=\r\n"
              "\r\n");
}

TEST(ProxyWire, RefusesProxiesItCannotSpeak) {
    auto options = client_options();
    options.proxy.all_proxy = "socks5://user:topsecret@127.0.0.1:1080";
    const auto response = fetch(Request{.url = "https://api.invalid/x"}, options);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, prefix("https://api.invalid/x") + "unsupported proxy scheme");
}

TEST(ProxyWire, ReportsAnUnreachableProxyAndHonoursNoProxy) {
    FakeCloud cloud;
    cloud.on("GET", "/direct", ScriptedResponse{.body = "direct"});
    auto options = client_options(cloud.ca_file());
    options.proxy.https_proxy = "127.0.0.1:" + std::to_string(closed_port());
    const auto url = "https://127.0.0.1:" + std::to_string(cloud.port()) + "/direct";

    const auto proxied = fetch(Request{.url = url}, options);
    ASSERT_FALSE(proxied);
    EXPECT_EQ(proxied.error().message, prefix(url) + "cannot reach proxy: connection refused");

    const std::vector<std::string> exceptions = {"127.0.0.1", "*", "example.com, 127.0.0.0/8",
                                                 "localhost,127.0.0.1:" + std::to_string(cloud.port())};
    for (const auto& no_proxy : exceptions) {
        options.proxy.no_proxy = no_proxy;
        const auto direct = fetch(Request{.url = url}, options);
        ASSERT_TRUE(direct) << no_proxy << ": " << direct.error().message;
        EXPECT_EQ(direct->body, "direct");
    }
}

// Plain and TLS servers behind a real tinyproxy.
class ThroughTinyproxy : public ::testing::Test {
protected:
    void start(std::optional<std::pair<std::string, std::string>> basic_auth = std::nullopt) {
        proxy.emplace(Tinyproxy::Options{.connect_ports = {tls.port()}, .basic_auth = std::move(basic_auth)});
        if (!proxy->error().empty()) GTEST_SKIP() << proxy->error();
        tls.on("POST", "/secure", ScriptedResponse{.status = 201, .body = "tls answer"});
        plain.on("GET", "/plain", ScriptedResponse{.body = "plain answer"});
    }
    ClientOptions options(const std::string& credentials = "") const {
        auto options = client_options(tls.ca_file());
        options.proxy.http_proxy = "http://" + credentials + proxy->address();
        options.proxy.https_proxy = credentials + proxy->address();
        return options;
    }
    std::string tls_url() const { return "https://127.0.0.1:" + std::to_string(tls.port()) + "/secure"; }
    std::string plain_url() const { return "http://127.0.0.1:" + std::to_string(plain.port()) + "/plain?x=1"; }

    FakeCloud tls;
    FakeCloud plain{{.tls = false}};
    std::optional<Tinyproxy> proxy;
};

TEST_F(ThroughTinyproxy, CarriesPlainHttpAndHttpsTunnels) {
    start();
    const auto plain_response = fetch(Request{.url = plain_url(), .headers = {{"Agent-Id", "a"}}}, options());
    ASSERT_TRUE(plain_response) << plain_response.error().message;
    EXPECT_EQ(plain_response->body, "plain answer");
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].target, "/plain?x=1");
    EXPECT_EQ(plain.requests()[0].header("Agent-Id"), "a");

    const auto tls_response =
        fetch(Request{.method = verb::post, .url = tls_url(), .headers = {{"Agent-Id", "a"}}, .body = "{}"},
              options());
    ASSERT_TRUE(tls_response) << tls_response.error().message;
    EXPECT_EQ(tls_response->status, 201u);
    EXPECT_EQ(tls_response->body, "tls answer");
    ASSERT_EQ(tls.requests().size(), 1u);
    EXPECT_EQ(tls.requests()[0].headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Host", "127.0.0.1:" + std::to_string(tls.port())}, {"Agent-Id", "a"}, {"Content-Length", "2"}}));
}

// Requests in turn on one execution context, each through a Client of its own.
boost::asio::awaitable<std::vector<tarnoki::common::Result<Response>>> send_each(boost::asio::any_io_executor executor,
                                                                                 ClientOptions options,
                                                                                 std::vector<Request> requests) {
    std::vector<tarnoki::common::Result<Response>> answers;
    for (auto& request : requests) {
        Client client(executor, options);
        answers.push_back(co_await client.send(std::move(request)));
    }
    co_return answers;
}

TEST_F(ThroughTinyproxy, KeepsTheTunnelForTheNextRequest) {
    start();
    const std::vector<Request> requests{Request{.method = verb::post, .url = tls_url()},
                                        Request{.url = plain_url()}, Request{.method = verb::post, .url = tls_url()},
                                        Request{.url = plain_url()}};
    const auto answers = tarnoki::testing::run_async(
        [&](boost::asio::any_io_executor executor) { return send_each(executor, options(), requests); });
    ASSERT_EQ(answers.size(), 4u);
    for (const auto& answer : answers) ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answers[0]->status, 201u);
    EXPECT_EQ(answers[1]->body, "plain answer");
    EXPECT_EQ(answers[2]->body, "tls answer");
    EXPECT_EQ(answers[3]->body, "plain answer");
    ASSERT_EQ(tls.requests().size(), 2u);
    EXPECT_EQ(tls.requests()[1].connection, tls.requests()[0].connection);
    EXPECT_EQ(tls.connections_accepted(), 1u);
}

TEST_F(ThroughTinyproxy, AuthenticatesToTheProxyOnly) {
    start(std::pair<std::string, std::string>{"agent", "pw"});

    const auto refused_plain = fetch(Request{.url = plain_url()}, options());
    ASSERT_TRUE(refused_plain) << refused_plain.error().message;
    EXPECT_EQ(refused_plain->status, 407u);
    const auto refused_tls = fetch(Request{.method = verb::post, .url = tls_url()}, options("agent:wrong@"));
    ASSERT_FALSE(refused_tls);
    // tinyproxy answers a CONNECT with wrong credentials 401 rather than 407.
    EXPECT_TRUE(refused_tls.error().message.starts_with(prefix(tls_url()) + "proxy refused the tunnel with status 4"))
        << refused_tls.error().message;
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(tls.requests().empty());

    const auto plain_response = fetch(Request{.url = plain_url()}, options("agent:pw@"));
    ASSERT_TRUE(plain_response) << plain_response.error().message;
    EXPECT_EQ(plain_response->status, 200u);
    const auto tls_response = fetch(Request{.method = verb::post, .url = tls_url()}, options("agent:pw@"));
    ASSERT_TRUE(tls_response) << tls_response.error().message;
    EXPECT_EQ(tls_response->status, 201u);
    ASSERT_EQ(tls.requests().size(), 1u);
    EXPECT_FALSE(tls.requests()[0].has_header("Proxy-Authorization"));
}

}  // namespace
