/*
 * Checks a whole JSON text in one forward scan and lists the members or items of its top level as
 * views into that text. Reader moves a single offset, at_, along; its helpers read one token each
 * and, on a fault, store the error and return false, upon which run() returns it. Deeper values
 * are checked but not listed, so a caller opens a nested value by passing its text to read()
 * again. content() and its companions resolve strings afterwards and rely on the checks already
 * made.
 */
#include "tunnel/json_view.hpp"

#include "common/json_record.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"

#include <cstdint>

namespace tarnoki::parts::orvanta::json_view {

namespace {

using common::format;
using common::make_error;
using common::Result;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a \u escape at text[at], or -1.
long code_unit(std::string_view text, std::size_t at) {
    // `at` must not exceed the size: the unsigned subtraction would wrap and let the test pass.
    if (text.size() - at < 4) return -1;
    long unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hex_value(text[at + i]);
        if (digit < 0) return -1;
        // Each digit moves the earlier ones up by four bits: "00e9" gives 0xE9.
        unit = unit << 4 | digit;
    }
    return unit;
}

// One pass over the text; containers are tracked on an explicit stack, so deep nesting costs no recursion.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Result<Document> run() {
        Document document;
        skip_blanks();
        root_start_ = at_;
        bool root_seen = false;
        // Where the current direct child of the root began; values nested deeper leave it alone.
        std::size_t child_start = 0;
        for (;;) {
            // A value starts here.
            if (stack_.size() == 1) child_start = at_;
            if (at_ == text_.size()) return fault("unexpected end of text");
            const char c = text_[at_];
            Value value;
            // Turned off when a container with content is opened, since its first child has to be
            // read before it can end.
            bool finished = true;
            if (c == '{' || c == '[') {
                // Tested before the push, so exactly kMaxJsonDepth containers may be open at once.
                if (stack_.size() == common::kMaxJsonDepth) {
                    return fault(format("nesting deeper than {} levels", common::kMaxJsonDepth));
                }
                stack_.push_back(c);
                opened_.push_back(at_);
                ++at_;
                skip_blanks();
                const char close = c == '{' ? '}' : ']';
                // Without this branch the ']' of "[]" would be taken for the start of a value and
                // refused.
                if (at_ < text_.size() && text_[at_] == close) {
                    ++at_;
                    value = close_container();
                } else {
                    if (c == '{' && !read_key(document)) return error_;
                    finished = false;
                }
            } else if (c == '"') {
                if (!read_string(value)) return error_;
            } else if (c == '-' || is_digit(c)) {
                if (!read_number(value)) return error_;
            } else if (!read_literal(value)) {
                return error_;
            }
            if (!root_seen) {
                root_seen = true;
                document.root.kind = value.kind;
                // `value` is still blank for a container with content, so the kind comes from the
                // bracket.
                if (!finished) document.root.kind = c == '{' ? Kind::Object : Kind::Array;
            }
            // Values that end here end their containers as far as those end too.
            while (finished) {
                // With one container open, the value that just ended is a direct child of the
                // root. In [1,[2]] the items are 1 and [2]; the inner 2 ends with two containers
                // open and is not listed.
                if (stack_.size() == 1) {
                    value.text = text_.substr(child_start, at_ - child_start);
                    if (stack_.back() == '{') {
                        // read_key has already added the member with its name; this fills in the
                        // value.
                        document.members.back().value = value;
                    } else {
                        document.items.push_back(value);
                    }
                }
                // With nothing open, the value that ended is the root itself, be it a scalar or a
                // container.
                if (stack_.empty()) {
                    document.root.text = text_.substr(root_start_, at_ - root_start_);
                    if (document.root.kind == Kind::String) document.root.escaped = value.escaped;
                    skip_blanks();
                    if (at_ != text_.size()) return fault("unexpected text after the value");
                    return document;
                }
                skip_blanks();
                if (at_ == text_.size()) return fault("unexpected end of text");
                const char container = stack_.back();
                const char next = text_[at_];
                if (next == ',') {
                    // A comma commits the text to another value: in "[1,]" the outer loop meets
                    // the ']' and reports an unexpected character.
                    ++at_;
                    skip_blanks();
                    if (container == '{' && !read_key(document)) return error_;
                    break;
                }
                if (next != (container == '{' ? '}' : ']')) {
                    return fault(container == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
                }
                ++at_;
                // The closed container is now the value that ended, and the loop goes on with its
                // parent: in "[[1]]" the 1 and both arrays end within this one loop.
                value = close_container();
            }
        }
    }

private:
    Result<Document> fault(std::string_view what) {
        // The offset is at_ as it stands, which may be just past the culprit: in "\x" with its
        // quotes, the backslash is at 1 and the fault is reported at 3.
        error_ = make_error(format("invalid JSON: {} at offset {}", what, at_));
        return error_;
    }
    bool fail(std::string_view what) {
        fault(what);
        return false;
    }

