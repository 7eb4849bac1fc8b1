#pragma once
// Where the build put its programs, and where the tree it built from is. The
// folders are compiled into one small generated file only, so that no test's
// own object holds a build folder's path: a clone built in another folder
// then reuses every other compiled test from the compiler cache.

#include <filesystem>
#include <string>
#include <string_view>

namespace twk::test_support {

// The build folder (TWK_BUILD_DIR of the build that made this test).
std::filesystem::path build_dir();

// The source tree the build was made from.
std::filesystem::path source_dir();

// The full path of a program the build made (its folder of programs).
std::string built_program(std::string_view name);

}  // namespace twk::test_support
