#pragma once
// Unpacking of a downloaded bundle into its (freshly made) bundle directory.

#include "deploy/bundle/byte_source.hpp"

#include <string>
#include <string_view>

namespace tarnoki::parts::deploy::bundle {

// Opens the archive and writes its entries, in central-directory order, under `bundle_directory`; entries whose
// names would land elsewhere are skipped. Returns false after the first failure, which it has logged; entries
// already written stay.
bool extract_bundle(const ByteSource& archive, const std::string& bundle_directory, std::string_view program_id);

}  // namespace tarnoki::parts::deploy::bundle
