#include "models/sam3/backdrop.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace twk::models::sam3 {
namespace {

// The camera is followed on a grid of at most this many pixels a side.
constexpr int CAMERA_SIDE = 320;
// Stills come from frames at least this far and at most this far from the
// frame asked for, whatever the clip's length: an object walking at a few
// pixels a frame has left its place by then, and the light has barely moved.
// They are the frames of a lattice, one each STILL_STEP frames of the clip,
// so that neighbouring frames share their stills; where more than
// STILLS_WANTED reach, every other one (the clip's middle: its ends have
// stills on one side only). A pixel fewer than STILLS_NEEDED of them reach is unknown.
constexpr int NEAREST_STILL = 3;
constexpr int FARTHEST_STILL = Backdrop::REACH;
constexpr int STILL_STEP = 4;
constexpr int STILLS_WANTED = 12;
constexpr int STILLS_NEEDED = 3;
// Stills this far beyond the reach of the frame asked for are kept: those
// read ahead for the next few frames of a walk (at most READ_AHEAD_MOST).
constexpr int KEPT_BEYOND = 2 * STILL_STEP;
static_assert(Backdrop::READ_AHEAD_MOST <= STILL_STEP);
// The most stills a frame can take.
constexpr int STILLS_TAKEN = 2 * ((FARTHEST_STILL - NEAREST_STILL) / STILL_STEP + 1);

// The most a still's place is put right by matching it on the window, in pixels.
constexpr double MOST_DRIFT = 6;
// A mask's edge lies a pixel or two off the object's (its blurred rim, the
// cut's steps): a still leaves out its object's mask grown by this much.
constexpr int OWN_MARGIN = 2;
// Where the object's mask on a still is not known, the still shows it
// standing where the still looks as the frame does over a patch (this many
// pixels round), not at a lone pixel that happens to.
constexpr int STANDING_PATCH = 2;
// Two stills whose colours at a pixel differ by at most this in every channel
// agree on it.
constexpr int AGREEING = 20;

cv::Mat grey_of(const cv::Mat& bgr) {
  cv::Mat grey, out;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(out, CV_32F);
  return out;
}

cv::Matx33d lifted(const cv::Matx23d& m) {
  return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0, 0, 1};
}

cv::Matx23d dropped(const cv::Matx33d& m) { return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2)}; }

bool is_identity(const cv::Matx23d& m) {
  return std::abs(m(0, 0) - 1) < 1e-3 && std::abs(m(1, 1) - 1) < 1e-3 && std::abs(m(0, 1)) < 1e-3 &&
         std::abs(m(1, 0)) < 1e-3 && std::abs(m(0, 2)) < 0.15 && std::abs(m(1, 2)) < 0.15;
}

// Where frame a's pixels go on frame b, on the camera grid: corners of a
// tracked to b, a similarity fitted through the ones that agree (the moving
// objects' corners do not). Sensor noise moves a still camera by hundredths
// of a pixel; such a move is none.
cv::Matx23d camera_step(const cv::Mat& a, const cv::Mat& b) {
  std::vector<cv::Point2f> from, to;
  cv::goodFeaturesToTrack(a, from, 400, 0.01, 6);
  if (from.size() < 12) return cv::Matx23d::eye();
  std::vector<std::uint8_t> status;
  std::vector<float> error;
  cv::calcOpticalFlowPyrLK(a, b, from, to, status, error, cv::Size(21, 21), 3);
  std::vector<cv::Point2f> kept_from, kept_to;
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (status[i] == 0) continue;
    kept_from.push_back(from[i]);
    kept_to.push_back(to[i]);
  }
  if (kept_from.size() < 12) return cv::Matx23d::eye();
  std::vector<std::uint8_t> inliers;
  const cv::Mat fitted = cv::estimateAffinePartial2D(kept_from, kept_to, inliers, cv::RANSAC, 0.5);
  if (fitted.empty() || cv::countNonZero(inliers) < 12) return cv::Matx23d::eye();
  const cv::Matx23d step(fitted);
  return is_identity(step) ? cv::Matx23d::eye() : step;
}

