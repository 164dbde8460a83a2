/*
 * Checks how DNS queries are written and how replies are recognised and read. A small byte writer
 * builds the messages field by field, so a case can put a wrong length, count or pointer exactly
 * where it wants one. Many replies share one header and question, which fixes the offsets that
 * later compression pointers use; a question of another length would shift them. A table pairs
 * each built message with the verdict of is_reply_to and the result of parse_reply, and further
 * tests cut short or enlarge a good message.
 */
#include "common/dns/dns_message.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tarnoki::common::dns;
using Bytes = std::vector<std::uint8_t>;

// Message bytes written field by field.
struct Writer {
    Bytes b;
    // Keeps the low eight bits of v and returns the writer, so that calls chain in wire order.
    Writer& u8(unsigned v) {
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    // High byte first, as DNS wants it: 0x1234 becomes 12 34.
    Writer& u16(unsigned v) { return u8(v >> 8).u8(v & 0xff); }
    // Each pass writes a length byte and its label: "web.example" gives 3, "web", 7, "example".
    // The name stays open, so the caller ends it with a zero byte or a pointer. Label lengths are
    // not checked.
    Writer& labels(std::string_view dotted) {  // without the terminating zero
        while (!dotted.empty()) {
            const auto dot = dotted.find('.');
            const auto label = dotted.substr(0, dot);
            u8(static_cast<unsigned>(label.size()));
            b.insert(b.end(), label.begin(), label.end());
            // Without a further dot the rest is the last label, and dropping all of it ends the
            // loop.
            dotted.remove_prefix(dot == std::string_view::npos ? dotted.size() : dot + 1);
        }
        return *this;
    }
    Writer& name(std::string_view dotted) { return labels(dotted).u8(0); }
    // The two top bits mark a compression pointer, the other 14 hold an offset from the start of
    // the message: 16 gives c0 10. A pointer ends the name, so no zero byte follows it.
    Writer& ptr(unsigned offset) { return u16(0xc000 | offset); }
    // Six 16-bit fields make 12 bytes, which is why the question's name starts at 12. The counts
    // are written as given, so a case can claim more records than it holds.
    Writer& header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0) {
        return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // Starts a record whose owner was written already: type, class, TTL and the data's length.
    Writer& fixed(unsigned type, unsigned length, unsigned klass = 1) { return u16(type).u16(klass).u16(0).u16(300).u16(length); }
    // Appends the bytes unchanged. They are not compared with the length given to fixed, and the
    // cases with wrong lengths rely on that.
    Writer& a(std::initializer_list<unsigned> bytes) {
        for (auto x : bytes) u8(x);
        return *this;
    }
};

constexpr unsigned kId = 0x1234;
constexpr unsigned kOk = 0x8180;  // response, recursion desired and available
constexpr unsigned kQname = 12;   // where the question's name starts
// 12 plus the length byte and three letters of "www".
constexpr unsigned kExample = 16;  // "example.com" inside it
const std::string kName = "www.example.com";

// Header and the question for kName.
Writer reply_head(unsigned type, unsigned an, unsigned flags = kOk, unsigned ns = 0, unsigned ar = 0) {
    // 12 bytes of header, 17 of name and 4 of type and class make 33, where the first record's
    // owner starts. An owner given as a pointer takes 2 bytes and fixed writes 10, so that
    // record's data starts at 45.
    Writer w;
    w.header(kId, flags, 1, an, ns, ar).name(kName).u16(type).u16(1);
    return w;
}

Query query(RecordType type = RecordType::a) { return Query{kId, kName, type}; }

TEST(DnsQuery, EncodesARecursiveQueryForOneQuestion) {
    const auto wire = encode_query(Query{0xbeef, "Www.Example.COM", RecordType::aaaa});
    ASSERT_TRUE(wire) << wire.error().message;
    Writer expected;
    // 0x0100 sets just the recursion-desired bit. The name is expected in lowercase although the
    // query was given in mixed case; 28 is the AAAA type.
    expected.header(0xbeef, 0x0100, 1, 0).name("www.example.com").u16(28).u16(1);
    EXPECT_EQ(*wire, expected.b);
}

TEST(DnsQuery, AcceptsOnlySendableNames) {
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and 61 letters: 189 + 3 + 61 = 253. With the first length
    // byte and the closing zero this fills the 255 bytes DNS allows, so one more letter must be
    // refused.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
    struct Case {
        std::string name;
        bool valid;
    };
    // The explicit length of 3 keeps the NUL inside its name; without it the string would end
    // there and test the valid name "a".
    const Case cases[] = {
        {"a", true},           {"a-b.c_d.example", true}, {label63 + ".com", true}, {longest, true},
        {"", false},           {".", false},               {"a..b", false},          {".a", false},
        {"a.", false},         {label63 + "a.com", false}, {longest + "b", false},   {"a b", false},
        {"a\tb", false},       {std::string("a\0b", 3), false}, {"a\x7f", false},   {"[::1]", false},
        {"a:b", false},        {"a/b", false},             {"a@b", false},           {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_name(c.name), c.valid);
        EXPECT_EQ(encode_query(Query{1, c.name, RecordType::a}).has_value(), c.valid);
    }
}

TEST(DnsQuery, IdsVary) {
    std::set<std::uint16_t> ids;
    for (int i = 0; i < 64; ++i) ids.insert(random_query_id());
    // Random 16-bit ids may collide, so the test asks for more than half to differ, not for 64
    // distinct ones. A constant id would leave a set of one.
    EXPECT_GT(ids.size(), 32u);
}

// The defaults describe a reply that belongs to the query but cannot be read. An expected list
// that is present but empty means something else: the reply was read and held no usable address.
struct ReplyCase {
    const char* what;
    std::function<Writer()> build;
    RecordType type = RecordType::a;
    bool is_reply = true;                              // is_reply_to's verdict
    std::optional<std::vector<std::string>> expected;  // addresses; none when the reply is rejected
    unsigned rcode = 0;
    bool truncated = false;
};

// In the cases with bad pointers the owner starts at 33. There ptr(33) points at itself or, after
// the label "x", back into its own name, while ptr(35) points at the type field behind it.
const ReplyCase kReplies[] = {
    {"one address", [] { return reply_head(1, 1).ptr(kQname).fixed(1, 4).a({192, 0, 2, 1}); },
     RecordType::a, true, std::vector<std::string>{"192.0.2.1"}},
    {"owner written out in other case",
     [] { return reply_head(1, 1).name("WWW.EXAMPLE.com").fixed(1, 4).a({192, 0, 2, 1}); }, RecordType::a, true,
     std::vector<std::string>{"192.0.2.1"}},
    {"question echoed in other case",
     [] {
         Writer w;
         w.header(kId, kOk, 1, 1).name("wWw.ExAmPlE.cOm").u16(1).u16(1).ptr(kQname).fixed(1, 4).a({192, 0, 2, 7});
         return w;
     },
     RecordType::a, true, std::vector<std::string>{"192.0.2.7"}},
    {"IPv6 address",
     [] {
         return reply_head(28, 1).ptr(kQname).fixed(28, 16).a({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
     },
     RecordType::aaaa, true, std::vector<std::string>{"2001:db8::1"}},
    {"records of the other type and of other names are left out",
     [] {
         // Two of the four records count: the first has the wrong type and the second belongs to
         // other.example.com. The rest are expected in message order.
         return reply_head(1, 4)
             .ptr(kQname).fixed(28, 16).a({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
             .labels("other").ptr(kExample).fixed(1, 4).a({192, 0, 2, 9})
             .ptr(kQname).fixed(1, 4).a({192, 0, 2, 2})
             .ptr(kQname).fixed(1, 4).a({192, 0, 2, 3});
     },
     RecordType::a, true, std::vector<std::string>{"192.0.2.2", "192.0.2.3"}},
    {"repeated address given once",
     [] { return reply_head(1, 2).ptr(kQname).fixed(1, 4).a({192, 0, 2, 1}).ptr(kQname).fixed(1, 4).a({192, 0, 2, 1}); },
     RecordType::a, true, std::vector<std::string>{"192.0.2.1"}},
    {"CNAME chain with compressed targets",
     [] {
         // www -> web.example.com (at 45) -> srv.example.com (at 63) -> address
         return reply_head(1, 3)
             .ptr(kQname).fixed(5, 6).labels("web").ptr(kExample)
             .ptr(45).fixed(5, 6).labels("srv").ptr(kExample)
             .ptr(63).fixed(1, 4).a({192, 0, 2, 4});
     },
     RecordType::a, true, std::vector<std::string>{"192.0.2.4"}},
    {"CNAME chain listed backwards",
     [] {
         // The question's own alias comes last, so a single pass in message order would miss the
         // address. A target written in full takes 4 + 8 + 4 + 1 = 17 bytes.
         return reply_head(1, 3)
             .name("srv.example.com").fixed(1, 4).a({192, 0, 2, 5})
             .name("web.example.com").fixed(5, 17).name("srv.example.com")
             .ptr(kQname).fixed(5, 17).name("web.example.com");
     },
     RecordType::a, true, std::vector<std::string>{"192.0.2.5"}},
    {"CNAME loop",
     [] {
         // The message is well formed, so it must be read and give an empty list; following the
         // aliases has to come to an end.
         return reply_head(1, 2)
             .ptr(kQname).fixed(5, 17).name("web.example.com")
             .name("web.example.com").fixed(5, 17).name("www.example.com");
     },
     RecordType::a, true, std::vector<std::string>{}},
    {"records of another class are left out",
     [] { return reply_head(1, 1).ptr(kQname).fixed(1, 4, 3).a({192, 0, 2, 1}); }, RecordType::a, true,
     std::vector<std::string>{}},
    {"authority and additional records are read past",
     [] {
         // One record in each section. The second has too little data for its type and the third
         // has the root as owner and no data, so both must be stepped over by their lengths.
         return reply_head(1, 1, kOk, 1, 1)
             .ptr(kQname).fixed(1, 4).a({192, 0, 2, 1})
             .ptr(kExample).fixed(6, 3).a({1, 2, 3})
             .u8(0).fixed(41, 0);
     },
     RecordType::a, true, std::vector<std::string>{"192.0.2.1"}},
    {"no such name", [] { return reply_head(1, 0, kOk | 3); }, RecordType::a, true, std::vector<std::string>{}, 3},
    {"server failure", [] { return reply_head(1, 0, kOk | 2); }, RecordType::a, true, std::vector<std::string>{}, 2},
    {"truncated: records not read",
     [] { return reply_head(1, 5, kOk | 0x0200).a({0xff, 0xff, 0xff}); }, RecordType::a, true,
     std::vector<std::string>{}, 0, true},
    {"bytes after the records are ignored",
     [] { return reply_head(1, 1).ptr(kQname).fixed(1, 4).a({192, 0, 2, 1}).a({0, 0, 0}); }, RecordType::a, true,
     std::vector<std::string>{"192.0.2.1"}},

    // Someone else's traffic.
    {"other id",
     [] {
         Writer w;
         // The rest matches, so the refusal rests on the id.
         w.header(kId + 1, kOk, 1, 0).name(kName).u16(1).u16(1);
         return w;
     },
     RecordType::a, false},
    {"a query, not a response",
     [] {
         Writer w;
         // 0x0100 lacks the top bit that marks a response.
         w.header(kId, 0x0100, 1, 0).name(kName).u16(1).u16(1);
         return w;
     },
     RecordType::a, false},
    {"other opcode", [] { return reply_head(1, 0, kOk | 0x0800); }, RecordType::a, false},
    {"no question",
     [] {
         Writer w;
         // The id matches, but nothing in the message tells which name it is about.
         w.header(kId, kOk | 1, 0, 0);
         return w;
     },
     RecordType::a, false},
    {"two questions",
     [] {
         Writer w;
         // Both questions are the right one, the second by pointer, so the refusal rests on their
         // number.
         w.header(kId, kOk, 2, 0).name(kName).u16(1).u16(1).ptr(kQname).u16(1).u16(1);
         return w;
     },
     RecordType::a, false},
    {"other name",
     [] {
         Writer w;
         w.header(kId, kOk, 1, 0).name("www.example.org").u16(1).u16(1);
         return w;
     },
     RecordType::a, false},
    {"a label holding the dot",
     [] {
         Writer w;
         // Joined with dots, the 11-byte label and "com" would read like the real name. Comparing
         // such joined text would wrongly accept this reply.
         w.header(kId, kOk, 1, 0).u8(11).a({'w', 'w', 'w', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}).labels("com").u8(0);
         w.u16(1).u16(1);
         return w;
     },
     RecordType::a, false},
    {"other type", [] { return reply_head(28, 0); }, RecordType::a, false},
    {"other class",
     [] {
         Writer w;
         w.header(kId, kOk, 1, 0).name(kName).u16(1).u16(3);
         return w;
     },
     RecordType::a, false},
    {"header only", [] {
         Writer w;
         // The count promises a question, but the message ends after 12 bytes.
         w.header(kId, kOk, 1, 0);
         return w;
     },
     RecordType::a, false},

    // Replies to the query that cannot be read.
    {"address of five bytes", [] { return reply_head(1, 1).ptr(kQname).fixed(1, 5).a({192, 0, 2, 1, 0}); }},
    {"IPv6 address of four bytes", [] { return reply_head(28, 1).ptr(kQname).fixed(28, 4).a({192, 0, 2, 1}); },
     RecordType::aaaa},
    {"more records counted than present", [] { return reply_head(1, 2).ptr(kQname).fixed(1, 4).a({192, 0, 2, 1}); }},
    {"record data past the end", [] { return reply_head(1, 1).ptr(kQname).fixed(1, 4).a({192, 0, 2}); }},
    {"pointer to itself", [] { return reply_head(1, 1).ptr(33).fixed(1, 4).a({192, 0, 2, 1}); }},
    {"pointer forward", [] { return reply_head(1, 1).ptr(35).fixed(1, 4).a({192, 0, 2, 1}); }},
    {"pointer back to the start of its own name",
     [] { return reply_head(1, 1).labels("x").ptr(33).fixed(1, 4).a({192, 0, 2, 1}); }},
    {"pointer past the end", [] { return reply_head(1, 1).u16(0xc000 | 500).fixed(1, 4).a({192, 0, 2, 1}); }},
    {"reserved label type", [] { return reply_head(1, 1).u8(0x41).a({1}).u8(0).fixed(1, 4).a({192, 0, 2, 1}); }},
    {"name longer than 255 bytes",
     [] {
         // Four labels of 63 take 4 * 64 = 256 bytes, and the closing zero makes 257. Each label
         // alone is legal; the total is not.
         Writer w = reply_head(1, 1);
         w.labels(std::string(63, 'a')).labels(std::string(63, 'b')).labels(std::string(63, 'c'));
         return w.name(std::string(63, 'd')).fixed(1, 4).a({192, 0, 2, 1});
     }},
    {"CNAME target shorter than its data",
     [] { return reply_head(1, 1).ptr(kQname).fixed(5, 8).ptr(kExample).a({0, 0, 0, 0, 0, 0}); }},
    {"CNAME target running past its data",
     [] { return reply_head(1, 1).ptr(kQname).fixed(5, 3).labels("web").ptr(kExample); }},
};

TEST(DnsReply, TableOfReplies) {
    for (const auto& c : kReplies) {
        SCOPED_TRACE(c.what);
        const auto message = c.build().b;
        const auto q = query(c.type);
        // The two verdicts are independent: a reply with a broken record still belongs to the
        // query.
        EXPECT_EQ(is_reply_to(message, q), c.is_reply);
        const auto reply = parse_reply(message, q);
        // A mismatch has to end the test here, because the lines below dereference both reply and
        // c.expected.
        ASSERT_EQ(reply.has_value(), c.expected.has_value()) << (reply ? "" : reply.error().message);
        if (!reply) continue;
        std::vector<std::string> addresses;
        for (const auto& a : reply->addresses) addresses.push_back(a.to_string());
        EXPECT_EQ(addresses, *c.expected);
        EXPECT_EQ(reply->rcode, c.rcode);
        EXPECT_EQ(reply->truncated, c.truncated);
    }
}

// Every message cut short must be refused, wherever the cut falls.
TEST(DnsReply, RejectsEveryTruncation) {
    // The last byte belongs to the last record's length field, so even a cut of one byte damages a
    // counted record. The alias target at 45 serves as owner of the next two records.
    const auto whole = reply_head(1, 3, kOk, 1, 1)
                           .ptr(kQname).fixed(5, 6).labels("web").ptr(kExample)
                           .ptr(45).fixed(1, 4).a({192, 0, 2, 4})
                           .ptr(45).fixed(28, 16).a({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})
                           .ptr(kExample).fixed(2, 2).ptr(kExample)
                           .u8(0).fixed(41, 0)
                           .b;
    const auto q = query();
    const auto reply = parse_reply(whole, q);
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->addresses.size(), 1u);
    EXPECT_EQ(reply->addresses[0].to_string(), "192.0.2.4");
    for (std::size_t size = 0; size < whole.size(); ++size) {
        EXPECT_FALSE(parse_reply(std::span(whole.data(), size), q)) << "cut at " << size;
    }
}

TEST(DnsReply, RejectsOversizedMessage) {
    auto message = reply_head(1, 1).ptr(kQname).fixed(1, 4).a({192, 0, 2, 1}).b;
    // The message is good before it grows, and trailing bytes are ignored in the table above, so
    // the refusal below comes from the size alone.
    ASSERT_TRUE(parse_reply(message, query()));
    message.resize(max_message_size + 1);
    EXPECT_FALSE(parse_reply(message, query()));
}

}  // namespace
