// The fuzz corpora (fuzz/corpus/<target>), each input through its target: the seeds, and every input that once
// found a fault. A target aborts on a fault, so the file it was reading is named before each input.
#include "targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One row of the test table. The name serves as the corpus directory and as the test name suffix,
// so it must suit both; `run` returns 0 for an input it has handled.
struct Target {
    const char* name;
    int (*run)(const std::uint8_t* data, std::size_t size);
    // GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
    // bytes of the struct.
    friend void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }
};

#define VELKORA_FUZZ_ENTRY(name) Target{#name, &tarnoki::fuzz::name},
const std::vector<Target> kTargets{VELKORA_FUZZ_TARGETS(VELKORA_FUZZ_ENTRY)};
#undef VELKORA_FUZZ_ENTRY

const fs::path kCorpora = VELKORA_FUZZ_CORPUS;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads to the end of the file, zero bytes included; a file that cannot be opened gives an
    // empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Corpus : public ::testing::TestWithParam<Target> {};

TEST_P(Corpus, EveryInputPasses) {
    const fs::path directory = kCorpora / GetParam().name;
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(directory)) inputs.push_back(entry.path());
    // The order of directory iteration is unspecified; sorting makes each run replay the inputs in
    // the same sequence.
    std::sort(inputs.begin(), inputs.end());
    // Without this, an empty directory would pass with nothing run.
    ASSERT_FALSE(inputs.empty()) << directory;
    for (const auto& input : inputs) {
        const std::string bytes = read_all(input);
        std::fprintf(stderr, "input %s\n", input.c_str());
        EXPECT_EQ(GetParam().run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0) << input;
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Corpus, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

TEST(FuzzCorpora, EachDirectoryBelongsToATarget) {
    std::set<std::string> directories;
    for (const auto& entry : fs::directory_iterator(kCorpora)) directories.insert(entry.path().filename());
    std::set<std::string> names;
    for (const auto& target : kTargets) names.insert(target.name);
    // Fails both ways: for a directory without a target and for a target without a directory.
    EXPECT_EQ(directories, names);
}

}  // namespace
