// The cost of the HTTP tunnel in an agent executable, inside the test sandbox, online against the fake cloud and
// the fake publish/subscribe service (consumer and producer) at their built-in names, with a local HTTP service on
// loopback. Small requests go one at a time, in turn through the tunnel (consumer frame in, local service, reply
// published on the producer) and directly to the same service with the project's HTTP client over a kept-alive
// connection; then each way again with CONCURRENCY requests in flight; last, one response of BIG_MIB MiB through
// the tunnel, with the agent's CPU time and peak memory around it. Prints one line of NAME=VALUE figures.
// Run as root.
// Usage: tunnel_bench [--requests N] [--concurrency C] [--throughput-requests N] [--big-mib M] [--strace FILE] AGENT

#include "bench/online_peers.hpp"
#include "common/base64.hpp"
#include "common/http/client.hpp"
#include "system/running_agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = tarnoki::common::http;
using namespace tarnoki::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kConsumer = "/orvanta-requests-device-1/agent-device-1";
constexpr const char* kProducer = "/orvanta-upstream";

struct Options {
    std::string agent;
    int requests = 2000;
    int concurrency = 64;
    int throughput_requests = 5000;
    int big_mib = 16;
    std::string strace;  // a file: the one-at-a-time phase runs under strace, which writes its record there
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

// A reply's body, decoded; empty when it does not decode.
std::string body_of(const json& reply) {
    auto body = tarnoki::common::base64_decode(reply.at("body").get<std::string>());
    return body ? std::move(*body) : std::string();
}

// The local service: a small answer, a big one, and when the latest request reached it.
class LocalService {
public:
    explicit LocalService(std::size_t big_bytes) : server_(FakeCloud::Options{.tls = false}) {
        server_.on("GET", "/small", [this](const RecordedRequest&) {
            arrived_.store(Clock::now().time_since_epoch().count());
            return ScriptedResponse{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = kSmall};
        });
        server_.on("GET", "/big", ScriptedResponse{.status = 200, .body = std::string(big_bytes, 'x')});
    }
    std::string url() const { return server_.base_url(); }
    Clock::time_point arrived() const { return Clock::time_point(Clock::duration(arrived_.load())); }
    static constexpr const char* kSmall = "{\"status\":\"ok\",\"uptime\":12345,\"name\":\"device-1\"}";

private:
    FakeCloud server_;
    std::atomic<Clock::rep> arrived_{0};
};

// The tunnel as the cloud drives it: a request frame on the consumer, the reply counted on the producer.
class Tunnel {
public:
    Tunnel(FakePulsar& consumer, int connection, FakePulsar& producer, std::string forward_url)
        : consumer_(consumer), connection_(connection), producer_(producer), forward_url_(std::move(forward_url)) {}

    void send(const std::string& path) {
        const json message = {{"type", "request"}, {"request_id", "r" + std::to_string(++sent_)},
                              {"guid", "g"},       {"forward_url", forward_url_},
                              {"method", "GET"},   {"path", path},
                              {"headers", json::object()}};
        consumer_.send_message(connection_, message.dump());
    }
    // Waits until `count` replies have arrived in all.
    bool wait_for_replies(std::size_t count, std::chrono::milliseconds timeout) {
        return producer_.wait_for_published(kProducer, count, timeout) >= count;
    }
    std::size_t sent() const { return sent_; }
    json last_reply() const { return json::parse(producer_.published_payloads(kProducer).back()); }

private:
    FakePulsar& consumer_;
    int connection_;
    FakePulsar& producer_;
    std::string forward_url_;
    std::size_t sent_ = 0;
};

// The project's HTTP client on a thread of its own, kept-alive connections to the local service.
class DirectClient {
public:
    DirectClient() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~DirectClient() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    DirectClient(const DirectClient&) = delete;
    DirectClient& operator=(const DirectClient&) = delete;

    bool get(const std::string& url) { return asio::co_spawn(io_, one(url), asio::use_future).get(); }
    // `count` requests with `concurrency` in flight; how many failed.
    int run(const std::string& url, int count, int concurrency) {
        std::vector<std::future<int>> loops;
        auto next = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < concurrency; ++i) loops.push_back(asio::co_spawn(io_, loop(url, count, next), asio::use_future));
        int failures = 0;
        for (auto& l : loops) failures += l.get();
        return failures;
    }

private:
    asio::awaitable<bool> one(std::string url) {
        // Named, not a temporary in the co_await: g++ 12 may destroy such a temporary twice.
        http::Request request{.method = boost::beast::http::verb::get, .url = std::move(url)};
        auto response = co_await client_.send(std::move(request));
        co_return response && response->status == 200;
    }
    asio::awaitable<int> loop(std::string url, int count, std::shared_ptr<std::atomic<int>> next) {
        int failures = 0;
        while (next->fetch_add(1) < count) failures += (co_await one(url)) ? 0 : 1;
        co_return failures;
    }
    static http::ClientOptions options() {
        http::ClientOptions o;
        o.proxy = {};
        return o;
    }

