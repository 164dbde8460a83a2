/*
 * Tests the fake cloud server and the test certificate authority from the outside, over real
 * loopback connections and with OpenSSL's own checks. A test scripts answers on a FakeCloud with
 * on(), drives it through TestClient, then compares the parsed Reply with the script and the
 * recorded requests with the bytes sent. TestClient looks synchronous to its caller: run() pumps a
 * private io_context until one coroutine ends or its time limit passes. Request bytes go out
 * untouched, which lets the tests vary header spelling, chunking and pipelining.
 */
#include "support/fake_cloud.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnoki::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// An upper bound for one client step, not a pause: run_for() returns as soon as the io_context has
// no work left, so a step that succeeds costs only its real duration.
constexpr auto kDeadline = 20s;

// The outcome of one read. Either `timed_out` is set, or `error` is set, or `message` holds a
// complete answer. A timeout while connecting or sending inside exchange() shows up as
// asio::error::timed_out in `error`, with `timed_out` still false.
struct Reply {
    bool timed_out = false;
    error_code error;
    http::response<http::string_body> message;
    std::vector<std::uint64_t> chunk_sizes;  // of the chunks with data, in arrival order
};

// A bare HTTP/1.1 client: raw request bytes out, Beast-parsed answers in. With a CA file it speaks TLS and checks
// the server's certificate for `host` (name or IP address), sending `host` as SNI.
class TestClient {
public:
    explicit TestClient(std::uint16_t port, std::filesystem::path ca_file = {}, std::string host = "localhost")
        : port_(port), tls_(!ca_file.empty()), context_(asio::ssl::context::tls_client), stream_(io_, context_) {
        if (!tls_) return;
        // The stream already exists at this point. Certificates added to the context still count,
        // because OpenSSL looks in the context's store during the handshake. The verify mode is
        // copied when the stream is created, so it has to be set on the stream itself.
        context_.load_verify_file(ca_file.string());
        stream_.set_verify_mode(asio::ssl::verify_peer);
        stream_.set_verify_callback(asio::ssl::host_name_verification(host));
        if (SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str()) != 1) throw std::runtime_error("SNI");
    }
    // An io_context can be neither copied nor moved, so this relies on guaranteed elision building
    // the client directly in the caller's variable. For a cloud without TLS the CA path is empty,
    // which selects a plain client.
    static TestClient to(const FakeCloud& cloud) { return TestClient(cloud.port(), cloud.ca_file()); }

    error_code connect() {
        // An empty result from run() means the limit passed, and it is turned into an ordinary
        // error code so that callers have a single thing to test. send() does the same.
        auto result = run(do_connect(), kDeadline);
        return result ? *result : asio::error::timed_out;
    }
    error_code send(std::string raw) {
        auto result = run(do_send(std::move(raw)), kDeadline);
        return result ? *result : asio::error::timed_out;
    }
    // The next answer; `timed_out` when none completes within `limit` (the connection stays open).
    Reply read(std::chrono::steady_clock::duration limit = kDeadline) {
        auto result = run(do_read(), limit);
        if (!result) return Reply{.timed_out = true};
        return std::move(*result);
    }
    // connect() + send() + read(), failing the test on a connection error.
    Reply exchange(std::string raw) {
        // A failed step ends the exchange and hands its error back in the Reply, so the caller has
        // to check `error` before it looks at the message. Further requests on the same connection
        // use send() and read() directly.
        if (auto ec = connect()) return Reply{.error = ec};
        if (auto ec = send(std::move(raw))) return Reply{.error = ec};
        return read();
    }

