/*
 * Checks the text form of tunnel messages in both directions. A message is JSON that travels as
 * Base64 in the payload member of an outer JSON frame, so consumer_frame() builds what the reader
 * takes and open_producer_frame() opens what the writer makes. The writing tests pin the exact
 * bytes, key order and escaping included. The reading tests pin which members are required, which
 * are ignored, and which step an error names. Several tests loop over a table of cases, and no
 * state passes from one test to another.
 */
#include "tunnel/messages.hpp"

#include "common/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnoki::parts::orvanta {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using Request = TunnelMessage::Request;
using Response = TunnelMessage::Response;

// The JSON needs no escaping once it is Base64, which has neither quote nor reverse solidus. The
// message id goes in as it stands, so pass only ids that need no JSON escape.
std::string consumer_frame(std::string_view message_json, std::string_view message_id = "m-1") {
    return R"({"payload":")" + common::base64_encode(message_json) + R"(","messageId":")" + std::string(message_id) +
           R"("})";
}

// The JSON that a producer frame carries, and its context.
std::pair<std::string, std::string> open_producer_frame(const std::string& frame) {
    // The frame is cut apart as text rather than parsed, so member order and the absence of spaces
    // are checked as well.
    const std::string_view open = R"({"payload":")";
    const std::string_view middle = R"(","context":")";
    EXPECT_THAT(frame, StartsWith(open));
    // The first match is the true end of the payload, because Base64 text cannot contain a quote.
    const auto at = frame.find(middle);
    EXPECT_NE(at, std::string::npos);
    const std::string payload = frame.substr(open.size(), at - open.size());
    std::string context = frame.substr(at + middle.size());
    EXPECT_TRUE(context.ends_with(R"("})"));
    // Drops the closing quote and brace. The context keeps its escaped spelling, so an id with
    // special characters would come back as JSON text and not as the raw id.
    context.resize(context.size() - 2);
    return {common::base64_decode(payload).value(), context};
}

