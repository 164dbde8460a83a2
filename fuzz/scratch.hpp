#pragma once
// A private directory for a target's files (under TMPDIR, else /tmp), removed with the process's static objects.

#include "check.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarnoki::fuzz {

class Scratch {
public:
    explicit Scratch(const char* name) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velkora-fuzz-" + name +
                              "-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        root_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace tarnoki::fuzz
