/*
 * Feeds small system files from a temporary directory to the functions that detect the operating
 * system, count cores, name the processor vendor and derive a machine id. The fixture sets four
 * source paths but creates none of the files, so a test covers a missing source by not writing it.
 * The machine id builds on the other facts: core count, vendor and system id text are joined, and
 * the result is compared with an HMAC made by the openssl command. The read_ and compute_
 * functions return their errors, while the get_ functions log a fatal line and exit, so their
 * failures are checked in a child process.
 */
#include "core/device_facts.hpp"

#include "common/process.hpp"
#include "core/logging.hpp"
#include "support/fatal_line.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

namespace tarnoki::parts::api {
namespace {

constexpr std::string_view kKey = "vk8Rq2";

// Four logical processors in one package whose core ids run 0, 1, 0, 1. Counting distinct pairs of
// physical id and core id gives 2, while counting processor entries would give 4.
constexpr const char* kIntelCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 2\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 3\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 1\n\n";

// There is no vendor_id, physical id or core id here. The vendor has to come from the implementer
// code 0x41, and the core count from the list of present CPUs.
constexpr const char* kArmCpuinfo =
    "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nCPU implementer\t: 0x41\nCPU part\t: 0xd03\n\n"
    "processor\t: 1\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nCPU implementer\t: 0x41\nCPU part\t: 0xd03\n\n"
    "Hardware\t: BCM2835\n";

class DeviceFactsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The exit tests match what the child process writes to standard error, so the logger must
        // write to descriptor 2.
        log::setup({.global = log::Level::Info, .targets = {}, .fd = 2});
        sources = {.cpuinfo = dir / "cpuinfo",
                   .cpu_present = dir / "present",
                   .dbus_machine_id = dir / "dbus-machine-id",
                   .etc_machine_id = dir / "etc-machine-id"};
    }

    // HMAC-SHA256 of `data` by the openssl command, independent of the agent's code.
    static std::string openssl_hmac(std::string_view key, std::string_view data) {
        // Data and key travel as the positional parameters $1 and $2, after the "sh" that fills
        // $0, so the shell does not parse their content. printf %s adds no newline, so exactly the
        // bytes of data are hashed, including a newline that data itself ends with.
        auto out = common::run_process(
            {"sh", "-c", "printf %s \"$1\" | openssl dgst -sha256 -hmac \"$2\" -r", "sh", std::string(data),
             std::string(key)});
        if (!out || !out->success()) throw std::runtime_error("openssl failed");
        // With -r the digest comes first on the line. SHA-256 has 32 bytes, so its hex form is 64
        // characters, and the cut drops the input name behind it.
        return out->stdout_text.substr(0, 64);
    }

    testing::TempDir dir;
    MachineFactSources sources;
};

TEST_F(DeviceFactsTest, OperatingSystemName) {
    // The content is compared with its case: "linux" is refused although the accepted "Linux" is
    // reported in lower case. The line end is dropped before the text is quoted, so a lone newline
    // counts as an unsupported empty name and gives "You had .", whereas an empty file counts as
    // not detected.
    const struct {
        const char* content;
        const char* name;   // empty: refused
        const char* error;
    } cases[] = {
        {"Linux\n", "linux", ""},
        {"Linux", "linux", ""},
        {"Windows\n", "windows", ""},
        {"linux\n", "",
         "PLQ-E10004 - The operating system is compatible to run the binary but not compatible to proceed with "
         "Velkora. You had linux."},
        {"Darwin\n", "",
         "PLQ-E10004 - The operating system is compatible to run the binary but not compatible to proceed with "
         "Velkora. You had Darwin."},
        {"\n", "",
         "PLQ-E10004 - The operating system is compatible to run the binary but not compatible to proceed with "
         "Velkora. You had ."},
        {"", "", "PLQ-E10005 - Could not detect the operating system."},
    };
    for (const auto& c : cases) {
        const auto result = read_operating_system_name(dir.write("ostype", c.content));
        // An empty expected name selects the error branch.
        if (*c.name) {
            ASSERT_TRUE(result) << c.content;
            EXPECT_EQ(*result, c.name);
        } else {
            ASSERT_FALSE(result) << c.content;
            EXPECT_EQ(result.error().message, c.error);
        }
    }
    // A file that cannot be found gives the same error as an empty one.
    EXPECT_EQ(read_operating_system_name(dir / "absent").error().message,
              "PLQ-E10005 - Could not detect the operating system.");
    EXPECT_EQ(get_operating_system_name(), "linux");  // this machine's own kernel
}

