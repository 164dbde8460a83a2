// The whole test environment from inside the sandbox, as the agent will meet it: the cloud at its built-in name
// over verified TLS, the Docker Engine behind /var/run/docker.sock, the registry, and the publish/subscribe service.

#include "common/base64.hpp"
#include "common/dns/resolver.hpp"
#include "common/http/client.hpp"
#include "core/settings.hpp"
#include "support/docker_api_proxy.hpp"
#include "support/docker_env.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_pulsar.hpp"
#include "support/run_async.hpp"
#include "support/sandbox.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace tarnoki::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;

// Runs the fakes on the addresses and ports that the built-in names lead to, so that clients need
// no special settings. SetUp names this fixture's CA in SSL_CERT_FILE, which OpenSSL's default
// verify paths honour; the fakes are given the same CA for their certificates. The variable stays
// set for the whole process, and each test's SetUp replaces it with its own CA file.
class EnvironmentSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox = Sandbox::current();
        ASSERT_NE(sandbox, nullptr);
        ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    }

    // Without an engine the test is marked as failed, not skipped. ADD_FAILURE does not leave the
    // function, so callers must return when the result is empty.
    static std::optional<DockerTestEnv> docker() {
        auto env = DockerTestEnv::from_environment();
        if (!env) ADD_FAILURE() << "no test Docker Engine: run the tests through tests/env/with-docker-env.sh";
        return env;
    }

    // One request to the Docker Engine API at /var/run/docker.sock, read to the end of the stream.
    static http::response<http::string_body> docker_request(http::verb method, std::string target,
                                                            std::vector<std::pair<std::string, std::string>> headers = {}) {
        // The lambda refers to the arguments of docker_request(), which stay alive because
        // run_async() hands back the finished result before the function returns.
        return run_async([&](asio::any_io_executor ex) -> asio::awaitable<http::response<http::string_body>> {
            asio::local::stream_protocol::socket socket(ex);
            // The path is fixed, as it would be for the agent. What answers there is chosen by
            // set_docker_socket(), which the tests call first.
            co_await socket.async_connect({"/var/run/docker.sock"}, use_awaitable);
            http::request<http::string_body> request(method, target, 11);
            request.set(http::field::host, "docker");
            for (const auto& [name, value] : headers) request.set(name, value);
            // Sets the length header from the body; for the POST of a pull, whose body is empty,
            // it states a length of 0.
            request.prepare_payload();
            co_await http::async_write(socket, request, use_awaitable);
            beast::flat_buffer buffer;
            http::response_parser<http::string_body> parser;
            // 64 MiB, so that a long progress stream is not cut off by Beast's default limit.
            parser.body_limit(64u << 20);
            co_await http::async_read(socket, buffer, parser, use_awaitable);
            co_return parser.release();
        }, std::chrono::seconds(120));
    }

    Sandbox* sandbox = nullptr;
    TestCa ca;
};

TEST_F(EnvironmentSmoke, CloudAnswersAtItsBuiltInNameOverVerifiedTls) {
    FakeCloud cloud({.certificate_names = {"api.velkora.io"},
                     .certificate_ips = {},
                     .ca = &ca,
                     .address = sandbox->address_of("api.velkora.io"),
                     .port = 443,
                     .host_name = "api.velkora.io"});
    cloud.on("GET", "/agent/authenticated/programs", {.status = 200, .body = R"({"programs":[]})"});
    const std::string base = core::builtin_settings().api_base_url;
    // On port 443 with TLS, base_url() leaves the port out, so it can equal the built-in setting
    // exactly. A mismatch stops the test here, before the client calls an address that the fake
    // does not serve.
    ASSERT_EQ(cloud.base_url(), base);

    auto answer = run_async([&](asio::any_io_executor ex) -> asio::awaitable<common::Result<common::http::Response>> {
        common::http::Client client(ex);
        // Built before the co_await: g++ 12 mishandles braced temporaries in a co_await expression.
        common::http::Request request;
        request.url = base + "/agent/authenticated/programs";
        co_return co_await client.send(std::move(request));
    });
    // The result holds either a response or an error, so it is checked before it is dereferenced.
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, R"({"programs":[]})");
    EXPECT_EQ(cloud.requests_to("/agent/authenticated/programs").size(), 1u);
}

TEST_F(EnvironmentSmoke, EngineListsContainersThroughTheRecordingProxy) {
    const auto env = docker();
    if (!env) return;
    DockerApiProxy proxy(env->socket, sandbox->root() / "docker-proxy.sock");
    // From here on, whatever connects to /var/run/docker.sock reaches this proxy, and the proxy
    // passes it on to the engine.
    sandbox->set_docker_socket(proxy.socket_path());

    const auto answer = docker_request(http::verb::get, "/v1.43/containers/json?all=1");
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_TRUE(nlohmann::json::parse(answer.body()).is_array());
    // An ASSERT, because the next line indexes the list. Exactly one entry also shows that the
    // request did go through the proxy.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "/v1.43/containers/json?all=1");
}

