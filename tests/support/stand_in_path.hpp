#pragma once
// A directory of stand-in commands put in front of PATH for one test.

#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tarnoki::testing {

class StandInPath {
public:
    StandInPath() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", (dir_.path().string() + ":" + old_).c_str(), 1);
    }
    ~StandInPath() { ::setenv("PATH", old_.c_str(), 1); }
    StandInPath(const StandInPath&) = delete;
    StandInPath& operator=(const StandInPath&) = delete;

    // An executable script named `name`.
    void add(std::string_view name, std::string_view script) {
        const auto path = dir_.write(name, script);
        ::chmod(path.c_str(), 0755);
    }
    // Nothing but the stand-ins is found.
    void only_these() { ::setenv("PATH", dir_.path().c_str(), 1); }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string old_;
};

}  // namespace tarnoki::testing
