/*
 * Builds the bytes of an address query and turns the bytes of a reply into a list of addresses.
 * Names on both sides are brought into one lowercase wire form, so plain string equality decides
 * whether a question, an alias or an address record matches. A bounds-checked cursor walks the
 * message in order: header, question, then records. The check of header and question is shared by
 * the quick match test and the full parse. Addresses are chosen only after the walk, because an
 * alias may stand after the address it leads to.
 */
#include "common/dns/dns_message.hpp"
#include "common/ascii.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>

namespace tarnoki::common::dns {

namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t header_size = 12;
constexpr std::uint16_t class_in = 1;
// Counts the length bytes and the final zero: a 253-character name has one more label than dots,
// so it takes 253 + 1 + 1 = 255 bytes.
constexpr std::size_t max_wire_name = 255;
constexpr std::size_t max_cname_hops = 16;

constexpr std::uint16_t flag_response = 0x8000;
constexpr std::uint16_t flag_truncated = 0x0200;
constexpr std::uint16_t flag_recursion_desired = 0x0100;


// Names are compared in wire form (length-prefixed lowercase labels, final zero byte): a label holding a dot
// cannot pass for two labels that way.
std::optional<std::string> wire_name(std::string_view name) {
    // Validity comes first because the length byte below relies on it: a label of 1 to 63
    // characters can look neither like the final zero nor like a compression pointer.
    if (!is_valid_name(name)) return std::nullopt;
    std::string wire;
    std::size_t start = 0;
    for (;;) {
        const auto dot = name.find('.', start);
        const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // "example.com" becomes 7 "example" 3 "com" 0, which is 13 bytes for 11 characters.
        wire.push_back(static_cast<char>(label.size()));
        for (char c : label) wire.push_back(ascii_lower(c));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    wire.push_back('\0');
    return wire;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// A cursor over a message it does not own, so the bytes must outlive it. The position never passes
// the end, which keeps `msg_.size() - pos_` from wrapping. A failed name may already have moved
// the position, so parsing has to stop at the first failure.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> message) : msg_(message) {}

    std::size_t pos() const { return pos_; }
    bool skip(std::size_t n) {
        if (msg_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (msg_.size() - pos_ < 2) return false;
        v = static_cast<std::uint16_t>((msg_[pos_] << 8) | msg_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    // Has no check of its own: the range must already have been passed by a successful `skip`.
    std::span<const std::uint8_t> bytes(std::size_t at, std::size_t n) const { return msg_.subspan(at, n); }

    // A possibly compressed name, in wire form. Every pointer must lead strictly before the previous one's target,
    // so a chain of pointers cannot loop.
    bool name(std::string& wire) {
        wire.clear();
        std::size_t cursor = pos_;
        // Starting the limit at the name itself makes the first pointer lead to earlier bytes too.
        std::size_t limit = pos_;
        bool jumped = false;
        for (;;) {
            if (cursor >= msg_.size()) return false;
            const std::uint8_t len = msg_[cursor];
            if (len == 0) {
                wire.push_back('\0');
                // After a jump the position already stands behind the first pointer, where the
                // next field begins; the cursor is then somewhere earlier in the message.
                if (!jumped) pos_ = cursor + 1;
                return wire.size() <= max_wire_name;
            }
            if ((len & 0xc0) == 0xc0) {
                if (cursor + 1 >= msg_.size()) return false;
                // The low six bits and the next byte form an offset from the start of the message:
                // 0xc0 0x0c gives 12, the first byte after the header, where the question's name
                // starts.
                const std::size_t target = static_cast<std::size_t>((len & 0x3f) << 8) | msg_[cursor + 1];
                if (target >= limit) return false;
                if (!jumped) pos_ = cursor + 2;
                jumped = true;
                limit = target;
                cursor = target;
                continue;
            }
            if ((len & 0xc0) != 0) return false;  // reserved label types
            if (msg_.size() - cursor - 1 < len) return false;
            // The last 1 reserves room for the final zero, so the name is refused before it can
            // outgrow the limit.
            if (wire.size() + 1 + len + 1 > max_wire_name) return false;
            wire.push_back(static_cast<char>(len));
            for (std::size_t i = 0; i < len; ++i) wire.push_back(ascii_lower(static_cast<char>(msg_[cursor + 1 + i])));
            cursor += 1 + len;
        }
    }

private:
    std::span<const std::uint8_t> msg_;
    std::size_t pos_ = 0;
};

struct Header {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::uint16_t questions = 0;
    std::uint16_t answers = 0;
    std::uint16_t authorities = 0;
    std::uint16_t additionals = 0;
};

// The order of the reads is the order of the fields on the wire, and `&&` stops at the first one
// that is cut off.
bool read_header(Reader& r, Header& h) {
    return r.u16(h.id) && r.u16(h.flags) && r.u16(h.questions) && r.u16(h.answers) && r.u16(h.authorities) &&
           r.u16(h.additionals);
}

// Reads the header and the question and checks them against the query; leaves `r` after the question.
bool read_matching_head(Reader& r, const Query& query, Header& h) {
    // An invalid query name matches no reply. `parse_reply` relies on this when it later
    // dereferences the wire name without a check.
    const auto expected = wire_name(query.name);
    if (!expected || !read_header(r, h)) return false;
    const unsigned opcode = (h.flags >> 11) & 0xf;
    // Exactly one question is required because only one is read, and the records are taken to
    // start right after it.
    if (h.id != query.id || !(h.flags & flag_response) || opcode != 0 || h.questions != 1) return false;
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    if (!r.name(name) || !r.u16(type) || !r.u16(klass)) return false;
    return name == *expected && type == static_cast<std::uint16_t>(query.type) && klass == class_in;
}

struct Alias {
    std::string owner;
    std::string target;
};

struct Address {
    std::string owner;
    ip::address address;
};

}  // namespace

// `label` counts the characters since the last dot. A leading or doubled dot fails at the dot
// itself, a final one at the closing check, so "a..b" and "a." are both refused.
bool is_valid_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
        if (!plain && c != '.') return false;
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (++label > 63) {
            return false;
        }
    }
    return label != 0;
}

std::uint16_t random_query_id() {
    std::uint16_t id = 0;
    // The call fails instead of waiting when the pool is not ready, so a lookup is not held up
    // here.
    if (::getrandom(&id, sizeof id, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof id)) return id;
    // Only before the kernel's pool is ready, early at boot: still different per query.
    static std::atomic<std::uint64_t> counter{0};
    // The counter changes the input even when two calls read the same clock value; the steps below
    // mix it into the 16 bits that are kept.
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) +
                      0x9e3779b97f4a7c15ULL * ++counter;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::uint16_t>(x ^ (x >> 31));
}

Result<std::vector<std::uint8_t>> encode_query(const Query& query) {
    const auto name = wire_name(query.name);
    if (!name) return make_error("not a valid DNS name");
    std::vector<std::uint8_t> out;
    // Header, name, then two bytes each for type and class: 12 + 13 + 4 = 29 bytes for
    // "example.com".
    out.reserve(header_size + name->size() + 4);
    put16(out, query.id);
    put16(out, flag_recursion_desired);
    // One question, followed by zero counts for answers, authorities and additionals.
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), name->begin(), name->end());
    put16(out, static_cast<std::uint16_t>(query.type));
    put16(out, class_in);
    return out;
}