private:
    template <class T>
    std::optional<T> run(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
        // `finished` writes to these locals by reference, so the coroutine should have ended
        // before this function returns. That is why the timeout branch runs the io_context a
        // second time.
        std::optional<T> result;
        bool done = false;
        // The exception pointer is ignored because the operations report network failures through
        // redirect_error, as part of their value.
        auto finished = [&](std::exception_ptr, T value) {
            result = std::move(value);
            done = true;
        };
        asio::co_spawn(io_, std::move(op), finished);
        // An io_context that has run out of work counts as stopped and would return from run_for()
        // at once. Each step therefore has to restart it first.
        io_.restart();
        io_.run_for(limit);
        if (!done) {
            // Abandon the operation but keep the connection.
            error_code ignored;
            // Cancelling the TCP socket makes the pending read, write or handshake finish with an
            // error without closing the socket. The second run_for() then lets the coroutine
            // unwind and call `finished`, whose late result is dropped in favour of nullopt.
            stream_.next_layer().cancel(ignored);
            io_.restart();
            io_.run_for(kDeadline);
            return std::nullopt;
        }
        return result;
    }

    asio::awaitable<error_code> do_connect() {
        error_code ec;
        // The client connects to the loopback address whatever `host` says. That name serves only
        // for SNI and the certificate check, so a test can use one that does not resolve.
        const tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port_);
        co_await stream_.next_layer().async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
        // The handshake is part of connecting, so a rejected certificate comes back from connect()
        // and not from the first send().
        if (!ec && tls_)
            co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    asio::awaitable<error_code> do_send(std::string raw) {
        error_code ec;
        if (tls_)
            co_await asio::async_write(stream_, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
        else
            co_await asio::async_write(stream_.next_layer(), asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    asio::awaitable<Reply> do_read() {
        Reply reply;
        http::response_parser<http::string_body> parser;
        // The parser keeps only a reference to this callback, so it has to be a named object that
        // lives until the read is over. A temporary would not do.
        auto on_chunk = [&reply](std::uint64_t size, boost::beast::string_view, error_code&) {
            // The chunk that ends a chunked body has size 0 and also reaches this callback.
            // Without the test, a body sent as 4, 4 and 2 bytes would be listed as {4, 4, 2, 0}.
            if (size != 0) reply.chunk_sizes.push_back(size);
        };
        parser.on_chunk_header(on_chunk);
        if (tls_)
            co_await http::async_read(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, reply.error));
        else
            co_await http::async_read(stream_.next_layer(), buffer_, parser,
                                      asio::redirect_error(asio::use_awaitable, reply.error));
        // The message is taken out only after a complete read. On an error it stays default
        // constructed, while chunk sizes seen before the error are kept.
        if (!reply.error) reply.message = parser.release();
        co_return reply;
    }

    std::uint16_t port_;
    bool tls_;
    // The stream is built from io_ and context_, so both have to be declared before it. That order
    // also destroys the stream first.
    asio::io_context io_;
    asio::ssl::context context_;
    asio::ssl::stream<tcp::socket> stream_;
    // Lives as long as the client because one network read may bring in more than one answer. With
    // pipelined requests, the bytes of the second answer wait here for the next read().
    boost::beast::flat_buffer buffer_;
};

// Each line in `extra_headers` has to bring its own "\r\n", as in "X-Echo: hi\r\n". The last
// "\r\n" added here is the blank line that ends the request head.
std::string get(std::string_view target, std::string_view extra_headers = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra_headers) + "\r\n";
}

// Copies the fields into plain pairs so that a comparison sees the spelling of each name. Beast's
// own lookup ignores case and would accept "content-length" for "Content-Length".
Headers fields_of(const http::response<http::string_body>& message) {
    Headers out;
    for (const auto& field : message) out.emplace_back(field.name_string(), field.value());
    return out;
}

// Destroys `cloud` on another thread; a destructor that hangs ends the run at once instead of at the CTest limit.
void destroy_promptly(std::unique_ptr<FakeCloud>& cloud) {
    // Shared with the thread, so the promise stays alive until set_value() has returned, even if
    // this function has already gone on and dropped its own reference.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // release() leaves the caller's pointer null, and the thread becomes the sole owner. It is
    // detached because joining it would wait forever on the very hang this function is meant to
    // detect.
    std::thread([victim = cloud.release(), done] {
        delete victim;
        done->set_value();
    }).detach();
    if (finished.wait_for(60s) != std::future_status::ready) {
        std::fputs("FakeCloud's destructor did not return\n", stderr);
        std::abort();
    }
}

