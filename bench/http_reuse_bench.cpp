// CPU per cloud call of the HTTP client: authorizations against the fake cloud over TLS, each through a Client of
// its own as the agent's calls are, in three ways in turn within one run (see README.md):
//   kept     - the defaults: kept-alive connections, one trust store for the process;
//   new      - a new connection for every call (nothing kept), sessions resumed, one trust store;
//   as-before - a new connection and a trust store read for every call, without resumption: what every call cost
//               before connections were kept and the TLS context shared.
// CPU is the calling thread's own (CLOCK_THREAD_CPUTIME_ID): the client's work, without the server's.
// Usage: http_reuse_bench [CALLS] [ROUNDS]

#include "common/http/client.hpp"
#include "common/http/tls.hpp"
#include "support/fake_cloud.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/x509.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = tarnoki::common::http;
using tarnoki::testing::FakeCloud;
using tarnoki::testing::ScriptedResponse;

enum class Mode { Kept, New, AsBefore };
constexpr const char* kNames[] = {"kept", "new", "as-before"};

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Changes the trust store's description without changing what it holds (the default directory named two ways),
// so that the next call reads it again, as every call did before.
void force_trust_store_read() {
    static bool toggle = false;
    toggle = !toggle;
    const std::string dir = X509_get_default_cert_dir();
    setenv(X509_get_default_cert_dir_env(), (toggle ? dir + "/" : dir).c_str(), 1);
}

asio::awaitable<int> calls(http::ClientOptions options, std::string url, int count, Mode mode) {
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        if (mode == Mode::AsBefore) force_trust_store_read();
        http::Client client(co_await asio::this_coro::executor, options);
        http::Request request{.method = boost::beast::http::verb::post,
                              .url = url,
                              .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                              .body = R"({"agent_id":"bench","agent_secret":"bench"})"};
        auto response = co_await client.send(std::move(request));
        if (!response || response->status != 200) ++failures;
    }
    co_return failures;
}

struct Figures {
    double cpu_per_call_us = 0;
    double wall_per_call_us = 0;
    double handshakes_per_call = 0;
    double resumed_per_call = 0;
    double loads_per_call = 0;
};

Figures measure(FakeCloud& cloud, Mode mode, int count) {
    http::ClientOptions options;
    options.proxy = {};
    options.extra_ca_file = cloud.ca_file();
    if (mode != Mode::Kept) options.idle_connection_limit = std::chrono::seconds(0);
    const auto handshakes = cloud.tls_handshakes();
    const auto resumed = cloud.resumed_handshakes();
    const auto loads = http::trust_store_loads();
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = thread_cpu_seconds();
    int failures = 0;
    {
        asio::io_context io(1);
        auto done = asio::co_spawn(io, calls(options, cloud.url("/agent/authorize"), count, mode), asio::use_future);
        io.run();
        failures = done.get();
    }
    Figures f;
    f.cpu_per_call_us = (thread_cpu_seconds() - cpu) * 1e6 / count;
    f.wall_per_call_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall).count() / count;
    f.handshakes_per_call = static_cast<double>(cloud.tls_handshakes() - handshakes) / count;
    f.resumed_per_call = static_cast<double>(cloud.resumed_handshakes() - resumed) / count;
    f.loads_per_call = static_cast<double>(http::trust_store_loads() - loads) / count;
    if (failures != 0) throw std::runtime_error(std::to_string(failures) + " calls failed");
    if (mode == Mode::AsBefore) unsetenv(X509_get_default_cert_dir_env());
    return f;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (count <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: http_reuse_bench [CALLS] [ROUNDS]\n");
        return 2;
    }
    FakeCloud cloud;
    cloud.on("POST", "/agent/authorize",
             ScriptedResponse{.status = 200,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = R"({"authorized":true,"cc":{"url":"wss://cc.example/ws","token":")" +
                                      std::string(180, 't') + R"("},"tunnel":null})"});
    measure(cloud, Mode::Kept, 5);  // warm-up: the first trust store read, the allocator

    std::vector<Figures> all[3];
    std::vector<double> new_over_kept, before_over_kept;
    for (int round = 0; round < rounds; ++round) {
        Figures f[3];
        // The order turns each round, so a drift of the machine's speed does not favour one way.
        for (int i = 0; i < 3; ++i) {
            const int m = (round + i) % 3;
            f[m] = measure(cloud, static_cast<Mode>(m), count);
            all[m].push_back(f[m]);
        }
        new_over_kept.push_back(f[1].cpu_per_call_us / f[0].cpu_per_call_us);
        before_over_kept.push_back(f[2].cpu_per_call_us / f[0].cpu_per_call_us);
    }

    std::printf("%d rounds of %d calls each way\n", rounds, count);
    std::printf("%-10s %14s %14s %16s %14s %16s\n", "way", "CPU us/call", "wall us/call", "handshakes/call",
                "resumed/call", "trust reads/call");
    for (int m = 0; m < 3; ++m) {
        std::vector<double> cpu, wall;
        for (const auto& f : all[m]) {
            cpu.push_back(f.cpu_per_call_us);
            wall.push_back(f.wall_per_call_us);
        }
        const auto& last = all[m].back();
        std::printf("%-10s %14.1f %14.1f %16.2f %14.2f %16.2f\n", kNames[m], median(cpu), median(wall),
                    last.handshakes_per_call, last.resumed_per_call, last.loads_per_call);
    }
    std::printf("CPU ratio new / kept:       median %.2f (min %.2f, max %.2f)\n", median(new_over_kept),
                *std::min_element(new_over_kept.begin(), new_over_kept.end()),
                *std::max_element(new_over_kept.begin(), new_over_kept.end()));
    std::printf("CPU ratio as-before / kept: median %.2f (min %.2f, max %.2f)\n", median(before_over_kept),
                *std::min_element(before_over_kept.begin(), before_over_kept.end()),
                *std::max_element(before_over_kept.begin(), before_over_kept.end()));
    return 0;
}