cv::Mat camera_grey(const cv::Mat& bgr) {
  const double scale = std::min(1.0, static_cast<double>(CAMERA_SIDE) / std::max(bgr.cols, bgr.rows));
  cv::Mat small, grey;
  cv::resize(bgr, small, cv::Size(), scale, scale, cv::INTER_AREA);
  cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// A step found on the camera grid, as a step on the working grid.
cv::Matx23d on_working_grid(cv::Matx23d step, double scale) {
  step(0, 2) /= scale;
  step(1, 2) /= scale;
  return step;
}

// The per-channel gains that bring `backdrop` to the frame's light: the
// median ratio over the known pixels (the object covers a minority of them).
cv::Vec3f gains(const cv::Mat& bgr, const cv::Mat& backdrop, const cv::Mat& known) {
  std::array<std::vector<float>, 3> ratios;
  for (int y = 0; y < bgr.rows; y += 2) {
    const auto* c = bgr.ptr<cv::Vec3b>(y);
    const auto* b = backdrop.ptr<cv::Vec3b>(y);
    const auto* k = known.ptr<std::uint8_t>(y);
    for (int x = 0; x < bgr.cols; x += 2) {
      if (k[x] == 0) continue;
      for (int ch = 0; ch < 3; ++ch) {
        if (b[x][ch] > 16) ratios[ch].push_back(static_cast<float>(c[x][ch]) / b[x][ch]);
      }
    }
  }
  cv::Vec3f out(1, 1, 1);
  for (int ch = 0; ch < 3; ++ch) {
    auto& r = ratios[ch];
    if (r.size() < 32) continue;
    std::nth_element(r.begin(), r.begin() + static_cast<long>(r.size() / 2), r.end());
    out[ch] = std::clamp(r[r.size() / 2], 0.7F, 1.4F);
  }
  return out;
}

// 0/255 where two stills agree on a pixel: both reach it and no channel
// differs by more than AGREEING.
cv::Mat agreeing(const cv::Mat& a, const cv::Mat& b, const cv::Mat& reach_a, const cv::Mat& reach_b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  std::array<cv::Mat, 3> channels;
  cv::split(difference, channels.data());
  return (cv::max(cv::max(channels[0], channels[1]), channels[2]) <= AGREEING) & reach_a & reach_b;
}

// Takes out of `reach` what a still `seen` over the window may show of the
// object: its own region `own` where its mask on the still is known (brought
// onto the window), else the pixels of `here` where the still looks as the
// frame's `part` does.
void leave_out(const cv::Mat& seen, const cv::Mat& part, const cv::Mat& own, const cv::Mat& here, cv::Mat& reach) {
  if (!own.empty()) {
    cv::Mat grown;
    cv::dilate(own, grown, cv::Mat(), cv::Point(-1, -1), OWN_MARGIN);
    reach.setTo(0, grown);
  } else if (!here.empty()) {
    cv::Mat alike = agreeing(seen, part, reach, here);
    cv::morphologyEx(alike, alike, cv::MORPH_OPEN, cv::Mat(), cv::Point(-1, -1), STANDING_PATCH);
    reach.setTo(0, alike);
  }
}

}  // namespace

