/*
 * Checks the hint scale record through a real temporary folder: writing, replacing, refusing bad
 * values and reading damaged records. Reading is expected to return none and log a warning that
 * names the file, where writing throws.
 */
#include "app/image/adaptive_trimap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace twk::app::adaptive_trimap {
namespace {

namespace stdfs = std::filesystem;

TEST(HintScale, ARecordedScaleIsReadBackAndReplacedByTheNext) {
  fs::TempDir dir;
  EXPECT_EQ(read_hint_scale(dir.path()), std::nullopt);  // nothing recorded yet
  record_hint_scale(dir.path(), 0.5);
  // 0.5 and 0.3125 are exact in binary, and the value must come back from the text unchanged.
  EXPECT_EQ(read_hint_scale(dir.path()), 0.5);
  record_hint_scale(dir.path(), 0.3125);
  EXPECT_EQ(read_hint_scale(dir.path()), 0.3125);
  // One record, hidden from the folder's frame listings.
  long long entries = 0;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_TRUE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  // The second record must replace the first, and no temporary file may stay behind.
  EXPECT_EQ(entries, 1);
}

TEST(HintScale, AScaleThatIsNoPositiveNumberIsRefusedAndNothingWritten) {
  fs::TempDir dir;
  // Zero, negative, NaN and infinity each break the rule in a different way.
  for (const double scale : {0.0, -0.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(record_hint_scale(dir.path(), scale), ValueError) << scale;
  }
  EXPECT_FALSE(stdfs::exists(dir.path() / HINT_SCALE_FILE));
  try {
    record_hint_scale(dir.path(), -2.0);
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "The hint scale must be a positive number, not -2.0");
  }
  // A missing folder is an error; it is not created.
  EXPECT_THROW(record_hint_scale(dir.path() / "gone", 0.5), OSError);
}

TEST(HintScale, ADamagedRecordCountsAsNoneWithAWarningNamingIt) {
  fs::TempDir dir;
  const stdfs::path path = dir.path() / HINT_SCALE_FILE;
  // The first text breaks off inside the JSON; the others are complete but hold no positive number
  // under the key.
  for (const std::string_view text : {"{\"scale\": ", "[0.5]", "{\"scale\": \"0.5\"}", "{\"scale\": 0}",
                                      "{\"scale\": -1.5}", "{}"}) {
    fs::write_atomic(path, text);
    // A new capture on each pass keeps the count of one warning separate for each text.
    log::Capture log;
    EXPECT_EQ(read_hint_scale(dir.path()), std::nullopt) << text;
    const auto warnings = log.messages("WARNING");
    ASSERT_EQ(warnings.size(), 1u) << text;
    EXPECT_NE(warnings[0].find(path.string()), std::string::npos) << warnings[0];
  }
  // A named pipe in its place would hold the reader for ever.
  stdfs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  log::Capture log;
  EXPECT_EQ(read_hint_scale(dir.path()), std::nullopt);
  // The reader must leave the pipe where it is.
  EXPECT_TRUE(stdfs::is_fifo(path));
  EXPECT_FALSE(log.messages("WARNING").empty());
  // The number of warnings is left open here, but each one must name the file.
  for (const std::string& warning : log.messages("WARNING")) {
    EXPECT_NE(warning.find(path.string()), std::string::npos) << warning;
  }
}

}  // namespace
}  // namespace twk::app::adaptive_trimap
