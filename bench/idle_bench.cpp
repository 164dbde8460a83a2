// The idle cost of an agent executable, inside the test sandbox, online against the fake cloud and the fake
// publish/subscribe service at their built-in names and the test Docker Engine: three programs with a running,
// silent container and a log channel each, and the command link open. After a warm-up it measures, over a window:
// the agent's CPU share, the TLS connections the fake servers accepted, and the connections kept open per origin;
// then its memory and threads, and whether the tunnel (when the agent has one) stayed connected throughout; then,
// with strace attached for a second window, the opens of the trust store and the TCP connects. Prints one line of NAME=VALUE figures. Run under tests/env/with-docker-env.sh, as root.
// Usage: idle_bench [--runner EMULATOR] [--bundle system|test] [--seconds S] [--warmup S] [--strace-seconds S] AGENT

#include "bench/bench_programs.hpp"
#include "bench/online_peers.hpp"
#include "support/fake_cloud.hpp"
#include "support/proc_figures.hpp"
#include "support/fake_pulsar.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "system/running_agent.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Options {
    std::string agent;
    std::string runner;
    bool system_bundle = true;
    int seconds = 60;
    int warmup = 10;
    int strace_seconds = 30;
};

// Output of a command, run to its end.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The agent's established TCP connections to port 443, counted per host name.
std::map<std::string, int> kept_connections(Sandbox& sandbox) {
    std::map<std::string, std::string> names;
    for (const char* host : {"api.velkora.io", "consumer.velkora.io", "producer.velkora.io", "updates.velkora.io"}) {
        names[sandbox.address_of(host)] = host;
    }
    std::map<std::string, int> kept;
    std::istringstream lines(command_output("ss -Htn state established '( dport = :443 )'"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string recv_q, send_q, local, peer;
        fields >> recv_q >> send_q >> local >> peer;
        const auto address = peer.substr(0, peer.rfind(':'));
        ++kept[names.contains(address) ? names[address] : address];
    }
    return kept;
}

// Connections the fake cloud accepted so far that carried a request.
std::uint64_t cloud_connections(const FakeCloud& cloud) {
    std::uint64_t highest = 0;
    for (const auto& request : cloud.requests()) highest = std::max(highest, request.connection);
    return highest;
}

// Runs strace on every thread of `pid` for `seconds` and returns its record of open and connect calls.
std::string strace_window(pid_t pid, int seconds, const std::filesystem::path& out) {
    const pid_t tracer = ::fork();
    if (tracer == 0) {
        const auto pid_text = std::to_string(pid);
        ::execlp("strace", "strace", "-f", "-qq", "-e", "trace=openat,open,connect", "-o", out.c_str(), "-p",
                 pid_text.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ::kill(tracer, SIGINT);
    int status = 0;
    ::waitpid(tracer, &status, 0);
    return TempDir::read(out);
}

long count_lines_with(const std::string& text, const std::string& needle) {
    long count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos) ++count;
    }
    return count;
}

int run(Sandbox& sandbox, const Options& options) {
    OnlinePeers peers(sandbox);
    auto& [ca, cloud, consumer, producer] = peers;

    TempDir work;
    auto docker = tarnoki::bench::docker_for_agent(sandbox, work);
    if (!docker) return 1;
    const std::string prefix = "idle-" + std::to_string(::getpid()) + "-";
    const std::string log_channels = "/ws/v2/producer/persistent/velkora/logs/program-log-channel-" + prefix;
    const std::string idle_script = "exec sleep 1000000";
    if (!tarnoki::bench::start_programs(*docker, cloud, prefix, "Idle", {idle_script, idle_script, idle_script})) {
        return 1;
    }
    auto cleanup = [&] { tarnoki::bench::remove_programs(*docker, prefix); };

    // The trust store: the test CA alone, or the system's bundle with the test CA added, as a device holds it.
    const auto bundle = work / "trust.pem";
    {
        std::ofstream out(bundle);
        if (options.system_bundle) out << TempDir::read(kSystemBundle);
        out << TempDir::read(ca.ca_file());
    }
    work.write("config/default.yml", "agent_id: device-1\nagent_secret: s3cret\n");
    std::vector<std::string> command;
    if (!options.runner.empty()) command.push_back(options.runner);
    command.push_back(options.agent);
    RunningAgent agent(command, work.path(), {"SSL_CERT_FILE=" + bundle.string()});

    const auto online_limit = options.runner.empty() ? 120s : 300s;
    bool online = consumer.wait_for_connection("/" + std::string(kCommandChannel) + "/", online_limit).has_value();
    for (int i = 1; online && i <= 3; ++i) {
        online = consumer.wait_for_connection(log_channels + std::to_string(i), online_limit).has_value();
    }
    if (!online || !agent.running()) {
        std::cerr << "the agent never opened its command link and log channels; log:\n" << agent.log();
        cleanup();
        return 1;
    }
    // The tunnel starts last, after the command link; an agent that has one idles with it up, as on a device.
    const bool tunnel_connected = producer.wait_for_connection("/", options.runner.empty() ? 15s : 60s).has_value();
    const bool has_tunnel = tunnel_connected || agent.log().find("Orvanta tunnel") != std::string::npos;
    if (has_tunnel && !tunnel_connected) {
        std::cerr << "the agent never connected its tunnel; log:\n" << agent.log();
        cleanup();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(options.warmup));
    const auto tunnel_connects_before = count_lines_with(agent.log(), "Orvanta tunnel connected");

    const auto cloud_before = cloud_connections(cloud);
    const auto consumer_before = consumer.connections().size();
    const auto producer_before = producer.connections().size();
    const double cpu_before = cpu_seconds(agent.pid());
    const long wakeups_before = thread_wakeups(agent.pid());
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    const double cpu = cpu_seconds(agent.pid()) - cpu_before;
    const auto wakeups = static_cast<double>(thread_wakeups(agent.pid()) - wakeups_before);
    const double minutes = options.seconds / 60.0;
    const auto handshakes = static_cast<double>(cloud_connections(cloud) - cloud_before +
                                                consumer.connections().size() - consumer_before +
                                                producer.connections().size() - producer_before);
    const auto kept = kept_connections(sandbox);
    const long rss = status_field(agent.pid(), "VmRSS");
    const long hwm = status_field(agent.pid(), "VmHWM");
    const long threads = status_field(agent.pid(), "Threads");

    const auto trace = strace_window(agent.pid(), options.strace_seconds, work / "strace.txt");
    const double traced_minutes = options.strace_seconds / 60.0;
    const auto bundle_opens = static_cast<double>(count_lines_with(trace, bundle.string()));
    const auto connects = static_cast<double>(count_lines_with(trace, "sin_port=htons(443)"));
    const bool survived = agent.running();
    // The tunnel counts as up when it connected before the window and neither dropped nor reconnected since.
    const auto log = agent.log();
    const bool tunnel_up = has_tunnel && tunnel_connects_before > 0 &&
                           count_lines_with(log, "Orvanta tunnel connected") == tunnel_connects_before &&
                           count_lines_with(log, "Orvanta tunnel disconnected") == 0;
    agent.stop();
    cleanup();
    if (!survived) {
        std::cerr << "the agent ended during the measurement; log:\n" << agent.log();
        return 1;
    }

    std::string kept_text;
    for (const auto& [host, count] : kept) {
        kept_text += (kept_text.empty() ? "" : ",") + host.substr(0, host.find('.')) + ":" + std::to_string(count);
    }
    std::printf("cpu_pct=%.3f wakeups_per_s=%.1f rss_kb=%ld hwm_kb=%ld threads=%ld handshakes_per_min=%.1f "
                "bundle_loads_per_min=%.1f connects_per_min=%.1f tunnel=%s kept=%s\n",
                cpu * 100.0 / options.seconds, wakeups / options.seconds, rss, hwm, threads, handshakes / minutes,
                bundle_opens / traced_minutes, connects / traced_minutes,
                has_tunnel ? (tunnel_up ? "up" : "dropped") : "none",
                kept_text.empty() ? "none" : kept_text.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--runner") options.runner = value();
        else if (arg == "--bundle") options.system_bundle = value() != "test";
        else if (arg == "--seconds") options.seconds = std::stoi(value());
        else if (arg == "--warmup") options.warmup = std::stoi(value());
        else if (arg == "--strace-seconds") options.strace_seconds = std::stoi(value());
        else options.agent = std::filesystem::absolute(arg).string();
    }
    if (options.agent.empty() || options.seconds <= 0 || options.strace_seconds <= 0) {
        std::cerr << "usage: " << argv[0] << " [--runner EMULATOR] [--bundle system|test] [--seconds S] [--warmup S]"
                  << " [--strace-seconds S] AGENT\n";
        return 2;
    }
    auto sandbox = Sandbox::enter();
    if (!sandbox) {
        std::cerr << "cannot enter the sandbox (needs root and namespaces): " << sandbox.error().message << "\n";
        return 1;
    }
    const int status = run(*sandbox.value(), options);
    std::error_code ec;
    std::filesystem::remove_all(sandbox.value()->root(), ec);
    return status;
}
