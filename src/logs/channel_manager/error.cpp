/*
 * Renders a ChannelProviderErr as text in two forms, both driven by one table that the error's
 * kind indexes. display fills the kind's template with the text, while debug writes the bare kind
 * name around an escaped copy of it.
 */
#include "logs/channel_manager/error.hpp"

#include "common/text_format.hpp"

#include <array>
#include <cstdio>

namespace tarnoki::channel_manager::manager {
namespace {

struct KindText {
    std::string_view name;
    std::string_view display;
};

// The rows follow the order of the Kind enumerators, since the enumerator's number is the index:
// NoGrants is 4 and finds the fifth row. A new kind needs its row at the matching place.
constexpr std::array<KindText, 8> kKinds{{
    {"WebSocketConnErr", "WebSocket connection failed: {}"},
    {"UnknownWebSocketTypeReturned", "Unknown type of web socket returned: {}"},
    {"CannotSendMsgErr", "Cannot send message: {}"},
    {"NoChannelFound", "No channel found for the given parameter: {}"},
    {"NoGrants", "No channel grants: {}"},
    {"TimeoutErr", "Timeout error: {}"},
    {"NoAcknowledgmentErr", "No ack received error: {}"},
    {"SocketErr", "Socket error: {}"},
}};

// at throws for a number past the table instead of reading beyond it.
const KindText& texts(ChannelProviderErr::Kind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

// A string literal as a debug form writes it: quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // The cast keeps bytes from 0x80 up, negative where char is signed, out of the
                // control range, so UTF-8 text passes unchanged.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char escaped[16];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string_view kind_name(ChannelProviderErr::Kind kind) { return texts(kind).name; }

std::string ChannelProviderErr::display() const { return common::format(texts(kind_).display, text_); }

std::string ChannelProviderErr::debug() const {
    return std::string(texts(kind_).name) + "(" + debug_quoted(text_) + ")";
}

}  // namespace tarnoki::channel_manager::manager