// --- TestCa -------------------------------------------------------------------------------------------------------

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Returns null both when the file cannot be opened and when it holds no readable PEM certificate,
// so callers have to test the result before use.
Cert load_certificate(const std::filesystem::path& file) {
    FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr) return nullptr;
    Cert cert(PEM_read_X509(in, nullptr, nullptr, nullptr));
    std::fclose(in);
    return cert;
}

// X509_verify_cert's verdict on `leaf` with `ca` as the only trust anchor.
int verify(X509* leaf, X509* ca) {
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, so the caller still owns `ca` and frees it as usual.
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    // Makes the verdict depend on the leaf being usable for a TLS server, and not only on its
    // signature and dates.
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    // Anything other than 1 counts as a failure, and the context then holds the reason. The result
    // is X509_V_OK or a specific error code, which a failing expectation prints.
    const int verdict = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return verdict;
}

TEST(TestCa, IssuesServerCertificatesThatChainToItForTheirNamesOnly) {
    std::filesystem::path dir;
    {
        TestCa ca;
        // A second authority with its own key. It shows that the leaf is refused under a root that
        // did not sign it.
        TestCa stranger;
        dir = ca.ca_file().parent_path();
        const IssuedCertificate issued = ca.issue({"localhost", "api.test"}, {"127.0.0.1"});
        const IssuedCertificate second = ca.issue({"localhost"});

        Cert root = load_certificate(ca.ca_file());
        Cert leaf = load_certificate(issued.certificate_file);
        Cert other = load_certificate(second.certificate_file);
        ASSERT_TRUE(root && leaf && other);
        // The value 1 is reserved for a version 3 certificate whose basic constraints mark it as a
        // CA. Other nonzero values stand for weaker grounds, so the test compares with 1 and not
        // with "true".
        EXPECT_EQ(X509_check_ca(root.get()), 1);
        EXPECT_EQ(X509_check_ca(leaf.get()), 0);
        EXPECT_EQ(verify(leaf.get(), root.get()), X509_V_OK);  // also checks the validity period against now
        EXPECT_EQ(verify(other.get(), root.get()), X509_V_OK);
        Cert foreign_root = load_certificate(stranger.ca_file());
        EXPECT_NE(verify(leaf.get(), foreign_root.get()), X509_V_OK);

        EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);
        EXPECT_EQ(X509_check_host(leaf.get(), "api.test", 0, 0, nullptr), 1);
        EXPECT_EQ(X509_check_host(leaf.get(), "other.test", 0, 0, nullptr), 0);
        EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
        // The second certificate was issued without addresses, so a match here would mean that
        // names or addresses leak from one issue() call into the next.
        EXPECT_EQ(X509_check_ip_asc(other.get(), "127.0.0.1", 0), 0);
        EXPECT_NE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_SERVER, 0u);
        EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(leaf.get()), X509_get0_serialNumber(other.get())), 0);

        FILE* in = std::fopen(issued.key_file.c_str(), "r");
        ASSERT_NE(in, nullptr);
        EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
        std::fclose(in);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
        EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
        // Ties the two files of one IssuedCertificate together: the private key has to match the
        // public key in the certificate.
        EXPECT_EQ(X509_check_private_key(leaf.get(), key), 1);
        EVP_PKEY_free(key);
        // Checked while the authority is alive, so that the check after the block proves a removal
        // and not just a directory that never existed.
        ASSERT_TRUE(std::filesystem::exists(dir));
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// --- Recording ----------------------------------------------------------------------------------------------------

