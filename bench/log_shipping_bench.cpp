// End-to-end log shipping of an agent executable, inside the test sandbox, against the fake cloud and the fake
// publish/subscribe service at their built-in names and the test Docker Engine: three programs with their channels,
// one of whose containers has written LINES lines before the agent starts. Prints the lines per second on the
// channel, the agent's CPU time and thread wake-ups per shipped line, the position-file writes, and the agent's CPU
// and wake-ups while it then idles online: in words on standard error, as one line of NAME=VALUE figures on standard
// output. Run under tests/env/with-docker-env.sh, as root.
// Usage: log_shipping_bench AGENT [LINES] [IDLE_SECONDS]

#include "common/base64.hpp"
#include "support/background_runtime.hpp"
#include "bench_programs.hpp"
#include "online_peers.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_pulsar.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "system/running_agent.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using namespace tarnoki::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Files moved into place in a directory: each position save replaces its file whole.
class ReplacedFiles {
public:
    explicit ReplacedFiles(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~ReplacedFiles() { ::close(fd_); }
    ReplacedFiles(const ReplacedFiles&) = delete;
    ReplacedFiles& operator=(const ReplacedFiles&) = delete;
    long count() {
        moved_ += drain_inotify(fd_, IN_MOVED_TO);
        return moved_;
    }

private:
    int fd_;
    long moved_ = 0;
};

int run(const std::string& agent_binary, long lines, int idle_seconds) {
    auto* sandbox = Sandbox::current();
    OnlinePeers peers(*sandbox);
    auto& [ca, cloud, pulsar, producer] = peers;

    TempDir work;
    auto docker = tarnoki::bench::docker_for_agent(*sandbox, work);
    if (!docker) return 1;

    // Three programs with a channel each; the first one's container has written every line before the agent starts.
    const std::string prefix = "bench-" + std::to_string(::getpid()) + "-";
    const std::string idle_script = "exec sleep 1000000";
    if (!tarnoki::bench::start_programs(*docker, cloud, prefix, "Bench",
                                        {"seq 1 " + std::to_string(lines) + "; " + idle_script, idle_script,
                                         idle_script})) {
        return 1;
    }
    const std::string shipped_path = "/ws/v2/producer/persistent/velkora/logs/program-log-channel-" + prefix + "1";
    auto cleanup = [&] { tarnoki::bench::remove_programs(*docker, prefix); };

    // The writer is done when the engine holds its last line.
    std::this_thread::sleep_for(3s);
    const auto positions = std::filesystem::path("/opt/velkora/programs/log_positions");
    std::filesystem::create_directories(positions);
    ReplacedFiles saves(positions);

    work.write("config/default.yml", "agent_id: device-1\nagent_secret: s3cret\n");
    std::vector<std::string> env{"SSL_CERT_FILE=" + ca.ca_file().string()};
    if (const char* level = std::getenv("LOG_FILTER_LEVEL")) env.push_back(std::string("LOG_FILTER_LEVEL=") + level);
    RunningAgent agent({agent_binary}, work.path(), env);
    std::string figures;  // one line of NAME=VALUE figures at the end, for bench/log_shipping.sh
    if (lines > 0) {
        const auto started = Clock::now();
        std::optional<Clock::time_point> first;
        double cpu_at_first = 0;
        long wakeups_at_first = 0;
        std::size_t shipped = 0;
        const auto deadline = started + std::chrono::seconds(60 + lines / 50);
        while (shipped < static_cast<std::size_t>(lines) && Clock::now() < deadline && agent.running()) {
            std::this_thread::sleep_for(200ms);
            shipped = pulsar.published_payloads(shipped_path).size();
            if (!first && shipped > 0) {
                first = Clock::now();
                cpu_at_first = cpu_seconds(agent.pid());
                wakeups_at_first = thread_wakeups(agent.pid());
            }
        }
        const auto last = Clock::now();
        const double cpu_at_last = cpu_seconds(agent.pid());
        const long wakeups_at_last = thread_wakeups(agent.pid());
        const long writes = saves.count();
        if (shipped < static_cast<std::size_t>(lines)) {
            std::cerr << "only " << shipped << " of " << lines << " lines arrived; agent log:\n" << agent.log();
            cleanup();
            return 1;
        }
        const double seconds = std::chrono::duration<double>(last - *first).count();
        const long batches = (lines + 99) / 100;
        std::fprintf(stderr, "lines shipped:            %zu (from the first arrival to the last: %.1f s)\n", shipped, seconds);
        std::fprintf(stderr, "lines per second:         %.1f\n", static_cast<double>(shipped) / seconds);
        std::fprintf(stderr, "agent CPU while shipping: %.2f s, %.1f us per line (%.1f us per line since its start)\n",
                    cpu_at_last - cpu_at_first, (cpu_at_last - cpu_at_first) * 1e6 / static_cast<double>(shipped),
                    cpu_at_last * 1e6 / static_cast<double>(shipped));
        std::fprintf(stderr, "position-file writes:     %ld for %ld full batches of 100 (%.2f per batch)\n", writes, batches,
                    static_cast<double>(writes) / static_cast<double>(batches));
        std::fprintf(stderr, "thread wake-ups:          %ld while shipping, %.2f per line\n", wakeups_at_last - wakeups_at_first,
                    static_cast<double>(wakeups_at_last - wakeups_at_first) / static_cast<double>(shipped));
        char line[256];
        std::snprintf(line, sizeof line, "lines_per_s=%.1f cpu_us_per_line=%.1f wakeups_per_line=%.2f writes_per_batch=%.2f ",
                      static_cast<double>(shipped) / seconds,
                      (cpu_at_last - cpu_at_first) * 1e6 / static_cast<double>(shipped),
                      static_cast<double>(wakeups_at_last - wakeups_at_first) / static_cast<double>(shipped),
                      static_cast<double>(writes) / static_cast<double>(batches));
        figures = line;
    } else {
        // Nothing to ship: the idle figure starts once the agent is online with its channels.
        const auto channel = "/ws/v2/producer/persistent/velkora/logs/program-log-channel-" + prefix;
        for (int i = 1; i <= 3; ++i) {
            if (!pulsar.wait_for_connection(channel + std::to_string(i), 120s)) {
                std::cerr << "the agent never opened its channels; log:\n" << agent.log();
                cleanup();
                return 1;
            }
        }
    }
    std::this_thread::sleep_for(5s);
    const double idle_from = cpu_seconds(agent.pid());
    const long idle_wakeups_from = thread_wakeups(agent.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double idle_cpu = cpu_seconds(agent.pid()) - idle_from;
    const double idle_wakeups = static_cast<double>(thread_wakeups(agent.pid()) - idle_wakeups_from) / idle_seconds;
    std::fprintf(stderr, "then online, 3 channels: %.2f s CPU in %d s (%.3f %% of a core), %.1f thread wake-ups a second\n",
                idle_cpu, idle_seconds, idle_cpu * 100.0 / idle_seconds, idle_wakeups);
    std::printf("%sidle_cpu_pct=%.3f idle_wakeups_per_s=%.1f\n", figures.c_str(), idle_cpu * 100.0 / idle_seconds,
                idle_wakeups);
    agent.stop();
    cleanup();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " AGENT [LINES] [IDLE_SECONDS]\n";
        return 2;
    }
    return in_sandbox([&] {
        return run(std::filesystem::absolute(argv[1]).string(), argc > 2 ? std::stol(argv[2]) : 100000,
                   argc > 3 ? std::stoi(argv[3]) : 60);
    });
}