Backdrop::Backdrop(int frames, std::function<cv::Mat(int frame)> read) : read_(std::move(read)) {
  const int count = std::max(frames, 0);
  std::vector<cv::Mat> greys(static_cast<std::size_t>(count));
  int working_width = 1;
  cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
    for (int f = range.start; f < range.end; ++f) {
      const cv::Mat bgr = read_(f);
      greys[static_cast<std::size_t>(f)] = camera_grey(bgr);
      if (f == 0) working_width = bgr.cols;
    }
  });
  const double scale = count > 0 ? static_cast<double>(greys[0].cols) / working_width : 1.0;
  std::vector<cv::Matx23d> steps(static_cast<std::size_t>(std::max(count - 1, 0)), cv::Matx23d::eye());
  cv::parallel_for_(cv::Range(0, std::max(count - 1, 0)), [&](const cv::Range& range) {
    for (int f = range.start; f < range.end; ++f) {
      steps[static_cast<std::size_t>(f)] = on_working_grid(
          camera_step(greys[static_cast<std::size_t>(f)], greys[static_cast<std::size_t>(f) + 1]), scale);
    }
  });
  to_first_.assign(static_cast<std::size_t>(count), cv::Matx33d::eye());
  for (int f = 1; f < count; ++f) {
    const cv::Matx23d& step = steps[static_cast<std::size_t>(f) - 1];
    still_ = still_ && step == cv::Matx23d::eye();
    to_first_[static_cast<std::size_t>(f)] = to_first_[static_cast<std::size_t>(f) - 1] * lifted(step).inv();
  }
}

cv::Matx23d Backdrop::carried(int from, int to) const {
  return dropped(to_first_.at(static_cast<std::size_t>(to)).inv() * to_first_.at(static_cast<std::size_t>(from)));
}

std::vector<int> Backdrop::samples(int frame) const {
  std::vector<int> out;
  const int count = static_cast<int>(to_first_.size());
  const int first = std::max(0, frame - FARTHEST_STILL + STILL_STEP - 1) / STILL_STEP * STILL_STEP;
  for (int at = first; at <= std::min(frame + FARTHEST_STILL, count - 1); at += STILL_STEP) {
    if (std::abs(at - frame) >= NEAREST_STILL) out.push_back(at);
  }
  if (out.size() > static_cast<std::size_t>(STILLS_WANTED)) {
    std::erase_if(out, [](int at) { return at % (2 * STILL_STEP) != 0; });
  }
  return out;
}

std::vector<cv::Mat> Backdrop::stills(const std::vector<int>& frames, bool let_go) const {
  std::vector<cv::Mat> out(frames.size());
  std::vector<std::size_t> missing;
  {
    const std::lock_guard<std::mutex> lock(guard_);
    // The stills out of reach of these frames' neighbours go: a walk moves on
    // a frame at a time, so the ones it needs next are mostly among those
    // kept. The reach is wide enough for the stills read ahead of the walk.
    if (let_go) {
      std::erase_if(stills_, [&](const auto& kept) {
        return frames.empty() || kept.first < frames.front() - KEPT_BEYOND || kept.first > frames.back() + KEPT_BEYOND;
      });
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto found = stills_.find(frames[i]);
      if (found != stills_.end()) {
        out[i] = found->second;
      } else {
        missing.push_back(i);
      }
    }
  }
  // Each still is a whole frame's decode, and a walk's first frame wants a
  // dozen: they are read several at a time, outside the guard. The ones that
  // read are kept even when another does not.
  std::vector<std::exception_ptr> failures(missing.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(missing.size())), [&](const cv::Range& range) {
    for (int m = range.start; m < range.end; ++m) {
      const auto at = static_cast<std::size_t>(m);
      try {
        out[missing[at]] = read_(frames[missing[at]]);
      } catch (...) {
        failures[at] = std::current_exception();
      }
    }
  });
  const std::lock_guard<std::mutex> lock(guard_);
  for (std::size_t m = 0; m < missing.size(); ++m) {
    if (!failures[m]) stills_.emplace(frames[missing[m]], out[missing[m]]);
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return out;
}

void Backdrop::prepare(int frame) const {
  if (frame < 0 || frame >= static_cast<int>(to_first_.size())) return;
  try {
    stills(samples(frame), false);
  } catch (const std::exception&) {
    // Left to the frame's own `change`, which reads the still again and reports it.
  }
}

cv::Mat Backdrop::kept(int frame) const {
  const std::lock_guard<std::mutex> lock(guard_);
  const auto found = stills_.find(frame);
  return found == stills_.end() ? cv::Mat() : found->second;
}

