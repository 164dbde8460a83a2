#include "core/system_info.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace tarnoki::parts::system_info {
namespace {

// Puts a directory of stand-in commands in front of PATH for one test.
class StandInPath {
public:
    StandInPath() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", (dir_.path().string() + ":" + old_).c_str(), 1);
    }
    ~StandInPath() { ::setenv("PATH", old_.c_str(), 1); }
    void add(std::string_view name, std::string_view script) {
        const auto path = dir_.write(name, script);
        ::chmod(path.c_str(), 0755);
    }
    void only_these() { ::setenv("PATH", dir_.path().c_str(), 1); }

private:
    testing::TempDir dir_;
    std::string old_;
};

TEST(SystemInfo, UnameOutputIsTakenRawWhateverTheExitStatus) {
    StandInPath path;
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

    boot.write("config-bad", "CONFIG_X=\xff\n");
    EXPECT_EQ(get_kernel_config("bad", boot.path()).error().message, "stream did not contain valid UTF-8");
    std::filesystem::create_directory(boot / "config-dir");
    EXPECT_EQ(get_kernel_config("dir", boot.path()).error().message, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tarnoki::parts::system_info
