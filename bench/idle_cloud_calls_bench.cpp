// The cloud calls of an idle online agent, seen from the cloud's side: an agent executable runs inside the test
// sandbox against the fake cloud and the fake publish/subscribe service at their built-in names (no programs), and
// over SECONDS after a warm-up this counts the REST requests, the TCP connections and TLS handshakes they came on
// (full or resumed), the reads of the trust store (opens of the CA file that SSL_CERT_FILE names, by inotify), the
// agent's CPU, and how often the tunnel (if the agent has one) connected. The trust store is the system's bundle
// with the test CA added. Run under tests/env/with-docker-env.sh, as root.
// Usage: idle_cloud_calls_bench AGENT [SECONDS]

#include "bench_programs.hpp"
#include "online_peers.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_pulsar.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "system/running_agent.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using namespace tarnoki::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Opens of one file, by anyone. Read as they come: inotify merges an event into an identical one still unread.
class FileOpens {
public:
    explicit FileOpens(const std::filesystem::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
        reader_ = std::thread([this] {
            while (!stop_) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 100) > 0) drain();
            }
        });
    }
    ~FileOpens() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    FileOpens(const FileOpens&) = delete;
    FileOpens& operator=(const FileOpens&) = delete;
    long count() const { return opens_; }

private:
    void drain() { opens_ += drain_inotify(fd_, IN_OPEN); }

    int fd_;
    std::atomic<long> opens_{0};
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

int run(const std::string& agent_binary, int seconds) {
    auto* sandbox = Sandbox::current();
    OnlinePeers peers(*sandbox);
    auto& [ca, cloud, pulsar, producer] = peers;
    cloud.on("GET", "/agent/authenticated/programs",
             ScriptedResponse{.status = 200, .body = json{{"programs", json::array()}}.dump()});
    cloud.on("GET", "/agent/authenticated/web-socket-channels", ScriptedResponse{.status = 200, .body = "[]"});

    TempDir work;
    const auto docker = tarnoki::bench::docker_for_agent(*sandbox, work);
    if (!docker) return 1;
    work.write("config/default.yml", "agent_id: device-1\nagent_secret: s3cret\n");
    // A trust store of a device's size: the system's bundle, plus the CA of the test peers.
    std::string bundle = TempDir::read("/etc/ssl/certs/ca-certificates.crt") + TempDir::read(ca.ca_file());
    const auto trust_store = work.write("trust-store.pem", bundle);
    FileOpens trust_store_reads(trust_store);

    RunningAgent agent({agent_binary}, work.path(), {"SSL_CERT_FILE=" + trust_store.string()});
    if (!pulsar.wait_for_connection("/" + std::string(kCommandChannel), 120s)) {
        std::cerr << "the agent never came online; log:\n" << agent.log();
        return 1;
    }
    // The tunnel starts last, after the command link; an agent that has one idles with it up, as on a device.
    const bool tunnel_connected = producer.wait_for_connection("/", 15s).has_value();
    if (!tunnel_connected && agent.log().find("Orvanta tunnel") != std::string::npos) {
        std::cerr << "the agent never connected its tunnel; log:\n" << agent.log();
        return 1;
    }
    std::this_thread::sleep_for(10s);  // past the start's one-off calls

    const auto requests = cloud.requests().size();
    const auto accepted = cloud.connections_accepted();
    const auto handshakes = cloud.tls_handshakes();
    const auto resumed = cloud.resumed_handshakes();
    const long reads = trust_store_reads.count();
    const double cpu = cpu_seconds(agent.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = cpu_seconds(agent.pid()) - cpu;
    const auto all = cloud.requests();
    const double minutes = seconds / 60.0;

    std::map<std::string, int> by_path;
    for (std::size_t i = requests; i < all.size(); ++i) ++by_path[all[i].method + " " + all[i].target];
    std::printf("over %d s, per minute:\n", seconds);
    std::printf("  REST requests:        %.1f\n", static_cast<double>(all.size() - requests) / minutes);
    for (const auto& [path, count] : by_path) std::printf("    %-60s %.1f\n", path.c_str(), count / minutes);
    std::printf("  connections accepted: %.1f\n", static_cast<double>(cloud.connections_accepted() - accepted) / minutes);
    std::printf("  TLS handshakes:       %.1f (%.1f of them resumed)\n",
                static_cast<double>(cloud.tls_handshakes() - handshakes) / minutes,
                static_cast<double>(cloud.resumed_handshakes() - resumed) / minutes);
    std::printf("  trust-store reads:    %.1f\n", static_cast<double>(trust_store_reads.count() - reads) / minutes);
    std::printf("  agent CPU:            %.2f s (%.3f %% of a core)\n", used / minutes, used * 100.0 / seconds);
    const auto log = agent.log();
    std::printf("  tunnel connections:   %zu (drops logged: %zu)\n", occurrences(log, "Orvanta tunnel connected"),
                occurrences(log, "Orvanta tunnel disconnected"));
    agent.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " AGENT [SECONDS]\n";
        return 2;
    }
    return in_sandbox(
        [&] { return run(std::filesystem::absolute(argv[1]).string(), argc > 2 ? std::stoi(argv[2]) : 60); });
}
