/*
 * Checks how the uname output and the kernel config file are read, using a script in place of
 * uname and a temporary boot directory. The uname text is kept raw, while the release is trimmed
 * when it becomes part of a file name.
 */
#include "core/system_info.hpp"

#include "support/stand_in_path.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tarnoki::parts::system_info {
namespace {

using testing::StandInPath;

TEST(SystemInfo, UnameOutputIsTakenRawWhateverTheExitStatus) {
    StandInPath path;
    // The script prints an invalid byte and exits with 3 for -a, and writes to standard error for
    // -r. The byte becomes U+FFFD, and neither the status nor the noise affects the result.
    path.add("uname",
             "#!/bin/sh\n"
             "if [ \"$1\" = -a ]; then printf 'Linux board 6.1.0 \\377 armv7l\\n'; exit 3; fi\n"
             "if [ \"$1\" = -r ]; then printf ' 6.1.0-rpi \\n'; echo noise >&2; fi\n");
    const auto info = get_uname_info();
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->description, "Linux board 6.1.0 \xEF\xBF\xBD armv7l\n");
    EXPECT_EQ(info->release, " 6.1.0-rpi \n");
}

TEST(SystemInfo, UnameThatCannotStartIsAFailure) {
    StandInPath path;
    path.only_these();
    const auto info = get_uname_info();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message, "No such file or directory (os error 2)");
}

TEST(SystemInfo, KernelConfig) {
    testing::TempDir boot;
    boot.write("config-6.1.0-rpi", "CONFIG_ARM=y\n");
    EXPECT_EQ(get_kernel_config("6.1.0-rpi\n", boot.path()).value(), "CONFIG_ARM=y\n");
    EXPECT_EQ(get_kernel_config(" \t6.1.0-rpi \n", boot.path()).value(), "CONFIG_ARM=y\n");
    EXPECT_EQ(get_kernel_config("5.0\n", boot.path()).error().message, "Kernel config not found");

    // Unlike the uname output, a config with invalid UTF-8 is refused and not repaired.
    boot.write("config-bad", "CONFIG_X=\xff\n");
    EXPECT_EQ(get_kernel_config("bad", boot.path()).error().message, "stream did not contain valid UTF-8");
    // An entry that exists but cannot be read keeps its own error instead of "not found".
    std::filesystem::create_directory(boot / "config-dir");
    EXPECT_EQ(get_kernel_config("dir", boot.path()).error().message, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tarnoki::parts::system_info