TEST(FakeCloud, RecordsMethodTargetAndHeadersExactlyAsSent) {
    FakeCloud cloud;
    EXPECT_EQ(cloud.base_url(), "https://localhost:" + std::to_string(cloud.port()));
    EXPECT_EQ(cloud.url("/agent/status"), cloud.base_url() + "/agent/status");
    // Nothing has been sent yet, so the wait has to run out and report false.
    EXPECT_FALSE(cloud.wait_for_requests(1, 1ms));

    TestClient client = TestClient::to(cloud);
    const Reply reply = client.exchange(
        "PATCH /agent/x?b=2&a=1 HTTP/1.1\r\nhost: localhost\r\nX-Zeta: last-sorted\r\ncontent-TYPE: text/plain\r\n"
        "X-Dup: one\r\nAuthorization: Bearer t\r\nx-dup: two\r\nContent-Length: 0\r\n\r\n");
    ASSERT_FALSE(reply.error) << reply.error.message();

    // A zero wait is enough, because the answer has already arrived and the request must be on
    // record by then.
    ASSERT_TRUE(cloud.wait_for_requests(1, 0ms));
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "PATCH");
    EXPECT_EQ(r.target, "/agent/x?b=2&a=1");
    EXPECT_EQ(r.headers, (Headers{{"host", "localhost"},
                                  {"X-Zeta", "last-sorted"},
                                  {"content-TYPE", "text/plain"},
                                  {"X-Dup", "one"},
                                  {"Authorization", "Bearer t"},
                                  {"x-dup", "two"},
                                  {"Content-Length", "0"}}));
    // Lookup ignores case and returns the first match. "X-Dup: one" precedes "x-dup: two", so the
    // result is "one". An absent header reads as an empty string, and has_header() tells that
    // apart from an empty value.
    EXPECT_EQ(r.header("X-DUP"), "one");
    EXPECT_EQ(r.header("content-type"), "text/plain");
    EXPECT_EQ(r.header("Accept"), "");
    EXPECT_TRUE(r.has_header("AUTHORIZATION"));
    EXPECT_FALSE(r.has_header("Accept"));
    // The query string is left out of the match and the path has to be equal as a whole.
    // "/agent/x?b=2&a=1" is found under "/agent/x" but not under its prefix "/agent".
    EXPECT_EQ(cloud.requests_to("/agent/x").size(), 1u);
    EXPECT_TRUE(cloud.requests_to("/agent").empty());
}

TEST(FakeCloud, RecordsBodyBytesUnchanged) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes, since it takes the length of the literal and does not stop
    // at the first zero. In the chunked case, a chunk of 3 bytes and one of 2 are recorded as the
    // 5 joined bytes, without the framing.
    const struct {
        const char* name;
        std::string request;
        std::string body;
    } cases[] = {
        {"binary with NUL", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\na\0b\xff\r\n"s, "a\0b\xff\r\n"s},
        {"chunked", "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab\0\r\n2\r\ncd\r\n0\r\n\r\n"s,
         "ab\0cd"s},
        {"empty", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"s, ""},
    };
    for (const auto& c : cases) {
        FakeCloud cloud;
        cloud.on("POST", "/up", {.status = 201});
        const Reply reply = TestClient::to(cloud).exchange(c.request);
        ASSERT_FALSE(reply.error) << c.name << ": " << reply.error.message();
        EXPECT_EQ(reply.message.result_int(), 201u) << c.name;
        const auto requests = cloud.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].body, c.body) << c.name;
    }
}

// --- Answers ------------------------------------------------------------------------------------------------------

