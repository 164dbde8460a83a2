/*
 * Pins the two text forms of a channel error: a readable sentence from display() and a
 * constructor-like form with a quoted argument from debug(). A table runs one plain text through
 * the kinds, then a second test covers text that needs escaping.
 */
#include "logs/channel_manager/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnoki::channel_manager::manager {
namespace {

using Kind = ChannelProviderErr::Kind;

struct ErrorCase {
    Kind kind;
    std::string display;
    std::string debug;
};

TEST(ChannelProviderErr, DisplayAndDebugFormsOfEveryKind) {
    // The text t needs no escaping, so these rows check only the wording and the kind's name.
    const ErrorCase cases[] = {
        {Kind::WebSocketConnErr, "WebSocket connection failed: t", "WebSocketConnErr(\"t\")"},
        {Kind::UnknownWebSocketTypeReturned, "Unknown type of web socket returned: t",
         "UnknownWebSocketTypeReturned(\"t\")"},
        {Kind::CannotSendMsgErr, "Cannot send message: t", "CannotSendMsgErr(\"t\")"},
        {Kind::NoChannelFound, "No channel found for the given parameter: t", "NoChannelFound(\"t\")"},
        {Kind::NoGrants, "No channel grants: t", "NoGrants(\"t\")"},
        {Kind::TimeoutErr, "Timeout error: t", "TimeoutErr(\"t\")"},
        {Kind::NoAcknowledgmentErr, "No ack received error: t", "NoAcknowledgmentErr(\"t\")"},
        {Kind::SocketErr, "Socket error: t", "SocketErr(\"t\")"},
    };
    for (const auto& c : cases) {
        const ChannelProviderErr error(c.kind, "t");
        EXPECT_EQ(error.display(), c.display);
        EXPECT_EQ(error.debug(), c.debug);
    }
}

TEST(ChannelProviderErr, DebugFormEscapesQuotesAndBackslashes) {
    const ChannelProviderErr error(Kind::NoGrants, "say \"hi\" \\ bye\n");
    // The raw literal keeps its backslashes, so the newline is expected here as a backslash
    // followed by n, while display() passes the real newline through.
    EXPECT_EQ(error.debug(), R"(NoGrants("say \"hi\" \\ bye\n"))");
    EXPECT_EQ(error.display(), "No channel grants: say \"hi\" \\ bye\n");
}

}  // namespace
}  // namespace tarnoki::channel_manager::manager
