#pragma once
// Stands for the application's Soft-matte reader: a layer's Soft is composed
// from its published review whenever it is read, so it has no frame files of
// its own.

#include <filesystem>
#include <optional>
#include <string>

namespace twk::app::soft_matte {

namespace stdfs = std::filesystem;

struct Soft {
  stdfs::path review_dir;  // the review folder the Soft is read from
};

// The layer a Soft is asked for, as far as finding its review goes.
struct LayerRef {
  std::optional<std::string> alpha_dir;  // the alpha folder the layer is bound to
};
// The layer's Soft, its review looked for as review_dir_for_layer looks (the
// layer's bound alpha folder too): there is one when that folder holds a
// review result; none otherwise.
std::optional<Soft> source_of(const stdfs::path& root, long long object_id, const LayerRef& layer);

// Whether the review is published (its sidecar is written), so the Soft can be shown.
bool preview_ready(const Soft& soft);

// The frames the Soft has: those of the review result.
int frame_count(const Soft& soft);

}  // namespace twk::app::soft_matte
