/*
 * Decodes HTTP chunked transfer coding as a state machine that takes one byte at a time, except
 * for chunk data, which it copies in runs. The states go round from size line to data to the line
 * end after it, until a zero size ends the body or a bad size fails it. All progress is kept in
 * members, so a piece may end anywhere, even between CR and LF. Errors met while feeding are only
 * stored; finish must be called after the last piece to learn the verdict.
 */
#include "deploy/pull/chunked_decoder.hpp"

#include <algorithm>

namespace tarnoki::parts::deploy::docker {

namespace {

// Checked after each digit, so size_ never grows past 0xffffffff * 16 + 15, far below the 64-bit
// limit.
constexpr std::uint64_t kMaxChunkSize = 0xffffffffu;

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void ChunkedDecoder::start_size_line() {
    state_ = State::SizeLine;
    phase_ = SizePhase::Leading;
    pending_cr_ = false;
    too_large_ = false;
    size_ = 0;
}

// For "1A;x" the size goes 1, then 1 * 16 + 10 = 26, and the rest after ";" is skipped. "5 5" is
// invalid because a digit may not follow Trailing, and "+ 5" because a blank may not follow the
// sign.
void ChunkedDecoder::size_line_char(char c) {
    if (phase_ == SizePhase::Extension || phase_ == SizePhase::Invalid) return;
    if (c == ';') {
        phase_ = phase_ == SizePhase::Digits || phase_ == SizePhase::Trailing ? SizePhase::Extension
                                                                              : SizePhase::Invalid;
    } else if (is_space(c)) {
        if (phase_ == SizePhase::Sign) phase_ = SizePhase::Invalid;
        else if (phase_ == SizePhase::Digits) phase_ = SizePhase::Trailing;
    } else if (c == '+') {
        phase_ = phase_ == SizePhase::Leading ? SizePhase::Sign : SizePhase::Invalid;
    } else if (const int digit = hex_value(c); digit >= 0 && phase_ != SizePhase::Trailing) {
        phase_ = SizePhase::Digits;
        // Leading zeros may run on for ever; only the value has to fit.
        if (!too_large_) {
            size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
            too_large_ = size_ > kMaxChunkSize;
        }
    } else {
        phase_ = SizePhase::Invalid;
    }
}

void ChunkedDecoder::end_size_line() {
    const bool valid =
        phase_ == SizePhase::Digits || phase_ == SizePhase::Trailing || phase_ == SizePhase::Extension;
    // Validity comes before the zero test: an empty line also leaves size_ at 0 and would
    // otherwise pass for the last chunk.
    if (!valid || too_large_) {
        state_ = State::Failed;
        failure_ = kInvalidChunkSize;
    } else if (size_ == 0) {
        state_ = State::Done;  // trailer fields, if any, are of no interest
    } else {
        state_ = State::Data;
        remaining_ = size_;
    }
}

void ChunkedDecoder::feed(std::string_view piece, std::string& out) {
    std::size_t at = 0;
    while (at < piece.size()) {
        switch (state_) {
            case State::Done:
            case State::Failed: return;
            case State::Data: {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, piece.size() - at));
                out.append(piece.substr(at, n));
                at += n;
                remaining_ -= n;
                if (remaining_ == 0) state_ = State::AfterData;
                break;
            }
            case State::AfterData: {
                // Data not followed by CRLF is still taken: the next size line starts right after it.
                const char c = piece[at++];
                // Comes before the state is set below, since it resets the state to SizeLine. A
                // bare LF after the data then counts as a leading blank of the size line.
                start_size_line();
                if (c == '\r') state_ = State::AfterDataCr;
                else size_line_char(c);
                break;
            }
            case State::AfterDataCr: {
                const char c = piece[at++];
                start_size_line();
                if (c != '\n') {
                    pending_cr_ = true;  // that CR opens the size line
                    // Steps back so that the SizeLine case reads this byte again, now with the CR
                    // pending. For "\r5" the CR becomes a leading blank and 5 the first digit.
                    --at;
                }
                break;
            }
            case State::SizeLine: {
                const char c = piece[at++];
                if (pending_cr_) {
                    pending_cr_ = false;
                    if (c == '\n') {
                        end_size_line();
                        break;
                    }
                    // No LF followed, so the held CR was an ordinary blank. In "5\r\r\n" the first
                    // CR is taken as a trailing blank, the second is held, and the LF ends the
                    // line with size 5.
                    size_line_char('\r');
                }
                if (c == '\r') pending_cr_ = true;
                else size_line_char(c);
                break;
            }
        }
    }
}

common::Result<void> ChunkedDecoder::finish() const {
    switch (state_) {
        case State::Done: return {};
        case State::Failed: return common::make_error(std::string(failure_));
        case State::Data: return common::make_error(std::string(kChunkExceedsResponse));
        // The body ended in a size line or around the line end after data, before any zero size.
        // An empty body lands here too.
        default: return common::make_error(std::string(kInvalidChunkedResponse));
    }
}

common::Result<std::string> decode_chunked_response(std::string_view body) {
    ChunkedDecoder decoder;
    std::string out;
    decoder.feed(body, out);
    // On failure the data decoded so far is dropped with out.
    if (auto verdict = decoder.finish(); !verdict) return verdict.error();
    return out;
}

}  // namespace tarnoki::parts::deploy::docker