TEST(FakeCloud, AnswersAsScriptedPerMethodAndPath) {
    FakeCloud cloud;
    cloud.on("POST", "/agent/authenticate",
             {.status = 200, .headers = {{"x-Token-Kind", "bearer"}, {"Content-Type", "application/json"}},
              .body = R"({"token":"t"})"});
    cloud.on("GET", "/replaced", {.status = 500});
    // A second on() for the same method and path replaces the first, so the table below expects
    // 204 and not 500.
    cloud.on("GET", "/replaced", {.status = 204});
    // A handler sees the recorded request, so the answer can depend on it. For "/echo?q=1" with
    // "X-Echo: hi" the body is "/echo?q=1|hi", 9 + 1 + 2 = 12 bytes, matching the Content-Length
    // in the table.
    cloud.on("GET", "/echo", [](const RecordedRequest& r) {
        return ScriptedResponse{.status = 202, .body = r.target + "|" + r.header("X-Echo")};
    });
    // A handler that throws still gives the client an answer: status 500 with the exception's text
    // as the body.
    cloud.on("GET", "/throws", [](const RecordedRequest&) -> ScriptedResponse { throw std::runtime_error("boom"); });
    // A scripted length is sent as spelled, and no second Content-Length is added beside it. The
    // field comparison below would show a duplicate.
    cloud.on("GET", "/own-length", {.status = 200, .headers = {{"content-length", "2"}}, .body = "ok"});

    const struct {
        std::string request;
        unsigned status;
        Headers headers;
        std::string body;
    } cases[] = {
        {"POST /agent/authenticate HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 200,
         {{"x-Token-Kind", "bearer"}, {"Content-Type", "application/json"}, {"Content-Length", "13"}},
         R"({"token":"t"})"},
        {"POST /agent/authenticate?retry=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 200,
         {{"x-Token-Kind", "bearer"}, {"Content-Type", "application/json"}, {"Content-Length", "13"}},
         R"({"token":"t"})"},
        {get("/agent/authenticate"), 404, {{"Content-Length", "0"}}, ""},
        {get("/agent/authenticate/more"), 404, {{"Content-Length", "0"}}, ""},
        {get("/replaced"), 204, {}, ""},
        {get("/echo?q=1", "X-Echo: hi\r\n"), 202, {{"Content-Length", "12"}}, "/echo?q=1|hi"},
        {get("/throws"), 500, {{"Content-Length", "4"}}, "boom"},
        {get("/own-length"), 200, {{"content-length", "2"}}, "ok"},
    };
    for (const auto& c : cases) {
        // Each case gets a new client and so a new connection, which keeps one answer from
        // affecting how the next is read.
        const Reply reply = TestClient::to(cloud).exchange(c.request);
        ASSERT_FALSE(reply.error) << c.request << reply.error.message();
        EXPECT_EQ(reply.message.result_int(), c.status) << c.request;
        EXPECT_EQ(fields_of(reply.message), c.headers) << c.request;
        EXPECT_EQ(reply.message.body(), c.body) << c.request;
    }
    // Requests answered with 404 are recorded too, so the total equals the number of cases.
    EXPECT_EQ(cloud.requests().size(), std::size(cases));
    // Two POSTs, one of them with a query, and the GET that got 404. The path ending in "/more"
    // does not count.
    EXPECT_EQ(cloud.requests_to("/agent/authenticate").size(), 3u);
}

TEST(FakeCloud, SendsChunkedBodiesInChunksOfTheScriptedSize) {
    // Ten bytes by 4 give chunks of 4, 4 and 2. A chunk size of 0 sends the whole body as one
    // chunk, and an empty body has no data chunk at all.
    const struct {
        std::string body;
        std::size_t chunk_size;
        std::vector<std::uint64_t> chunks;
    } cases[] = {
        {"0123456789", 4, {4, 4, 2}},
        {"0123456789", 0, {10}},
        {"0123456789", 10, {10}},
        {"", 3, {}},
    };
    FakeCloud cloud;
    for (const auto& c : cases) {
        cloud.on("GET", "/download",
                 {.headers = {{"X-Kind", "blob"}}, .body = c.body, .chunked = true, .chunk_size = c.chunk_size,
                  .chunk_delay = 5ms});
        const Reply reply = TestClient::to(cloud).exchange(get("/download"));
        ASSERT_FALSE(reply.error) << reply.error.message();
        EXPECT_EQ(fields_of(reply.message), (Headers{{"X-Kind", "blob"}, {"Transfer-Encoding", "chunked"}}));
        EXPECT_EQ(reply.message.body(), c.body);
        EXPECT_EQ(reply.chunk_sizes, c.chunks) << c.body << " by " << c.chunk_size;
    }
}

