// The agent's YAML configuration: read, and rewritten with a device name from the cloud, which must read back the
// same. Input: the file's text, then optionally a NUL and the device name.
#include "check.hpp"
#include "targets.hpp"

#include "common/utf8.hpp"
#include "core/config.hpp"
#include "support/temp_dir.hpp"

#include <yaml-cpp/yaml.h>

namespace tarnoki::fuzz {
namespace {

using parts::config::AgentConfig;

// yaml-cpp writes the Unicode noncharacters as U+FFFD; YAML has no way to hold U+FFFE and U+FFFF at all. `utf8` is
// valid UTF-8.
bool has_noncharacter(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        std::uint32_t code = length == 1 ? lead : lead & (0x7fu >> length);
        for (std::size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3fu);
        if ((code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe) return true;
        i += length;
    }
    return false;
}

}  // namespace

int config_yaml(const std::uint8_t* data, std::size_t size) {
    static const testing::TempDir scratch;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view text = input.substr(0, nul);
    const std::string_view given = nul == std::string_view::npos ? "Kitchen \"east\": #2" : input.substr(nul + 1);
    if (!common::utf8_is_valid(given)) return 0;  // the name comes from JSON, which is valid UTF-8

    const auto config = AgentConfig::load(scratch.write("default.yml", text));
    if (!config) return 0;
    (void)config->get_device_name();
    const auto port = config->get_http_port();

    // The node tree the loaded handle holds: the file's one document, if any.
    const YAML::Node root = YAML::Load(std::string(text));
    const auto rendered = parts::config::render_with_device_name(root, given);
    if (!rendered) return 0;
    const auto reread = AgentConfig::load(scratch.write("rendered.yml", *rendered));
    FUZZ_CHECK(reread);
    if (!has_noncharacter(given)) FUZZ_CHECK(reread->get_device_name() == std::string(given));
    FUZZ_CHECK(reread->get_http_port() == port);
    return 0;
}

}  // namespace tarnoki::fuzz