    void skip_blanks() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++at_;
        }
    }

    // at_ must already be past the closing bracket, so that the text covers both brackets.
    Value close_container() {
        const char kind = stack_.back();
        const std::size_t start = opened_.back();
        stack_.pop_back();
        opened_.pop_back();
        return Value{kind == '{' ? Kind::Object : Kind::Array, text_.substr(start, at_ - start), false};
    }

    // A member's name and the colon after it; the value follows.
    bool read_key(Document& document) {
        if (at_ == text_.size() || text_[at_] != '"') return fail("expected a member name");
        Value key;
        if (!read_string(key)) return false;
        // The container was pushed before this call, so a depth of one means a member of the root.
        if (stack_.size() == 1) document.members.push_back(Member{key, {}});
        skip_blanks();
        if (at_ == text_.size() || text_[at_] != ':') return fail("expected ':'");
        ++at_;
        skip_blanks();
        return true;
    }

    bool read_string(Value& value) {
        // `start` stays on the opening quote, because a string's Value includes its quotes.
        const std::size_t start = at_++;
        bool escaped = false;
        for (;;) {
            if (at_ == text_.size()) return fail("unterminated string");
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') break;
            if (c < 0x20) return fail("control character in string");
            if (c == '\\') {
                escaped = true;
                if (!read_escape()) return false;
                continue;
            }
            if (c < 0x80) {
                ++at_;
                continue;
            }
            // Takes the whole run of non-ASCII bytes at once. Every byte of a multi-byte UTF-8
            // character is 0x80 or above, so the run cannot cut one in half.
            std::size_t end = at_ + 1;
            while (end < text_.size() && static_cast<unsigned char>(text_[end]) >= 0x80) ++end;
            if (!common::utf8_is_valid(text_.substr(at_, end - at_))) return fail("invalid UTF-8 in string");
            at_ = end;
        }
        ++at_;
        value = Value{Kind::String, text_.substr(start, at_ - start), escaped};
        return true;
    }

    bool read_escape() {
        // at_ stands on the backslash; on success it ends just past the whole escape.
        ++at_;
        if (at_ == text_.size()) return fail("unterminated string");
        const char c = text_[at_++];
        if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) return true;
        if (c != 'u') return fail("invalid escape");
        const long unit = code_unit(text_, at_);
        if (unit < 0) return fail("invalid \\u escape");
        at_ += 4;
        // A low surrogate met first has no high one before it.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("unpaired surrogate");
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        // A high surrogate must be followed by its low one.
        if (text_.substr(at_, 2) != "\\u") return fail("unpaired surrogate");
        // For broken digits code_unit gives -1, which the range test below refuses too.
        const long low = code_unit(text_, at_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
        at_ += 6;
        return true;
    }

    bool read_number(Value& value) {
        const std::size_t start = at_;
        if (text_[at_] == '-') ++at_;
        if (at_ == text_.size() || !is_digit(text_[at_])) return fail("invalid number");
        // A leading zero ends the integer part: in "01" the 1 is left over, and run() refuses it
        // as text that does not belong there.
        if (text_[at_] == '0') {
            ++at_;
        } else {
            while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
        }
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (at_ == text_.size() || !is_digit(text_[at_])) return fail("invalid number");
            while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (at_ == text_.size() || !is_digit(text_[at_])) return fail("invalid number");
            while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
        }
        value = Value{Kind::Number, text_.substr(start, at_ - start), false};
        return true;
    }

    bool read_literal(Value& value) {
        for (const auto& [word, kind] : {std::pair{std::string_view("true"), Kind::Boolean},
                                         std::pair{std::string_view("false"), Kind::Boolean},
                                         std::pair{std::string_view("null"), Kind::Null}}) {
            // substr stops at the end of the text, so a cut-off word just fails to match. Letters
            // after the word, as in "truex", are refused by run().
            if (text_.substr(at_, word.size()) == word) {
                value = Value{kind, text_.substr(at_, word.size()), false};
                at_ += word.size();
                return true;
            }
        }
        return fail("unexpected character");
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t root_start_ = 0;
    std::string stack_;                // '{' or '[' per open container
    std::vector<std::size_t> opened_;  // where each open container began
    common::Error error_;
};

// The first byte carries the length and the top bits, each following byte six more: 0xE9 becomes
// C3 A9. Surrogates do not get here, since the reader refuses unpaired ones and content() joins
// the pairs.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | code_point >> 6));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | code_point >> 12));
        out.push_back(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | code_point >> 18));
        out.push_back(static_cast<char>(0x80 | (code_point >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

}  // namespace

// The views in the result point into `text`, which must outlive the Document.
Result<Document> read(std::string_view text) {
    Reader reader(text);
    return reader.run();
}

// Needs a value of Kind::String, whose text has at least its two quotes.
std::string_view raw_content(const Value& string) { return string.text.substr(1, string.text.size() - 2); }

// Only ever called on strings the reader has checked, so every escape is well formed.
std::string content(const Value& string) {
    const std::string_view raw = raw_content(string);
    if (!string.escaped) return std::string(raw);
    std::string out;
    // Enough for any content, as an escape is longer than what it stands for: "\n" shrinks from
    // two bytes to one, a surrogate pair from twelve to four.
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out.push_back(raw[i]);
            continue;
        }
        // Steps onto the letter after the backslash. Each case leaves i on the last character of
        // its escape, and the loop's own ++i moves past it.
        const char c = raw[++i];
        switch (c) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            auto unit = static_cast<std::uint32_t>(code_unit(raw, i + 1));
            i += 4;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // i is on the last digit of the first escape, so the second one's digits begin
                // three further on, past its backslash and its u.
                const auto low = static_cast<std::uint32_t>(code_unit(raw, i + 3));
                // Each half brings ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
            append_utf8(out, unit);
            break;
        }
        default: out.push_back(c); break;  // '"', '\\' and '/'
        }
    }
    return out;
}

bool content_equals(const Value& string, std::string_view text) {
    return string.escaped ? content(string) == text : raw_content(string) == text;
}

}  // namespace tarnoki::parts::orvanta::json_view
