#pragma once
// Build-log reports of a deployment: each step's line, and the build's final mark (failed or completed).
// None of them ever stops a deployment; each logs its own outcome.

#include "api/cloud_context.hpp"
#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace tarnoki::parts::api {

inline constexpr std::string_view BUILD_LOG_TARGET = "tarnoki::parts::api::add_build_log";

// Sends "[Agent] <text>" for the build; an error line that the cloud accepted also marks the build failed.
// Fails only when the request could not be made or got no answer.
boost::asio::awaitable<common::Result<void>> add_log_to_build_deployment(const CloudContext& context,
                                                                         std::string_view build_id,
                                                                         std::string_view text, bool is_error);

boost::asio::awaitable<common::Result<void>> mark_build_deployment_as_failed(const CloudContext& context,
                                                                             std::string_view build_id);

boost::asio::awaitable<common::Result<void>> mark_build_deployment_as_completed(const CloudContext& context,
                                                                                std::string_view build_id);

// An answer's body as text: in the character set its Content-Type names (UTF-8 when none), bad bytes replaced.
std::string body_text(std::string_view body, std::string_view content_type);

}  // namespace tarnoki::parts::api
