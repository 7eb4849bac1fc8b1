// Phrase grounding of the classical default: the colour lexicon, the salient
// region, and the processor's text prompt over them.

#include <ATen/ATen.h>

#include <algorithm>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "models/sam3/classical.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::models::sam3::classical {
namespace {

// Hue (OpenCV's 0..179, wrapping when lo > hi), saturation and value ranges.
struct Range {
  // Both ends of each pair count as inside. The colour table fills these fields by position, so
  // their order must stay as it is.
  int h_lo = 0, h_hi = 179;
  int s_lo = 0, s_hi = 255;
  int v_lo = 0, v_hi = 255;
};

struct ColourWord {
  std::string_view word;
  Range range;
};

// Each range stands alone and some overlap: purple and pink share hues 140 to 155. Red's 170 to 8
// wraps round the end of the hue scale. Black, grey and white take every hue and follow each other
// in value without a gap: 0 to 50, 51 to 199, 200 to 255.
constexpr ColourWord COLOURS[] = {
    {"red", {170, 8, 90, 255, 50, 255}},     {"orange", {9, 20, 90, 255, 80, 255}},
    {"yellow", {21, 34, 80, 255, 80, 255}},  {"green", {35, 85, 60, 255, 40, 255}},
    {"cyan", {86, 100, 60, 255, 40, 255}},   {"blue", {101, 130, 60, 255, 40, 255}},
    {"purple", {131, 155, 50, 255, 40, 255}}, {"pink", {140, 175, 30, 170, 120, 255}},
    {"brown", {5, 25, 60, 255, 30, 150}},    {"white", {0, 179, 0, 40, 200, 255}},
    {"black", {0, 179, 0, 255, 0, 50}},      {"grey", {0, 179, 0, 40, 51, 199}},
    {"gray", {0, 179, 0, 40, 51, 199}},
};

constexpr std::string_view SALIENT_WORDS[] = {"foreground", "object"};
constexpr int BRIGHT_VALUE = 170;
constexpr int DARK_VALUE = 110;

const Range* colour_of(std::string_view word) {
  for (const ColourWord& colour : COLOURS) {
    if (colour.word == word) return &colour.range;
  }
  return nullptr;
}

bool is_salient_word(std::string_view word) {
  return std::find(std::begin(SALIENT_WORDS), std::end(SALIENT_WORDS), word) != std::end(SALIENT_WORDS);
}

std::vector<std::string> words_of(std::string_view phrase) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text::lower(phrase)) {
    // Only letters build a word, so "bright-RED" splits in two. The cast is needed because isalpha
    // is undefined for negative char values.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::exchange(word, {}));
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// The range with its saturation and value bounds moved a quarter of their
// span inward, where they are not the scale's own ends.
Range inner(const Range& r) {
  Range in = r;
  // For red, saturation 90 to 255 gives a step of 41 and value 50 to 255 a step of 51, so the
  // strong range starts at 131 and 101; both upper ends are 255 and stay. Hue is not narrowed.
  const int s_step = (r.s_hi - r.s_lo) / 4;
  const int v_step = (r.v_hi - r.v_lo) / 4;
  if (r.s_lo > 0) in.s_lo += s_step;
  if (r.s_hi < 255) in.s_hi -= s_step;
  if (r.v_lo > 0) in.v_lo += v_step;
  if (r.v_hi < 255) in.v_hi -= v_step;
  return in;
}

cv::Mat in_range(const cv::Mat& hsv, const Range& r) {
  cv::Mat out;
  if (r.h_lo <= r.h_hi) {
    cv::inRange(hsv, cv::Scalar(r.h_lo, r.s_lo, r.v_lo), cv::Scalar(r.h_hi, r.s_hi, r.v_hi), out);
  } else {
    // inRange cannot wrap, so red's 170 to 8 is looked up as 170 to 179 and 0 to 8, and the two
    // masks are joined.
    cv::Mat high;
    cv::inRange(hsv, cv::Scalar(r.h_lo, r.s_lo, r.v_lo), cv::Scalar(179, r.s_hi, r.v_hi), high);
    cv::inRange(hsv, cv::Scalar(0, r.s_lo, r.v_lo), cv::Scalar(r.h_hi, r.s_hi, r.v_hi), out);
    out |= high;
  }
  return out;
}

struct Selection {
  cv::Mat selected;  // 255 where the phrase selects
  cv::Mat strong;    // 255 where it selects strongly
};

// Answers nothing when the phrase names no colour, which lets ground_phrase try the salient
// region; a named colour that matches no pixel gives empty masks instead.
std::optional<Selection> colour_selection(const cv::Mat& rgb, const std::vector<std::string>& words) {
  std::vector<Range> ranges;
  bool bright = false;
  bool dark = false;
  for (const std::string& word : words) {
    if (const Range* range = colour_of(word)) ranges.push_back(*range);
    bright = bright || word == "bright";
    dark = dark || word == "dark";
  }
  if (ranges.empty()) return std::nullopt;
  cv::Mat hsv;
  cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
  Selection out{cv::Mat::zeros(rgb.size(), CV_8UC1), cv::Mat::zeros(rgb.size(), CV_8UC1)};
  for (Range range : ranges) {
    // This applies to every colour of the phrase, wherever the word stands. The strong range is
    // taken from the narrowed one: "dark red" runs from 50 to 110 in value, strongly from 65 to
    // 95.
    if (bright) range.v_lo = std::max(range.v_lo, BRIGHT_VALUE);
    if (dark) range.v_hi = std::min(range.v_hi, DARK_VALUE);
    // The range is empty when "bright" and "dark" meet (170 over 110) or for "dark white" (200
    // over 110); such a colour adds nothing.
    if (range.v_lo > range.v_hi) continue;
    out.selected |= in_range(hsv, range);
    out.strong |= in_range(hsv, inner(range));
  }
  return out;
}

// GrabCut's foreground from a rectangle, at most WORK_SIDE a side.
cv::Mat grabcut_rect(const cv::Mat& bgr_small, const cv::Rect& rect, int iterations) {
  cv::Mat labels(bgr_small.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
  cv::Mat bg, fg;
  // The rectangle mode relabels the whole mask, sure backdrop outside and probable object inside,
  // so nothing beyond the rectangle can be selected.
  cv::grabCut(bgr_small, labels, rect, bg, fg, iterations, cv::GC_INIT_WITH_RECT);
  return (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD);
}

Selection salient_selection(const cv::Mat& rgb) {
  // Never enlarges: a picture of 1280x960 is halved to 640x480, and one of 320x240 keeps its size.
  const double scale = std::min(1.0, static_cast<double>(WORK_SIDE) / std::max(rgb.cols, rgb.rows));
  cv::Mat small;
  cv::resize(rgb, small, cv::Size(), scale, scale, cv::INTER_AREA);
  cv::cvtColor(small, small, cv::COLOR_RGB2BGR);
  const cv::Rect centre(small.cols / 8, small.rows / 8, std::max(1, small.cols * 3 / 4),
                        std::max(1, small.rows * 3 / 4));
  const auto full = [&](const cv::Mat& mask) {
    cv::Mat out;
    // The size is given outright because the scaled sides were rounded, and nearest-neighbour
    // sampling keeps the values at 0 and 255.
    cv::resize(mask, out, rgb.size(), 0, 0, cv::INTER_NEAREST);
    return out;
  };
  // Both cuts start afresh from the same rectangle. The shorter one need not lie within the
  // longer, so ground_phrase counts strong pixels only inside a detection.
  return {full(grabcut_rect(small, centre, 4)), full(grabcut_rect(small, centre, 1))};
}

}  // namespace

std::vector<std::string> lexicon_words(std::string_view phrase) {
  std::vector<std::string> found;
  for (const std::string& word : words_of(phrase)) {
    if (colour_of(word) || is_salient_word(word) || word == "bright" || word == "dark") found.push_back(word);
  }
  return found;
}

std::vector<Detection> ground_phrase(const cv::Mat& rgb, std::string_view phrase) {
  const std::vector<std::string> words = words_of(phrase);
  // Colour goes first, so "red object" is searched by colour alone, even if no red is found.
  std::optional<Selection> selection = colour_selection(rgb, words);
  if (!selection && std::any_of(words.begin(), words.end(), is_salient_word)) selection = salient_selection(rgb);
  if (!selection) return {};
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
  cv::Mat cleaned;
  // Opening goes first so that specks of noise vanish before closing could join them; closing then
  // fills small gaps in what is left.
  cv::morphologyEx(selection->selected, cleaned, cv::MORPH_OPEN, kernel);
  cv::morphologyEx(cleaned, cleaned, cv::MORPH_CLOSE, kernel);
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(cleaned, labels, stats, centroids, 8, CV_32S);
  std::vector<Detection> detections;
  for (int label = 1; label < count; ++label) {
    const int area = stats.at<int>(label, cv::CC_STAT_AREA);
    if (area < MIN_COMPONENT) continue;
    Detection detection;
    detection.mask = labels == label;
    // The area is that of the cleaned component, so pixels that closing added without the phrase
    // selecting them lower the score.
    detection.score = static_cast<double>(cv::countNonZero(detection.mask & selection->strong)) / area;
    detection.mask /= 255;
    detection.box = cv::Rect(stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP),
                             stats.at<int>(label, cv::CC_STAT_WIDTH), stats.at<int>(label, cv::CC_STAT_HEIGHT));
    detections.push_back(std::move(detection));
  }
  return detections;
}

}  // namespace twk::models::sam3::classical

