#pragma once
// One request to the Docker Engine and its answer, on a connection of its own to the engine's Unix socket.
// A watchdog closes the socket when the time limit runs out, which fails whatever is pending; streams lift the
// limit once the answer's head is in.

#include "common/docker/error.hpp"
#include "common/http/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common::docker {

struct EngineRequest {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    std::string target;  // path and query, encoded
    std::optional<std::string> json_body;
    std::vector<http::Header> headers;  // sent after Host and User-Agent; checked by the caller
};

class EngineExchange {
public:
    using Clock = std::chrono::steady_clock;

    // Connects, sends the request and reads the answer's head (skipping interim answers), all within `limit`,
    // which stays in force until `lift_limit()`.
    static boost::asio::awaitable<DockerResult<std::unique_ptr<EngineExchange>>> start(
        boost::asio::any_io_executor executor, const std::filesystem::path& socket, const EngineRequest& request,
        Clock::duration limit);

    ~EngineExchange();
    EngineExchange(const EngineExchange&) = delete;
    EngineExchange& operator=(const EngineExchange&) = delete;

    unsigned status() const { return status_; }
    const std::string& content_type() const { return content_type_; }

    // The next piece of the body, none at its end. An error leaves the exchange unusable.
    boost::asio::awaitable<DockerResult<std::optional<std::string>>> read_some();
    // The rest of the body; more than `max_bytes` is a Protocol error.
    boost::asio::awaitable<DockerResult<std::string>> read_all(std::size_t max_bytes);

    void lift_limit();
    void close();

private:
    struct Wire;
    explicit EngineExchange(std::shared_ptr<Wire> wire);
    static boost::asio::awaitable<DockerResult<std::unique_ptr<EngineExchange>>> start_on_strand(
        boost::asio::any_io_executor strand, const std::filesystem::path& socket, const EngineRequest& request,
        Clock::duration limit);
    boost::asio::awaitable<DockerResult<std::optional<std::string>>> read_some_on_strand();
    DockerError failure(const boost::system::error_code& ec) const;

    std::shared_ptr<Wire> wire_;
    unsigned status_ = 0;
    std::string content_type_;
};

// The request's bytes as written to the socket.
std::string request_bytes(const EngineRequest& request);
// Its request line and the headers every request to the engine starts with.
std::string request_start(boost::beast::http::verb method, std::string_view target);

// The address of the engine's socket at `path`; one too long for a socket address is an error, not an exception.
boost::system::result<boost::asio::local::stream_protocol::endpoint> engine_endpoint(const std::filesystem::path& path);

}  // namespace tarnoki::common::docker
