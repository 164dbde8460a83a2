#include "core/config.hpp"

#include "common/atomic_file.hpp"
#include "common/read_file.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"
#include "core/errors.hpp"

#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <vector>

namespace tarnoki::parts::config {
namespace {

using errors::ErrorCode;

constexpr std::string_view DEVICE_NAME_KEY = "device_name";

bool is_quoted(const YAML::Node& scalar) { return scalar.Tag() == "!"; }

// yaml-cpp writes a plain scalar that holds a control character as it is: a carriage return at its end would meet the
// line's end and read back as a line break. Quoted, every one is written as an escape.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A reader takes an implicit key of at most 1024 characters as written, and an escape writes a byte in up to four:
// a longer key goes out as an explicit one ("? "), or the rewritten file would not read back.
constexpr std::size_t kLongestImplicitKey = 1024 / 4;

bool is_long_key(const YAML::Node& key) { return key.IsScalar() && key.Scalar().size() > kLongestImplicitKey; }

// Once the file is read its anchors are gone, but each alias still leads to the very node its anchor marks. A
// mapping or sequence reached more than once is written once with an anchor, and as an alias wherever it comes
// again: written out in full each time, one that holds an alias of itself would never end, and aliases of aliases
// would grow exponentially.
class SharedNodes {
public:
    explicit SharedNodes(const YAML::Node& root) { visit(root); }

    // yaml-cpp writes an explicit key inside a flow collection in a form it cannot read back: with a long key
    // anywhere, every collection goes out as a block.
    bool flow_allowed() const noexcept { return !long_key_; }

    // Writes the anchor or the alias that `node` needs; false when an alias stands for it.
    bool open(YAML::Emitter& out, const YAML::Node& node) {
        const auto found = find(node);
        if (found == entries_.end() || found->reached < 2) return true;
        const std::string name = "a" + std::to_string(found - entries_.begin() + 1);
        if (found->written) {
            out << YAML::Alias(name);
            return false;
        }
        found->written = true;
        out << YAML::Anchor(name);
        return true;
    }

private:
    struct Entry {
        YAML::Node node;
        unsigned reached = 1;
        bool written = false;
    };

    std::vector<Entry>::iterator find(const YAML::Node& node) {
        return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.node.is(node); });
    }

    void visit(const YAML::Node& node) {
        if (!node.IsMap() && !node.IsSequence()) return;
        if (const auto found = find(node); found != entries_.end()) {
            ++found->reached;
            return;
        }
        entries_.push_back({node});
        for (const auto& item : node) {
            if (node.IsMap()) {
                long_key_ = long_key_ || is_long_key(item.first);
                visit(item.first);
                visit(item.second);
            } else {
                visit(item);
            }
        }
    }

    std::vector<Entry> entries_;
    bool long_key_ = false;
};

void emit_value(YAML::Emitter& out, const YAML::Node& node, SharedNodes& shared);

void emit_key(YAML::Emitter& out, const YAML::Node& key, SharedNodes& shared) {
    if (is_long_key(key)) out << YAML::LongKey;
    out << YAML::Key;
    emit_value(out, key, shared);
}

// Emits a value as it was read: quoted scalars stay quoted so that "007" or "true" keep being text.
void emit_value(YAML::Emitter& out, const YAML::Node& node, SharedNodes& shared) {
    switch (node.Type()) {
        case YAML::NodeType::Map:
            if (!shared.open(out, node)) break;
            if (node.Style() == YAML::EmitterStyle::Flow && shared.flow_allowed()) out << YAML::Flow;
            out << YAML::BeginMap;
            for (const auto& entry : node) {
                emit_key(out, entry.first, shared);
                out << YAML::Value;
                emit_value(out, entry.second, shared);
            }
            out << YAML::EndMap;
            break;
        case YAML::NodeType::Sequence:
            if (!shared.open(out, node)) break;
            if (node.Style() == YAML::EmitterStyle::Flow && shared.flow_allowed()) out << YAML::Flow;
            out << YAML::BeginSeq;
            for (const auto& item : node) emit_value(out, item, shared);
            out << YAML::EndSeq;
            break;
        case YAML::NodeType::Scalar:
            if (is_quoted(node) || has_control_character(node.Scalar())) out << YAML::DoubleQuoted;
            out << node.Scalar();
            break;
        default:
            out << YAML::Null;
            break;
    }
}

// Takes a document's events and keeps none of them.
class IgnoreEvents final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// 0, 1, or 2 for two or more. yaml-cpp 0.7 reads a stray "," as an endless run of empty documents, so the count
// stops at the second; YAML::LoadAll would never return.
std::size_t count_documents(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    IgnoreEvents ignored;
    std::size_t count = 0;
    while (count < 2 && parser.HandleNextDocument(ignored)) ++count;
    return count;
}

}  // namespace

