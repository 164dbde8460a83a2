/*
 * Builds the connect URLs of the tunnel's two websockets; the consumer's path carries a topic and
 * a subscription, both derived from the agent id, and both URLs carry their token in the query.
 */
#include "tunnel/tunnel_urls.hpp"

#include "common/ws/url_builder.hpp"

namespace tarnoki::parts::orvanta {
namespace {

// The base as configured, without the "/" that the path brings.
std::string_view base_of(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    // Strips every trailing slash, so "x//" and "x" give the same URL.
    return base;
}

}  // namespace

std::string consumer_topic(std::string_view agent_id) { return "orvanta-requests-" + std::string(agent_id); }

std::string consumer_subscription(std::string_view agent_id) { return "agent-" + std::string(agent_id); }

std::string consumer_url(std::string_view consumer_base_url, std::string_view agent_id, std::string_view token) {
    using common::ws::percent_encode;
    return std::string(base_of(consumer_base_url)) + "/" + percent_encode(consumer_topic(agent_id)) + "/" +
           percent_encode(consumer_subscription(agent_id)) + "?token=" + percent_encode(token) +
           "&subscriptionType=Failover";
}

std::string producer_url(std::string_view producer_base_url, std::string_view token) {
    using common::ws::percent_encode;
    // The topic goes in without percent-encoding: it is a constant of lowercase letters and a
    // hyphen.
    return std::string(base_of(producer_base_url)) + "/" + std::string(PRODUCER_TOPIC) +
           "?token=" + percent_encode(token);
}

}  // namespace tarnoki::parts::orvanta
