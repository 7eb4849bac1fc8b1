/*
 * Builds the file window's type filters and hands out the module's logger. A filter is a row of
 * choices joined by ";;", each a translated label around its patterns. The filters and the logger
 * sit in function-local statics, created at the first call and then shared, so a filter keeps the
 * wording it was first built with.
 */
#include <algorithm>

#include "app/twk_text.hpp"
#include "backend/project/project.hpp"
#include "core/text.hpp"

namespace twk::project {

namespace {

constexpr std::string_view FILTER_NOTE =
    "A choice of the file window's type list; {patterns} are file patterns, kept as they are.";

std::string choice(std::string_view label, const std::string& patterns) {
  return app::twk_text::tr(label, {{"patterns", patterns}}, FILTER_NOTE);
}

template <std::size_t N>
std::vector<std::string_view> exts_of(const std::array<std::string_view, N>& exts) {
  return {exts.begin(), exts.end()};
}

}  // namespace

// The list comes by value, so sorting leaves the caller's order alone. Sorting must precede
// std::unique, which drops only neighbouring duplicates: .png, .jpg, .png gives "*.jpg *.png".
std::string detail::exts_to_glob(std::vector<std::string_view> exts) {
  std::sort(exts.begin(), exts.end());
  exts.erase(std::unique(exts.begin(), exts.end()), exts.end());
  std::vector<std::string> patterns;
  for (std::string_view ext : exts) patterns.push_back("*" + std::string(ext));
  return text::join(patterns, " ");
}

const std::string& VIDEO_FILE_FILTER() {
  static const std::string filter =
      choice("Video Files ({patterns})", "*.mp4 *.mov *.avi *.mkv *.mxf *.webm *.m4v *.gif") +
      ";;" + choice("All Files ({patterns})", "*");
  return filter;
}

const std::string& MEDIA_FILE_FILTER() {
  static const std::string filter = [] {
    std::vector<std::string_view> media = exts_of(detail::VIDEO_EXTS);
    const std::vector<std::string_view> images = exts_of(detail::IMAGE_EXTS);
    // An extension found in both lists would stand here twice; exts_to_glob removes the double.
    media.insert(media.end(), images.begin(), images.end());
    return choice("All Media ({patterns})", detail::exts_to_glob(media)) + ";;" +
           choice("Video Files ({patterns})", detail::exts_to_glob(exts_of(detail::VIDEO_EXTS))) +
           ";;" + choice("Image Sequences ({patterns})", detail::exts_to_glob(images)) + ";;" +
           choice("All Files ({patterns})", "*");
  }();
  return filter;
}

std::shared_ptr<log::Logger> logger() {
  static const std::shared_ptr<log::Logger> instance = log::get("backend.project");
  return instance;
}

}  // namespace twk::project
