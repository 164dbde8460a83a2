/*
 * Turns small text files of the kernel and the system into two facts: the operating system name
 * and a keyed device identifier. Each fact has a function that returns a Result and a wrapper that
 * passes a failure to fatal_error and so ends the process. The identifier is an HMAC over core
 * count, vendor and machine id joined in that order, so the cpuinfo parsing and its fallbacks feed
 * straight into it. Changing one of those rules can give a device a different identifier.
 */
#include "core/device_facts.hpp"
#include "common/ascii.hpp"

#include "common/hex.hpp"
#include "common/hmac_sha256.hpp"
#include "common/read_file.hpp"
#include "common/text_format.hpp"
#include "core/errors.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <utility>

namespace tarnoki::parts::api {
namespace {

using errors::ErrorCode;

// Calls `field(key, value)` for each "key : value" line; `block_end()` at each blank line and at the end.
template <class Field, class BlockEnd>
void for_each_cpuinfo_field(std::string_view text, Field field, BlockEnd block_end) {
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        // A last line without a line feed makes find return npos; substr then takes the whole rest
        // as the line, and the empty view ends the loop.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        const auto colon = line.find(':');
        if (common::trim_blanks(line).empty()) {
            block_end();
        } else if (colon != std::string_view::npos) {
            // The split is at the first colon, so a value may itself contain colons. A line that
            // has text but no colon is passed over.
            field(common::trim_blanks(line.substr(0, colon)), common::trim_blanks(line.substr(colon + 1)));
        }
    }
    // Closes a last block that no blank line follows. Text that does end in a blank line gets two
    // calls in a row, so a callback has to cope with an empty block.
    block_end();
}

// Counts the CPUs of a list such as "0-3,5".
std::optional<unsigned> count_cpu_list(std::string_view list) {
    list = common::trim_blanks(list);
    if (list.empty()) return std::nullopt;
    unsigned count = 0;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view range = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        const auto dash = range.find('-');
        unsigned first = 0, last = 0;
        const auto lo = range.substr(0, dash);
        if (std::from_chars(lo.data(), lo.data() + lo.size(), first).ec != std::errc()) return std::nullopt;
        // A number without a dash is a range of one.
        last = first;
        if (dash != std::string_view::npos) {
            const auto hi = range.substr(dash + 1);
            if (std::from_chars(hi.data(), hi.data() + hi.size(), last).ec != std::errc() || last < first)
                return std::nullopt;
        }
        // Both ends count: "0-3,5" adds 3 - 0 + 1 = 4, then 5 - 5 + 1 = 1, which makes 5.
        // Rejecting last < first beforehand keeps the unsigned subtraction from wrapping.
        count += last - first + 1;
    }
    return count;
}

// util-linux's names for the ARM "CPU implementer" codes.
std::string_view arm_implementer_name(unsigned code) {
    switch (code) {
        case 0x41: return "ARM";
        case 0x42: return "Broadcom";
        case 0x43: return "Cavium";
        case 0x44: return "DEC";
        case 0x46: return "FUJITSU";
        case 0x48: return "HiSilicon";
        case 0x49: return "Infineon";
        case 0x4d: return "Motorola/Freescale";
        case 0x4e: return "NVIDIA";
        case 0x50: return "APM";
        case 0x51: return "Qualcomm";
        case 0x53: return "Samsung";
        case 0x56: return "Marvell";
        case 0x61: return "Apple";
        case 0x66: return "Faraday";
        case 0x69: return "Intel";
        case 0x6d: return "Microsoft";
        case 0x70: return "Phytium";
        case 0xc0: return "Ampere";
        default: return "";
    }
}

std::string_view io_error_kind(int err) {
    switch (err) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EISDIR: return "IsADirectory";
        default: return "Other";
    }
}

// Any stat failure reads as absent, including a dangling symbolic link or a directory that may not
// be searched. A true result does not promise that the file can be read.
bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

common::Result<std::string> read_operating_system_name(const std::filesystem::path& ostype_path) {
    auto type = common::read_file(ostype_path);
    if (!type || type->empty()) return common::make_error(errors::report(ErrorCode::OperatingSystemNotDetected));
    std::string_view name = *type;
    // The empty case has already returned, so back() has a character to look at. The view points
    // into `type`, which is why the results are built as new strings.
    if (name.back() == '\n') name.remove_suffix(1);
    if (name == "Linux") return std::string("linux");
    if (name == "Windows") return std::string("windows");
    return common::make_error(common::format("{} - {} You had {}.", errors::code_text(ErrorCode::UnsupportedOperatingSystem),
                                             errors::to_text(ErrorCode::UnsupportedOperatingSystem), name));
}

