#pragma once
// The publish/subscribe frames of the command link: the envelope around each command, and its acknowledgement.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace tarnoki::parts::cc {

struct MessageEnvelope {
    std::string messageId;
    std::string payload;  // Base64 of the command's UTF-8 JSON text

    // The command text, or why it cannot be had.
    common::Result<std::string> decode_payload() const;
};

// Both members required as strings; other members ignored; a member given twice makes the frame unreadable.
common::Result<MessageEnvelope> decode_message_envelope(std::string_view frame_text);

// {"ack":true,"messageId":"<id>"}
std::string acknowledgement_frame(std::string_view message_id);

// Every command is acknowledged except a removal and payloads without a string "type".
bool should_acknowledge(std::string_view payload_text);

}  // namespace tarnoki::parts::cc
