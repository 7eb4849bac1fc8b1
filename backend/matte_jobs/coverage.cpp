// Mask coverage: the stretch of a run the layer's masks cover, and the frames
// beyond it.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "app/frame_naming.hpp"
#include "app/image/alpha_publish.hpp"
#include "app/names.hpp"
#include "app/twk_text.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::matte_jobs {

// Works out which stretch of a run a layer's masks cover and deals with the frames outside it. The
// stretch runs from the first to the last non-empty mask, both inclusive, so empty masks between
// them still count as inside. Frames beyond it are picked by position in the run, but their files
// in the alpha folder are found by disk number. Those files can then be deleted, or overwritten
// with an empty matte, and a layer covering less than was asked for can be reported as a warning.
std::pair<long long, long long> mask_coverage_range(const MaskSummary& layer_masks) {
  const std::vector<bool>& flags = layer_masks.nonempty();
  const auto first = std::find(flags.begin(), flags.end(), true);
  if (first == flags.end()) {
    throw ValueError("layer has no non-empty mask; active_objects should have dropped it");
  }
  const auto last = std::find(flags.rbegin(), flags.rend(), true);
  // Turns the reverse offset into a forward index: for flags 0, 1, 1, 0 the reverse search stops
  // at offset 1, so the last position is 4 - 1 - 1 = 2.
  return {first - flags.begin(), static_cast<long long>(flags.size()) - 1 - (last - flags.rbegin())};
}

// Names must line up with the summary's masks, position by position. The check for an empty
// summary comes first because mask_coverage_range throws when it finds no non-empty mask.
std::vector<std::string> beyond_coverage(const MaskSummary& summary,
                                         const std::vector<std::string>& names) {
  if (summary.empty()) return names;
  const auto [first, last] = mask_coverage_range(summary);
  std::vector<std::string> beyond;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto at = static_cast<long long>(i);
    if (at < first || at > last) beyond.push_back(names[i]);
  }
  return beyond;
}

namespace detail {
namespace {

bool is_first_pass_picture(const std::string& name) {
  const std::string lowered = text::lower(name);
  return lowered.ends_with(".png") || lowered.ends_with(".jpg") || lowered.ends_with(".jpeg");
}

}  // namespace

// Matches by disk number alone, so a png and a jpg of the same frame both go, whatever their
// prefix. Names without a number select nothing, and a missing folder gives 0.
long long _drop_beyond_coverage(const stdfs::path& alpha_dir, const std::vector<std::string>& names) {
  std::set<long long> disks;
  for (const std::string& name : names) {
    if (const auto disk = app::frame_naming::parse_disk_number(name)) disks.insert(*disk);
  }
  std::error_code error;
  if (disks.empty() || !stdfs::is_directory(alpha_dir, error)) return 0;
  long long removed = 0;
  stdfs::directory_iterator entries(alpha_dir);  // a folder that cannot be listed raises
  for (const stdfs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!is_first_pass_picture(name)) continue;
    const auto disk = app::frame_naming::parse_disk_number(name);
    if (!disk || !disks.contains(*disk)) continue;
    // Refuses folders and ignores a file already gone: only removals count.
    if (!entry.is_directory(error) && stdfs::remove(entry.path(), error) && !error) ++removed;
  }
  return removed;
}

namespace {

// The bytes of the file, when its size is `size`; none otherwise.
std::optional<std::string> bytes_if_size(const stdfs::path& path, std::uintmax_t size) {
  // Comparing sizes first avoids reading a file that cannot match.
  if (stdfs::file_size(path) != size) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("could not read " + path.string(), std::make_error_code(std::errc::io_error));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Overwrites only frames that already exist and returns the names it rewrote. The size is height,
// then width, the row and column order OpenCV takes.
std::vector<std::string> _empty_beyond_coverage(const stdfs::path& alpha_dir,
                                                const std::vector<std::string>& names,
                                                std::pair<long long, long long> size) {
  const cv::Mat empty = cv::Mat::zeros(static_cast<int>(size.first), static_cast<int>(size.second), CV_16UC1);
  std::string signature;
  try {
    std::vector<uchar> encoded;
    // These bytes are what an already empty frame is compared with. A false result and an
    // exception both leave the signature empty, which turns the comparison off.
    if (cv::imencode(".png", empty, encoded)) signature.assign(encoded.begin(), encoded.end());
  } catch (const cv::Exception&) {
    signature.clear();  // every frame there is rewritten
  }
  std::vector<std::string> written;
  for (const std::string& name : names) {
    const std::optional<long long> disk = app::frame_naming::parse_disk_number(name);
    if (!disk) continue;
    const stdfs::path target = alpha_dir / app::names::seq_name(alpha_dir, *disk, "png");
    if (!stdfs::is_regular_file(target)) continue;
    // A frame already identical to the empty picture is not written again and is not reported.
    if (!signature.empty() && bytes_if_size(target, signature.size()) == signature) continue;
    // A failed write stops the loop by throwing, so frames handled before it stay emptied while
    // later ones keep their old content.
    if (!app::alpha_publish::publish_alpha_frame(target, empty)) {
      throw OSError("could not empty the MEMatte frame " + target.string(),
                    std::make_error_code(std::errc::io_error));
    }
    written.push_back(name);
  }
  return written;
}

void _warn_partial_coverage(ProgressContext* ctx, const Layer& layer, const PartialCoverage& c) {
  // Both ends count: disks 1003 to 1006 are 4 frames, so a request for 10 warns and a request for
  // 4 stays silent. The planned count appears in the text but does not decide whether to warn.
  const long long covered = c.last_disk - c.first_disk + 1;
  if (ctx == nullptr || c.requested <= 0 || covered >= c.requested) return;
  const std::string name =
      layer.name.empty()
          ? app::twk_text::tr("layer", {}, "Stands in a message for a layer that has no name.")
          : layer.name;
  ctx->warn(app::twk_text::tr(
      "{name}: {planned} of {requested} frames -- masks cover {first}-{last}, the rest of the "
      "range has none",
      {{"name", name},
       {"planned", std::to_string(c.planned)},
       {"requested", std::to_string(c.requested)},
       {"first", std::to_string(c.first_disk)},
       {"last", std::to_string(c.last_disk)}},
      "{name} is a layer's name; {first}-{last} a range of frame numbers."));
}

}  // namespace detail
}  // namespace twk::matte_jobs