namespace twk::models::sam3 {

nn::TensorMap Sam3Processor::set_text_prompt(EncoderState& state, const std::string& prompt) {
  if (!state.picture.defined() || state.picture.dim() != 3) {
    throw ValueError("set_text_prompt needs a state made by set_image");
  }
  // The cv::Mat below reads packed rows and copies nothing, so this tensor has to be contiguous
  // and to outlive it.
  const at::Tensor picture = state.picture.contiguous();
  const cv::Mat rgb(static_cast<int>(picture.size(0)), static_cast<int>(picture.size(1)), CV_8UC3,
                    picture.data_ptr());
  state.text_prompt = prompt;
  std::vector<classical::Detection> kept;
  for (classical::Detection& detection : classical::ground_phrase(rgb, prompt)) {
    if (!confidence_threshold || detection.score >= *confidence_threshold) kept.push_back(std::move(detection));
  }
  const auto n = static_cast<std::int64_t>(kept.size());
  at::Tensor masks = at::zeros({n, 1, rgb.rows, rgb.cols}, at::kFloat);
  at::Tensor scores = at::zeros({n}, at::kFloat);
  at::Tensor boxes = at::zeros({n, 4}, at::kFloat);
  for (std::int64_t i = 0; i < n; ++i) {
    const classical::Detection& d = kept[static_cast<std::size_t>(i)];
    // This is a header over the tensor's own memory. It already has the size and type convertTo
    // needs, so the mask is written in place; a mismatch would allocate a new buffer and leave the
    // tensor at zero.
    cv::Mat plane(rgb.rows, rgb.cols, CV_32FC1, masks[i][0].data_ptr());
    d.mask.convertTo(plane, CV_32F);
    scores[i] = d.score;
    boxes[i] = at::tensor({static_cast<float>(d.box.x), static_cast<float>(d.box.y),
                           static_cast<float>(d.box.x + d.box.width), static_cast<float>(d.box.y + d.box.height)});
  }
  return {{"masks", masks}, {"scores", scores}, {"boxes", boxes}};
}

// Only the phrase is cleared; the picture stays, so the state can be prompted again without
// another set_image.
void Sam3Processor::reset_all_prompts(EncoderState& state) { state.text_prompt.reset(); }

}  // namespace twk::models::sam3