TEST_F(DeviceFactsTest, UnsupportedOperatingSystemIsFatal) {
    const auto path = dir.write("ostype", "Darwin\n");
    // The function exits the process, so EXPECT_EXIT runs it in a child and checks the status and
    // the output there.
    EXPECT_EXIT(get_operating_system_name(path), ::testing::ExitedWithCode(1),
                testing::only_fatal_line("PLQ-E10004 - The operating system is compatible to run the binary but not "
                                         "compatible to proceed with Velkora. You had Darwin."));
    EXPECT_EXIT(get_operating_system_name(dir / "absent"), ::testing::ExitedWithCode(1),
                testing::only_fatal_line("PLQ-E10005 - Could not detect the operating system."));
}

TEST_F(DeviceFactsTest, PhysicalCoreCount) {
    // Core ids in cpuinfo win over the present list. Without them the ranges are added up:
    // "0-1,4-5,7" gives 2 + 2 + 1 = 5. A list that is missing, unparsable or reversed, such as
    // "3-1", leads to the fallback of 2.
    const struct {
        const char* cpuinfo;  // nullptr: no file
        const char* present;  // nullptr: no file
        const char* expected;
    } cases[] = {
        {kIntelCpuinfo, "0-3\n", "2"},  // hyper-threads share a core
        {kArmCpuinfo, "0-3\n", "4"},    // no core ids: the present CPUs
        {kArmCpuinfo, "0-1,4-5,7\n", "5"},
        {nullptr, "0\n", "1"},
        {kArmCpuinfo, nullptr, "2"},
        {kArmCpuinfo, "garbage\n", "2"},
        {kArmCpuinfo, "3-1\n", "2"},
        {nullptr, nullptr, "2"},
    };
    for (const auto& c : cases) {
        // Both files go first, or a case with nullptr would read what the case before it wrote.
        // Removing an absent file is no error.
        std::filesystem::remove(sources.cpuinfo);
        std::filesystem::remove(sources.cpu_present);
        if (c.cpuinfo) dir.write("cpuinfo", c.cpuinfo);
        if (c.present) dir.write("present", c.present);
        EXPECT_EQ(physical_core_count(sources), c.expected) << (c.present ? c.present : "(none)");
    }
}

TEST_F(DeviceFactsTest, ProcessorVendor) {
    // A vendor_id is passed through as it stands, and otherwise the hexadecimal implementer code
    // is mapped to a name. A code that is unknown or not a number gives an empty vendor instead of
    // an error.
    const struct {
        const char* cpuinfo;
        const char* expected;
    } cases[] = {
        {kIntelCpuinfo, "GenuineIntel"},
        {kArmCpuinfo, "ARM"},
        {"CPU implementer\t: 0x51\n", "Qualcomm"},
        {"CPU implementer\t: 0x42\n", "Broadcom"},
        {"CPU implementer\t: 0x99\n", ""},
        {"CPU implementer\t: zz\n", ""},
        {"processor\t: 0\n", ""},
    };
    for (const auto& c : cases) {
        dir.write("cpuinfo", c.cpuinfo);
        EXPECT_EQ(processor_vendor(sources), c.expected) << c.cpuinfo;
    }
    std::filesystem::remove(sources.cpuinfo);
    EXPECT_EQ(processor_vendor(sources), "");
}