// Looks no further than the question, so a message accepted here can still fail in `parse_reply`
// on its records.
bool is_reply_to(std::span<const std::uint8_t> message, const Query& query) {
    Reader r(message);
    Header h;
    return read_matching_head(r, query, h);
}

Result<Reply> parse_reply(std::span<const std::uint8_t> message, const Query& query) {
    if (message.size() > max_message_size) return make_error("DNS reply too large");
    Reader r(message);
    Header h;
    if (!read_matching_head(r, query, h)) return make_error("not a reply to the query");
    Reply reply;
    // A non-zero code is not an error here: it is handed to the caller along with whatever
    // addresses follow.
    reply.rcode = h.flags & 0xf;
    if (h.flags & flag_truncated) {
        reply.truncated = true;
        return reply;
    }

    std::vector<Alias> aliases;
    std::vector<Address> addresses;
    const unsigned records = unsigned{h.answers} + h.authorities + h.additionals;
    // Each record takes at least 11 bytes, so a lying count runs out of message quickly.
    for (unsigned i = 0; i < records; ++i) {
        // Records of the other two sections are walked for their structure only; a malformed one
        // still fails the whole reply.
        const bool in_answer = i < h.answers;
        std::string owner;
        std::uint16_t type = 0;
        std::uint16_t klass = 0;
        std::uint16_t length = 0;
        if (!r.name(owner) || !r.u16(type) || !r.u16(klass) || !r.skip(4) || !r.u16(length)) {
            return make_error("malformed DNS reply");
        }
        const std::size_t data_at = r.pos();
        if (!r.skip(length)) return make_error("malformed DNS reply");
        if (!in_answer || klass != class_in) continue;
        if (type == static_cast<std::uint16_t>(RecordType::cname)) {
            // The target may be compressed, and its pointers count from the start of the message,
            // so it needs a reader over the whole message rather than over the record's data. It
            // must end exactly where the data ends.
            Reader target_reader(message);
            target_reader.skip(data_at);
            std::string target;
            if (!target_reader.name(target) || target_reader.pos() != data_at + length) {
                return make_error("malformed DNS reply");
            }
            aliases.push_back({std::move(owner), std::move(target)});
        } else if (type == static_cast<std::uint16_t>(RecordType::a)) {
            if (length != 4) return make_error("malformed DNS reply");
            ip::address_v4::bytes_type b;
            std::copy_n(r.bytes(data_at, 4).begin(), 4, b.begin());
            addresses.push_back({std::move(owner), ip::address_v4(b)});
        } else if (type == static_cast<std::uint16_t>(RecordType::aaaa)) {
            if (length != 16) return make_error("malformed DNS reply");
            ip::address_v6::bytes_type b;
            std::copy_n(r.bytes(data_at, 16).begin(), 16, b.begin());
            addresses.push_back({std::move(owner), ip::address_v6(b)});
        }
    }

    // The names the answer is about: the question's and those its aliases lead to.
    std::vector<std::string> chain{*wire_name(query.name)};
    // With aliases a to b and b to c, a question for a gives the chain a, b, c, in whatever order
    // the records came. The first alias of an owner wins, and a target already in the chain ends
    // the walk.
    for (std::size_t hop = 0; hop < max_cname_hops; ++hop) {
        const auto alias = std::find_if(aliases.begin(), aliases.end(),
                                        [&](const Alias& a) { return a.owner == chain.back(); });
        if (alias == aliases.end()) break;
        if (std::find(chain.begin(), chain.end(), alias->target) != chain.end()) break;
        chain.push_back(alias->target);
    }
    const bool want_v4 = query.type == RecordType::a;
    for (const auto& a : addresses) {
        if (a.address.is_v4() != want_v4) continue;
        // An address owned by a name outside the chain does not answer the question, even if it
        // stands in the answer section.
        if (std::find(chain.begin(), chain.end(), a.owner) == chain.end()) continue;
        if (std::find(reply.addresses.begin(), reply.addresses.end(), a.address) != reply.addresses.end()) continue;
        reply.addresses.push_back(a.address);
    }
    return reply;
}

}  // namespace tarnoki::common::dns
