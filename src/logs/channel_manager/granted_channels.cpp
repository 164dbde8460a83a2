/*
 * Keeps the log channel names of the latest grant answer behind a mutex.
 */
#include "logs/channel_manager/granted_channels.hpp"

namespace tarnoki::channel_manager {

void GrantedChannels::remember(const std::optional<std::vector<ChannelGrant>>& grants) {
    std::optional<std::set<std::string>> names;
    if (grants) {
        // An answer without log channels still leaves an empty set, so granted says false rather
        // than unknown.
        names.emplace();
        // A grant of another type never becomes a log channel.
        for (const auto& grant : *grants) {
            if (grant.type == "program-log-channel") names->insert(grant.channelName);
        }
    }
    // Taken only for the move; the set is built unlocked.
    std::lock_guard lock(mutex_);
    names_ = std::move(names);
}

std::optional<bool> GrantedChannels::granted(const std::string& channel_name) const {
    std::lock_guard lock(mutex_);
    if (!names_) return std::nullopt;
    return names_->contains(channel_name);
}

}  // namespace tarnoki::channel_manager
