#pragma once
// The channel manager's failures: a kind and one text each.

#include <boost/system/result.hpp>

#include <ostream>
#include <string>
#include <string_view>

namespace tarnoki::channel_manager::manager {

class ChannelProviderErr {
public:
    enum class Kind {
        WebSocketConnErr,
        UnknownWebSocketTypeReturned,
        CannotSendMsgErr,
        NoChannelFound,
        NoGrants,
        TimeoutErr,
        NoAcknowledgmentErr,
        SocketErr,
    };

    ChannelProviderErr() = default;  // results need one; never produced
    ChannelProviderErr(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

    // e.g. "No channel found for the given parameter: abc"
    std::string display() const;
    // e.g. NoChannelFound("abc"), the text quoted with its quotes and backslashes escaped
    std::string debug() const;

    friend bool operator==(const ChannelProviderErr&, const ChannelProviderErr&) = default;
    friend std::ostream& operator<<(std::ostream& out, const ChannelProviderErr& error) {
        return out << error.debug();
    }

private:
    Kind kind_ = Kind::SocketErr;
    std::string text_;
};

std::string_view kind_name(ChannelProviderErr::Kind kind);

template <class T>
using ChannelResult = boost::system::result<T, ChannelProviderErr>;

}  // namespace tarnoki::channel_manager::manager
