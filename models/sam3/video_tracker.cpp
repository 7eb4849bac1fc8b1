// The video tracker on the classical default. Each object is its own bucket.
// A prompt (pins through GrabCut, a phrase through the colour lexicon, or a
// mask) makes the object's conditioning entry on its frame, and its memory:
// how the object looks in its box, its shape, and colour histograms of it and
// of the ring around it. Propagation carries each object's mask from the frame
// before it along DIS optical flow (worked out around the object only) and
// lets one GrabCut pass settle the edge in a band, both checked against the
// memory: the object's box moves at constant velocity and is found again each
// frame by matching its look; only carried pixels that pass the
// forward-backward flow check and pixels that look like the object where its
// shape lies may be the object, what plainly does not is refused, and the
// mask may not grow past its shape. A passer-by in front of it is thereby
// left out; an object hidden whole keeps its shape moved by its own motion at
// a low score until its look is found again. The score says how much of the
// object shows. A frame inferred again on its own (the host does so for
// keyframes after a walk) is one such step from the nearer stored frame, so
// it agrees with the walk. The work runs on a grid of at most
// classical::WORK_SIDE a side; masks go back to the video frame's size.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/sam3/classical.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::models::sam3 {

struct ObjectMemory {
  cv::Mat look;   // the frame's colours in the object's box (8-bit BGR)
  cv::Mat shape;  // the object's 0/255 mask in that box
  double area = 0;  // the object's pixels on the frame it was prompted on
  std::vector<float> object_colours;  // colour histograms of the object and its ring, as shares
  std::vector<float> ring_colours;
  double likelihood = 0;  // how much the object's own pixels look like it (see likelihood_of)
};

namespace {

namespace tensors = runtime::tensors;
namespace stdfs = std::filesystem;

// The low-resolution grid of pred_masks, a side at most.
constexpr int LOW_RES_SIDE = 256;
// Logits of sure foreground and background.
constexpr double LOGIT = 10.0;
// Below this many pixels of the working grid the object has collapsed.
constexpr double MIN_AREA = 16;
// Frames whose features stay prepared at once.
constexpr std::size_t FEATURES_KEPT = 4;
// The score logit of a frame where the object is hidden whole.
constexpr double HIDDEN_LOGIT = -0.6 * LOGIT;
// Frames an object may stay hidden before it counts as gone, and the share of
// its prompted area under which it counts as hidden whole.
constexpr int HIDDEN_FRAMES = 20;
constexpr double HIDDEN_SHARE = 0.05;
// Pixels whose mean colour difference (0..255, over a 3x3 window) from the
// memory's look stays under the first figure look like the object there; over
// the second they plainly are something else.
constexpr double LOOK_ALIKE = 12;
constexpr double LOOK_OTHER = 20;
// The share of the object's area that must look like it for its box to count as found.
constexpr double FOUND_SHARE = 0.15;
// How far past the predicted box its look is searched for, besides its speed.
constexpr int SEARCH_REACH = 6;
// A carried pixel whose flow, followed back, misses it by more than this
// fails, and so does one whose flow strays from the object's box's motion by
// more than this plus the share below of that motion.
constexpr double FLOW_MISS = 1.5;
constexpr double MOTION_SLACK = 0.5;
// A drop in the mean object likelihood beyond this means something else came in.
constexpr double LIKELIHOOD_DROP = 0.2;
// A frame where the object's look was found, whose mask is within this share
// of the prompted area and overlaps the memory's shape by this IoU, is sure:
// the memory is made again on it.
constexpr double SURE_AREA = 0.1;
constexpr double SURE_IOU = 0.93;

// On a busy machine the runtime's thread team costs far more than the tensor
// work of a request, so the calls that run tensor kernels run them on their
// own thread. Setting the count is itself costly (the runtime makes its
// thread pool again each time), so the walk, which runs a call each frame,
// runs no kernel at all: its grids go in and out of tensors by OpenCV copies.
class OneThread {
 public:
  OneThread() : previous_(at::get_num_threads()) { at::set_num_threads(1); }
  ~OneThread() { at::set_num_threads(previous_); }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

 private:
  int previous_;
};

struct Grids {
  cv::Size video;
  cv::Size work;
  cv::Size low;
};

cv::Size fitted(cv::Size size, int side) {
  const double scale = std::min(1.0, static_cast<double>(side) / std::max(size.width, size.height));
  return {std::max(1, static_cast<int>(std::lround(size.width * scale))),
          std::max(1, static_cast<int>(std::lround(size.height * scale)))};
}

Grids grids_of(const InferenceState& state) {
  const cv::Size video(static_cast<int>(state.video_width), static_cast<int>(state.video_height));
  return {video, fitted(video, classical::WORK_SIDE), fitted(video, LOW_RES_SIDE)};
}

std::string device_of(const InferenceState& state) { return state.device.value_or("cpu"); }

cv::Mat read_frame(const std::string& path) {
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) throw ValueError("cannot read the frame " + text::repr(path));
  return bgr;
}

// An 8-bit or float picture copied into a tensor of its own shape (rows,
// columns, channels but one) by OpenCV, so that no tensor kernel runs.
at::Tensor tensor_of(const cv::Mat& picture, std::vector<std::int64_t> shape) {
  at::Tensor out = at::empty(shape, picture.depth() == CV_8U ? at::kByte : at::kFloat);
  picture.copyTo(cv::Mat(picture.rows, picture.cols, picture.type(), out.data_ptr()));
  return out;
}

at::Tensor placed(const cv::Mat& picture, const std::string& device) {
  std::vector<std::int64_t> shape = {picture.rows, picture.cols};
  if (picture.channels() > 1) shape.push_back(picture.channels());
  return tensors::to_device(tensor_of(picture, shape), device);
}

cv::Mat mat_of(const at::Tensor& tensor) {
  const at::Tensor cpu = tensors::to_device(tensor, "cpu").contiguous();
  const int rows = static_cast<int>(cpu.size(0));
  const int cols = static_cast<int>(cpu.size(1));
  const int channels = cpu.dim() > 2 ? static_cast<int>(cpu.size(2)) : 1;
  const int type = cpu.scalar_type() == at::kByte ? CV_MAKETYPE(CV_8U, channels) : CV_MAKETYPE(CV_32F, channels);
  const at::Tensor values = cpu.scalar_type() == at::kByte ? cpu : cpu.to(at::kFloat).contiguous();
  return cv::Mat(rows, cols, type, values.data_ptr()).clone();
}