// The still of lattice frame `at` brought onto frame `frame`'s `window`
// along the camera's path; `reach` is 255 where the still reaches, and
// `held` the object's mask `own` on the still (when known) brought along.
cv::Mat Backdrop::brought(int frame, const cv::Mat& bgr, cv::Rect window, int at, const cv::Mat& still,
                          const cv::Mat& own, cv::Mat& reach, cv::Mat& held) const {
  if (still_) {
    reach = cv::Mat(window.size(), CV_8UC1, cv::Scalar(255));
    if (!own.empty()) held = own(window);
    return still(window);
  }
  cv::Matx23d map = carried(at, frame);
  map(0, 2) -= window.x;
  map(1, 2) -= window.y;
  cv::Mat picture;
  cv::warpAffine(still, picture, map, window.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  // The camera's path is a chain of steps, each a little off; over tens of
  // frames they add up to pixels, which the window's own match takes back.
  const cv::Point2d drift = cv::phaseCorrelate(grey_of(picture), grey_of(bgr(window)));
  if (std::hypot(drift.x, drift.y) < MOST_DRIFT) {
    map(0, 2) += drift.x;
    map(1, 2) += drift.y;
    cv::warpAffine(still, picture, map, window.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  }
  cv::warpAffine(cv::Mat(still.size(), CV_8UC1, cv::Scalar(255)), reach, map, window.size(), cv::INTER_NEAREST,
                 cv::BORDER_CONSTANT);
  if (!own.empty()) cv::warpAffine(own, held, map, window.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT);
  return picture;
}

cv::Mat Backdrop::change(int frame, const cv::Mat& bgr, cv::Rect window, const Followed& object) const {
  window &= cv::Rect(0, 0, bgr.cols, bgr.rows);
  if (window.empty()) return {window.size(), CV_32FC1, cv::Scalar(-1)};
  const Ground ground = agreed(bring(frame, bgr, window, object), window.size());
  return difference(bgr(window), ground);
}

Backdrop::Brought Backdrop::bring(int frame, const cv::Mat& bgr, cv::Rect window, const Followed& object) const {
  const std::vector<int> taken = samples(frame);
  const std::vector<cv::Mat> pictures = stills(taken, true);
  Brought out{std::vector<cv::Mat>(taken.size()), std::vector<cv::Mat>(taken.size())};
  std::vector<cv::Mat> own(taken.size());  // the object's mask on each still, where known
  if (object.mask) {
    for (std::size_t i = 0; i < taken.size(); ++i) own[i] = object.mask(taken[i]);
  }
  // The stills are independent of one another: each is brought on a thread of its own.
  cv::parallel_for_(cv::Range(0, static_cast<int>(taken.size())), [&](const cv::Range& range) {
    for (int s = range.start; s < range.end; ++s) {
      const auto i = static_cast<std::size_t>(s);
      cv::Mat held;
      out.seen[i] = brought(frame, bgr, window, taken[i], pictures[i], own[i], out.reached[i], held);
      leave_out(out.seen[i], bgr(window), held, object.here, out.reached[i]);
    }
  });
  return out;
}

Backdrop::Ground Backdrop::agreed(const Brought& brought_in, cv::Size window) {
  // The backdrop at a pixel is the colour its stills agree on: the median of
  // the largest group of stills that agree with one of them. The ground under
  // a busy spot stays the same from still to still while what passes over it
  // differs from one passer to the next, so the ground is found even where
  // passers cover it in most stills, which a plain median would take for it.
  const std::vector<cv::Mat>& seen = brought_in.seen;
  const std::vector<cv::Mat>& reached = brought_in.reached;
  const std::size_t n = seen.size();
  std::vector<cv::Mat> agree(n * n);
  std::vector<cv::Mat> votes(n);
  for (std::size_t i = 0; i < n; ++i) votes[i] = reached[i] / 255;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      agree[i * n + j] = agreeing(seen[i], seen[j], reached[i], reached[j]);
      agree[j * n + i] = agree[i * n + j];
      votes[i] += agree[i * n + j] / 255;
      votes[j] += agree[i * n + j] / 255;
    }
  }
  Ground ground{cv::Mat(window, CV_8UC3, cv::Scalar::all(0)), cv::Mat(window, CV_8UC1, cv::Scalar(0))};
  // Each pixel's backdrop is its own: the rows are shared among threads.
  cv::parallel_for_(cv::Range(0, window.height), [&](const cv::Range& rows) {
    std::array<std::array<std::uint8_t, STILLS_TAKEN>, 3> values{};
    std::vector<const cv::Vec3b*> colours(n);
    std::vector<const std::uint8_t*> reaches(n), counts(n), agreements(n * n);
    for (int y = rows.start; y < rows.end; ++y) {
      for (std::size_t i = 0; i < n; ++i) {
        colours[i] = seen[i].ptr<cv::Vec3b>(y);
        reaches[i] = reached[i].ptr<std::uint8_t>(y);
        counts[i] = votes[i].ptr<std::uint8_t>(y);
        for (std::size_t j = 0; j < n; ++j) agreements[i * n + j] = i == j ? reaches[i] : agree[i * n + j].ptr<std::uint8_t>(y);
      }
      auto* b = ground.colour.ptr<cv::Vec3b>(y);
      auto* k = ground.known.ptr<std::uint8_t>(y);
      for (int x = 0; x < window.width; ++x) {
        std::size_t count = 0, best = n;
        for (std::size_t i = 0; i < n; ++i) {
          if (reaches[i][x] == 0) continue;
          ++count;
          if (best == n || counts[i][x] > counts[best][x]) best = i;
        }
        if (count < static_cast<std::size_t>(STILLS_NEEDED)) continue;
        std::size_t size = 0;
        for (std::size_t j = 0; j < n; ++j) {
          if (agreements[best * n + j][x] == 0) continue;
          for (int ch = 0; ch < 3; ++ch) values[ch][size] = colours[j][x][ch];
          ++size;
        }
        for (int ch = 0; ch < 3; ++ch) {
          auto* v = values[ch].data();
          std::nth_element(v, v + size / 2, v + size);
          b[x][ch] = v[size / 2];
        }
        k[x] = 255;
      }
    }
  });
  return ground;
}

