/*
 * Does nothing: the path is ignored and no file is touched.
 */
#include "app/matte_review/publish.hpp"

namespace twk::app::matte_review {

void recover_clip_reviews(const std::filesystem::path& /*clip_root*/) {}

}  // namespace twk::app::matte_review