// The frame on the working grid. Its file and its picture at full size are
// read into buffers kept for the next frame: mapping and faulting in a 1080p
// frame's 6 MB afresh for each frame costs more than decoding it.
cv::Mat working_frame(const std::string& path, const Grids& grids) {
  thread_local std::vector<char> file;
  thread_local cv::Mat picture;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamsize size = in ? static_cast<std::streamsize>(in.tellg()) : 0;
  file.resize(static_cast<std::size_t>(std::max<std::streamsize>(size, 0)));
  in.seekg(0);
  if (size <= 0 || !in.read(file.data(), size)) throw ValueError("cannot read the frame " + text::repr(path));
  cv::imdecode(file, cv::IMREAD_COLOR, &picture);
  if (picture.empty()) throw ValueError("cannot read the frame " + text::repr(path));
  cv::Mat out = picture;
  if (out.size() != grids.video) cv::resize(out, out, grids.video, 0, 0, cv::INTER_AREA);
  if (grids.work != grids.video) cv::resize(out, out, grids.work, 0, 0, cv::INTER_AREA);
  return out.data == picture.data ? out.clone() : out;
}

// The frame's features on the working grid, prepared once and kept while it
// is among the frames nearest to the one asked for.
const nn::TensorMap& features(InferenceState& state, std::int64_t frame) {
  if (frame < 0 || frame >= state.num_frames) {
    throw IndexError(fmt::format("frame {} is outside the session's {} frames", frame, state.num_frames));
  }
  auto found = state.feature_cache.find(frame);
  if (found == state.feature_cache.end()) {
    const cv::Mat bgr = working_frame(state.frame_paths[static_cast<std::size_t>(frame)], grids_of(state));
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    found = state.feature_cache
                .emplace(frame, nn::TensorMap{{"bgr", placed(bgr, device_of(state))},
                                              {"grey", placed(grey, device_of(state))}})
                .first;
  }
  while (state.feature_cache.size() > FEATURES_KEPT) {
    const auto farthest = std::max_element(
        state.feature_cache.begin(), state.feature_cache.end(),
        [&](const auto& a, const auto& b) { return std::llabs(a.first - frame) < std::llabs(b.first - frame); });
    state.feature_cache.erase(farthest);
  }
  return state.feature_cache.at(frame);
}

cv::Mat grey_of(InferenceState& state, std::int64_t frame) { return mat_of(features(state, frame).at("grey")); }
cv::Mat bgr_of(InferenceState& state, std::int64_t frame) { return mat_of(features(state, frame).at("bgr")); }

at::Tensor logits_of(const cv::Mat& soft) {
  cv::Mat logits;
  soft.convertTo(logits, CV_32F, 2.0 * LOGIT, -LOGIT);
  return tensor_of(logits, {1, 1, logits.rows, logits.cols});
}

// The entry of one object: its 0/255 mask on the working grid, its score logit
// and the grey frame it lies on.
std::shared_ptr<OutputEntry> make_entry(const InferenceState& state, const cv::Mat& mask, double logit,
                                        const cv::Mat& grey) {
  const Grids grids = grids_of(state);
  const std::string device = device_of(state);
  cv::Mat soft;
  mask.convertTo(soft, CV_32F, 1.0 / 255.0);
  cv::Mat low;
  cv::resize(soft, low, grids.low, 0, 0, cv::INTER_AREA);
  const cv::Rect box = cv::boundingRect(mask);
  const float bounds[4] = {static_cast<float>(box.x) / mask.cols, static_cast<float>(box.y) / mask.rows,
                           static_cast<float>(box.x + box.width) / mask.cols,
                           static_cast<float>(box.y + box.height) / mask.rows};
  const float scale[2] = {static_cast<float>(grids.work.width) / grids.video.width,
                          static_cast<float>(grids.work.height) / grids.video.height};
  auto entry = std::make_shared<OutputEntry>();
  (*entry)["pred_masks"] = tensors::to_device(logits_of(low), device);
  (*entry)["pred_masks_high_res"] = tensors::to_device(logits_of(soft), device);
  (*entry)["object_score_logits"] = tensors::to_device(at::full({1, 1}, logit, at::kFloat), device);
  (*entry)["maskmem_features"] = placed(mask / 255, device).unsqueeze(0);
  (*entry)["maskmem_pos_enc"] = tensors::to_device(at::from_blob(const_cast<float*>(bounds), {1, 4}, at::kFloat).clone(), device);
  (*entry)["image_features"] = placed(grey, device).unsqueeze(0);
  (*entry)["image_pos_enc"] = tensors::to_device(at::from_blob(const_cast<float*>(scale), {1, 2}, at::kFloat).clone(), device);
  return entry;
}

const at::Tensor* field(const OutputEntry& entry, const char* name) {
  const auto found = entry.find(name);
  return found == entry.end() || !found->second.defined() ? nullptr : &found->second;
}

// The entry's mask (0/255 on the working grid), from its memory, else decoded
// again from its logits.
cv::Mat entry_mask(const InferenceState& state, const OutputEntry& entry) {
  const Grids grids = grids_of(state);
  if (const at::Tensor* memory = field(entry, "maskmem_features")) return mat_of(memory->select(0, 0)) * 255;
  const at::Tensor* logits = field(entry, "pred_masks_high_res");
  if (logits == nullptr) logits = field(entry, "pred_masks");
  if (logits == nullptr) throw ValueError("an output entry holds neither its memory nor its mask logits");
  cv::Mat values = mat_of(logits->select(0, 0).select(0, 0));
  if (values.size() != grids.work) cv::resize(values, values, grids.work, 0, 0, cv::INTER_LINEAR);
  return values > 0;
}

// The entry's frame (grey, working grid), from its memory, else read again.
cv::Mat entry_grey(InferenceState& state, const OutputEntry& entry, std::int64_t frame) {
  if (const at::Tensor* image = field(entry, "image_features")) return mat_of(image->select(0, 0));
  return grey_of(state, frame);
}

double entry_logit(const OutputEntry& entry) {
  const at::Tensor* score = field(entry, "object_score_logits");
  return score == nullptr ? LOGIT : tensors::to_device(*score, "cpu").flatten()[0].item<double>();
}

double probability(const OutputEntry& entry) { return 1.0 / (1.0 + std::exp(-entry_logit(entry))); }

// Where each pixel of `now` came from in `before`.
cv::Mat flow_between(const cv::Mat& now, const cv::Mat& before) {
  thread_local cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  cv::Mat flow;
  dis->calc(now, before, flow);
  return flow;
}