TEST_F(EnvironmentSmoke, RegistryPullNeedsTheRightPassword) {
    const auto env = docker();
    if (!env) return;
    DockerApiProxy proxy(env->socket, sandbox->root() / "docker-proxy.sock");
    sandbox->set_docker_socket(proxy.socket_path());

    // Returns the whole response, since the status alone does not decide: a pull can fail in its
    // progress stream after a 200. The credentials are JSON in URL-safe base64, and the image name
    // is percent-encoded because it contains ":" and "/".
    const auto pull = [&](const std::string& password) {
        const nlohmann::json auth = {{"username", env->user}, {"password", password}, {"serveraddress", env->registry}};
        const auto target = "/v1.43/images/create?fromImage=" +
                            boost::urls::encode(env->registry_image, boost::urls::unreserved_chars);
        return docker_request(http::verb::post, target,
                              {{"X-Registry-Auth", common::base64_encode(auth.dump(), common::Base64Alphabet::UrlSafe)}});
    };
    const auto refused = pull(env->password + "-wrong");
    EXPECT_TRUE(refused.result_int() != 200 || refused.body().find("\"error\"") != std::string::npos) << refused.body();

    const auto pulled = pull(env->password);
    EXPECT_EQ(pulled.result_int(), 200u) << pulled.body();
    EXPECT_EQ(pulled.body().find("\"error\""), std::string::npos) << pulled.body();
    // Other tests expect the registry's image to be absent from the engine.
    docker_request(http::verb::delete_, "/v1.43/images/" + boost::urls::encode(env->registry_image, boost::urls::unreserved_chars) + "?force=1");
}

// Follows one message all the way: the client connects over verified TLS and WebSocket, the fake
// sends the message, the client decodes and acknowledges it, and the fake confirms that the
// acknowledgement arrived.
TEST_F(EnvironmentSmoke, PublishSubscribeMessageIsDeliveredAndAcknowledged) {
    FakePulsar pulsar({.port = 443,
                       .certificate_names = {"consumer.velkora.io"},
                       .certificate_ips = {},
                       .ca = &ca,
                       .address = sandbox->address_of("consumer.velkora.io"),
                       .host_name = "consumer.velkora.io"});
    const std::string base = core::builtin_settings().consumer_base_url;
    ASSERT_EQ(pulsar.base_url(), base);
    const std::string target = "/persistent/velkora/agents/cc-1/AbCdEfGhIj?subscriptionType=Key_Shared&token=t";

    std::string message_id;
    auto received = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        auto endpoints = co_await common::dns::resolve("consumer.velkora.io", 443);
        if (!endpoints) throw std::runtime_error(endpoints.error().message);
        asio::ssl::context tls(asio::ssl::context::tls_client);
        // Reads SSL_CERT_FILE, so it has to come after SetUp has set it; otherwise the fake's
        // certificate would not be accepted.
        tls.set_default_verify_paths();
        tls.set_verify_mode(asio::ssl::verify_peer);
        beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, tls);
        co_await beast::get_lowest_layer(ws).async_connect(*endpoints, use_awaitable);
        // The server name goes into the first message of the handshake, so it must be set before
        // that starts.
        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "consumer.velkora.io");
        // Checks that the certificate was issued for this name; the verify mode above asks only
        // for a valid chain.
        ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("consumer.velkora.io"));
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_awaitable);
        co_await ws.async_handshake("consumer.velkora.io", target, use_awaitable);

        // This and wait_for_ack() below block the thread that runs this coroutine, so the fake has
        // to make progress on its own meanwhile. The prefix leaves out the rest of the path and
        // the query.
        const auto connection = pulsar.wait_for_connection("/persistent/velkora/agents/cc-1/", std::chrono::seconds(5));
        if (!connection) throw std::runtime_error("the service saw no connection");
        message_id = pulsar.send_message(*connection, R"({"type":"request:program-overview"})");

        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, use_awaitable);
        const auto frame = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
        // The acknowledgement repeats the id from the received frame, which is how the fake can
        // match it to the message.
        const nlohmann::json ack = {{"messageId", frame.at("messageId")}};
        co_await ws.async_write(asio::buffer(ack.dump()), use_awaitable);
        if (!pulsar.wait_for_ack(*connection, frame.at("messageId").get<std::string>(), std::chrono::seconds(5)))
            throw std::runtime_error("no acknowledgement recorded");
        // The payload travels as base64 inside the JSON frame; decoded, it must equal the text
        // that was sent.
        co_return common::base64_decode(frame.at("payload").get<std::string>()).value();
    });
    EXPECT_EQ(received, R"({"type":"request:program-overview"})");
    EXPECT_FALSE(message_id.empty());
}

}  // namespace
}  // namespace tarnoki::testing