TEST(FakeCloud, HoldsADelayedAnswerBackAtLeastTheDelay) {
    FakeCloud cloud;
    cloud.on("GET", "/slow", {.body = "late", .delay = 300ms});
    // Taken before connecting, so connection setup counts towards the measured time. That is
    // harmless for a lower bound.
    const auto start = std::chrono::steady_clock::now();
    const Reply reply = TestClient::to(cloud).exchange(get("/slow"));
    ASSERT_FALSE(reply.error) << reply.error.message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(reply.message.body(), "late");
}

// --- Connections --------------------------------------------------------------------------------------------------

TEST(FakeCloud, KeepsTheConnectionAliveUntilEitherSideAsksToClose) {
    FakeCloud cloud;
    cloud.on("GET", "/a", {.body = "A"});
    cloud.on("GET", "/bye", {.headers = {{"Connection", "close"}}, .body = "B"});

    TestClient first = TestClient::to(cloud);
    ASSERT_FALSE(first.connect());
    ASSERT_FALSE(first.send(get("/a")));
    EXPECT_EQ(first.read().message.body(), "A");
    ASSERT_FALSE(first.send(get("/unscripted")));
    EXPECT_EQ(first.read().message.result_int(), 404u);
    // Both requests leave in one write. The two reads that follow have to get one answer each, the
    // second possibly from bytes already buffered.
    ASSERT_FALSE(first.send(get("/a") + get("/a")));  // pipelined
    EXPECT_EQ(first.read().message.body(), "A");
    EXPECT_EQ(first.read().message.body(), "A");
    ASSERT_FALSE(first.send(get("/bye")));  // the server's "Connection: close"
    EXPECT_EQ(first.read().message.body(), "B");
    // Nothing was requested, so this read can end only through the server closing the connection.
    // An error without `timed_out` proves the close, whereas a connection left open would time
    // out.
    Reply after = first.read();
    EXPECT_FALSE(after.timed_out);
    EXPECT_TRUE(after.error);

    TestClient second = TestClient::to(cloud);
    ASSERT_FALSE(second.connect());
    ASSERT_FALSE(second.send(get("/a", "Connection: close\r\n")));  // the client's
    EXPECT_EQ(second.read().message.body(), "A");
    after = second.read();
    EXPECT_FALSE(after.timed_out);
    EXPECT_TRUE(after.error);

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 6u);
    // The first client sent five requests over one connection: "/a", "/unscripted", two pipelined
    // "/a" and "/bye". Connections are numbered from 1, so the second client's request carries 2.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(requests[i].connection, 1u) << i;
    EXPECT_EQ(requests[5].connection, 2u);
}

TEST(FakeCloud, ClosesWithoutAnAnswerWhenScriptedTo) {
    FakeCloud cloud;
    cloud.on("POST", "/drop", {.action = ScriptedResponse::Action::Close});
    const Reply reply = TestClient::to(cloud).exchange("POST /drop HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_FALSE(reply.timed_out);
    EXPECT_TRUE(reply.error);
    // The request is read and recorded in full, body included, before the connection is dropped.
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].body, "x");
}

