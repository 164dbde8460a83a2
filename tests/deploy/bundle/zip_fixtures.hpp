#pragma once
// The archives written by make_zip_fixtures.py at build time, and what unpacking each must give: how it ends
// (cases.json) and the tree it leaves (expected/<case>/).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tarnoki::testing {

inline std::filesystem::path zip_fixture(const std::string& file) {
    return std::filesystem::path(VELKORA_ZIP_FIXTURES) / file;
}

inline std::vector<unsigned char> read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& file) {
    const auto bytes = read_bytes(file);
    return {bytes.begin(), bytes.end()};
}

struct ZipCase {
    std::string name;
    std::string archive;
    std::string outcome;  // "ok", "open_failed", "entry_failed" or "copy_failed"
    std::vector<std::string> skipped;
    std::optional<std::size_t> index;   // the failing entry
    std::string error;                  // a piece of the reader's error text
    std::optional<std::string> partial;  // the file that was being written when the copy failed

    friend void PrintTo(const ZipCase& c, std::ostream* os) { *os << c.name; }
};

inline std::vector<ZipCase> load_zip_cases() {
    std::ifstream in(zip_fixture("cases.json"));
    if (!in) return {};
    const auto all = nlohmann::json::parse(in);
    std::vector<ZipCase> cases;
    for (const auto& c : all) {
        ZipCase z;
        z.name = c.at("name").get<std::string>();
        z.archive = c.at("archive").get<std::string>();
        z.outcome = c.at("outcome").get<std::string>();
        for (const auto& s : c.at("skipped")) z.skipped.push_back(s.get<std::string>());
        if (!c.at("index").is_null()) z.index = c.at("index").get<std::size_t>();
        if (!c.at("error").is_null()) z.error = c.at("error").get<std::string>();
        if (!c.at("partial").is_null()) z.partial = c.at("partial").get<std::string>();
        cases.push_back(std::move(z));
    }
    return cases;
}

}  // namespace tarnoki::testing