// A 0/255 mask (or soft 0..1 float mask) of the frame before, carried along `flow`; soft values.
cv::Mat warped(const cv::Mat& mask, const cv::Mat& flow) {
  cv::Mat soft;
  mask.convertTo(soft, CV_32F, mask.depth() == CV_8U ? 1.0 / 255.0 : 1.0);
  cv::Mat map(flow.size(), CV_32FC2);
  for (int y = 0; y < flow.rows; ++y) {
    const auto* f = flow.ptr<cv::Point2f>(y);
    auto* m = map.ptr<cv::Point2f>(y);
    for (int x = 0; x < flow.cols; ++x) m[x] = {static_cast<float>(x) + f[x].x, static_cast<float>(y) + f[x].y};
  }
  cv::Mat out;
  cv::remap(soft, out, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  return out;
}

int band_radius(const cv::Size& size) { return std::max(4, std::max(size.width, size.height) / 32); }

cv::Mat disc_of(int radius) {
  return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
}

// `box` grown by `margin` on every side, within a frame of `size`.
cv::Rect grown_box(const cv::Rect& box, int margin, const cv::Size& size) {
  return cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
         cv::Rect({0, 0}, size);
}

// One GrabCut pass that may move the edge only inside a band of `r` around
// `mask`; `sure` pixels stay the object and `refused` ones (if any)
// background. Only the band's box is worked on: nothing outside it changes.
cv::Mat refined(const cv::Mat& bgr, const cv::Mat& mask, int r, const cv::Mat& sure, const cv::Mat& refused) {
  if (cv::countNonZero(mask) == 0) return mask;
  const cv::Rect around = grown_box(cv::boundingRect(mask), 2 * r, mask.size());
  const cv::Mat part = mask(around);
  cv::Mat grown, core;
  cv::dilate(part, grown, disc_of(r));
  cv::erode(part, core, disc_of(r));
  cv::Mat labels(part.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
  labels.setTo(cv::GC_PR_BGD, grown);
  labels.setTo(cv::GC_PR_FGD, part);
  labels.setTo(cv::GC_FGD, core);
  labels.setTo(cv::GC_FGD, sure(around));
  if (!refused.empty()) labels.setTo(cv::GC_BGD, refused(around));
  cv::Mat out = cv::Mat::zeros(mask.size(), CV_8UC1);
  classical::grabcut_mask(bgr(around), labels, 1).copyTo(out(around));
  return out;
}

// A colour's bin: 8 levels a channel.
int colour_bin(const cv::Vec3b& c) { return (c[0] >> 5) * 64 + (c[1] >> 5) * 8 + (c[2] >> 5); }

std::vector<float> colour_shares(const cv::Mat& bgr, const cv::Mat& mask) {
  std::vector<float> shares(512, 1.0F);
  double total = 512;
  for (int y = 0; y < bgr.rows; ++y) {
    const auto* c = bgr.ptr<cv::Vec3b>(y);
    const auto* m = mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < bgr.cols; ++x) {
      if (m[x] == 0) continue;
      shares[static_cast<std::size_t>(colour_bin(c[x]))] += 1.0F;
      total += 1;
    }
  }
  for (float& share : shares) share = static_cast<float>(share / total);
  return shares;
}

// The mean, over the mask's pixels, of how much likelier each pixel's colour
// is on the object than on its ring (0..1).
double likelihood_of(const ObjectMemory& memory, const cv::Mat& bgr, const cv::Mat& mask) {
  const cv::Rect box = cv::boundingRect(mask);
  double sum = 0;
  int count = 0;
  for (int y = box.y; y < box.y + box.height; ++y) {
    const auto* c = bgr.ptr<cv::Vec3b>(y);
    const auto* m = mask.ptr<std::uint8_t>(y);
    for (int x = box.x; x < box.x + box.width; ++x) {
      if (m[x] == 0) continue;
      const auto bin = static_cast<std::size_t>(colour_bin(c[x]));
      sum += memory.object_colours[bin] / (memory.object_colours[bin] + memory.ring_colours[bin]);
      ++count;
    }
  }
  return count == 0 ? 0 : sum / count;
}

// The object's memory from a frame and its 0/255 mask there; `area` is the prompted area.
std::shared_ptr<ObjectMemory> memory_of(const cv::Mat& bgr, const cv::Mat& mask, double area) {
  auto memory = std::make_shared<ObjectMemory>();
  const cv::Rect box = cv::boundingRect(mask);
  memory->look = bgr(box).clone();
  memory->shape = mask(box).clone();
  memory->area = area;
  const int r = band_radius(mask.size());
  const cv::Rect around = grown_box(box, r, mask.size());
  cv::Mat ring;
  cv::dilate(mask(around), ring, disc_of(r));
  ring &= ~mask(around);
  memory->object_colours = colour_shares(bgr(around), mask(around));
  memory->ring_colours = colour_shares(bgr(around), ring);
  memory->likelihood = likelihood_of(*memory, bgr, mask);
  return memory;
}

// Where the memory's box lies on a frame: its top-left corner.
cv::Rect box_at(const ObjectMemory& memory, cv::Point at) { return {at, memory.shape.size()}; }

// The memory's shape with its box at `at`, on a frame of `size`.
cv::Mat shape_at(const ObjectMemory& memory, cv::Point at, cv::Size size) {
  cv::Mat out = cv::Mat::zeros(size, CV_8UC1);
  const cv::Rect box = box_at(memory, at);
  const cv::Rect inside = box & cv::Rect({0, 0}, size);
  if (!inside.empty()) memory.shape(inside - box.tl()).copyTo(out(inside));
  return out;
}

// The top-left corner near `predicted` (at most `reach` px off) where the
// frame best matches the object's look over its shape; `predicted` itself
// when the box cannot be searched whole.
cv::Point located(const ObjectMemory& memory, const cv::Mat& bgr, cv::Point predicted, int reach) {
  const cv::Rect window = cv::Rect(predicted.x - reach, predicted.y - reach, memory.look.cols + 2 * reach,
                                   memory.look.rows + 2 * reach) &
                          cv::Rect(0, 0, bgr.cols, bgr.rows);
  if (window.width < memory.look.cols || window.height < memory.look.rows) return predicted;
  // OpenCV turns an 8-bit mask into 0/1 where it lies, hence the copy.
  cv::Mat cost;
  cv::matchTemplate(bgr(window), memory.look, cost, cv::TM_SQDIFF, memory.shape.clone());
  cv::Point best;
  cv::minMaxLoc(cost, nullptr, nullptr, &best);
  return window.tl() + best;
}

// The mean colour difference (0..255, over a 3x3 window) between the frame and
// the object's look with its box at `at`, over the box's part on the frame.
cv::Mat difference_at(const ObjectMemory& memory, const cv::Mat& bgr, cv::Point at, cv::Rect& inside) {
  const cv::Rect box = box_at(memory, at);
  inside = box & cv::Rect(0, 0, bgr.cols, bgr.rows);
  if (inside.empty()) return {};
  cv::Mat diff;
  cv::absdiff(bgr(inside), memory.look(inside - box.tl()), diff);
  cv::Mat grey;
  cv::transform(diff, grey, cv::Matx13f(1.0F / 3, 1.0F / 3, 1.0F / 3));
  cv::blur(grey, grey, cv::Size(3, 3));
  return grey;
}

// The shape's pixels, box at `at`, where the frame's difference from the look is under `below`
// (true) or over it (false), on the frame's grid.
cv::Mat compared(const ObjectMemory& memory, const cv::Mat& bgr, cv::Point at, double limit, bool below) {
  cv::Mat out = cv::Mat::zeros(bgr.size(), CV_8UC1);
  cv::Rect inside;
  const cv::Mat diff = difference_at(memory, bgr, at, inside);
  if (diff.empty()) return out;
  const cv::Mat side = below ? diff < limit : diff > limit;
  cv::bitwise_and(side, memory.shape(inside - box_at(memory, at).tl()), out(inside));
  return out;
}

// The carried pixels whose flow, followed back from the frame before, comes
// back to them and that moved with the object's box (by `step`, give or
// take): `flow` says where each pixel of `now` came from in `before`.
cv::Mat flow_checked(const cv::Mat& moved, const cv::Mat& flow, const cv::Mat& now, const cv::Mat& before,
                     cv::Point2d step) {
  const double slack = FLOW_MISS + MOTION_SLACK * cv::norm(step);
  if (cv::countNonZero(moved) == 0) return moved;
  const cv::Rect box = cv::boundingRect(moved);
  const cv::Rect crop = grown_box(box, 2 * band_radius(moved.size()), moved.size());
  const cv::Mat back = flow_between(before(crop).clone(), now(crop).clone());
  cv::Mat out = cv::Mat::zeros(moved.size(), CV_8UC1);
  for (int y = box.y; y < box.y + box.height; ++y) {
    const auto* m = moved.ptr<std::uint8_t>(y);
    const auto* f = flow.ptr<cv::Point2f>(y);
    auto* o = out.ptr<std::uint8_t>(y);
    for (int x = box.x; x < box.x + box.width; ++x) {
      if (m[x] == 0 || std::hypot(f[x].x + step.x, f[x].y + step.y) > slack) continue;
      const cv::Point2f from = cv::Point2f(static_cast<float>(x), static_cast<float>(y)) + f[x];
      const cv::Point there(cvRound(from.x) - crop.x, cvRound(from.y) - crop.y);
      if (there.x < 0 || there.y < 0 || there.x >= crop.width || there.y >= crop.height) continue;
      const cv::Point2f home = from + back.at<cv::Point2f>(there);
      if (std::hypot(home.x - x, home.y - y) <= FLOW_MISS) o[x] = 255;
    }
  }
  return out;
}

// Where the object's look is found on a frame: its box's top-left corner and
// the shape's pixels there that look like it. When too few do, it is not
// found: the box stays where its motion took it, with no pixels alike.
struct Sighting {
  cv::Point at;
  cv::Mat alike;
  bool found = false;
};

Sighting sighted(const ObjectMemory& memory, const cv::Mat& bgr, cv::Point predicted, int reach) {
  const cv::Point best = located(memory, bgr, predicted, reach);
  Sighting out{.at = best, .alike = compared(memory, bgr, best, LOOK_ALIKE, true)};
  out.found = cv::countNonZero(out.alike) >= FOUND_SHARE * memory.area;
  if (!out.found) {
    out.at = predicted;
    out.alike.setTo(0);
  }
  return out;
}

// The mask of the frame before carried to this one where the flow vouches for
// it both ways (its box moved by `step`), and none when it looks unlike the
// object. The flow is worked out only around the mask's box and where the
// step takes it: nothing else can be carried.
cv::Mat vouched(const ObjectMemory& memory, const cv::Mat& before_mask, const cv::Mat& previous_grey,
                const cv::Mat& bgr, const cv::Mat& grey, cv::Point2d step) {
  const cv::Rect box = cv::boundingRect(before_mask);
  if (box.empty()) return cv::Mat::zeros(grey.size(), CV_8UC1);
  const cv::Rect reach = grown_box(box | (box + cv::Point(cvRound(step.x), cvRound(step.y))),
                                   2 * band_radius(grey.size()), grey.size());
  cv::Mat flow = cv::Mat::zeros(grey.size(), CV_32FC2);
  flow_between(grey(reach).clone(), previous_grey(reach).clone()).copyTo(flow(reach));
  cv::Mat moved = flow_checked(warped(before_mask, flow) > 0.5, flow, grey, previous_grey, step);
  if (likelihood_of(memory, bgr, moved) < memory.likelihood - LIKELIHOOD_DROP) moved.setTo(0);
  return moved;
}

// The object's mask on a frame: the carried pixels and those that look like
// it, within its shape at the sighting (give or take a slack), the edge
// settled by one GrabCut pass in a band as wide as that slack (the mask may
// not grow further). What looks like the object where its shape lies (but
// for its rim) is the object whatever the edge refinement says; what
// plainly does not is refused.
cv::Mat settled(const ObjectMemory& memory, const Sighting& sighting, const cv::Mat& shape, const cv::Mat& moved,
                const cv::Mat& bgr) {
  const int slack = std::max(2, band_radius(bgr.size()) / 4);
  cv::Mat allowed;
  cv::dilate(shape, allowed, disc_of(slack));
  const cv::Mat evidence = (moved | sighting.alike) & allowed;
  cv::Mat sure;
  cv::erode(sighting.alike, sure, disc_of(1));
  sure |= moved & sighting.alike;
  const cv::Mat refused =
      sighting.found ? compared(memory, bgr, sighting.at, LOOK_OTHER, false) & ~moved : cv::Mat();
  return refined(bgr, evidence, slack, sure, refused) & allowed;
}

// An object's box in the walk: its top-left corner on the last frame, its
// motion a frame, whether the last frame's mask was seen (not predicted) and
// for how many frames it has been hidden whole.
struct Motion {
  cv::Point2d at;
  cv::Point2d velocity;
  bool seen = true;
  int hidden = 0;
};

// Where the object's look is searched for: near where its motion takes its
// box. A hidden object is looked for close to there only: what passes in
// front of it must not be taken for it.
Sighting looked_for(const ObjectMemory& memory, const Motion& motion, const cv::Mat& bgr) {
  const cv::Point2d guess = motion.at + motion.velocity;
  const int reach =
      motion.seen ? SEARCH_REACH + static_cast<int>(std::ceil(cv::norm(motion.velocity))) : SEARCH_REACH / 2;
  return sighted(memory, bgr, cv::Point(cvRound(guess.x), cvRound(guess.y)), reach);
}

// One step of the object from its mask on the frame before (and that frame's
// grey) to a frame: where its look is found, its shape there and its mask.
struct Step {
  Sighting sighting;
  cv::Mat shape;
  cv::Mat mask;
};

Step stepped(const ObjectMemory& memory, const Motion& motion, const cv::Mat& before_mask,
             const cv::Mat& previous_grey, const cv::Mat& bgr, const cv::Mat& grey) {
  Step step{.sighting = looked_for(memory, motion, bgr)};
  // Carried pixels count only from a frame where the object was seen.
  const cv::Mat moved = motion.seen ? vouched(memory, before_mask, previous_grey, bgr, grey,
                                              cv::Point2d(step.sighting.at) - motion.at)
                                    : cv::Mat::zeros(bgr.size(), CV_8UC1);
  step.shape = shape_at(memory, step.sighting.at, bgr.size());
  step.mask = settled(memory, step.sighting, step.shape, moved, bgr);
  return step;
}

bool hidden_whole(const Step& step, const ObjectMemory& memory) {
  return cv::countNonZero(step.mask) < std::max(MIN_AREA, HIDDEN_SHARE * memory.area);
}

// Hidden whole: the shape goes on at the object's own motion (the step's
// mask becomes it) at a low score, until it has been hidden too long or has
// left the frame. Returns the score logit.
double kept_hidden(Motion& motion, Step& step) {
  motion.seen = false;
  ++motion.hidden;
  const bool gone = motion.hidden > HIDDEN_FRAMES || cv::countNonZero(step.shape) < MIN_AREA;
  step.mask = gone ? cv::Mat::zeros(step.shape.size(), CV_8UC1) : step.shape;
  return gone ? -LOGIT : HIDDEN_LOGIT;
}

// The score logit of a seen mask: how much of the object shows, as the share
// `shown` of its prompted area.
double shown_logit(double shown) {
  return std::max(HIDDEN_LOGIT + 1.0, LOGIT * (2.0 * std::min(shown, 1.0 / shown) - 1.0));
}

std::shared_ptr<TrackingState> bucket_of(InferenceState& state, std::int64_t obj_id, bool create) {
  for (const auto& bucket : state.sam2_inference_states) {
    if (!bucket->obj_ids.empty() && bucket->obj_ids.front() == obj_id) return bucket;
  }
  if (!create) return nullptr;
  auto bucket = std::make_shared<TrackingState>();
  bucket->obj_ids = {obj_id};
  bucket->session = state.weak_from_this();
  state.sam2_inference_states.push_back(bucket);
  return bucket;
}

std::int64_t next_obj_id(const InferenceState& state) {
  std::int64_t next = 0;
  for (const auto& bucket : state.sam2_inference_states) {
    for (const std::int64_t id : bucket->obj_ids) next = std::max(next, id + 1);
  }
  return next;
}

const std::shared_ptr<OutputEntry>* stored(const OutputDict& dict, std::int64_t frame) {
  if (const auto c = dict.cond_frame_outputs.find(frame); c != dict.cond_frame_outputs.end()) return &c->second;
  if (const auto n = dict.non_cond_frame_outputs.find(frame); n != dict.non_cond_frame_outputs.end()) {
    return &n->second;
  }
  return nullptr;
}

// Makes a 0/255 working-grid mask the object's conditioning on the frame.
void condition(InferenceState& state, std::int64_t frame, std::int64_t obj_id, const cv::Mat& mask) {
  features(state, frame);
  const std::shared_ptr<TrackingState> bucket = bucket_of(state, obj_id, true);
  const double area = cv::countNonZero(mask);
  const double logit = area >= MIN_AREA ? LOGIT : -LOGIT;
  bucket->output_dict->cond_frame_outputs[frame] = make_entry(state, mask, logit, grey_of(state, frame));
  if (area >= MIN_AREA) bucket->memory = memory_of(bgr_of(state, frame), mask, area);
  bucket->output_dict->non_cond_frame_outputs.erase(frame);
}

// The masks of the given objects' entries on the video frame's grid.
FrameOutputs outputs_of(const InferenceState& state,
                        const std::vector<std::pair<std::int64_t, std::shared_ptr<OutputEntry>>>& entries) {
  const Grids grids = grids_of(state);
  FrameOutputs out;
  const auto count = static_cast<std::int64_t>(entries.size());
  at::Tensor masks = at::empty({count, grids.video.height, grids.video.width}, at::kBool);
  std::vector<double> probs;
  for (std::int64_t i = 0; i < count; ++i) {
    const auto& [obj_id, entry] = entries[static_cast<std::size_t>(i)];
    cv::Mat mask = entry_mask(state, *entry);
    if (mask.size() != grids.video) cv::resize(mask, mask, grids.video, 0, 0, cv::INTER_LINEAR);
    // Booleans are bytes of 0 or 1.
    cv::Mat plane(grids.video, CV_8UC1, masks[i].data_ptr());
    cv::threshold(mask, plane, 127, 1, cv::THRESH_BINARY);
    probs.push_back(probability(*entry));
    out.out_obj_ids.push_back(obj_id);
  }
  const std::string device = device_of(state);
  out.out_binary_masks = tensors::to_device(masks, device);
  out.out_probs = tensors::to_device(at::tensor(probs, at::kFloat), device);
  return out;
}

std::shared_ptr<InferenceState> session_of(Sam3VideoPredictor& predictor, const Json& request) {
  const Json* id = json::find(request, "session_id");
  if (id == nullptr) throw KeyError("session_id");
  const std::string key = id->is_string() ? id->get<std::string>() : json::dumps(*id);
  const auto found = predictor._all_inference_states.find(key);
  if (found == predictor._all_inference_states.end() || !found->second.state) {
    throw RuntimeError("Cannot find session " + key + "; it was not started or is closed");
  }
  return found->second.state;
}

std::string new_session_id() {
  static std::mt19937_64 draw{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", draw(), draw());
}

std::vector<std::string> frames_in(const std::string& folder) {
  if (!stdfs::is_directory(folder)) throw FileNotFoundError("no frame folder " + text::repr(folder));
  std::vector<std::string> paths;
  for (const auto& item : stdfs::directory_iterator(folder)) {
    const std::string ext = text::lower(item.path().extension().string());
    if (item.is_regular_file() && (ext == ".png" || ext == ".bmp" || ext == ".jpg")) {
      paths.push_back(item.path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The object found by GrabCut from pins in pixels of the working grid:
// around the plus pins, only the pieces that hold one.
cv::Mat pinned(const cv::Mat& bgr, const std::vector<std::pair<std::array<double, 2>, int>>& pins) {
  std::vector<Pin> plus;
  cv::Mat labels(bgr.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
  const double reach = std::max(bgr.cols, bgr.rows) * 0.25;
  for (const auto& [pin, label] : pins) {
    if (label != 1) continue;
    plus.push_back(pin);
    const cv::Rect near(static_cast<int>(pin[0] - reach), static_cast<int>(pin[1] - reach),
                        static_cast<int>(2 * reach), static_cast<int>(2 * reach));
    labels(near & cv::Rect(0, 0, bgr.cols, bgr.rows)).setTo(cv::GC_PR_BGD);
  }
  const int radius = classical::pin_radius(bgr.size());
  for (const auto& [pin, label] : pins) {
    cv::circle(labels, classical::pixel_of(pin, bgr.size()), radius, label == 1 ? cv::GC_FGD : cv::GC_BGD, -1);
  }
  const cv::Mat found = classical::grabcut_mask(bgr, labels, 5);
  return plus.empty() ? found : classical::pieces_at(found, plus);
}

TrackerAnswer add_prompt(Sam3VideoPredictor& predictor, const Json& request) {
  InferenceState& state = *session_of(predictor, request);
  const Json* frame_value = json::find(request, "frame_index");
  if (frame_value == nullptr) throw KeyError("frame_index");
  const std::int64_t frame = values::to_int(*frame_value);
  const Grids grids = grids_of(state);
  const Json* given_id = json::find(request, "obj_id");
  const bool has_id = given_id != nullptr && !given_id->is_null();
  std::int64_t obj_id = has_id ? values::to_int(*given_id) : next_obj_id(state);
  const Json* text = json::find(request, "text");
  const Json* points = json::find(request, "points");
  const bool has_points = points != nullptr && points->is_array() && !points->empty();
  if (has_points) {
    const Json* labels = json::find(request, "point_labels");
    std::vector<std::pair<std::array<double, 2>, int>> pins;
    for (std::size_t i = 0; i < points->size(); ++i) {
      const Json& point = (*points)[i];
      if (!point.is_array() || point.size() != 2) throw ValueError("a pin holds two values, not " + json::dumps(point));
      const int label = labels != nullptr && labels->is_array() && i < labels->size()
                            ? static_cast<int>(values::to_int((*labels)[i])) : 1;
      pins.push_back({{values::to_float(point[0]) * grids.work.width, values::to_float(point[1]) * grids.work.height},
                      label});
    }
    const std::shared_ptr<TrackingState> bucket = bucket_of(state, obj_id, true);
    auto& held = bucket->pins[frame];
    if (json::get_bool(request, "clear_old_points", true)) held.clear();
    held.insert(held.end(), pins.begin(), pins.end());
    condition(state, frame, obj_id, pinned(bgr_of(state, frame), held));
  } else if (text != nullptr && text->is_string()) {
    const std::string phrase = text->get<std::string>();
    cv::Mat rgb;
    cv::cvtColor(read_frame(state.frame_paths.at(static_cast<std::size_t>(frame))), rgb, cv::COLOR_BGR2RGB);
    if (rgb.size() != grids.video) cv::resize(rgb, rgb, grids.video, 0, 0, cv::INTER_AREA);
    const std::vector<classical::Detection> found = classical::ground_phrase(rgb, phrase);
    state.text_prompt = phrase;
    state.input_batch->find_text_batch = {phrase};
    const auto largest = std::max_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return cv::countNonZero(a.mask) < cv::countNonZero(b.mask);
    });
    if (largest == found.end()) {
      TrackerAnswer answer;
      answer.data = {{"frame_index", frame}, {"obj_id", has_id ? Json(obj_id) : Json(nullptr)}};
      answer.outputs = outputs_of(state, {});
      return answer;
    }
    cv::Mat mask = largest->mask * 255;
    if (mask.size() != grids.work) {
      cv::resize(mask, mask, grids.work, 0, 0, cv::INTER_AREA);
      mask = mask > 127;
    }
    condition(state, frame, obj_id, mask);
  } else {
    throw ValueError("add_prompt needs a text or points");
  }
  std::vector<std::pair<std::int64_t, std::shared_ptr<OutputEntry>>> entries;
  for (const auto& bucket : state.sam2_inference_states) {
    if (const auto* entry = stored(*bucket->output_dict, frame)) entries.emplace_back(bucket->obj_ids.front(), *entry);
  }
  TrackerAnswer answer;
  answer.data = {{"frame_index", frame}, {"obj_id", obj_id}};
  answer.outputs = outputs_of(state, entries);
  return answer;
}

// The walk of one direction, frame by frame.
class ClassicalStream : public PropagationStream {
 public:
  ClassicalStream(std::shared_ptr<InferenceState> state, std::int64_t start, bool reverse,
                  std::function<bool(const TrackingState&, std::int64_t, std::int64_t, double)> presence_gate,
                  double output_prob_thresh)
      : state_(std::move(state)), frame_(start), start_(start), reverse_(reverse),
        presence_gate_(std::move(presence_gate)), output_prob_thresh_(output_prob_thresh) {}

  std::optional<StreamRecord> next() override {
    InferenceState& state = *state_;
    if (closed_ || frame_ < 0 || frame_ >= state.num_frames) return std::nullopt;
    const std::int64_t frame = frame_;
    if (const auto hook = state.hooks.find(std::string(FRAME_GUARD_ENTRY));
        hook != state.hooks.end() && hook->second && (*hook->second)(frame, reverse_)) {
      closed_ = true;
      return std::nullopt;
    }
    const std::int64_t before = reverse_ ? frame + 1 : frame - 1;
    std::vector<std::pair<std::int64_t, std::shared_ptr<OutputEntry>>> entries;
    for (const auto& bucket : state.sam2_inference_states) {
      OutputDict& dict = *bucket->output_dict;
      const std::int64_t obj_id = bucket->obj_ids.front();
      std::shared_ptr<OutputEntry> entry;
      if (const auto cond = dict.cond_frame_outputs.find(frame); cond != dict.cond_frame_outputs.end()) {
        entry = cond->second;
        motions_.erase(obj_id);
      } else if (const auto* again = frame == start_ ? stored(dict, frame) : nullptr) {
        entry = *again;
      } else if (const auto* from = stored(dict, before); from != nullptr && entry_logit(**from) > -LOGIT) {
        entry = carried(*bucket, **from, before, frame);
        dict.non_cond_frame_outputs[frame] = entry;
      }
      if (!entry || entry_logit(*entry) <= -LOGIT) {
        dict.non_cond_frame_outputs.erase(frame);
        lost(*bucket, frame);
        continue;
      }
      state.cached_frame_outputs[frame][obj_id] = entry;
      walked_.insert(obj_id);
      if (probability(*entry) < output_prob_thresh_) {
        lost(*bucket, frame);
        continue;
      }
      if (presence_gate_ && !presence_gate_(*bucket, 0, frame, video_pixels(state, *entry))) continue;
      entries.emplace_back(obj_id, entry);
    }
    frame_ += reverse_ ? -1 : 1;
    return StreamRecord{frame, outputs_of(state, entries)};
  }

  void close() override { closed_ = true; }

 private:
  // An object the walk has reached but has no mask for on `frame`: hidden,
  // gone, or below the threshold. The presence gate hears of it as an
  // object of no pixels, so that the frame is reported lost.
  void lost(const TrackingState& bucket, std::int64_t frame) {
    if (presence_gate_ && walked_.count(bucket.obj_ids.front()) != 0) presence_gate_(bucket, 0, frame, 0.0);
  }

  // The object's motion from the entry it is carried from, on the walk's first step from it.
  Motion& motion_of(std::int64_t obj_id, const ObjectMemory& memory, const OutputEntry& from,
                    std::int64_t before) {
    auto found = motions_.find(obj_id);
    if (found == motions_.end()) {
      const cv::Mat mask = entry_mask(*state_, from);
      const cv::Point corner = cv::boundingRect(mask).tl();
      const cv::Point at = located(memory, bgr_of(*state_, before), corner, SEARCH_REACH);
      found = motions_.emplace(obj_id, Motion{.at = at, .seen = entry_logit(from) > HIDDEN_LOGIT}).first;
    }
    return found->second;
  }

  // The box moves on to the sighting; its velocity follows where its look was found.
  static void step_to(Motion& motion, const Sighting& sighting) {
    if (sighting.found) motion.velocity = 0.5 * motion.velocity + 0.5 * (cv::Point2d(sighting.at) - motion.at);
    motion.at = sighting.at;
  }

  // Seen: a frame where the object's look was found and whose mask is as
  // large as its shape and overlaps it is sure: the memory is made again on
  // it. Returns the score logit.
  static double seen(TrackingState& bucket, Motion& motion, const Step& step, const cv::Mat& bgr) {
    motion.seen = true;
    motion.hidden = 0;
    const double prompted = bucket.memory->area;
    const double shown = cv::countNonZero(step.mask) / prompted;
    if (step.sighting.found && std::abs(shown - 1.0) <= SURE_AREA &&
        classical::iou(step.mask, step.shape) >= SURE_IOU) {
      bucket.memory = memory_of(bgr, step.mask, prompted);
      motion.at = cv::boundingRect(step.mask).tl();
    }
    return shown_logit(shown);
  }

  // The object's entry on `frame`, carried from its entry on the frame before.
  std::shared_ptr<OutputEntry> carried(TrackingState& bucket, const OutputEntry& from, std::int64_t before,
                                       std::int64_t frame) {
    InferenceState& state = *state_;
    const cv::Mat bgr = bgr_of(state, frame);
    const std::shared_ptr<const ObjectMemory> kept = bucket.memory;
    const ObjectMemory& memory = *kept;
    Motion& motion = motion_of(bucket.obj_ids.front(), memory, from, before);
    Step step = stepped(memory, motion, entry_mask(state, from), entry_grey(state, from, before), bgr,
                        grey_of(state, frame));
    step_to(motion, step.sighting);
    const double logit = hidden_whole(step, memory) ? kept_hidden(motion, step) : seen(bucket, motion, step, bgr);
    return make_entry(state, step.mask, logit, grey_of(state, frame));
  }

  // The pixels the entry's mask covers on the video frame.
  static double video_pixels(const InferenceState& state, const OutputEntry& entry) {
    const Grids grids = grids_of(state);
    const double per_work_pixel = static_cast<double>(grids.video.area()) / std::max(grids.work.area(), 1);
    return cv::countNonZero(entry_mask(state, entry)) * per_work_pixel;
  }

  std::shared_ptr<InferenceState> state_;
  std::int64_t frame_;
  std::int64_t start_;
  bool reverse_;
  std::function<bool(const TrackingState&, std::int64_t, std::int64_t, double)> presence_gate_;
  double output_prob_thresh_;
  bool closed_ = false;
  std::map<std::int64_t, Motion> motions_;
  std::set<std::int64_t> walked_;  // the objects the walk has reached
};

}  // namespace

std::int64_t TrackerModel::_get_obj_num(const TrackingState& state) const {
  return static_cast<std::int64_t>(state.obj_ids.size());
}

std::int64_t TrackerModel::_obj_idx_to_id(const TrackingState& state, std::int64_t obj_idx) const {
  if (obj_idx < 0 || obj_idx >= static_cast<std::int64_t>(state.obj_ids.size())) {
    throw IndexError(fmt::format("object index {} is outside the bucket's {} objects", obj_idx,
                                 state.obj_ids.size()));
  }
  return state.obj_ids[static_cast<std::size_t>(obj_idx)];
}

std::pair<at::Tensor, at::Tensor> TrackerModel::_get_orig_video_res_output(const TrackingState& state,
                                                                           const at::Tensor& masks) const {
  const OneThread one_thread;
  const std::shared_ptr<InferenceState> session = state.session.lock();
  if (!session) throw RuntimeError("the bucket's session is closed");
  const at::Tensor values = masks.dim() == 3 ? masks.unsqueeze(1) : masks;
  const at::Tensor video = at::upsample_bilinear2d(values.to(at::kFloat), {session->video_height, session->video_width},
                                                   /*align_corners=*/false, c10::nullopt, c10::nullopt);
  return {masks, video};
}

std::pair<OutputEntry, at::Tensor> TrackerModel::_run_single_frame_inference(TrackingState& inference_state,
                                                                             const SingleFrameArgs& args) {
  const OneThread one_thread;
  const std::shared_ptr<InferenceState> session = inference_state.session.lock();
  if (!session) throw RuntimeError("the bucket's session is closed");
  InferenceState& state = *session;
  const OutputDict& dict = args.output_dict ? *args.output_dict : *inference_state.output_dict;
  const std::int64_t frame = args.frame_idx;
  // The nearest stored frame on each side.
  std::optional<std::int64_t> left, right;
  for (const FrameEntries* entries : {&dict.cond_frame_outputs, &dict.non_cond_frame_outputs}) {
    for (const auto& [at, entry] : *entries) {
      if (at < frame && entry_logit(*entry) > -LOGIT && (!left || at > *left)) left = at;
      if (at > frame && entry_logit(*entry) > -LOGIT && (!right || at < *right)) right = at;
    }
  }
  if (!left && !right) throw RuntimeError(fmt::format("no stored frame to infer frame {} from", frame));
  // The frame as the walk reaches it from the nearer side (the earlier one
  // when both are as near): one step from that side's mask with the object's
  // memory, the box moving as it moves between the two sides.
  const std::int64_t near = !right || (left && frame - *left <= *right - frame) ? *left : *right;
  const OutputEntry& from = **stored(dict, near);
  const cv::Mat from_mask = entry_mask(state, from);
  const ObjectMemory& memory = *inference_state.memory;
  Motion motion{.at = located(memory, bgr_of(state, near), cv::boundingRect(from_mask).tl(), SEARCH_REACH),
                .seen = entry_logit(from) > HIDDEN_LOGIT};
  if (left && right) {
    const auto corner = [&](std::int64_t at) {
      return cv::Point2d(cv::boundingRect(entry_mask(state, **stored(dict, at))).tl());
    };
    motion.velocity = (corner(*right) - corner(*left)) * (static_cast<double>(frame - near) / (*right - *left));
  }
  const cv::Mat grey = grey_of(state, frame);
  Step step = stepped(memory, motion, from_mask, entry_grey(state, from, near), bgr_of(state, frame), grey);
  const double logit = hidden_whole(step, memory) ? kept_hidden(motion, step)
                                                  : shown_logit(cv::countNonZero(step.mask) / memory.area);
  const std::shared_ptr<OutputEntry> entry = make_entry(state, step.mask, logit, grey);
  return {*entry, entry->at("pred_masks")};
}

void Sam3VideoModel::add_sam2_new_mask(InferenceState& state, std::int64_t frame_idx, std::int64_t obj_id,
                                       const at::Tensor& mask) {
  const OneThread one_thread;
  if (frame_idx < 0 || frame_idx >= state.num_frames) {
    throw IndexError(fmt::format("frame {} is outside the session's {} frames", frame_idx, state.num_frames));
  }
  at::Tensor plane = mask;
  while (plane.dim() > 2) plane = plane.select(0, 0);
  cv::Mat grid = classical::as_mat(plane) * 255;
  const Grids grids = grids_of(state);
  if (grid.size() != grids.work) {
    cv::resize(grid, grid, grids.work, 0, 0, cv::INTER_AREA);
    grid = grid > 127;
  }
  condition(state, frame_idx, obj_id, grid);
}

void Sam3VideoModel::_prepare_backbone_feats(InferenceState& state, std::int64_t frame_idx, bool /*reverse*/) {
  features(state, frame_idx);
}

std::string Sam3VideoModel::device() const { return tracker ? tracker->device : "cpu"; }

TrackerAnswer Sam3VideoPredictor::handle_request(const Json& request) {
  const OneThread one_thread;
  const std::string type = json::get_str(request, "type", "");
  if (type == "start_session") {
    const std::string folder = json::get_str(request, "resource_path", "");
    auto state = std::make_shared<InferenceState>();
    state->frame_paths = frames_in(folder);
    state->num_frames = static_cast<std::int64_t>(state->frame_paths.size());
    state->device = model ? model->device() : "cpu";
    if (!state->frame_paths.empty()) {
      const cv::Mat first = read_frame(state->frame_paths.front());
      state->video_width = first.cols;
      state->video_height = first.rows;
    }
    const std::string id = new_session_id();
    _all_inference_states[id] = SessionEntry{state};
    TrackerAnswer answer;
    answer.data = {{"session_id", id}};
    return answer;
  }
  if (type == "add_prompt") return add_prompt(*this, request);
  if (type == "reset_session") {
    InferenceState& state = *session_of(*this, request);
    state.sam2_inference_states.clear();
    state.output_dict = std::make_shared<OutputDict>();
    state.cached_frame_outputs.clear();
    state.text_prompt.reset();
    state.input_batch = std::make_shared<InputBatch>();
    return {};
  }
  if (type == "close_session") {
    session_of(*this, request);
    _all_inference_states.erase(json::get_str(request, "session_id", ""));
    return {};
  }
  if (type == "remove_object") {
    InferenceState& state = *session_of(*this, request);
    const Json* obj_id = json::find(request, "obj_id");
    if (obj_id == nullptr) throw KeyError("obj_id");
    const std::int64_t id = values::to_int(*obj_id);
    std::erase_if(state.sam2_inference_states, [&](const auto& bucket) { return bucket->obj_ids.front() == id; });
    for (auto& [frame, objects] : state.cached_frame_outputs) objects.erase(id);
    return {};
  }
  throw ValueError("unknown tracker request type " + text::repr(type));
}

std::unique_ptr<PropagationStream> Sam3VideoPredictor::handle_stream_request(const Json& request) {
  const std::string type = json::get_str(request, "type", "");
  if (type != "propagate_in_video") throw ValueError("unknown tracker stream type " + text::repr(type));
  std::shared_ptr<InferenceState> state = session_of(*this, request);
  const bool reverse = json::get_str(request, "propagation_direction", "forward") == "backward";
  std::optional<std::int64_t> first, last;
  for (const auto& bucket : state->sam2_inference_states) {
    for (const auto& [frame, entry] : bucket->output_dict->cond_frame_outputs) {
      first = std::min(first.value_or(frame), frame);
      last = std::max(last.value_or(frame), frame);
    }
  }
  if (!first) throw RuntimeError("no prompts: add a prompt on a frame before propagating");
  const Json* anchor = json::find(request, "start_frame_index");
  const std::int64_t start = anchor != nullptr && !anchor->is_null() ? values::to_int(*anchor)
                             : reverse                                ? *last
                                                                      : *first;
  const double thresh = model ? json::get_float(model->settings, "output_prob_thresh", 0.5) : 0.5;
  return std::make_unique<ClassicalStream>(std::move(state), start, reverse,
                                           model ? model->presence_gate : nullptr, thresh);
}

}  // namespace twk::models::sam3
