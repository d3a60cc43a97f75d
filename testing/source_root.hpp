#pragma once

#include <filesystem>

namespace testing {

// The repository's root folder, as the build was configured: where tests find the schema files.
// (Not derived from __FILE__, which a compiler cache may have made relative to the build folder.)
std::filesystem::path source_root();

}  // namespace testing
