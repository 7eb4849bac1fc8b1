// The Edge Light marker: its records, the file, and the tests of whether a record holds.

#include <gtest/gtest.h>

#include <fstream>

#include "app/auto_enhance.hpp"
#include "backend/matte_jobs/edge_light_records.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/fs.hpp"

namespace twk::matte_jobs {
namespace {

using namespace detail;

// Owned strings, because Json keys and the comparisons below take std::string.
const std::string LOWER(EDGE_LIGHT_LOWER_TO_FIT);
const std::string IN_PROGRESS(app::auto_enhance::FIRST_PASS_IN_PROGRESS);

// Lists the keys in the order the map iterates them, which lets a test check the order of a
// record's entries and not just their presence.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

TEST(EdgeLightMarkers, ProgressRecordHoldsItsEntriesInOrder) {
  const Json cand = {{"params_hash", "p"},
                     {"settings_hash", "s"},
                     {"kept_frame_fps", {{"m_0990.png", "1:1"}, {"m_1001.png", "old"}}},
                     {"frame_fps", {{"m_1001.png", "2:2"}, {"m_1002.png", "3:3"}}},
                     {"lowered", false}};
  // The disks are out of order and one is text, so the record has to convert them before it sorts.
  const Json marker = _edge_light_progress_marker(cand, {1003, 1001, "1002"});
  EXPECT_EQ(keys_of(marker), (std::vector<std::string>{"state", "params_hash", "settings_hash",
                                                        "window_policy", "mask_frames", "done"}));
  EXPECT_EQ(marker["state"], IN_PROGRESS);
  EXPECT_EQ(marker["window_policy"], "ceiling_full_tail");
  EXPECT_EQ(marker["done"], Json({1001, 1002, 1003}));
  // The carried name keeps its place and takes this run's fingerprint.
  EXPECT_EQ(marker["mask_frames"].dump(),
            Json({{"m_0990.png", "1:1"}, {"m_1001.png", "2:2"}, {"m_1002.png", "3:3"}}).dump());

  Json lowered = cand;
  lowered["lowered"] = true;
  // The flag is appended after the fixed entries, hence the check on the last key. An empty list
  // of disks must become an empty array, not null.
  const Json low = _edge_light_progress_marker(lowered, {});
  EXPECT_EQ(keys_of(low).back(), LOWER);
  EXPECT_EQ(low[LOWER], true);
  EXPECT_EQ(low["done"], Json::array());
}

TEST(EdgeLightMarkers, CurrentAndMatchingRecords) {
  // The time is far above 2^53, where a double can no longer hold every integer; near 1.7e18
  // neighbouring doubles lie 256 apart. One nanosecond would vanish if the value ever passed
  // through a double.
  const Json fp = {{"count", 3}, {"total_bytes", 300}, {"newest_mtime_ns", 1700000000123456789LL}};
  const Json complete = {{"scope", "layer"},      {"params_hash", "P"},
                         {"settings_hash", "S"},   {"window_policy", "ceiling_full_tail"},
                         {"mask_fingerprint", fp}, {"completed_at", 1.5}};
  // Returns a copy of the complete record with one entry replaced or removed, so each case differs
  // from a matching record in one respect only.
  auto with = [&](const std::string& key, const Json& value) {
    Json changed = complete;
    if (value.is_discarded()) {
      changed.erase(key);
    } else {
      changed[key] = value;
    }
    return changed;
  };
  // A discarded value marks removal. Null could not serve for that, as it is a value a record may
  // really hold.
  const Json gone(Json::value_t::discarded);
  Json newer_fp = fp;
  // One nanosecond later than fp, the smallest change a fingerprint can show.
  newer_fp["newest_mtime_ns"] = 1700000000123456790LL;
  // Each case gives the expected answer of three tests: current when the settings hash is offered
  // too, current by the params hash alone, and matching.
  struct Case {
    const char* what;
    std::optional<Json> marker;
    std::string params_hash;
    bool current_with_settings, current, matches;
  };
  // The flags go from loose to strict. With params hash Q only the shared settings hash S makes
  // the record current, and it does not match. An unfinished run and newer masks leave the record
  // current but stop it from matching.
  const std::vector<Case> cases = {
      {"the same run", complete, "P", true, true, true},
      {"no marker", std::nullopt, "P", false, false, false},
      {"not a map", Json::array(), "P", false, false, false},
      {"no window policy", with("window_policy", gone), "P", false, false, false},
      {"another window policy", with("window_policy", "ceiling"), "P", false, false, false},
      {"in progress", with("state", IN_PROGRESS), "P", true, true, false},
      {"another range, same settings", complete, "Q", true, false, false},
      {"no settings hash", with("settings_hash", gone), "Q", false, false, false},
      {"masks newer by a nanosecond", with("mask_fingerprint", newer_fp), "P", true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_edge_light_marker_params_current(c.marker, c.params_hash, "S"), c.current_with_settings)
        << c.what;
    EXPECT_EQ(_edge_light_marker_params_current(c.marker, c.params_hash), c.current) << c.what;
    // An empty settings hash must answer just as an absent one does, hence the same expected value
    // as the line above.
    EXPECT_EQ(_edge_light_marker_params_current(c.marker, c.params_hash, ""), c.current) << c.what;
    EXPECT_EQ(_edge_light_marker_matches(c.marker, c.params_hash, fp), c.matches) << c.what;
  }
}

TEST(EdgeLightMarkers, LoweredLayerStaysLoweredUntilAMaskIsEdited) {
  const Json params = {{"scope", "layer"}, {"overlap", 2}};
  // The marker is hashed with the lowered flag, while every call below passes params without it.
  // The function has to add the flag itself to arrive at the same hashes.
  Json lowered_params = params;
  lowered_params[LOWER] = true;
  Json marker = {{"params_hash", _edge_light_params_hash(lowered_params)},
                 {"settings_hash", _edge_light_settings_hash(lowered_params)},
                 {"window_policy", "ceiling_full_tail"},
                 {"mask_frames", {{"a.png", "1:1"}, {"b.png", "2:2"}}},
                 {LOWER, true}};
  struct Case {
    const char* what;
    Json frame_fps;
    bool stays;
  };
  // What counts is whether the recorded masks a.png and b.png are still there with the same
  // prints. A new c.png is no edit; a changed print or a missing name is.
  const std::vector<Case> cases = {
      {"unchanged", {{"a.png", "1:1"}, {"b.png", "2:2"}}, true},
      {"only extended", {{"a.png", "1:1"}, {"b.png", "2:2"}, {"c.png", "3:3"}}, true},
      {"one rewritten", {{"a.png", "1:9"}, {"b.png", "2:2"}}, false},
      {"one missing", {{"a.png", "1:1"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_edge_light_stays_lowered(marker, params, c.frame_fps), c.stays) << c.what;
  }
  const Json fps = cases[0].frame_fps;
  // Another overlap changes both hashes, so the old decision no longer applies although the masks
  // are the same.
  EXPECT_FALSE(_edge_light_stays_lowered(marker, {{"scope", "layer"}, {"overlap", 3}}, fps));
  // Without the recorded mask list there is nothing to compare with, and that has to count as not
  // staying lowered.
  Json unlisted = marker;
  unlisted.erase("mask_frames");
  EXPECT_FALSE(_edge_light_stays_lowered(unlisted, params, fps));
  // The hashes still agree here; the flag alone decides.
  Json not_lowered = marker;
  not_lowered[LOWER] = false;
  EXPECT_FALSE(_edge_light_stays_lowered(not_lowered, params, fps));
  EXPECT_FALSE(_edge_light_stays_lowered(std::nullopt, params, fps));
  EXPECT_FALSE(_edge_light_stays_lowered(Json::object(), params, fps));
}

TEST(EdgeLightMarkers, FileIsReplacedWholeAndKeepsNanosecondsExact) {
  fs::TempDir dir;
  const stdfs::path alpha = dir.path() / "alpha";
  stdfs::create_directories(alpha);
  // No file yet reads as no marker, not as an error.
  EXPECT_FALSE(_edge_light_read_marker(alpha));
  _edge_light_clear_marker(alpha);  // nothing there: nothing happens
  _edge_light_clear_marker(dir.path() / "missing");

  // In this record the nanoseconds sit inside a text print; the complete record below holds them
  // as a number, so both forms go through the file.
  const Json progress = _edge_light_progress_marker(
      {{"params_hash", "p"}, {"settings_hash", "s"}, {"frame_fps", {{"a.png", "5:1700000000123456789"}}}},
      {1001});
  _edge_light_write_marker(alpha, progress);
  // Comparing the dumps covers the order of the entries and each digit as well as the values.
  EXPECT_EQ(_edge_light_read_marker(alpha)->dump(), progress.dump());

  const Json complete = {{"scope", "layer"},
                         {"mask_fingerprint", {{"newest_mtime_ns", 1700000000123456789LL}}}};
  // Written over the progress record without clearing first. The equal dump below shows that no
  // entry of the old record, such as done or state, is left in the file.
  _edge_light_write_marker(alpha, complete);
  const std::optional<Json> read = _edge_light_read_marker(alpha);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->dump(), complete.dump());
  EXPECT_EQ((*read)["mask_fingerprint"]["newest_mtime_ns"].get<long long>(), 1700000000123456789LL);

  _edge_light_clear_marker(alpha);
  EXPECT_FALSE(_edge_light_read_marker(alpha));
  // Writing does not create the alpha folder and reports its absence, whereas clearing in the same
  // missing folder was quiet.
  EXPECT_THROW(_edge_light_write_marker(dir.path() / "missing", complete), Error);
}

}  // namespace
}  // namespace twk::matte_jobs
