#pragma once
// Debian's tinyproxy run for one test on 127.0.0.1, with a generated configuration.

#include "support/temp_dir.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnoki::testing {

class Tinyproxy {
public:
    struct Options {
        std::vector<std::uint16_t> connect_ports;  // ports CONNECT may reach
        std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
    };

    // Listening when constructed, unless the program is missing or would not start (see error()).
    explicit Tinyproxy(Options options);
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    // Empty when it is listening.
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string error_;
};

}  // namespace tarnoki::testing
