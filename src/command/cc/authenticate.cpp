/*
 * Asks the API for authorization and keeps just the channel and token of the answer. The context
 * is taken by value, so it lives in the coroutine frame across suspensions.
 */
#include "command/cc/authenticate.hpp"

#include "api/agent_api.hpp"

namespace tarnoki::parts::cc {

boost::asio::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(boost::asio::any_io_executor executor,
                                                                             api::CloudContext context) {
    api::AgentApi api(executor, std::move(context));
    auto answer = co_await api.authorize();
    if (!answer) co_return std::nullopt;
    co_return ApiSocketCreds{answer->commandAndControlChannel.channel, answer->commandAndControlChannel.token};
}

}  // namespace tarnoki::parts::cc
