/*
 * Gathers kernel facts by running uname twice and by reading the configuration file that matches a
 * release. Failures come back as error results, and no state is kept between calls.
 */
#include "core/system_info.hpp"
#include "common/ascii.hpp"

#include "common/process.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"

#include <sys/stat.h>

namespace tarnoki::parts::system_info {
namespace {

common::Result<std::string> uname_output(const char* flag) {
    auto output = common::run_process({"uname", flag}, common::kCommandTimeLimit);
    if (!output) return output.error();
    // Odd bytes are repaired here, whereas a kernel configuration that is not valid UTF-8 is
    // refused.
    return common::utf8_repair(output->stdout_text);
}

}  // namespace

common::Result<UnameInfo> get_uname_info() {
    auto description = uname_output("-a");
    if (!description) return description.error();
    auto release = uname_output("-r");
    if (!release) return release.error();
    return UnameInfo{std::move(*description), std::move(*release)};
}

common::Result<std::string> get_kernel_config(std::string_view release, const std::filesystem::path& boot_dir) {
    // A release straight from get_uname_info ends in a line feed, so it is trimmed before it
    // becomes part of the file name.
    const auto path = boot_dir / ("config-" + std::string(common::trim_blanks(release)));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return common::make_error("Kernel config not found");
    auto content = common::read_file(path);
    if (!content) return common::make_error(content.error().description());
    if (!common::utf8_is_valid(*content)) return common::make_error("stream did not contain valid UTF-8");
    return std::move(*content);
}

}  // namespace tarnoki::parts::system_info
