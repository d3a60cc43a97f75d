/*
 * Gives tests the source folder fixed at compile time by CALDRETH_SOURCE_DIR.
 */
#include "testing/source_root.hpp"

namespace testing {

std::filesystem::path source_root() { return CALDRETH_SOURCE_DIR; }

}  // namespace testing
