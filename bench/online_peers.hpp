#pragma once
// What the benchmark drivers of a running agent share: the peers an online agent talks to inside the test sandbox
// (the fake cloud and the fake publish/subscribe service's consumer and producer at their built-in names, with one
// CA), scripted for the authorization and the calls every online agent makes; the CPU time of a process; inotify
// counts.

#include "bench/online_cloud.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_pulsar.hpp"
#include "support/proc_figures.hpp"
#include "support/sandbox.hpp"
#include "support/test_ca.hpp"

#include <sys/inotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnoki::testing {

// The command-and-control channel the cloud grants.
inline constexpr const char* kCommandChannel = "ws/v2/consumer/persistent/velkora/agents/device-1";

struct OnlinePeers {
    explicit OnlinePeers(Sandbox& sandbox)
        : cloud(FakeCloud::Options{.certificate_names = {"api.velkora.io"},
                                   .certificate_ips = {},
                                   .ca = &ca,
                                   .address = sandbox.address_of("api.velkora.io"),
                                   .port = 443,
                                   .host_name = "api.velkora.io"}),
          pulsar(pulsar_at(sandbox, "consumer.velkora.io")),
          producer(pulsar_at(sandbox, "producer.velkora.io")) {
        bench::script_online_cloud(cloud, kCommandChannel);
    }

    TestCa ca;
    FakeCloud cloud;
    FakePulsar pulsar;    // consumer.velkora.io: the command link and the log channels, the tunnel's consumer
    FakePulsar producer;  // producer.velkora.io: the tunnel's producer

private:
    FakePulsar::Options pulsar_at(Sandbox& sandbox, const char* host) {
        return FakePulsar::Options{.port = 443,
                                   .certificate_names = {host},
                                   .certificate_ips = {},
                                   .ca = &ca,
                                   .address = sandbox.address_of(host),
                                   .host_name = host};
    }
};

// Runs `run` inside the test sandbox (root and namespaces needed), then removes the sandbox's files; its status.
inline int in_sandbox(const std::function<int()>& run) {
    auto sandbox = Sandbox::enter();
    if (!sandbox) {
        std::cerr << "cannot enter the sandbox (needs root and namespaces): " << sandbox.error().message << "\n";
        return 1;
    }
    const int status = run();
    std::error_code ec;
    std::filesystem::remove_all(sandbox.value()->root(), ec);
    return status;
}

// Reads what inotify has queued on `fd` (non-blocking) and counts the events with any bit of `mask`.
inline long drain_inotify(int fd, std::uint32_t mask) {
    long count = 0;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<inotify_event*>(p);
            if (event->mask & mask) ++count;
            p += sizeof(inotify_event) + event->len;
        }
    }
    return count;
}

}  // namespace tarnoki::testing