std::string get_operating_system_name(const std::filesystem::path& ostype_path) {
    auto name = read_operating_system_name(ostype_path);
    // fatal_error does not return, so the dereference below is reached only with a value.
    if (!name) errors::fatal_error(name.error().message);
    return std::move(*name);
}

std::string physical_core_count(const MachineFactSources& sources) {
    if (auto cpuinfo = common::read_file(sources.cpuinfo)) {
        std::set<std::pair<std::string, std::string>> cores;
        std::string physical_id, core_id;
        for_each_cpuinfo_field(
            *cpuinfo,
            [&](std::string_view key, std::string_view value) {
                if (key == "physical id") physical_id = value;
                if (key == "core id") core_id = value;
            },
            [&] {
                // A block counts only when it has both ids. Four logical CPUs with the pairs
                // (0,0), (0,1), (0,0), (0,1) leave two entries in the set, hence "2". Clearing
                // both afterwards keeps one block's ids from completing the next.
                if (!physical_id.empty() && !core_id.empty()) cores.emplace(physical_id, core_id);
                physical_id.clear();
                core_id.clear();
            });
        if (!cores.empty()) return std::to_string(cores.size());
    }
    // Reached when cpuinfo is unreadable or gave no complete pair. This list holds logical CPUs,
    // so the count can exceed the number of cores where cores run several threads.
    if (auto present = common::read_file(sources.cpu_present)) {
        if (auto count = count_cpu_list(*present); count && *count > 0) return std::to_string(*count);
    }
    return "2";
}

std::string processor_vendor(const MachineFactSources& sources) {
    auto cpuinfo = common::read_file(sources.cpuinfo);
    if (!cpuinfo) return "";
    std::string vendor_id;
    std::string implementer;
    for_each_cpuinfo_field(
        *cpuinfo,
        [&](std::string_view key, std::string_view value) {
            // The first non-empty value wins, as cpuinfo repeats these fields for each CPU.
            if (key == "vendor_id" && vendor_id.empty()) vendor_id = value;
            if (key == "CPU implementer" && implementer.empty()) implementer = value;
        },
        [] {});
    if (!vendor_id.empty()) return vendor_id;
    std::string_view code = implementer;
    // from_chars does not accept a "0x" prefix even in base 16, so it has to go first: "0x41"
    // becomes "41", parses to 65 and names "ARM".
    if (code.starts_with("0x") || code.starts_with("0X")) code.remove_prefix(2);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value, 16);
    // The whole text must be hexadecimal; "0x41z" stops early and yields the empty vendor, just as
    // an unknown code does. An empty vendor does not stop compute_machine_id.
    if (code.empty() || ec != std::errc() || end != code.data() + code.size()) return "";
    return std::string(arm_implementer_name(value));
}

common::Result<std::string> compute_machine_id(std::string_view key, const MachineFactSources& sources) {
    // The second path is tried only if the first does not exist. A first file that exists but
    // cannot be read is an error, not a reason to move on, so the device does not silently switch
    // to another identifier.
    const std::filesystem::path* id_path = path_exists(sources.dbus_machine_id) ? &sources.dbus_machine_id
                                           : path_exists(sources.etc_machine_id) ? &sources.etc_machine_id
                                                                                 : nullptr;
    if (id_path == nullptr)
        return common::make_error("FileNotFound: Could not find the files containing the System ID");
    auto machine_id = common::read_file(*id_path);
    if (!machine_id)
        return common::make_error(common::format("{}: {}", io_error_kind(machine_id.error().err), machine_id.error().description()));
    // Joined without separators and without trimming the machine id: 4 cores and "GenuineIntel"
    // give "4GenuineIntel" followed directly by the file's content. Adding a separator or dropping
    // a line feed here would change the resulting identifier.
    const std::string joined = physical_core_count(sources) + processor_vendor(sources) + *machine_id;
    const auto mac = common::hmac_sha256(key, joined);
    if (!mac) return common::make_error("HMAC-SHA256 is not available");
    return common::to_hex(*mac);
}

std::string get_machine_id(std::string_view key, const MachineFactSources& sources) {
    auto id = compute_machine_id(key, sources);
    if (!id)
        errors::fatal_error(common::format("{} - {} {}", errors::code_text(ErrorCode::DeviceIdUnavailable),
                                           errors::to_text(ErrorCode::DeviceIdUnavailable), id.error().message));
    return std::move(*id);
}

}  // namespace tarnoki::parts::api
