// The entry point of test executables whose cases run inside the sandbox: it is entered before anything else,
// while the process still has one thread.

#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
    auto sandbox = tarnoki::testing::Sandbox::enter();
    if (!sandbox) {
        std::fprintf(stderr, "cannot enter the test sandbox (needs root and namespaces): %s\n",
                     sandbox.error().message.c_str());
        return 1;
    }
    if (std::getenv("VELKORA_KEEP_SANDBOX") == nullptr) {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(tarnoki::testing::Sandbox::current()->root(), ec);
        });
    } else {
        // Kept for a look afterwards: without an owner, later runs leave it alone.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove(tarnoki::testing::Sandbox::current()->owner_file(), ec);
        });
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
