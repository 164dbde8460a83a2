/*
 * Builds the address of a command-channel consumer. The random name is drawn separately and passed
 * in, so the URL depends on its arguments alone.
 */
#include "command/cc/connection_url.hpp"

#include "common/ws/url_builder.hpp"

#include <random>

namespace tarnoki::parts::cc {

std::string random_subscription_name() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once per thread; with no generator shared between workers, no lock is needed.
    thread_local std::mt19937 generator{std::random_device{}()};
    // Both bounds are inclusive: 62 characters give indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name;
    for (int i = 0; i < 10; ++i) name += kAlphabet[pick(generator)];
    return name;
}

std::string command_link_url(std::string_view consumer_base_url, std::string_view channel,
                             std::string_view subscription, std::string_view token) {
    return common::ws::build_url(consumer_base_url, {std::string(channel), std::string(subscription)},
                                 {{"subscriptionType", "Key_Shared"},
                                  {"receiverQueueSize", "50"},
                                  {"token", std::string(token)}});
}

}  // namespace tarnoki::parts::cc