AgentConfig::AgentConfig() : AgentConfig(std::filesystem::path(DEFAULT_CONFIG_PATH)) {}

bool is_resource_shortage(int err) noexcept { return err == EMFILE || err == ENFILE || err == ENOMEM; }

AgentConfig::AgentConfig(std::filesystem::path path) {
    auto loaded = load(std::move(path));
    if (!loaded && loaded.error().shortage) {
        throw ConfigUnavailable("The configuration file could not be read for want of resources: " +
                                loaded.error().message);
    }
    if (!loaded) errors::fatal_error(errors::report(ErrorCode::ConfigFileInvalid));
    *this = std::move(*loaded);
}

boost::system::result<AgentConfig, LoadFailure> AgentConfig::load(std::filesystem::path path) {
    auto text = common::read_file(path);
    if (!text) {
        return LoadFailure{is_resource_shortage(text.error().err),
                           "cannot read " + path.string() + ": " + text.error().description()};
    }
    // yaml-cpp passes invalid bytes through, and written back at the start of the file they could read as another
    // encoding's mark: the rewritten file would no longer be the same configuration.
    if (!common::utf8_is_valid(*text)) return LoadFailure{false, "not valid UTF-8"};
    YAML::Node root;
    try {
        const std::size_t documents = count_documents(*text);
        if (documents > 1) return LoadFailure{false, "more than one YAML document"};
        if (documents == 1) root = YAML::Load(*text);
    } catch (const YAML::Exception& e) {
        return LoadFailure{false, std::string("not valid YAML: ") + e.what()};
    }
    if (!root.IsNull() && !root.IsMap()) return LoadFailure{false, "the top level is not a mapping"};
    return AgentConfig(std::move(path), std::move(root));
}

std::optional<std::string> AgentConfig::text_value(std::string_view key) const {
    if (!root_.IsMap()) return std::nullopt;
    const YAML::Node value = root_[std::string(key)];
    if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;  // absent, null, list or mapping
    return value.Scalar();
}

std::string AgentConfig::get_agent_id() const {
    auto id = text_value("agent_id");
    if (!id) errors::fatal_error(errors::report(ErrorCode::ConfigMissingAgentId));
    return std::move(*id);
}

std::string AgentConfig::get_agent_secret() const {
    auto secret = text_value("agent_secret");
    if (!secret) errors::fatal_error(errors::report(ErrorCode::ConfigMissingAgentSecret));
    return std::move(*secret);
}

std::optional<std::string> AgentConfig::get_device_name() const { return text_value(DEVICE_NAME_KEY); }

std::uint16_t AgentConfig::get_http_port() const {
    const auto text = text_value("http_port");
    if (!text) return DEFAULT_HTTP_PORT;
    const auto value = parse_decimal_i64(*text);
    if (!value || *value < 1 || *value > 65535) return DEFAULT_HTTP_PORT;
    return static_cast<std::uint16_t>(*value);
}

void AgentConfig::set_device_name(std::string_view name) const {
    auto text = render_with_device_name(root_, name);
    if (!text) errors::fatal_error(common::format("{} - {}", errors::code_text(ErrorCode::ConfigFileInvalid), text.error().message));
    if (!common::replace_file(path_, *text))
        errors::fatal_error(common::format("{} - Failed to write updated config to file",
                                           errors::code_text(ErrorCode::ConfigFileInvalid)));
}

common::Result<std::string> render_with_device_name(const YAML::Node& root, std::string_view name) {
    if (!root.IsNull() && !root.IsMap()) return common::make_error("Could not deserialize config into map");
    // Top-level keys must be plain texts to form the map the file is rewritten from.
    for (const auto& entry : root) {
        if (!entry.first.IsScalar()) return common::make_error("Could not deserialize config into map");
    }
    SharedNodes shared(root);
    YAML::Emitter out;
    shared.open(out, root);  // the top level may be shared too, never replaced by an alias of itself
    out << YAML::BeginMap;
    bool replaced = false;
    for (const auto& entry : root) {
        const bool is_device_name = entry.first.Scalar() == DEVICE_NAME_KEY;
        if (is_device_name && replaced) continue;
        emit_key(out, entry.first, shared);
        out << YAML::Value;
        if (is_device_name) {
            out << YAML::DoubleQuoted << std::string(name);
            replaced = true;
        } else {
            emit_value(out, entry.second, shared);
        }
    }
    if (!replaced) out << YAML::Key << std::string(DEVICE_NAME_KEY) << YAML::Value << YAML::DoubleQuoted << std::string(name);
    out << YAML::EndMap;
    if (!out.good()) return common::make_error("Could not serialize updated config");
    std::string text = out.c_str();
    text.push_back('\n');
    return text;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tarnoki::parts::config
