/*
 * Decides whether a layer's folder may be deleted, and carries out deletion plans. The ownership
 * test looks at a folder's place, then its name, then its identity stamp, and gives a reason with
 * either answer. A plan first passes the job gate, which refuses it as a whole; after that each
 * path is judged by itself, so one kept path does not stop the rest. The root test works on the
 * text of paths and sees no links, so links are looked for on disk before a path is handed on for
 * removal.
 */
#include "app/clip/deletion.hpp"

#include <fmt/format.h>

#include "app/layer_artifacts.hpp"
#include "app/names.hpp"
#include "app/path_scope.hpp"
#include "app/win_safe_files.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace twk::app::deletion {

namespace {

stdfs::path absolute_normal(const stdfs::path& path) {
  // Folds ".." as text: /p/clip/../outside becomes /p/outside and so falls out of the root
  // /p/clip. Links stay unresolved.
  return stdfs::absolute(path).lexically_normal();
}

// `path` relative to `root`, "/"-joined, judged on the text alone; none when it
// does not lie below the root.
std::optional<std::string> rel_below(const stdfs::path& root, const stdfs::path& path) {
  const auto rel = fs::relative_below(absolute_normal(root), absolute_normal(path));
  if (!rel || rel->empty()) return std::nullopt;
  return rel->generic_string();
}

bool overlaps(std::string_view a, std::string_view b) {
  // Either path may hold the other: a job writing alpha/Soft hits the item alpha/Soft/layer_3, and
  // so does a job writing a folder below that item.
  return path_scope::is_within(a, b) || path_scope::is_within(b, a);
}

// Whether a job writes where one of the plan's paths lies.
bool writes_into(const RunningJob& job, const DeletionPlan& plan) {
  if (job.stores.empty()) return true;  // anything in its clip
  for (const DeletionItem& item : plan.paths) {
    const auto rel = rel_below(plan.root, item.path);
    for (const std::string& store : job.stores) {
      // An item outside the root has no relative path and blocks nothing here; apply keeps it
      // anyway.
      if (rel && overlaps(*rel, store)) return true;
    }
  }
  return false;
}

std::vector<std::string> blocking_jobs(const DeletionPlan& plan,
                                       const std::vector<RunningJob>& jobs,
                                       const std::optional<std::string>& clip_name) {
  std::vector<std::string> out;
  for (const RunningJob& job : jobs) {
    if ((!clip_name || job.clip_name == *clip_name) && writes_into(job, plan)) {
      out.push_back(job.label);
    }
  }
  return out;
}

// The stamp of a folder claims it for a live layer other than the target.
std::optional<std::string> live_claim(const stdfs::path& folder, const OwnsOptions& o) {
  const auto stamp = layer_artifacts::read_artifact_identity(folder);
  if (!stamp) return std::nullopt;
  const std::string uid = text::lower(text::trim(stamp->layer_uid));
  // A target with a uid is matched by uid alone. A stamp with the target's object id but another
  // uid is not its own, and goes on to the live checks.
  const bool targets_own = o.target.artifact_uid.empty()
                               ? stamp->object_id == o.target.object_id
                               : layer_artifacts::same_layer_uid(uid, o.target.artifact_uid);
  if (targets_own) return std::nullopt;
  if (o.live_uids.contains(uid)) return fmt::format("claimed by live layer uid {}", uid);
  if (o.live_obj_ids.contains(stamp->object_id)) {
    return fmt::format("claimed by live object {}", stamp->object_id);
  }
  return std::nullopt;
}

}  // namespace

std::pair<bool, std::string> owns(const stdfs::path& folder, const OwnsOptions& o) {
  if (!o.container) return {false, "lies in no declared folder"};
  const ContainerRef& c = *o.container;
  if (!c.layer_keyed) return {false, fmt::format("{} is not layer-keyed", c.rel)};
  const auto rel = rel_below(o.clip_root, folder);
  const std::string name = folder.lexically_normal().filename().string();
  // Only a direct child passes: for alpha/Pre_Soft/layer_3/sub the name is "sub", and
  // alpha/Pre_Soft/sub is not the folder's relative path.
  if (!rel || *rel != c.rel + "/" + name) return {false, fmt::format("not an entry of {}", c.rel)};

  const std::string tag = c.tag.value_or("layer");
  const auto key = names::parse_tag(name, tag);
  if (!key) return {false, fmt::format("{} carries no {} number", name, tag)};
  if (tag == "layer" && *key != o.target.object_id) {
    return {false, fmt::format("{} belongs to layer {}, not {}", name, *key, o.target.object_id)};
  }
  // In an "obj" container the number is not compared with the target's; with 7 live, obj_7 is
  // refused and obj_8 passes.
  if (tag != "layer" && o.live_obj_ids.contains(*key)) {
    return {false, fmt::format("{} belongs to a live layer's object", name)};
  }
  if (auto claim = live_claim(folder, o)) return {false, *claim};
  return {true, fmt::format("{} of {}, claimed by no other live layer", name, c.rel)};
}

stdfs::path trash_root_for(std::string_view scope, const stdfs::path& root) {
  if (scope != "layer") throw ValueError("unknown deletion scope " + text::repr(scope));
  return root / clip_layout::TRASH;
}

DeletionReport apply(const DeletionPlan& plan, const std::vector<RunningJob>& jobs,
                     const ApplyOptions& options) {
  DeletionReport report;
  report.blocked_by_job = blocking_jobs(plan, jobs, options.clip_name);
  if (!report.blocked_by_job.empty()) return report;

  const auto logger = log::get("backend.deletion");
  // The argument of value_or is evaluated either way, so an unknown scope throws here even when a
  // trash root is given, before anything is removed.
  const stdfs::path trash = options.trash_root.value_or(trash_root_for(plan.scope, plan.root));
  auto keep = [&](const DeletionItem& item, std::string_view reason) {
    logger->warn("{}: {}", item.path.string(), reason);
    report.kept.push_back(fmt::format("{}: {}", item.path.string(), reason));
  };
  for (const DeletionItem& item : plan.paths) {
    if (!rel_below(plan.root, item.path)) {
      keep(item, "outside " + plan.root.string());
      continue;
    }
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still exists here and is kept
    // below. A path already gone is skipped without a report.
    if (!stdfs::exists(stdfs::symlink_status(item.path, ec))) continue;
    if (is_reparse_point(item.path) || detail::crosses_link(plan.root, item.path)) {
      keep(item, KEPT_REPARSE);
      continue;
    }
    const win_safe_files::Removal r = win_safe_files::safe_delete_tree(item.path, trash);
    if (r.reason == win_safe_files::DEFERRED) {
      report.deferred = true;
    } else if (r.deleted) {
      report.removed = true;
    } else if (r.reason != win_safe_files::NOT_FOUND) {
      keep(item, r.reason);
    }
  }
  return report;
}

bool is_reparse_point(const stdfs::path& path) { return fs::is_symlink(path); }

namespace detail {

bool crosses_link(const stdfs::path& root, const stdfs::path& path) {
  const auto rel = rel_below(root, path);
  if (!rel) return true;
  stdfs::path at = absolute_normal(root);
  const stdfs::path parts(*rel);
  // Stops before the last part, because apply tests the path itself with is_reparse_point.
  for (auto it = parts.begin(); std::next(it) != parts.end(); ++it) {
    at /= *it;
    if (fs::is_symlink(at)) return true;
  }
  return false;
}

}  // namespace detail

}  // namespace twk::app::deletion
