#pragma once
// A loadable VOID install made for tests and benchmarks: the VOID root with its
// configuration, the base model's transformer and text-encoder configurations,
// the two pass checkpoints (the same names and shapes, other values) and the
// RAFT-large weights, all small unless asked otherwise.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace twk::models::void_runtime {

struct FixtureOptions {
  // Also the backbone transformer weights in the base model's transformer folder.
  bool backbone = false;
  // The pass checkpoints' size in megabytes (10^6 bytes), roughly; none: a few kilobytes.
  std::optional<std::int64_t> megabytes;
};

struct FixtureTree {
  std::filesystem::path void_root;       // <out>/void-root
  std::filesystem::path model_path;      // <out>/base
  std::filesystem::path pass1;           // <out>/void_pass1.safetensors
  std::filesystem::path pass2;           // <out>/void_pass2.safetensors
  std::filesystem::path raft_weights;    // <out>/raft_large.safetensors
};

// Writes the tree into `out` (made when missing) and names its parts.
FixtureTree write_fixture(const std::filesystem::path& out, const FixtureOptions& options = {});

}  // namespace twk::models::void_runtime
