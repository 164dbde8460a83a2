/*
 * Points the outside sources that the agent reads at things the fixture owns: files in a temporary
 * directory, a shell script and a local server. The constructor writes the files, then stores
 * their paths in `context`, which tests hand to the code under test and may alter before a call.
 * The constants serve both as the input written here and as the values tests expect.
 */
#pragma once
// An agent set up against the fake cloud: a configuration, fixed device facts, a stand-in "uname" and a log
// capture, with the cloud context pointing at all of them.

#include "api/cloud_context.hpp"
#include "core/device_facts.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/stand_in_path.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tarnoki::testing {

class CloudFixture : public ::testing::Test {
protected:
    static constexpr const char* kAgentId = "agent-1";
    static constexpr const char* kAgentSecret = "s3cr3t-value";
    static constexpr const char* kDeviceInfo = "Linux board 6.1.21-v7+ #1642 SMP armv7l GNU/Linux\n";
    // The line feed has to be trimmed before the release is used, as the config file written below
    // has none in its name.
    static constexpr const char* kRelease = "6.1.21-v7+\n";
    static constexpr const char* kKernelConfig = "CONFIG_ARM=y\nCONFIG_SMP=y\n";

    CloudFixture() {
        files.write("config/default.yml",
                    std::string("agent_id: ") + kAgentId + "\nagent_secret: " + kAgentSecret + "\n");
        files.write("ostype", "Linux\n");
        files.write("cpuinfo", "processor\t: 0\nCPU implementer\t: 0x41\n\nprocessor\t: 1\nCPU implementer\t: 0x41\n");
        files.write("present", "0-1\n");
        files.write("machine-id", "b08dfa6083e7567a1921a715000001fb\n");
        files.write("boot/config-6.1.21-v7+", kKernelConfig);
        // The script answers -a with the device info and -r with the release. Both texts sit
        // inside single quotes, so neither constant may contain one.
        stand_ins.add("uname", std::string("#!/bin/sh\ncase \"$1\" in -a) printf '%s' '") + kDeviceInfo +
                                   "';; -r) printf '%s' '" + kRelease + "';; esac\n");

        context.api_base_url = cloud.base_url();
        context.device_id_key = "vk8Rq2";
        context.config_path = files / "config/default.yml";
        context.device_facts.ostype = files / "ostype";
        // No file is written under the D-Bus path, which leaves machine-id as the one that can be
        // read.
        context.device_facts.machine = {.cpuinfo = files / "cpuinfo",
                                        .cpu_present = files / "present",
                                        .dbus_machine_id = files / "no-dbus-machine-id",
                                        .etc_machine_id = files / "machine-id"};
        context.device_facts.boot_dir = files / "boot";
        context.client.proxy = {};
        context.client.extra_ca_file = cloud.ca_file();
    }

    std::string machine_id() const {
        // Uses the agent's own function on the same key and files, so tests check that the id is
        // sent, not how it is derived.
        return parts::api::compute_machine_id(context.device_id_key, context.device_facts.machine).value();
    }

    FakeCloud cloud;
    TempDir files;
    StandInPath stand_ins;
    LogCapture log;
    parts::api::CloudContext context;
};

}  // namespace tarnoki::testing
