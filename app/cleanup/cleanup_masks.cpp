#include "app/cleanup/cleanup_masks.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "app/frame_naming.hpp"
#include "app/image/atomic_io.hpp"
#include "app/image/frame_io.hpp"
#include "app/void_mask_utils.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::cleanup_masks {

namespace {

// The least a made mask is grown by (px): its outline is drawn from masks of
// other frames, a pixel off at least.
constexpr int MIN_MARGIN = 2;
// The share of the distance a mask is carried that its margin adds: the
// velocity read from two masks' centres is off by what the object's pose does
// to them, and its motion is not quite steady.
constexpr double CARRY_UNCERTAINTY = 0.25;
// How much of the shape change between two masks the margin covers: the
// change's distance that this share of the outline's pixels lies within.
constexpr double SHAPE_SHARE = 0.95;

// A frame's own mask: where it holds the object, and its centre.
struct Known {
  long long index = 0;
  stdfs::path file;
  cv::Mat object;  // 8-bit, 255 where the mask is above 127
  std::optional<cv::Point2d> centre;  // none for an empty mask
};

// `name` with the digits that end its stem replaced by `disk`, padded to
// their width ("layer_3_001004.png", 1006 -> "layer_3_001006.png").
std::string renumbered(const stdfs::path& name, long long disk) {
  const std::string stem = name.stem().string();
  std::size_t digits = stem.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(stem[digits - 1])) != 0) --digits;
  std::string number = std::to_string(disk);
  const std::size_t width = stem.size() - digits;
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  return stem.substr(0, digits) + number + name.extension().string();
}

Known load(long long index, const stdfs::path& file) {
  const std::optional<cv::Mat> mask = frame_io::read_mask_u8(file);
  if (!mask) throw ValueError("cannot read the mask " + file.string() + " to fill the missing frames from");
  Known known{.index = index, .file = file, .object = *mask > 127, .centre = std::nullopt};
  const cv::Moments moments = cv::moments(known.object, true);
  if (moments.m00 > 0) known.centre = cv::Point2d(moments.m10 / moments.m00, moments.m01 / moments.m00);
  return known;
}

cv::Mat shifted(const cv::Mat& object, cv::Point2d by) {
  const cv::Matx23d move(1, 0, by.x, 0, 1, by.y);
  cv::Mat out;
  cv::warpAffine(object, out, move, object.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  return out > 127;
}

cv::Mat grown(const cv::Mat& object, double margin) {
  const int radius = static_cast<int>(std::ceil(margin));
  cv::Mat out;
  cv::dilate(object, out, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * radius + 1, 2 * radius + 1}));
  return out;
}

