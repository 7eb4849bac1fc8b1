#pragma once
// Stands for the application's backend.net_localize module: a run's reads and
// writes of a clip folder go through a location that may be a local working
// copy of it (for clips on a network share), and only what the run syncs is
// carried back to the clip.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/edit_history.hpp"

namespace twk::app::net_localize {

namespace stdfs = std::filesystem;

// The folder under which working copies are made; none (the default): runs
// work in the clip folder itself. A process-wide setting.
void set_local_root(std::optional<stdfs::path> root);
std::optional<stdfs::path> local_root();

struct LocalizeOptions {
  // A brush edit's lease: each sync carries its folder back only while the
  // lease is current (SupersededEdit otherwise), under its publishing guard.
  std::shared_ptr<edit_history::EditLease> publication_lease;
  // The disk numbers of the frames seeded into the working copy of each
  // folder of `seed_folders`; none: every frame.
  std::optional<std::vector<long long>> seed_frames;
  // Clip-relative folders copied into the working copy when it opens.
  std::vector<std::string> seed_folders;
};

// The place a run reads and writes. Clip-relative folders must stay inside the
// clip: ValueError for an absolute one or one that climbs out.
class Location {
 public:
  Location(stdfs::path clip_root, std::optional<stdfs::path> local, LocalizeOptions options);

  // The local copy of a file of the clip (copied on first use); a path outside
  // the clip is its own.
  stdfs::path input(const stdfs::path& path);
  // The local copy of a clip folder (its files copied on first use).
  stdfs::path input_dir(std::string_view rel);
  // The local folder to write a clip folder into, created; with `seed`, first
  // filled with what the clip folder holds, so a continued run sees it.
  stdfs::path output_dir(std::string_view rel, bool seed = false);
  // Carries a clip folder's local files back into the clip, each whole.
  void sync(std::string_view rel);

  // True when the location is the clip folder itself.
  bool is_identity() const { return !local_; }
  const stdfs::path& clip_root() const { return clip_root_; }

  // Leaves the location with `failure` passing (null: none). A stopped run's
  // frames (JobCancelledError) are carried back so a continued run can keep
  // them; after any other failure the unsynced local output is dropped.
  void close(const std::exception_ptr& failure);

 private:
  stdfs::path clip_path(std::string_view rel) const;
  stdfs::path local_path(std::string_view rel) const;
  void seed(std::string_view rel, const std::optional<std::vector<long long>>& frames);

  stdfs::path clip_root_;
  std::optional<stdfs::path> local_;
  LocalizeOptions options_;
  std::set<std::string> copied_;
  std::set<std::string> outputs_;
};

// Runs `body` inside a location for the clip `root`: the clip folder itself,
// or a working copy under local_root() (removed when the scope ends). The
// location learns which failure leaves the scope, then the failure goes on.
void localized_clip_io(const stdfs::path& root, const LocalizeOptions& options,
                       const std::function<void(Location&)>& body);

// The handle of localized_inputs: frame files as a run may read them. The
// files this system reads are on local disks, so they are given as they are.
class LocalizedInputs {
 public:
  std::vector<stdfs::path> input_frames(const std::vector<stdfs::path>& frames) const { return frames; }
};

// Runs `body` with a handle that is valid until `body` returns.
void localized_inputs(const std::function<void(LocalizedInputs&)>& body);

}  // namespace twk::app::net_localize
