#pragma once
// Stands for the application's matte-review publish module: recovering the
// review publishes a crash interrupted in a clip.

#include <filesystem>

namespace twk::app::matte_review {

// Returns once interrupted review publishes of the clip are rolled forward or
// back. This stand-in publishes nothing in stages, so there is nothing to recover.
void recover_clip_reviews(const std::filesystem::path& clip_root);

}  // namespace twk::app::matte_review
