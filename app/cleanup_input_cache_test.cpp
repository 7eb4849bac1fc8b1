#include "app/cleanup_input_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::cleanup_input_cache {
namespace {

// `tmp` must stay declared before `layer_dir`, whose initialiser reads its path.
struct Fixture {
  fs::TempDir tmp;
  stdfs::path layer_dir = tmp.path() / "cleanup" / "Cleanup" / "layer_3";
  std::vector<stdfs::path> sources;
  int encodes = 0;

  Fixture() {
    stdfs::create_directories(tmp.path() / "masks");
    for (const char* name : {"m_001001.png", "m_001002.png"}) {
      sources.push_back(tmp.path() / "masks" / name);
      std::ofstream(sources.back()) << name;
    }
  }

  // One run's movie into run folder `version`; true on a cache hit.
  bool run(const std::string& version, const Json& key, const std::string& movie = "movie") {
    const stdfs::path target = layer_dir / version / "input" / "quadmask.mp4";
    stdfs::create_directories(target.parent_path());
    const bool hit = prepare_cleanup_input(layer_dir, target, sources, key, [&] {
      ++encodes;
      fs::write_atomic(target, movie);
    });
    // Holds on a hit too, where the lambda never ran and the text must come from the kept copy, so
    // a repeat has to pass the same `movie`.
    EXPECT_EQ(fs::read_file(target), movie);
    return hit;
  }
};

TEST(CleanupInputCache, ASecondEqualRunCopiesWithoutEncoding) {
  Fixture f;
  const Json key = {{"kind", "quadmask_stream_v1"}, {"fps", 24}};
  EXPECT_FALSE(f.run("v001", key));
  EXPECT_TRUE(f.run("v002", key));
  EXPECT_EQ(f.encodes, 1);
}

TEST(CleanupInputCache, AnyChangeOfKeyOrSourcesEncodesAgain) {
  Fixture f;
  const Json key = {{"kind", "quadmask_stream_v1"}, {"fps", 24}};
  f.run("v001", key);
  EXPECT_FALSE(f.run("v002", {{"kind", "quadmask_stream_v1"}, {"fps", 25}}, "other"));
  // The file grows from 12 to 14 bytes, so the digest changes even if both writes get the same
  // modification time.
  std::ofstream(f.sources[1]) << "repainted mask";  // another size
  EXPECT_FALSE(f.run("v003", key, "repainted"));
  f.sources.pop_back();
  EXPECT_FALSE(f.run("v004", key, "fewer"));
  EXPECT_EQ(f.encodes, 4);
  EXPECT_TRUE(f.run("v005", key, "fewer"));
}

TEST(CleanupInputCache, KeepsOnlyTheNewestMovies) {
  Fixture f;
  // Nine different keys, 0 to 8, against a limit of six; reusing v001 does not matter, because the
  // key decides the entry.
  for (int fps = 0; fps < static_cast<int>(KEEP_ENTRIES) + 3; ++fps) f.run("v001", {{"fps", fps}});
  long long kept = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(f.layer_dir / CACHE_DIR)) ++kept;
  EXPECT_EQ(kept, static_cast<long long>(KEEP_ENTRIES));
}

TEST(CleanupInputCache, AnEncoderThatWritesNothingFailsTheCall) {
  Fixture f;
  const stdfs::path target = f.layer_dir / "v001" / "input" / "plate.mp4";
  EXPECT_THROW(prepare_cleanup_input(f.layer_dir, target, f.sources, {{"kind", "rgb_plate_v1"}}, [] {}),
               RuntimeError);
  // The encoder's own error must arrive unchanged, not as the missing-target error above.
  EXPECT_THROW(prepare_cleanup_input(f.layer_dir, target, f.sources, {{"kind", "rgb_plate_v1"}},
                                     [] { throw ValueError("bad frame"); }),
               ValueError);
}

}  // namespace
}  // namespace twk::app::cleanup_input_cache
