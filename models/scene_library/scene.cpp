#include "models/scene_library/scene.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/errors.hpp"
#include "models/scene_library/hairy.hpp"

namespace twk::models::scene_library {
namespace {

// A figure's parts are hard-edged: drawn at four times the frame's size and
// reduced by area, their outline is antialiased to a sixteenth.
constexpr int PART_SUPER = 4;
constexpr int PART_BITS = 4;

// A hairy body's half-axes over its `height`, and the height its strands and
// leaves are sized for (the drawn scene's at 240 rows).
constexpr double HAIRY_WIDTH = 72.0 / 58.0;
constexpr double HAIRY_BASE_HEIGHT = 116.0;

// One rigid piece of an actor: an outline in the actor's own pixels (origin at
// its anchor, y down), turned by `angle` about `pivot`; its colours are the
// actor's texture turned with it, so a swinging leg carries its own pattern.
struct Part {
  std::vector<cv::Point2d> outline;
  cv::Point2d pivot;
  double angle = 0;
  bool leg = false;
  bool pinned = false;  // a user puts a plus pin on its middle (or on `pin`)
  bool head = false;    // it moves by the actor's `head_path`
  std::optional<cv::Point2d> pin;         // where on it the pin goes, in the actor's pixels
  std::optional<cv::Point2d> texture_at;  // the point of the texture its middle shows, as fractions
};

// The i-th of `path`'s points, the last one after it ends.
cv::Point2d on_path(const std::vector<cv::Point2d>& path, int i) {
  return path[static_cast<std::size_t>(std::clamp(i, 0, static_cast<int>(path.size()) - 1))];
}

cv::Point2d turned(cv::Point2d p, cv::Point2d pivot, double angle) {
  const cv::Point2d d = p - pivot;
  return pivot + cv::Point2d(d.x * std::cos(angle) - d.y * std::sin(angle), d.x * std::sin(angle) + d.y * std::cos(angle));
}

// A limb from `top` straight down `length` px, `top_width` wide at the top and
// `end_width` at the end, with a foot of `foot` px ahead (`facing` +1 or -1).
std::vector<cv::Point2d> limb(cv::Point2d top, double length, double top_width, double end_width, double foot,
                              double facing) {
  const double end = top.y + length;
  std::vector<cv::Point2d> out = {{top.x - top_width / 2, top.y}, {top.x + top_width / 2, top.y}};
  if (foot > 0) {
    const double front = top.x + facing * (end_width / 2 + foot);
    const double heel = top.x - facing * end_width / 2;
    const double ankle = end - end_width * 0.6;
    out.push_back({top.x + facing * end_width / 2, ankle});
    out.push_back({front, ankle + end_width * 0.2});
    out.push_back({front, end});
    out.push_back({heel, end});
    if (facing < 0) std::swap(out[2], out[5]);
  } else {
    out.push_back({top.x + end_width / 2, end});
    out.push_back({top.x - end_width / 2, end});
  }
  return out;
}

std::vector<cv::Point2d> ellipse_outline(cv::Point2d centre, cv::Size2d axes) {
  std::vector<cv::Point2d> out;
  for (int k = 0; k < 36; ++k) {
    const double a = 2 * std::numbers::pi * k / 36;
    out.push_back({centre.x + axes.width * std::cos(a), centre.y + axes.height * std::sin(a)});
  }
  return out;
}

// A walker's parts `t` frames of his pace into his walk, back to front: the far arm and leg, the near
// leg, the jacket, the head, the near arm. The legs swing about the hips
// against each other, the arms against the legs, a little less.
std::vector<Part> walker_parts(const Actor& actor, double t) {
  const double h = actor.height;
  const double facing = actor.velocity.x < 0 ? -1.0 : 1.0;
  const double phase = 2 * std::numbers::pi * t / std::max(actor.stride_frames, 1) + actor.stride_phase;
  const double leg_angle = actor.swing * std::sin(phase);
  const double arm_angle = -0.7 * actor.swing * std::sin(phase);
  const cv::Point2d hip(0, -0.49 * h);
  const cv::Point2d shoulder(0, -0.8 * h);
  const auto leg = [&](double angle, double across) {
    const cv::Point2d top = hip + cv::Point2d(across, 0);
    return Part{limb(top, 0.49 * h, 0.085 * h, 0.06 * h, 0.05 * h, facing), top, -facing * angle, true, false};
  };
  const auto arm = [&](double angle, double across) {
    const cv::Point2d top = shoulder + cv::Point2d(across, 0);
    return Part{limb(top, 0.36 * h, 0.05 * h, 0.04 * h, 0, facing), top, -facing * angle, false, false};
  };
  const std::vector<cv::Point2d> jacket = {{-0.11 * h, -0.83 * h}, {0.11 * h, -0.83 * h}, {0.125 * h, -0.78 * h},
                                           {0.09 * h, -0.47 * h},  {-0.09 * h, -0.47 * h}, {-0.125 * h, -0.78 * h}};
  Part near_leg = leg(-leg_angle, -0.015 * h);
  near_leg.pinned = true;
  return {arm(-arm_angle, 0.03 * h),
          leg(leg_angle, 0.015 * h),
          near_leg,
          Part{jacket, {0, 0}, 0, false, true},
          Part{ellipse_outline({0, -0.915 * h}, {0.06 * h, 0.075 * h}), {0, 0}, 0, false, true},
          arm(arm_angle, -0.03 * h)};
}

// A thin post with a sign at its top.
std::vector<Part> signpost_parts(const Actor& actor) {
  const double h = actor.height;
  const double post = std::max(2.0, 0.02 * h);
  return {Part{{{-post / 2, -h}, {post / 2, -h}, {post / 2, 0}, {-post / 2, 0}}, {0, 0}, 0, false, false},
          Part{{{-0.12 * h, -h}, {0.12 * h, -h}, {0.12 * h, -0.8 * h}, {-0.12 * h, -0.8 * h}}, {0, 0}, 0, false, true}};
}

// A square or a disc about the anchor, one piece pinned at its middle.
std::vector<Part> block_parts(const Actor& actor) {
  const double r = actor.height / 2;
  return {Part{{{-r, -r}, {r, -r}, {r, r}, {-r, r}}, {0, 0}, 0, false, true}};
}

std::vector<Part> disc_parts(const Actor& actor) {
  return {Part{ellipse_outline({0, 0}, {actor.height / 2, actor.height / 2}), {0, 0}, 0, false, true}};
}

// A head and shoulders, back to front: the hair behind the face (showing
// above it and at its sides), the dress, the neck and the face. Each part
// shows its own place of the astronaut's portrait: her hair, her collar, her
// skin and her suit.
std::vector<Part> bust_parts(const Actor& actor) {
  const double h = actor.height;
  const std::vector<cv::Point2d> dress = {{-0.3 * h, -0.5 * h}, {0.3 * h, -0.5 * h}, {0.4 * h, 0}, {-0.4 * h, 0}};
  const std::vector<cv::Point2d> neck = {{-0.06 * h, -0.62 * h}, {0.06 * h, -0.62 * h}, {0.06 * h, -0.48 * h},
                                         {-0.06 * h, -0.48 * h}};
  Part hair{ellipse_outline({0, -0.8 * h}, {0.17 * h, 0.19 * h}), {0, 0}, 0, false, true, true};
  hair.pin = cv::Point2d(0, -0.94 * h);
  hair.texture_at = cv::Point2d(0.45, 0.13);
  Part gown{dress, {0, 0}, 0, false, true};
  gown.pin = cv::Point2d(-0.1 * h, -0.25 * h);
  gown.texture_at = cv::Point2d(0.2, 0.75);
  Part collar{neck, {0, 0}, 0, false, true};
  collar.texture_at = cv::Point2d(0.44, 0.38);
  Part face{ellipse_outline({0, -0.76 * h}, {0.11 * h, 0.14 * h}), {0, 0}, 0, false, true, true};
  face.texture_at = cv::Point2d(0.44, 0.23);
  return {hair, gown, collar, face};
}

std::vector<Part> parts_of(const Actor& actor, double t) {
  switch (actor.shape) {
    case Shape::walker: return walker_parts(actor, t);
    case Shape::bust: return bust_parts(actor);
    case Shape::block: return block_parts(actor);
    case Shape::disc: return disc_parts(actor);
    default: return signpost_parts(actor);
  }
}

cv::Point2d middle(const std::vector<cv::Point2d>& points) {
  cv::Point2d sum(0, 0);
  for (const cv::Point2d& p : points) sum += p;
  return sum / static_cast<double>(points.size());
}

// The frame pixels a set of points covers, with a pixel to spare, clipped to `frame`.
cv::Rect reach_of(const std::vector<cv::Point2d>& points, cv::Rect frame) {
  double x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
  for (const cv::Point2d& p : points) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  const int left = static_cast<int>(std::floor(x0)) - 1, top = static_cast<int>(std::floor(y0)) - 1;
  return cv::Rect(left, top, static_cast<int>(std::ceil(x1)) + 2 - left, static_cast<int>(std::ceil(y1)) + 2 - top) &
         frame;
}

// The texture's colours over `roi` of the frame for a part turned by `angle`
// about its `pivot` (the actor's own pixels) and placed at `anchor`; `origin`
// is the texture pixel that shows at the actor's anchor.
cv::Mat texture_over(const cv::Mat& texture, cv::Point2d origin, cv::Point2d anchor, cv::Point2d pivot, double angle,
                     cv::Rect roi) {
  // frame q -> local p = R(-angle) (q - anchor - pivot) + pivot -> texture origin + p
  const double c = std::cos(angle), s = std::sin(angle);
  const cv::Point2d q0 = cv::Point2d(roi.tl()) - anchor - pivot;
  const cv::Mat map = (cv::Mat_<double>(2, 3) << c, s, origin.x + pivot.x + c * q0.x + s * q0.y, -s, c,
                       origin.y + pivot.y - s * q0.x + c * q0.y);
  cv::Mat out;
  cv::warpAffine(texture, out, map, roi.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT_101);
  return out;
}

cv::Mat drawn_outline(const std::vector<cv::Point2d>& points, cv::Rect roi) {
  std::vector<cv::Point> fixed;
  for (const cv::Point2d& p : points) {
    fixed.push_back({static_cast<int>(std::lround((p.x - roi.x) * PART_SUPER * (1 << PART_BITS))),
                     static_cast<int>(std::lround((p.y - roi.y) * PART_SUPER * (1 << PART_BITS)))});
  }
  cv::Mat drawn = cv::Mat::zeros(roi.size() * PART_SUPER, CV_8UC1);
  cv::fillPoly(drawn, std::vector<std::vector<cv::Point>>{fixed}, cv::Scalar(255), cv::LINE_AA, PART_BITS);
  cv::Mat alpha;
  cv::resize(drawn, alpha, roi.size(), 0, 0, cv::INTER_AREA);
  alpha.convertTo(alpha, CV_32F, 1.0 / 255.0);
  return alpha;
}

cv::Mat three(const cv::Mat& one) {
  cv::Mat out;
  cv::merge(std::vector<cv::Mat>{one, one, one}, out);
  return out;
}

cv::Mat as_float(const cv::Mat& bgr) {
  cv::Mat out;
  bgr.convertTo(out, CV_32FC3, 1.0 / 255.0);
  return out;
}

// `bgr` scaled by `factor` (by area when shrinking).
cv::Mat scaled(const cv::Mat& bgr, double factor) {
  cv::Mat out;
  cv::resize(bgr, out, cv::Size(), factor, factor, factor < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
  return out;
}

// The frame as the camera delivers it from a linear picture: the light of
// frame `t`, the sensor's noise, and JPEG when asked.
cv::Mat delivered(const cv::Mat& picture, const Spec& spec, int t) {
  const double gain = 1.0 + (spec.frames > 1 ? spec.light * t / (spec.frames - 1) : 0.0);
  cv::Mat lit = picture * gain;
  if (spec.noise > 0) {
    cv::Mat noise(lit.size(), CV_32FC3);
    cv::RNG(static_cast<std::uint64_t>(spec.seed) * 1000003ULL + static_cast<std::uint64_t>(t))
        .fill(noise, cv::RNG::NORMAL, 0.0, spec.noise / 255.0);
    lit += noise;
  }
  cv::Mat out;
  lit.convertTo(out, CV_8UC3, 255.0);
  if (spec.jpeg_quality > 0) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", out, bytes, {cv::IMWRITE_JPEG_QUALITY, spec.jpeg_quality});
    out = cv::imdecode(bytes, cv::IMREAD_COLOR);
  }
  return out;
}

}  // namespace

std::filesystem::path photo_folder() { return "/usr/lib/python3/dist-packages/skimage/data"; }

const cv::Mat& photo(const std::string& name) {
  static std::mutex guard;
  static std::map<std::string, cv::Mat> read;
  const std::lock_guard<std::mutex> lock(guard);
  const auto found = read.find(name);
  if (found != read.end()) return found->second;
  for (const char* extension : {".png", ".jpg"}) {
    const std::filesystem::path path = photo_folder() / (name + extension);
    if (!std::filesystem::exists(path)) continue;
    cv::Mat picture = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (picture.empty()) throw RuntimeError("cannot read the scene photograph " + path.string());
    return read.emplace(name, picture).first->second;
  }
  throw RuntimeError("no scene photograph '" + name + "' in " + photo_folder().string() +
                     " (Debian's python3-skimage, installed by scripts/install-deps)");
}

Scene::Scene(Spec spec) : spec_(std::move(spec)) {
  if (spec_.size.width < 16 || spec_.size.height < 16 || spec_.frames < 1) {
    throw ValueError("a scene needs frames of at least 16x16 and one frame");
  }
  if (spec_.target < 0 || spec_.target >= static_cast<int>(spec_.actors.size())) {
    throw ValueError("the scene's target names no actor");
  }
  const cv::Mat& back = photo(spec_.background);
  const double span = std::abs(spec_.pan) * (spec_.frames - 1) + 2;
  const cv::Size wanted(spec_.size.width + static_cast<int>(std::ceil(span)), spec_.size.height);
  const cv::Mat wide = scaled(back, std::max(static_cast<double>(wanted.width) / back.cols,
                                             static_cast<double>(wanted.height) / back.rows) * 1.0001);
  const int x = std::clamp(static_cast<int>(spec_.background_at.x * wide.cols - wanted.width / 2.0), 0,
                           wide.cols - wanted.width);
  const int y = std::clamp(static_cast<int>(spec_.background_at.y * wide.rows - wanted.height / 2.0), 0,
                           wide.rows - wanted.height);
  world_ = as_float(wide(cv::Rect(x, y, wanted.width, wanted.height)));
  const cv::Scalar seen = cv::mean(world_view(0));
  for (std::size_t i = 0; i < spec_.actors.size(); ++i) {
    const Actor& actor = spec_.actors[i];
    const cv::Mat& source = photo(actor.texture);
    cv::Mat texture = as_float(scaled(source, 2.0 * actor.height / std::min(source.cols, source.rows)));
    if (actor.flat) texture.setTo(*actor.flat / 255.0);
    if (static_cast<int>(i) == spec_.target && spec_.overlap > 0) {
      // The colours the actor shows are those of the texture round its anchor.
      const cv::Point2d origin(actor.texture_at.x * texture.cols, actor.texture_at.y * texture.rows);
      const cv::Rect shown = cv::Rect(static_cast<int>(origin.x - actor.height / 2),
                                      static_cast<int>(origin.y - actor.height / 2), static_cast<int>(actor.height),
                                      static_cast<int>(actor.height)) &
                             cv::Rect(0, 0, texture.cols, texture.rows);
      texture += (seen - cv::mean(texture(shown))) * spec_.overlap;
    }
    textures_.push_back(texture);
  }
}

double Scene::camera_x(int t) const {
  // The world is as wide as the pan needs from its left edge: a pan to the
  // left starts at the right and ends at the left.
  return spec_.pan >= 0 ? spec_.pan * t : spec_.pan * (t - (spec_.frames - 1));
}

cv::Point2d Scene::anchor(const Actor& actor, int t) const {
  const cv::Point2d moved = actor.path.empty() ? actor.velocity * t : on_path(actor.path, t);
  return actor.at + moved - cv::Point2d(camera_x(t), 0);
}

double Scene::stride_time(const Actor& actor, int t) const {
  const double pace = cv::norm(actor.velocity);
  if (actor.path.empty() || pace == 0) return t;
  double walked = 0;
  for (int i = 1; i <= t; ++i) walked += cv::norm(on_path(actor.path, i) - on_path(actor.path, i - 1));
  return walked / pace;
}

cv::Mat Scene::world_view(int t) const {
  const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, -camera_x(t), 0, 1, 0);
  cv::Mat out;
  cv::warpAffine(world_, out, move, spec_.size, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  return out;
}

std::vector<Scene::Piece> Scene::pieces(std::size_t index, int t) const {
  const Actor& actor = spec_.actors[index];
  const cv::Rect frame(0, 0, spec_.size.width, spec_.size.height);
  const cv::Point2d anchor_at = anchor(actor, t);
  const cv::Mat& texture = textures_[index];
  const cv::Point2d origin(actor.texture_at.x * texture.cols, actor.texture_at.y * texture.rows);
  std::vector<Piece> out;
  if (actor.shape == Shape::hairy_body) {
    const cv::Size2d axes(actor.height / 2 * HAIRY_WIDTH, actor.height / 2);
    const double scale = actor.height / HAIRY_BASE_HEIGHT;
    const cv::Rect roi = hairy_reach(anchor_at, axes, scale) & frame;
    if (roi.empty()) return out;
    out.push_back({roi, hairy_alpha(roi, anchor_at, axes, scale, spec_.seed * 7919 + static_cast<int>(index)),
                   texture_over(texture, origin, anchor_at, {0, 0}, 0, roi), false});
    return out;
  }
  for (const Part& part : parts_of(actor, stride_time(actor, t))) {
    const cv::Point2d part_at =
        anchor_at + (part.head && !actor.head_path.empty() ? on_path(actor.head_path, t) : cv::Point2d(0, 0));
    std::vector<cv::Point2d> placed;
    for (const cv::Point2d& p : part.outline) placed.push_back(part_at + turned(p, part.pivot, part.angle));
    const cv::Rect roi = reach_of(placed, frame);
    if (roi.empty()) continue;
    const cv::Point2d from = part.texture_at ? cv::Point2d(part.texture_at->x * texture.cols,
                                                           part.texture_at->y * texture.rows) - middle(part.outline)
                                             : origin;
    out.push_back({roi, drawn_outline(placed, roi), texture_over(texture, from, part_at, part.pivot, part.angle, roi),
                   part.leg, part.head});
  }
  return out;
}

Frame Scene::frame(int t) const {
  if (t < 0 || t >= spec_.frames) throw IndexError("the scene has no frame " + std::to_string(t));
  const std::size_t count = spec_.actors.size();
  const std::size_t target = static_cast<std::size_t>(spec_.target);
  std::vector<Layer> layers;
  for (std::size_t i = 0; i < count; ++i) layers.push_back(layer(i, t));
  const auto composite = [&](bool with_target) {
    cv::Mat picture = world_view(t);
    for (std::size_t i = 0; i < count; ++i) {
      if (layers[i].roi.empty() || (!with_target && i == target)) continue;
      cv::Mat here = picture(layers[i].roi);
      cv::Mat(here.mul(three(1.0 - layers[i].alpha)) + layers[i].colour).copyTo(here);
    }
    return picture;
  };
  Frame out;
  out.image = delivered(composite(true), spec_, t);
  out.background = delivered(composite(false), spec_, t);
  // What shows of each actor: its alpha through everything in front of it.
  cv::Mat through = cv::Mat::ones(spec_.size, CV_32F);
  out.alpha.resize(count);
  out.visible.resize(count);
  if (spec_.actors[target].shape == Shape::walker) out.legs = cv::Mat::zeros(spec_.size, CV_8UC1);
  if (spec_.actors[target].shape == Shape::bust) out.head = cv::Mat::zeros(spec_.size, CV_8UC1);
  for (std::size_t i = count; i-- > 0;) {
    const Layer& drawn = layers[i];
    out.alpha[i] = cv::Mat::zeros(spec_.size, CV_32F);
    if (!drawn.roi.empty()) {
      cv::Mat(drawn.alpha.mul(through(drawn.roi))).copyTo(out.alpha[i](drawn.roi));
      if (i == target && !out.legs.empty()) {
        cv::Mat(drawn.legs.mul(through(drawn.roi)) > 0.5F).copyTo(out.legs(drawn.roi));
      }
      if (i == target && !out.head.empty()) {
        cv::Mat(drawn.head.mul(through(drawn.roi)) > 0.5F).copyTo(out.head(drawn.roi));
      }
      cv::Mat behind = through(drawn.roi);
      cv::Mat(behind.mul(1.0 - drawn.alpha)).copyTo(behind);
    }
    out.visible[i] = out.alpha[i] > 0.5F;
  }
  return out;
}

Scene::Layer Scene::layer(std::size_t index, int t) const {
  const std::vector<Piece> all = pieces(index, t);
  Layer out;
  for (const Piece& piece : all) out.roi = out.roi.empty() ? piece.roi : (out.roi | piece.roi);
  out.alpha = cv::Mat::zeros(out.roi.size(), CV_32F);
  out.colour = cv::Mat::zeros(out.roi.size(), CV_32FC3);
  out.legs = cv::Mat::zeros(out.roi.size(), CV_32F);
  out.head = cv::Mat::zeros(out.roi.size(), CV_32F);
  for (const Piece& piece : all) {
    const cv::Rect at = piece.roi - out.roi.tl();
    const cv::Mat keep = 1.0 - piece.alpha;
    cv::Mat a = out.alpha(at), c = out.colour(at), l = out.legs(at), h = out.head(at);
    cv::Mat(piece.alpha + a.mul(keep)).copyTo(a);
    cv::Mat(piece.colour.mul(three(piece.alpha)) + c.mul(three(keep))).copyTo(c);
    cv::Mat((piece.leg ? piece.alpha : cv::Mat::zeros(piece.alpha.size(), CV_32F)) + l.mul(keep)).copyTo(l);
    cv::Mat((piece.head ? piece.alpha : cv::Mat::zeros(piece.alpha.size(), CV_32F)) + h.mul(keep)).copyTo(h);
  }
  return out;
}

Prompt Scene::prompt() const {
  const Frame first = frame(0);
  const cv::Mat& shown = first.visible[static_cast<std::size_t>(spec_.target)];
  const Actor& actor = spec_.actors[static_cast<std::size_t>(spec_.target)];
  const cv::Point2d at = anchor(actor, 0);
  std::vector<cv::Point2d> wanted;
  if (actor.shape == Shape::hairy_body) {
    const double across = actor.height / 2 * HAIRY_WIDTH * 0.5;
    wanted = {at, at - cv::Point2d(across, 0), at + cv::Point2d(across, 0)};
  } else {
    for (const Part& part : parts_of(actor, 0)) {
      if (part.pinned) wanted.push_back(at + turned(part.pin.value_or(middle(part.outline)), part.pivot, part.angle));
    }
  }
  Prompt out;
  // A pin is kept where the target shows at the pixel it falls in and at the
  // nearest pixel centre both, so whichever an engine reads holds the target.
  const auto shows = [&](cv::Point pixel) {
    return cv::Rect(0, 0, shown.cols, shown.rows).contains(pixel) && shown.at<uchar>(pixel) != 0;
  };
  for (const cv::Point2d& p : wanted) {
    if (shows(cv::Point(static_cast<int>(p.x), static_cast<int>(p.y))) && shows(cv::Point(p))) out.plus.push_back(p);
  }
  if (out.plus.empty() && cv::countNonZero(shown) > 0) {
    cv::Mat distance;
    cv::distanceTransform(shown, distance, cv::DIST_L2, 3);
    cv::Point deepest;
    cv::minMaxLoc(distance, nullptr, nullptr, nullptr, &deepest);
    out.plus.push_back(deepest);
  }
  const cv::Rect box = cv::boundingRect(shown);
  out.box = cv::Rect2d(box);
  const cv::Point2d centre(box.x + box.width / 2.0, box.y + box.height / 2.0);
  const cv::Point2d half(box.width * 0.625, box.height * 0.625);
  for (const cv::Point2d corner : {cv::Point2d(-1, -1), cv::Point2d(1, -1), cv::Point2d(1, 1), cv::Point2d(-1, 1)}) {
    out.minus.push_back({std::clamp(centre.x + corner.x * half.x, 0.0, spec_.size.width - 1.0),
                         std::clamp(centre.y + corner.y * half.y, 0.0, spec_.size.height - 1.0)});
  }
  return out;
}

}  // namespace twk::models::scene_library
