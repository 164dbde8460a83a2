#pragma once
// What the last grant request said, for the senders: a program whose channel is granted but not connected, or whose
// grants are not known yet, must keep its log position until the channel is there.

#include "logs/channel_manager/grants.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnoki::channel_manager {

class GrantedChannels {
public:
    // A failed request (nothing) makes the grants unknown again.
    void remember(const std::optional<std::vector<ChannelGrant>>& grants);
    // Whether a log channel of that name is granted; nothing before the first answer and after a failed request.
    std::optional<bool> granted(const std::string& channel_name) const;

private:
    mutable std::mutex mutex_;
    std::optional<std::set<std::string>> names_;
};

using SharedGrantedChannels = std::shared_ptr<GrantedChannels>;

}  // namespace tarnoki::channel_manager
