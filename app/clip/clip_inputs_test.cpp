/*
 * Checks which records count as a choice of input and where an input's folders lie, using a
 * temporary clip folder whose single record file is rewritten for each case.
 */
#include "app/clip/clip_inputs.hpp"

#include <gtest/gtest.h>

#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::clip_inputs {
namespace {

TEST(ClipInputs, ChosenInputIsAPlainFolderNameOrNone) {
  fs::TempDir dir("twk-clip-inputs-");
  // No record has been written yet, so this covers the missing file.
  EXPECT_EQ(models_input(dir.path()), std::nullopt);
  std::filesystem::create_directories(dir.path() / ".tarnwick");
  struct Case {
    const char* text;
    std::optional<std::string> input;
  };
  // In the raw string, a\\b is JSON for a single backslash. "{broken" does not parse and so takes
  // the path through UnreadableJSON.
  const Case cases[] = {
      {R"({"input": "plate_2"})", "plate_2"}, {R"({"input": "../../elsewhere"})", std::nullopt},
      {R"({"input": "a\\b"})", std::nullopt}, {R"({"input": ".."})", std::nullopt},
      {R"({"input": ""})", std::nullopt},     {R"({"input": 2})", std::nullopt},
      {R"(["plate_2"])", std::nullopt},       {"{broken", std::nullopt},
  };
  for (const Case& c : cases) {
    fs::write_atomic(dir.path() / clip_layout::MODELS_INPUT_FILE, c.text);
    EXPECT_EQ(models_input(dir.path()), c.input) << c.text;
  }
  EXPECT_EQ(frames_dir("/p", "plate_2"), "/p/source/plate_2/frames");
  EXPECT_EQ(proxy_dir("/p", "plate_2"), "/p/source/plate_2/proxy");
  EXPECT_THROW(frames_dir("/p", "../x"), ValueError);
}

}  // namespace
}  // namespace twk::app::clip_inputs