// How far the pixels of `from` lie from `to` (px): the distance SHAPE_SHARE
// of them lie within.
double reach(const cv::Mat& from, const cv::Mat& to) {
  cv::Mat distance;
  cv::distanceTransform(to == 0, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  std::vector<float> values;
  for (int y = 0; y < from.rows; ++y) {
    const auto* in = from.ptr<std::uint8_t>(y);
    const auto* d = distance.ptr<float>(y);
    for (int x = 0; x < from.cols; ++x) {
      if (in[x] != 0) values.push_back(d[x]);
    }
  }
  if (values.empty()) return 0;
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(SHAPE_SHARE * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

// How the object moves from `early` to `late`, a frame: the velocity of its
// centre and how far its shape changes beyond that motion.
struct Motion {
  cv::Point2d velocity;
  double shape_change = 0;
};

Motion motion(const Known& early, const Known& late) {
  const double frames = static_cast<double>(late.index - early.index);
  const cv::Point2d moved = *late.centre - *early.centre;
  const cv::Mat carried = shifted(early.object, moved);
  return {.velocity = moved / frames,
          .shape_change = std::max(reach(carried, late.object), reach(late.object, carried)) / frames};
}

// `known` carried `frames` frames along `velocity` (negative: back in time),
// grown by MIN_MARGIN and, for each frame, by the shape change `motion`
// leaves unexplained and a share of the distance.
cv::Mat carried(const Known& known, const Motion& motion, long long frames, long long uncertain_frames) {
  const double per_frame = motion.shape_change + CARRY_UNCERTAINTY * std::hypot(motion.velocity.x, motion.velocity.y);
  return grown(shifted(known.object, motion.velocity * static_cast<double>(frames)),
               MIN_MARGIN + per_frame * static_cast<double>(uncertain_frames));
}

// The masks of one run of frames without one, from the own masks around it:
// both sides carried towards each frame, each its share of the way between
// them, united; or, at the clip's ends or beside an empty mask, the one side
// carried on at the velocity of its two nearest masks (held still where it
// has only one); empty between empty masks.
class Gap {
 public:
  using Masks = std::map<long long, stdfs::path>;

  Gap(const Masks& masks, long long last) {
    const Masks::const_iterator after = masks.upper_bound(last);
    const std::optional<Known> before_mask = after == masks.begin() ? std::nullopt : known(std::prev(after));
    const std::optional<Known> after_mask = after == masks.end() ? std::nullopt : known(after);
    const Known& any = before_mask ? *before_mask : *after_mask;
    name_ = any.file.filename();
    size_ = any.object.size();
    if (before_mask && before_mask->centre) before_ = before_mask;
    if (after_mask && after_mask->centre) after_ = after_mask;
    if (before_ && after_) {
      motion_ = motion(*before_, *after_);
    } else if (before_) {
      const auto side = std::prev(after);
      if (side != masks.begin()) {
        const Known beyond = *known(std::prev(side));
        if (beyond.centre) motion_ = motion(beyond, *before_);
      }
    } else if (after_ && std::next(after) != masks.end()) {
      const Known beyond = *known(std::next(after));
      if (beyond.centre) motion_ = motion(*after_, beyond);
    }
  }

  // The file name the made masks are named after.
  const stdfs::path& name() const { return name_; }

  cv::Mat mask_at(long long index) const {
    if (before_ && after_) {
      const long long from_before = index - before_->index;
      const long long from_after = after_->index - index;
      const long long nearer = std::min(from_before, from_after);
      return carried(*before_, motion_, from_before, nearer) | carried(*after_, motion_, -from_after, nearer);
    }
    if (before_) return carried(*before_, motion_, index - before_->index, index - before_->index);
    if (after_) return carried(*after_, motion_, index - after_->index, after_->index - index);
    return cv::Mat::zeros(size_, CV_8U);
  }

 private:
  static std::optional<Known> known(Masks::const_iterator at) { return load(at->first, at->second); }

  std::optional<Known> before_, after_;  // the sides' masks, when they hold the object
  Motion motion_;
  stdfs::path name_;
  cv::Size size_;
};

}  // namespace

PreparedMasks prepare_cleanup_masks(const stdfs::path& masks_dir, const stdfs::path& target_dir,
                                    const std::pair<long long, long long>& range, long long start_frame) {
  std::map<long long, stdfs::path> masks;
  for (const stdfs::path& file : void_mask_utils::_list_sorted_mask_frames(masks_dir)) {
    if (const std::optional<long long> disk = void_mask_utils::_mask_frame_index(file)) {
      masks.emplace(frame_naming::to_array_index(*disk, start_frame), file);
    }
  }
  if (masks.empty()) throw ValueError("no masks in " + masks_dir.string() + " to fill the missing frames from");
  std::error_code ec;
  stdfs::create_directories(target_dir, ec);
  if (ec) throw OSError("Could not create " + target_dir.string() + ": " + ec.message(), ec);
  PreparedMasks prepared{.folder = target_dir, .filled = {}};
  for (long long index = range.first; index < range.second;) {
    if (const auto own = masks.find(index); own != masks.end()) {
      fs::copy_file(own->second, target_dir / own->second.filename());
      ++index;
      continue;
    }
    long long last = index;
    while (last + 1 < range.second && !masks.contains(last + 1)) ++last;
    const Gap gap(masks, last);
    for (; index <= last; ++index) {
      const long long disk = frame_naming::to_disk_number(index, start_frame);
      const stdfs::path target = target_dir / renumbered(gap.name(), disk);
      if (!atomic_io::atomic_imwrite(target, gap.mask_at(index))) {
        throw OSError("Could not write the mask " + target.string(), std::make_error_code(std::errc::io_error));
      }
      prepared.filled.push_back(disk);
    }
  }
  return prepared;
}

}  // namespace twk::app::cleanup_masks