cv::Mat Backdrop::difference(const cv::Mat& part, const Ground& ground) const {
  cv::Mat out(part.size(), CV_32FC1, cv::Scalar(-1));
  const cv::Vec3f gain = gains(part, ground.colour, ground.known);
  // Under a moving camera a pixel is compared with the span of its
  // backdrop's 3x3 neighbourhood: the camera's motion is found to a fraction
  // of a pixel, and a still edge a pixel off must not read as something new.
  cv::Mat low = ground.colour, high = ground.colour;
  if (!still_) {
    cv::erode(ground.colour, low, cv::Mat());
    cv::dilate(ground.colour, high, cv::Mat());
  }
  for (int y = 0; y < part.rows; ++y) {
    const auto* c = part.ptr<cv::Vec3b>(y);
    const auto* lo = low.ptr<cv::Vec3b>(y);
    const auto* hi = high.ptr<cv::Vec3b>(y);
    const auto* k = ground.known.ptr<std::uint8_t>(y);
    auto* o = out.ptr<float>(y);
    for (int x = 0; x < part.cols; ++x) {
      if (k[x] == 0) continue;
      float most = 0;
      for (int ch = 0; ch < 3; ++ch) {
        const float v = c[x][ch];
        // A highlight clipped on both sides stays clipped whatever the light does.
        most = std::max({most, v - std::min(255.0F, gain[ch] * hi[x][ch]), std::min(255.0F, gain[ch] * lo[x][ch]) - v});
      }
      o[x] = most;
    }
  }
  return out;
}

}  // namespace twk::models::sam3