TEST(FakeCloud, StopsPromptlyWithStalledDelayedAndIdleConnections) {
    auto cloud = std::make_unique<FakeCloud>();
    cloud->on("GET", "/stall", {.action = ScriptedResponse::Action::Stall});
    cloud->on("GET", "/never", {.delay = std::chrono::hours(1)});
    // Two chunks of one byte each with an hour of chunk delay, so this answer cannot complete
    // while the test runs.
    cloud->on("GET", "/trickle", {.body = "ab", .chunked = true, .chunk_size = 1, .chunk_delay = std::chrono::hours(1)});

    TestClient stalled = TestClient::to(*cloud);
    ASSERT_FALSE(stalled.connect());
    ASSERT_FALSE(stalled.send(get("/stall")));
    // Shows that the server is really holding the answer back. The timeout leaves the connection
    // open, so the same client can look for the close later.
    EXPECT_TRUE(stalled.read(1s).timed_out);

    TestClient delayed = TestClient::to(*cloud);
    ASSERT_FALSE(delayed.connect());
    ASSERT_FALSE(delayed.send(get("/never")));
    TestClient trickled = TestClient::to(*cloud);
    ASSERT_FALSE(trickled.connect());
    ASSERT_FALSE(trickled.send(get("/trickle")));
    TestClient idle = TestClient::to(*cloud);
    ASSERT_FALSE(idle.connect());
    TestClient raw(cloud->port());  // connected, no TLS handshake started
    ASSERT_FALSE(raw.connect());

    // Three requests are expected, for "/stall", "/never" and "/trickle"; the idle and raw
    // connections send none. Waiting for them ensures that the server is in the middle of each
    // answer when it is destroyed.
    ASSERT_TRUE(cloud->wait_for_requests(3, 20s));
    EXPECT_EQ(cloud->requests_to("/stall").size(), 1u);
    destroy_promptly(cloud);

    // Every connection was closed by the server, none merely left hanging.
    for (TestClient* client : {&stalled, &delayed, &trickled, &idle}) {
        // The peer is gone by now, so the read has to end with an error at once. A timeout would
        // mean that the socket was left open.
        const Reply reply = client->read();
        EXPECT_FALSE(reply.timed_out);
        EXPECT_TRUE(reply.error);
    }
}

// --- TLS and plain ------------------------------------------------------------------------------------------------

TEST(FakeCloud, CertificateVerifiesOnlyForItsNamesAndCa) {
    TestCa shared;
    TestCa stranger;
    // Accepts only OpenSSL's certificate failure, so a refused connection or another TLS error
    // cannot pass for the expected rejection.
    const auto verify_failed = [](const error_code& ec) {
        return ec.category() == asio::error::get_ssl_category() &&
               ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
    };
    // The first two rows rely on the default options covering both localhost and 127.0.0.1. Each
    // rejecting row changes one thing: the names in the certificate, its addresses, or the CA the
    // client trusts.
    const struct {
        const char* name;
        FakeCloud::Options options;
        const char* host;
        bool trust_stranger;
        bool accepted;
    } cases[] = {
        {"own CA, localhost", {}, "localhost", false, true},
        {"own CA, by IP", {}, "127.0.0.1", false, true},
        {"shared CA", {.ca = &shared}, "localhost", false, true},
        {"another name", {.certificate_names = {"other.example"}, .certificate_ips = {}}, "localhost", false, false},
        {"no IP", {.certificate_ips = {}}, "127.0.0.1", false, false},
        {"untrusted CA", {}, "localhost", true, false},
    };
    for (const auto& c : cases) {
        FakeCloud cloud(c.options);
        EXPECT_EQ(cloud.ca_file(), c.options.ca ? shared.ca_file() : cloud.ca_file()) << c.name;
        TestClient client(cloud.port(), c.trust_stranger ? stranger.ca_file() : cloud.ca_file(), c.host);
        const error_code ec = client.connect();
        if (c.accepted) {
            ASSERT_FALSE(ec) << c.name << ": " << ec.message();
            ASSERT_FALSE(client.send(get("/")));
            // Nothing is scripted, so a 404 is the proof that the connection carries HTTP after
            // the handshake.
            EXPECT_EQ(client.read().message.result_int(), 404u) << c.name;
        } else {
            EXPECT_TRUE(verify_failed(ec)) << c.name << ": " << ec.message();
        }
    }
}

TEST(FakeCloud, ServesPlainHttpWithoutTls) {
    FakeCloud cloud({.tls = false});
    EXPECT_EQ(cloud.base_url(), "http://localhost:" + std::to_string(cloud.port()));
    // An empty path is also what makes TestClient speak plain HTTP.
    EXPECT_TRUE(cloud.ca_file().empty());
    cloud.on("PUT", "/plain", {.status = 200, .body = "plain"});
    const Reply reply =
        TestClient(cloud.port()).exchange("PUT /plain HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_FALSE(reply.error) << reply.error.message();
    EXPECT_EQ(reply.message.body(), "plain");
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].body, "abc");
}

}  // namespace
}  // namespace tarnoki::testing