// Whole strings are compared instead of parsed JSON, so reordering members or adding a space fails
// here even though the meaning would be the same.
TEST(TunnelMessageWriting, WritesCompactJsonInFixedOrder) {
    const struct {
        // For a response, header_pairs = {} is an absent list and leaves the key out, while {{}}
        // is a present but empty list and is written as []. An absent body follows another rule:
        // its key stays, with null, and an empty request body is written as "".
        TunnelMessage message;
        // In the r3 case the headers map holds one value for a, while header_pairs keeps a=1 and
        // a=2 in order. In the last case the lone byte FF becomes EF BF BD, the UTF-8 form of the
        // replacement character U+FFFD.
        std::string_view json;
    } cases[] = {
        // The agent's own error reply: no pairs at all, body null.
        {{Response{.request_id = "r1", .status = 502, .headers = {}, .header_pairs = {}, .body = {}}},
         R"({"type":"response","request_id":"r1","status":502,"headers":{},"body":null})"},
        // An answer without usable headers: an empty pair list.
        {{Response{.request_id = "r2", .status = 204, .headers = {}, .header_pairs = {{}}, .body = {}}},
         R"({"type":"response","request_id":"r2","status":204,"headers":{},"header_pairs":[],"body":null})"},
        {{Response{.request_id = "r3",
                   .status = 65535,
                   .headers = {{"a", "2"}, {"b", "x"}},
                   .header_pairs = {{{"a", "1"}, {"a", "2"}, {"b", "x"}}},
                   .body = "aGk="}},
         R"({"type":"response","request_id":"r3","status":65535,"headers":{"a":"2","b":"x"},)"
         R"("header_pairs":[["a","1"],["a","2"],["b","x"]],"body":"aGk="})"},
        {{Request{.request_id = "q",
                  .guid = "g",
                  .forward_url = "http://h:1",
                  .method = "get",
                  .path = "/p?x=1",
                  .headers = {{"Accept", "*/*"}},
                  .body = ""}},
         R"({"type":"request","request_id":"q","guid":"g","forward_url":"http://h:1","method":"get",)"
         R"("path":"/p?x=1","headers":{"Accept":"*/*"},"body":""})"},
        {{Request{.request_id = "q", .guid = "g", .forward_url = "u", .method = "m", .path = "", .headers = {},
                  .body = {}}},
         R"({"type":"request","request_id":"q","guid":"g","forward_url":"u","method":"m","path":"","headers":{},)"
         R"("body":null})"},
        // Quote, reverse solidus and control characters escaped; DEL and non-ASCII text written as they are.
        {{Response{.request_id = "a\"b\\c\n\r\t\b\f\x01\x1f\x7f\xC3\xA9", .status = 0, .headers = {},
                   .header_pairs = {}, .body = {}}},
         "{\"type\":\"response\",\"request_id\":\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\xC3\xA9\","
         "\"status\":0,\"headers\":{},\"body\":null}"},
        // Text that is not UTF-8 is repaired rather than refused.
        {{Response{.request_id = "x\xFFy", .status = 1, .headers = {}, .header_pairs = {}, .body = {}}},
         "{\"type\":\"response\",\"request_id\":\"x\xEF\xBF\xBDy\",\"status\":1,\"headers\":{},\"body\":null}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_tunnel_message(c.message), c.json);
        // The producer frame carries exactly that text, and reading it back gives the message.
        const auto [json, context] = open_producer_frame(wrap_for_pulsar(c.message, "ctx"));
        // Both outputs are held against the same fixed text, so the frame cannot drift from what
        // write_tunnel_message() gives on its own.
        EXPECT_EQ(json, c.json);
        EXPECT_EQ(context, "ctx");
    }
}

TEST(TunnelMessageWriting, FramesEscapeTheContextAndTheMessageId) {
    const TunnelMessage reply{
        Response{.request_id = "r", .status = 400, .headers = {}, .header_pairs = {}, .body = {}}};
    // Left raw, the quote in this id would end the JSON string early, and the line break is not
    // allowed inside one. The expected frame spells them as \" and \n, and the reverse solidus as
    // \\.
    const std::string frame = wrap_for_pulsar(reply, "id\"with\\odd\nchars");
    EXPECT_EQ(frame, R"({"payload":")" + common::base64_encode(write_tunnel_message(reply)) +
                         R"(","context":"id\"with\\odd\nchars"})");
    EXPECT_EQ(acknowledgement_frame("m\"1\\2"), R"({"messageId":"m\"1\\2"})");
    // An id made of Base64 characters, the = fill included, must pass unchanged.
    EXPECT_EQ(acknowledgement_frame("CAEQAQ=="), R"({"messageId":"CAEQAQ=="})");
}

// Each message goes through a full consumer frame, so both layers are read. A repeated header name
// keeps its last value: A=1, B=2, A=3 gives A=3 and B=2.
TEST(TunnelMessageReading, UnwrapsRequestsAndResponses) {
    const struct {
        std::string_view json;
        // A null header_pairs reads the same as a missing one, while [] gives a present, empty
        // list. A response body stays Base64 text, here eA==, whereas a request body arrives
        // decoded.
        TunnelMessage expected;
    } cases[] = {
        // "type" anywhere; the other variant's keys and unknown members ignored; no body.
        {R"({"request_id":"r","guid":"g","forward_url":"http://h","method":"get","path":"/","headers":{},)"
         R"("status":7,"extra":[1],"type":"request"})",
         {Request{.request_id = "r", .guid = "g", .forward_url = "http://h", .method = "get", .path = "/",
                  .headers = {}, .body = {}}}},
        {R"({"type":"request","request_id":"r","guid":"g","forward_url":"f","method":"m","path":"p",)"
         R"("headers":{"A":"1","B":"2","A":"3"},"body":null})",
         {Request{.request_id = "r", .guid = "g", .forward_url = "f", .method = "m", .path = "p",
                  .headers = {{"A", "3"}, {"B", "2"}}, .body = {}}}},
        {R"({"type":"request","request_id":"r","guid":"g","forward_url":"f","method":"m","path":"p",)"
         R"("headers":{},"body":""})",
         {Request{.request_id = "r", .guid = "g", .forward_url = "f", .method = "m", .path = "p", .headers = {},
                  .body = ""}}},
        {R"({"type":"response","request_id":"r","status":65535,"headers":{"a":"b"}})",
         {Response{.request_id = "r", .status = 65535, .headers = {{"a", "b"}}, .header_pairs = {}, .body = {}}}},
        {R"({"type":"response","request_id":"r","status":0,"headers":{},"header_pairs":null,"body":null})",
         {Response{.request_id = "r", .status = 0, .headers = {}, .header_pairs = {}, .body = {}}}},
        {R"({"type":"response","request_id":"r","status":200,"headers":{},"header_pairs":[],"body":"eA=="})",
         {Response{.request_id = "r", .status = 200, .headers = {}, .header_pairs = {{}}, .body = "eA=="}}},
        {R"({"type":"response","request_id":"r","status":200,"headers":{},"header_pairs":[["a","1"],["a","2"]]})",
         {Response{.request_id = "r", .status = 200, .headers = {}, .header_pairs = {{{"a", "1"}, {"a", "2"}}},
                   .body = {}}}},
    };
    for (const auto& c : cases) {
        const auto unwrapped = unwrap_from_pulsar(consumer_frame(c.json, "id-9"));
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a value.
        ASSERT_TRUE(unwrapped.has_value()) << c.json << ": " << unwrapped.error().message;
        EXPECT_EQ(unwrapped->first, c.expected) << c.json;
        EXPECT_EQ(unwrapped->second, "id-9");
    }
    // The service's other frame members are ignored.
    const std::string request = R"({"type":"request","request_id":"r","guid":"g","forward_url":"f","method":"m",)"
                                R"("path":"p","headers":{}})";
    // Here payload comes last and messageId first, the reverse of consumer_frame(), so the reader
    // may not depend on member order.
    const auto with_extras = unwrap_from_pulsar(R"({"messageId":"m","publishTime":"2026-01-01T00:00:00Z",)"
                                                R"("properties":{},"redeliveryCount":0,"payload":")" +
                                                common::base64_encode(request) + R"("})");
    ASSERT_TRUE(with_extras.has_value()) << with_extras.error().message;
    EXPECT_EQ(with_extras->second, "m");
}

// Repeats are harmless in members that are skipped and in the headers map, where the last value
// wins. They are an error for a field that the frame or the message itself defines, since it would
// be unclear which value counts.
TEST(TunnelMessageReading, RepeatedNamesMatterOnlyWhereTheFormatReadsThem) {
    const std::string request = R"({"type":"request","request_id":"r","guid":"g","forward_url":"f","method":"m",)"
                                R"("path":"p","headers":{"A":"1","A":"2"},"extra":{"k":1,"k":[{"x":1,"x":2}]}})";
    const std::string payload = common::base64_encode(request);
    // The repeats inside the message, in headers and in extra, are present in all of these frames
    // too, because they share one payload.
    const std::string readable[] = {
        // Inside a member the frame does not read, and that member itself repeated.
        R"({"messageId":"m","properties":{"k":"1","k":"2"},"payload":")" + payload + R"("})",
        R"({"properties":{},"payload":")" + payload + R"(","properties":{"a":{"b":1,"b":2}},"messageId":"m"})",
        R"({"messageId":"m","payload":")" + payload + R"(","publishTime":"x","publishTime":"y"})",
    };
    for (const auto& frame : readable) {
        const auto unwrapped = unwrap_from_pulsar(frame);
        ASSERT_TRUE(unwrapped.has_value()) << frame << ": " << unwrapped.error().message;
        EXPECT_EQ(unwrapped->second, "m");
        EXPECT_EQ(std::get<Request>(unwrapped->first.value).headers, (std::map<std::string, std::string>{{"A", "2"}}));
    }
    // Here messageId, which the frame does read, appears with two values, m and n. The whole error
    // text is compared, so neither value may be picked silently.
    const auto twice = unwrap_from_pulsar(R"({"messageId":"m","payload":")" + payload + R"(","messageId":"n"})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message, "invalid consumer frame: duplicate field `messageId`");
}

// The limit counts objects and arrays together. The payload is a string at this stage, so the
// nesting of the message inside it adds nothing to the frame's depth.
TEST(TunnelMessageReading, TakesSixtyFourLevelsOfNestingAndRefusesMore) {
    const auto with_depth = [](std::size_t levels) {
        // The frame's own object is the first level.
        const std::string nested = std::string(levels - 1, '[') + std::string(levels - 1, ']');
        return R"({"messageId":"m","extra":)" + nested + R"(,"payload":")" +
               common::base64_encode(R"({"type":"response","request_id":"r","status":1,"headers":{}})") + R"("})";
    };
    EXPECT_TRUE(unwrap_from_pulsar(with_depth(64)).has_value());
    const auto deeper = unwrap_from_pulsar(with_depth(65));
    ASSERT_FALSE(deeper.has_value());
    EXPECT_THAT(deeper.error().message, StartsWith("invalid consumer frame: invalid JSON: nesting deeper than 64"));
}

// A body that is not valid Base64 does not fail the unwrapping. The request still arrives, with
// body empty and the reason in body_error, so its id and other fields remain usable.
TEST(TunnelMessageReading, DecodesTheBodyOnceAndKeepsABadOneForItsTurn) {
    // Takes the body as JSON source text, so a caller can pass null or an escaped string as well
    // as a plain one.
    const auto body_of = [](std::string_view body_json) {
        const std::string message = R"({"type":"request","request_id":"r","guid":"g","forward_url":"f",)"
                                    R"("method":"m","path":"p","headers":{},"body":)" + std::string(body_json) + "}";
        // value() throws if the frame or the message is refused, so the bad body below also proves
        // that unwrapping succeeded.
        return std::get<Request>(unwrap_from_pulsar(consumer_frame(message)).value().first.value);
    };
    const auto plain = body_of(R"("aGVsbG8=")");
    EXPECT_EQ(plain.body, "hello");
    EXPECT_FALSE(plain.body_error.has_value());
    // Escapes a JSON writer may use for the slash are resolved first.
    EXPECT_EQ(body_of(R"("\/w==")").body, std::string("\xff", 1));
    // Seven characters are not a multiple of four: the = that ends the valid form above is
    // missing.
    const auto bad = body_of(R"("aGVsbG8")");
    EXPECT_FALSE(bad.body.has_value());
    EXPECT_EQ(bad.body_error, "Invalid length");
    EXPECT_FALSE(body_of("null").body.has_value());
    // An empty string is a present body of zero bytes, unlike null just above, which is no body at
    // all.
    EXPECT_EQ(body_of(R"("")").body, "");
}

// The prefix of an error tells the layer: the consumer frame, the Base64 of its payload, or the
// tunnel message inside. Each case breaks one layer and leaves the ones before it intact.
TEST(TunnelMessageReading, NamesTheStepThatFailed) {
    const std::string valid = R"({"type":"request","request_id":"r","guid":"g","forward_url":"f","method":"m",)"
                              R"("path":"p","headers":{}})";
    const std::string payload = common::base64_encode(valid);
    // Puts the text into the payload without encoding it, so that damaged Base64 can be passed in.
    const auto frame_with_payload = [](std::string_view text) {
        return R"({"payload":")" + std::string(text) + R"(","messageId":"m"})";
    };
    std::string line_break = payload;
    // Inserts a reverse solidus and an n, not a real line break. The frame stays valid JSON, and
    // the line break appears only once the string is unescaped, so the Base64 step has to refuse
    // it.
    line_break.insert(8, "\\n");
    // A message whose length needs the "=" fill, without it.
    std::string unpadded = common::base64_encode(valid);
    // Spaces after the closing brace keep the message valid JSON, so the missing fill is the only
    // thing wrong. If the length is a multiple of three there is no fill, and one space more
    // leaves a remainder of one, which gives ==.
    for (std::string spaces; !unpadded.ends_with('='); spaces += ' ') unpadded = common::base64_encode(valid + spaces);
    while (unpadded.ends_with('=')) unpadded.pop_back();
    // Bytes whose standard Base64 holds "+" and "/", so the URL-safe text differs.
    const std::string binary_json = valid.substr(0, valid.size() - 1) + ",\"x\":\"\xEF\xBF\xBF\xEF\xBF\xBE\"}";
    std::string url_safe = common::base64_encode(binary_json, common::Base64Alphabet::UrlSafe);
    // If both alphabets gave the same text, the URL-safe case below would test nothing.
    ASSERT_NE(url_safe, common::base64_encode(binary_json));

    const auto message = [](std::string_view fields) {
        return consumer_frame(R"({"type":"request",)" + std::string(fields) + "}");
    };
    // Every required field of a request except headers, so a case can leave headers out, give it a
    // wrong type or repeat another field.
    const std::string all = R"("request_id":"r","guid":"g","forward_url":"f","method":"m","path":"p")";
    const struct {
        // Owns its text, because many of these frames are joined at run time and a view would
        // outlive the temporary.
        std::string frame;
        // Only the start of the error, since the parser's own details may follow. The type is
        // judged before the other fields: the message with type 1 lacks everything else and is
        // still reported for its type. For status, 65536 and -1 are bad values, while "200" and
        // 200.5 are bad types.
        std::string_view error;
    } cases[] = {
        {"not json", "invalid consumer frame: "},
        {R"({"payload":")" + payload + R"("})", "invalid consumer frame: missing field `messageId`"},
        {R"({"messageId":"m"})", "invalid consumer frame: missing field `payload`"},
        {R"({"payload":")" + payload + R"(","payload":"","messageId":"m"})",
         "invalid consumer frame: duplicate field `payload`"},
        {R"({"payload":7,"messageId":"m"})", "invalid consumer frame: invalid type for `payload`"},
        {frame_with_payload(line_break), "invalid payload encoding: "},
        {frame_with_payload(url_safe), "invalid payload encoding: "},
        {frame_with_payload(unpadded), "invalid payload encoding: "},
        {frame_with_payload(payload + " "), "invalid payload encoding: "},
        {consumer_frame("[1]"), "invalid tunnel message: expected a JSON object"},
        {consumer_frame(R"({"type":"request")"), "invalid tunnel message: invalid JSON"},
        {message(R"("request_id":"r","forward_url":"f","method":"m","path":"p","headers":{})"),
         "invalid tunnel message: missing field `guid`"},
        {message(R"("request_id":"r","guid":"g","forward_url":"f","method":"m","headers":{})"),
         "invalid tunnel message: missing field `path`"},
        {message(all), "invalid tunnel message: missing field `headers`"},
        {message(all + R"(,"headers":{},"guid":"again")"), "invalid tunnel message: duplicate field `guid`"},
        {message(all + R"(,"headers":{"a":1})"), "invalid tunnel message: invalid type for `headers`"},
        {message(all + R"(,"headers":[])"), "invalid tunnel message: invalid type for `headers`"},
        {message(all + R"(,"headers":{},"body":5)"), "invalid tunnel message: invalid type for `body`"},
        {consumer_frame(R"({"type":"Request","request_id":"r"})"), "invalid tunnel message: unknown message type"},
        {consumer_frame(R"({"request_id":"r"})"), "invalid tunnel message: missing field `type`"},
        {consumer_frame(R"({"type":1})"), "invalid tunnel message: invalid type for `type`"},
        {consumer_frame(R"({"type":"response","request_id":"r","status":65536,"headers":{}})"),
         "invalid tunnel message: invalid value for `status`: 65536"},
        {consumer_frame(R"({"type":"response","request_id":"r","status":-1,"headers":{}})"),
         "invalid tunnel message: invalid value for `status`"},
        {consumer_frame(R"({"type":"response","request_id":"r","status":"200","headers":{}})"),
         "invalid tunnel message: invalid type for `status`"},
        {consumer_frame(R"({"type":"response","request_id":"r","status":200.5,"headers":{}})"),
         "invalid tunnel message: invalid type for `status`"},
        {consumer_frame(R"({"type":"response","request_id":"r","status":200})"),
         "invalid tunnel message: missing field `headers`"},
        {consumer_frame(R"({"type":"response","request_id":"r","status":200,"headers":{},"header_pairs":[["a"]]})"),
         "invalid tunnel message: invalid type for `header_pairs`"},
        {consumer_frame(R"({"type":"response","request_id":"r","status":200,"headers":{},"header_pairs":{}})"),
         "invalid tunnel message: invalid type for `header_pairs`"},
    };
    for (const auto& c : cases) {
        const auto unwrapped = unwrap_from_pulsar(c.frame);
        ASSERT_FALSE(unwrapped.has_value()) << c.frame;
        EXPECT_THAT(unwrapped.error().message, StartsWith(std::string(c.error))) << c.frame;
        // The error must stay on one line, even for the payload that holds a line break.
        EXPECT_EQ(unwrapped.error().message.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace tarnoki::parts::orvanta
