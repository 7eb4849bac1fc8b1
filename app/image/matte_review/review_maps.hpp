#pragma once
// Stands for the application's matte-review maps module, as far as the
// strands mix writes review frames.

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

namespace twk::app::matte_review::review_maps {

// Carries the frame's MEMatte file over as its review frame when it can serve
// as it is: a file of the review frame's own extension (compared without case).
// The copy goes through a staging name, so the review frame appears whole.
// False, with nothing written, when `mematte` is empty, is not there, is of
// another kind, or could not be copied.
bool carry_base(const std::string& mematte, const std::filesystem::path& recover);

// Writes a review frame whole through a staging name: a float picture (0..1)
// as 16-bit, any other as it is. False when it could not be written.
bool write_recover(const std::filesystem::path& recover, const cv::Mat& picture);

}  // namespace twk::app::matte_review::review_maps
