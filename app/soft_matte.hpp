#pragma once
// Stands for the application's Soft-matte reader: a layer's Soft is composed
// from its published review whenever it is read, so it has no frame files of
// its own.

#include <filesystem>
#include <optional>

namespace twk::app::soft_matte {

namespace stdfs = std::filesystem;

struct Soft {
  stdfs::path review_dir;  // the review folder the Soft is read from
};

// The layer's Soft: there is one when the layer's review folder holds a review
// result; none otherwise.
std::optional<Soft> source_of(const stdfs::path& root, long long object_id);

// Whether the review is published (its sidecar is written), so the Soft can be shown.
bool preview_ready(const Soft& soft);

// The frames the Soft has: those of the review result.
int frame_count(const Soft& soft);

}  // namespace twk::app::soft_matte