    asio::io_context io_{1};
    http::Client client_{io_.get_executor(), options()};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Attaches strace to every thread of `pid`, time-stamped, with each call's duration; the tracer's pid.
pid_t start_strace(pid_t pid, const std::string& out) {
    const pid_t tracer = ::fork();
    if (tracer == 0) {
        const auto pid_text = std::to_string(pid);
        ::execlp("strace", "strace", "-f", "-qq", "-ttt", "-T", "-o", out.c_str(), "-p", pid_text.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // strace gives no sign once it has attached to every thread; a second is ample.
    std::this_thread::sleep_for(1s);
    return tracer;
}

void stop_strace(pid_t tracer) {
    ::kill(tracer, SIGINT);
    int status = 0;
    ::waitpid(tracer, &status, 0);
}

int run(Sandbox& sandbox, const Options& options) {
    OnlinePeers peers(sandbox);
    FakePulsar& producer = peers.producer;
    // No programs and no channels: the tunnel is all the agent has to do.
    peers.cloud.on("GET", "/agent/authenticated/programs",
                   ScriptedResponse{.status = 200, .body = json{{"programs", json::array()}}.dump()});
    peers.cloud.on("GET", "/agent/authenticated/web-socket-channels", ScriptedResponse{.status = 200, .body = "[]"});
    const std::size_t big = static_cast<std::size_t>(options.big_mib) << 20;
    LocalService local(big);

    TempDir work;
    work.write("config/default.yml", "agent_id: device-1\nagent_secret: s3cret\n");
    RunningAgent agent({options.agent}, work.path(), {"SSL_CERT_FILE=" + peers.ca.ca_file().string()});
    const auto consumer = peers.pulsar.wait_for_connection(kConsumer, 120s);
    if (!consumer || !producer.wait_for_connection(kProducer, 120s) || !agent.running()) {
        std::cerr << "the agent never opened the tunnel; log:\n" << agent.log();
        return 1;
    }
    Tunnel tunnel(peers.pulsar, *consumer, producer, local.url());
    DirectClient direct;
    const auto small_url = local.url() + "/small";
    constexpr auto kLimit = 60s;

    // Warm-up: connections, allocators, caches on both ways.
    for (int i = 0; i < 200; ++i) {
        tunnel.send("/small");
        direct.get(small_url);
    }
    if (!tunnel.wait_for_replies(tunnel.sent(), kLimit)) {
        std::cerr << "the warm-up's replies never came; log:\n" << agent.log();
        return 1;
    }

    // One at a time, the two ways in turn, so that a change of the machine's speed touches both alike.
    std::vector<double> through, plain, inbound, outbound;
    int failures = 0;
    const pid_t tracer = options.strace.empty() ? 0 : start_strace(agent.pid(), options.strace);
    for (int i = 0; i < options.requests; ++i) {
        const auto start = Clock::now();
        tunnel.send("/small");
        if (!tunnel.wait_for_replies(tunnel.sent(), kLimit)) {
            std::cerr << "no reply within a minute; log:\n" << agent.log();
            return 1;
        }
        const auto end = Clock::now();
        const auto at_service = local.arrived();
        through.push_back(micros(end - start));
        inbound.push_back(micros(at_service - start));
        outbound.push_back(micros(end - at_service));
        const auto direct_start = Clock::now();
        failures += direct.get(small_url) ? 0 : 1;
        plain.push_back(micros(Clock::now() - direct_start));
    }
    if (tracer != 0) stop_strace(tracer);
    const auto reply = tunnel.last_reply();
    if (reply.at("status") != 200 ||
        body_of(reply) != LocalService::kSmall) {
        std::cerr << "unexpected reply through the tunnel: " << reply.dump() << "\n";
        return 1;
    }

    // Requests per second with `concurrency` in flight: through the tunnel the next goes out as a reply comes in.
    const auto cpu_start = cpu_seconds(agent.pid());
    const long wakeups_start = thread_wakeups(agent.pid());
    const auto tunnel_start = Clock::now();
    const auto base = tunnel.sent();
    const auto total = base + static_cast<std::size_t>(options.throughput_requests);
    for (int i = 0; i < options.concurrency && tunnel.sent() < total; ++i) tunnel.send("/small");
    for (auto done = base; done < total;) {
        const auto now_done = producer.wait_for_published(kProducer, done + 1, kLimit);
        if (now_done <= done) {
            std::cerr << "the tunnel stalled under load; log:\n" << agent.log();
            return 1;
        }
        for (; done < now_done; ++done)
            if (tunnel.sent() < total) tunnel.send("/small");
    }
    const double tunnel_seconds = std::chrono::duration<double>(Clock::now() - tunnel_start).count();
    const double cpu_per_request = (cpu_seconds(agent.pid()) - cpu_start) / options.throughput_requests;
    const double wakeups_per_request =
        static_cast<double>(thread_wakeups(agent.pid()) - wakeups_start) / options.throughput_requests;
    const auto direct_start = Clock::now();
    failures += direct.run(small_url, options.throughput_requests, options.concurrency);
    const double direct_seconds = std::chrono::duration<double>(Clock::now() - direct_start).count();

    // One big response: the agent's CPU and its peak resident memory before and after.
    const long hwm_before = status_field(agent.pid(), "VmHWM");
    const double big_cpu_start = cpu_seconds(agent.pid());
    const auto big_start = Clock::now();
    tunnel.send("/big");
    if (!tunnel.wait_for_replies(tunnel.sent(), 120s)) {
        std::cerr << "the big reply never came; log:\n" << agent.log();
        return 1;
    }
    const double big_seconds = std::chrono::duration<double>(Clock::now() - big_start).count();
    const double big_cpu = cpu_seconds(agent.pid()) - big_cpu_start;
    const long hwm_after = status_field(agent.pid(), "VmHWM");
    const long rss_after = status_field(agent.pid(), "VmRSS");
    const auto big_reply = tunnel.last_reply();
    const auto big_body = body_of(big_reply);
    const bool survived = agent.running();
    agent.stop();
    if (!survived || big_reply.at("status") != 200 || big_body.size() != big || failures != 0) {
        std::cerr << "status " << big_reply.at("status") << ", " << big_body.size() << " bytes, " << failures
                  << " direct failures, agent " << (survived ? "running" : "ended") << "; log:\n"
                  << agent.log();
        return 1;
    }

    const double p50 = percentile(through, 0.5), p99 = percentile(through, 0.99);
    const double d50 = percentile(plain, 0.5), d99 = percentile(plain, 0.99);
    std::printf("tunnel_p50_us=%.0f tunnel_p99_us=%.0f direct_p50_us=%.0f direct_p99_us=%.0f added_p50_us=%.0f "
                "added_p99_us=%.0f inbound_p50_us=%.0f outbound_p50_us=%.0f tunnel_rps=%.0f direct_rps=%.0f "
                "cpu_us_per_request=%.1f wakeups_per_request=%.2f big_seconds=%.3f big_cpu_s=%.3f hwm_before_kb=%ld "
                "hwm_after_kb=%ld rss_after_kb=%ld\n",
                p50, p99, d50, d99, p50 - d50, p99 - d99, percentile(inbound, 0.5), percentile(outbound, 0.5),
                options.throughput_requests / tunnel_seconds, options.throughput_requests / direct_seconds,
                cpu_per_request * 1e6, wakeups_per_request, big_seconds, big_cpu, hwm_before, hwm_after, rss_after);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> int { return i + 1 < argc ? std::stoi(argv[++i]) : 0; };
        if (arg == "--requests") options.requests = value();
        else if (arg == "--concurrency") options.concurrency = value();
        else if (arg == "--throughput-requests") options.throughput_requests = value();
        else if (arg == "--big-mib") options.big_mib = value();
        else if (arg == "--strace") options.strace = i + 1 < argc ? argv[++i] : "";
        else options.agent = std::filesystem::absolute(arg).string();
    }
    if (options.agent.empty() || options.requests <= 0 || options.concurrency <= 0 ||
        options.throughput_requests <= 0 || options.big_mib <= 0) {
        std::cerr << "usage: " << argv[0]
                  << " [--requests N] [--concurrency C] [--throughput-requests N] [--big-mib M] [--strace FILE] AGENT\n";
        return 2;
    }
    return in_sandbox([&] { return run(*Sandbox::current(), options); });
}
