#pragma once
// Stands for the application's deletion module: what deleting one layer takes,
// as the session hands it over before any file is touched; the ownership test a
// delete puts a folder to; and the planner that removes a plan's folders behind
// a link guard, a job gate and a trash root.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twk::app::deletion {

namespace stdfs = std::filesystem;

// A layer as a delete sees it (the session's Layer::footprint()).
struct LayerFootprint {
  long long object_id = 0;
  std::string artifact_uid;  // "" when unknown
  bool is_group = false;
  bool operator==(const LayerFootprint&) const = default;
};

// ---- Ownership ----

// What `owns` reads of the declared folder (the clip layout's container) that a
// path lies in.
struct ContainerRef {
  std::string rel;                 // relative to the clip root, "/"-joined
  bool layer_keyed = false;        // each child belongs to one layer
  std::optional<std::string> tag;  // "layer" or "obj": the key naming the children
};

struct OwnsOptions {
  stdfs::path clip_root;
  LayerFootprint target;             // the layer being cleaned
  std::set<std::string> live_uids;   // trimmed, lower case
  std::set<long long> live_obj_ids;  // objects that live layers hold
  std::optional<ContainerRef> container;
};

// Whether the target layer may delete `folder`, and why. The folder must be a
// child of a layer-keyed container, keyed for the target (or, in an "obj"
// container, for an object no live layer holds), and its identity stamp must
// not name another live layer.
std::pair<bool, std::string> owns(const stdfs::path& folder, const OwnsOptions& options);

// ---- Plans ----

// Removal of outputs of a layer that stays alive: nothing is retired and no
// change is announced.
inline constexpr std::string_view POLICY_OUTPUT = "output";

// Why a link stopped a delete.
inline constexpr std::string_view KEPT_REPARSE =
    "kept: a link or junction is never followed or removed";

struct DeletionItem {
  stdfs::path path;
  std::string container;  // its container folder, relative to the clip root
  std::string cls;        // the container's ownership class
  long long owner_id = 0;
  std::string proof;  // the function that decided the path may go
};

struct DeletionPlan {
  std::string scope;  // "layer"
  std::string policy;
  stdfs::path root;  // the clip root
  std::vector<LayerFootprint> layers;
  std::vector<DeletionItem> paths;  // removed in this order
};

// A job the caller knows to be running.
struct RunningJob {
  std::string label;      // as the operator reads it
  std::string clip_name;  // the clip it runs on
  // The folders it writes, relative to the clip root; none: anything in its clip.
  std::vector<std::string> stores;
};

struct ApplyOptions {
  // Only this clip's jobs count; without one, every running job does.
  std::optional<std::string> clip_name;
  // Without one, trash_root_for(plan.scope, plan.root).
  std::optional<stdfs::path> trash_root;
};

struct DeletionReport {
  std::vector<std::string> blocked_by_job;  // labels of the jobs that refused the plan
  bool deferred = false;                    // a target in use waits in the trash
  bool removed = false;                     // targets were removed
  std::vector<std::string> kept;            // "<path>: <reason>" of targets left in place
};

// Where a scope's deletions park what they remove: for "layer", the clip's
// trash. ValueError for another scope.
stdfs::path trash_root_for(std::string_view scope, const stdfs::path& root);

// Removes the plan's paths in order, without asking `owns` again. A running job
// that writes where a path lies refuses the whole plan, before anything is
// touched. A path outside the plan's root, a link, or a path reached through a
// link below the root is kept and logged.
DeletionReport apply(const DeletionPlan& plan, const std::vector<RunningJob>& jobs,
                     const ApplyOptions& options = {});

// ---- Links ----

// True when the path itself is a symbolic link (a reparse point or junction on
// Windows).
bool is_reparse_point(const stdfs::path& path);

namespace detail {
// True when a folder between `root` and `path` (both made absolute, links not
// resolved) is a link, or when `path` does not lie below `root` at all.
bool crosses_link(const stdfs::path& root, const stdfs::path& path);
}  // namespace detail

}  // namespace twk::app::deletion