TEST_F(DeviceFactsTest, MachineIdIsTheKeyedHashOfCoresVendorAndSystemId) {
    dir.write("cpuinfo", kIntelCpuinfo);
    dir.write("present", "0-3\n");
    dir.write("etc-machine-id", "0123456789abcdef0123456789abcdef\n");
    const auto id = compute_machine_id(kKey, sources);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{64}")));
    // The hashed text is the core count "2", the vendor and the raw content of the id file, joined
    // without separators. The newline at the end of the file is part of it, so trimming the file
    // would change the id.
    EXPECT_EQ(*id, openssl_hmac(kKey, "2GenuineIntel0123456789abcdef0123456789abcdef\n"));
    EXPECT_EQ(*compute_machine_id(kKey, sources), *id);  // stable

    dir.write("etc-machine-id", "0123456789abcdef0123456789abcdeF\n");
    EXPECT_NE(*compute_machine_id(kKey, sources), *id);  // one character changes it
    // Both calls read the same files at this point, so the key alone makes the difference.
    EXPECT_NE(*compute_machine_id("other!", sources), *compute_machine_id(kKey, sources));

    // The changed id file and the present list stay in place. The ARM data has no core ids, so the
    // count now comes from "0-3" and the text starts with "4ARM".
    dir.write("cpuinfo", kArmCpuinfo);
    EXPECT_EQ(*compute_machine_id(kKey, sources), openssl_hmac(kKey, "4ARM0123456789abcdef0123456789abcdeF\n"));
}

TEST_F(DeviceFactsTest, DbusMachineIdTakesPrecedence) {
    dir.write("cpuinfo", kArmCpuinfo);
    dir.write("present", "0-1\n");
    dir.write("etc-machine-id", "etc\n");
    dir.write("dbus-machine-id", "dbus\n");
    // Both id files exist, and the expected text holds only the D-Bus one. The two files are not
    // joined.
    EXPECT_EQ(*compute_machine_id(kKey, sources), openssl_hmac(kKey, "2ARMdbus\n"));
}

TEST_F(DeviceFactsTest, MissingOrUnreadableSystemId) {
    EXPECT_EQ(compute_machine_id(kKey, sources).error().message,
              "FileNotFound: Could not find the files containing the System ID");
    // The path now exists but cannot be read as a file. That is reported as the system's own
    // error, apart from the case where no id file is found.
    std::filesystem::create_directory(sources.dbus_machine_id);
    EXPECT_EQ(compute_machine_id(kKey, sources).error().message, "IsADirectory: Is a directory (os error 21)");
    // With the directory gone the not-found error is back, and get_machine_id puts it behind the
    // sentence for its own error code.
    std::filesystem::remove(sources.dbus_machine_id);
    EXPECT_EXIT(get_machine_id(kKey, sources), ::testing::ExitedWithCode(1),
                testing::only_fatal_line("PLQ-E10006 - Could not compute the machine fingerprint due to WMI or "
                                         "otherwise. FileNotFound: Could not find the files containing the System ID"));
}

TEST_F(DeviceFactsTest, UnavailableHmacIsAnErrorNotAnEmptyId) {
    // cpuinfo and the present list are left out on purpose: the count falls back to 2 and the
    // vendor is empty, and neither stops the id from being computed.
    dir.write("etc-machine-id", "etc\n");
    // No provider matches, so OpenSSL can fetch no HMAC until the properties are restored.
    ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=none"), 1);
    const auto id = compute_machine_id(kKey, sources);
    // The properties belong to the whole process. They are restored before the first assertion,
    // because a failing ASSERT returns at once and would leave later tests without an HMAC.
    EVP_set_default_properties(nullptr, "");
    // The message is evaluated only when the assertion fails, that is when id holds a value, so
    // the dereference is valid.
    ASSERT_FALSE(id) << "machine id: \"" << *id << '"';
    EXPECT_EQ(id.error().message, "HMAC-SHA256 is not available");
    // The same call succeeds once the provider can be fetched again, so the failure is not
    // remembered.
    EXPECT_TRUE(compute_machine_id(kKey, sources));
}

}  // namespace
}  // namespace tarnoki::parts::api
