// The guarded deletes of a layer's outputs, its reviews and one cleanup run.
// Each decides what goes and proves that it may; the planner removes it.

#include <fmt/format.h>

#include <algorithm>

#include "app/cleanup_takes.hpp"
#include "app/clip/matte_review/paths.hpp"
#include "app/export_versioning.hpp"
#include "app/names.hpp"
#include "backend/layer_results/layer_results.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::layer_results {

namespace deletion = app::deletion;
namespace review = app::matte_review;

namespace {

// Brings the caller's live uids to one spelling, trimmed and lowercase, so that "  UID5 " is
// compared as "uid5". Empty strings are dropped because they name no layer.
std::set<std::string> live_uid_set(const std::vector<std::string>& live_uids) {
  std::set<std::string> out;
  for (const std::string& uid : live_uids) {
    if (!uid.empty()) out.insert(text::lower(text::trim(uid)));
  }
  return out;
}

// A layer passed in the options describes itself, and then both n and uid are ignored. Without one
// the footprint rests on the number, plus the uid that delete_cleanup_run reads from the run's
// record.
deletion::LayerFootprint footprint_for(const DeleteOptions& options, long long n,
                                   std::string uid = "") {
  if (options.layer) return options.layer->footprint();
  return {.object_id = n, .artifact_uid = std::move(uid)};
}

// A trash root that is set but empty counts as not set, so the default below the clip root's rules
// applies.
stdfs::path trash_for(const DeleteOptions& options, const stdfs::path& clip_root) {
  if (options.trash_root && !options.trash_root->empty()) return *options.trash_root;
  return deletion::trash_root_for("layer", clip_root);
}

// The deletes share this plan shape: one layer, the "layer" scope and the output policy. Only the
// root, the footprint and the items differ between them.
deletion::DeletionPlan plan_for(const stdfs::path& root, const deletion::LayerFootprint& fp,
                                std::vector<deletion::DeletionItem> items) {
  return {.scope = "layer",
          .policy = std::string(deletion::POLICY_OUTPUT),
          .root = root,
          .layers = {fp},
          .paths = std::move(items)};
}

// The default trash is derived from plan.root, so for a cleanup run it follows whichever spelling
// of the root that delete settled on. The clip name is handed on for the check against running
// jobs.
deletion::DeletionReport apply_plan(const deletion::DeletionPlan& plan,
                                    const std::vector<deletion::RunningJob>& jobs,
                                    const DeleteOptions& options) {
  return deletion::apply(
      plan, jobs, {.clip_name = options.clip_name, .trash_root = trash_for(options, plan.root)});
}

// A running job that writes the plan's store refuses it; the caller's name leads
// the warning.
bool refused_by_job(std::string_view caller, const deletion::DeletionReport& report) {
  // An empty list means that no job stood in the way, whether or not the removal itself then
  // succeeded; callers still have to look at removed and deferred.
  if (report.blocked_by_job.empty()) return false;
  detail::logger()->warn("{}: refused, {} is running", caller, text::join(report.blocked_by_job, ", "));
  return true;
}

// Asks about the entry itself without following it, so a link whose target is gone still counts as
// present.
bool present(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

// The parts of `path` below `root` (none for the root itself), compared as
// text; none when it lies elsewhere.
std::optional<std::vector<std::string>> parts_below(const stdfs::path& root,
                                                    const stdfs::path& path) {
  const std::optional<stdfs::path> rel = fs::relative_below(root, path);
  if (!rel) return std::nullopt;
  // For a root "/clip" and the path "/clip/cleanup/Cleanup/layer_1/v001" this yields "cleanup",
  // "Cleanup", "layer_1" and "v001".
  std::vector<std::string> parts;
  for (const auto& part : *rel) parts.push_back(part.string());
  return parts;
}

// A review folder still holds what its delete must remove.
bool holds_review_result(const stdfs::path& folder) {
  // The export copy and the staging folders are left out on purpose of this list: they are planned
  // for removal too, but one that stays behind does not turn the delete into a failure.
  for (const std::string_view name :
       {clip_layout::REVIEW_FIX, review::RECOVER_DIR_NAME, review::SIDECAR_NAME}) {
    if (present(folder / name)) return true;
  }
  return false;
}

// The uid of the layer a run was made from, as its record names it; "" when
// the record is missing or names none.
std::string recorded_layer_uid(const stdfs::path& run_dir) {
  const Json record = app::cleanup_takes::detail::read_manifest(run_dir, "params.json");
  const Json* uid = json::find(record, "layer_uid");
  if (!uid || !values::truthy(*uid)) return "";
  // A uid stored as something other than a string is used as its JSON text, so a stored 7 becomes
  // "7".
  return uid->is_string() ? uid->get<std::string>() : json::dumps(*uid);
}

}  // namespace

std::shared_ptr<log::Logger> detail::logger() { return log::get("backend.layer_results"); }

namespace detail {

// Reads the number from a folder name, 3 from "layer_3"; a name without the tag, such as "misc",
// gives none.
std::optional<long long> layer_of(std::string_view name) {
  return app::names::parse_tag(name, "layer");
}

// Returns the verdict of deletion::owns, with the reason that callers put in their warning. This
// step only places the target in the clip's layout and hands over the footprint and the live uids.
std::pair<bool, std::string> output_target_allowed(const stdfs::path& clip_root,
                                                   const stdfs::path& target,
                                                   const deletion::LayerFootprint& footprint,
                                                   const std::set<std::string>& live_uids) {
  // Both paths are made absolute and normalised first, so a relative clip root and a target given
  // by its full path can still be compared. This works on the text alone and resolves no links.
  const stdfs::path root = stdfs::absolute(clip_root).lexically_normal();
  std::string rel =
      stdfs::absolute(target).lexically_normal().lexically_relative(root).generic_string();
  // On POSIX a backslash is an ordinary character that generic_string leaves alone, so it is
  // turned into a slash here before the layout lookup.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // Stays empty when the layout has no row for the path, and owns is then told of no container.
  std::optional<deletion::ContainerRef> container;
  if (const auto row = clip_layout::classify(rel)) {
    container = deletion::ContainerRef{row->rel, row->cls == clip_layout::LAYER_KEYED, row->tag};
  }
  // Live layers are passed by uid only; the list of live object numbers is deliberately empty.
  return deletion::owns(target, {.clip_root = clip_root,
                                 .target = footprint,
                                 .live_uids = live_uids,
                                 .live_obj_ids = {},
                                 .container = container});
}

// Gives a text key under which spellings of one folder compare equal; it is for comparison, not
// for opening the folder. On POSIX "/clip/./review/layer_3/" becomes "/clip/review/layer_3"; for
// Windows, separators and case fold as well.
std::string review_dir_key(const stdfs::path& folder, twk_paths::Os os) {
  // Normalising keeps a trailing slash, which the loop below strips; its size check stops it from
  // emptying the root "/".
  std::string key = stdfs::absolute(folder).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (os == twk_paths::Os::Windows) {
    std::replace(key.begin(), key.end(), '/', '\\');
    key = text::lower(key);
  }
  return key;
}

}  // namespace detail

// Removes a layer's whole folder in one output container. The container name is checked first,
// then the folder's existence, then ownership, and the planner runs last. A missing folder returns
// false without a warning, while a refusal logs one.
bool delete_layer_output(const stdfs::path& clip_root, const Json& object_id,
                         std::string_view dir_name, const std::vector<std::string>& live_uids,
                         const std::vector<deletion::RunningJob>& jobs,
                         const DeleteOptions& options) {
  const long long n = values::to_int(object_id);
  // The review name stands for artefacts spread over several folders, so it branches off before
  // the list of deletable containers is consulted.
  if (dir_name == REVIEW_FIX_SOURCE) {
    return delete_review_output(clip_root, n, live_uids, jobs, options);
  }
  // The name must match a listed one exactly, and this happens before a path is built from it.
  // "../outside" or a backslash spelling therefore never reaches the disk.
  if (!detail::DELETABLE_OUTPUT_DIRS().contains(std::string(dir_name))) {
    detail::logger()->warn("delete_layer_output: refusing unknown dir_name {}", text::repr(dir_name));
    return false;
  }
  const stdfs::path folder = clip_root / dir_name / app::names::name("layer", n);
  if (!fs::is_dir(folder)) return false;

  const deletion::LayerFootprint fp = footprint_for(options, n);
  const auto [allowed, reason] =
      detail::output_target_allowed(clip_root, folder, fp, live_uid_set(live_uids));
  if (!allowed) {
    detail::logger()->warn("delete_layer_output: refusing {} -- {}", folder.string(), reason);
    return false;
  }
  const auto report = apply_plan(plan_for(clip_root, fp,
                                          {{.path = folder,
                                            .container = std::string(dir_name),
                                            .cls = std::string(clip_layout::LAYER_KEYED),
                                            .owner_id = n,
                                            .proof = "resolved by delete_layer_output"}}),
                                 jobs, options);
  if (refused_by_job("delete_layer_output", report)) return false;
  if (report.deferred) {
    detail::logger()->info("delete_layer_output: {} was in use and is being removed in the background",
                   folder.string());
  }
  // A deferred removal counts once the folder has left its place, even if its files still wait in
  // the trash. A folder that could not be moved is still present, so the result is false.
  return (report.removed || report.deferred) && !present(folder);
}

// Removes review artefacts from every candidate folder that passes the checks. A folder that fails
// one is skipped with a warning and the others go on, but all accepted items form one plan, so a
// conflicting job refuses them together.
bool delete_review_output(const stdfs::path& clip_root, const Json& object_id,
                          const std::vector<std::string>& live_uids,
                          const std::vector<deletion::RunningJob>& jobs,
                          const DeleteOptions& options) {
  const long long n = values::to_int(object_id);
  std::vector<stdfs::path> candidates = review::owned_review_dirs(
      clip_root, n, options.layer ? options.layer->alpha_dir : std::nullopt);
  // The layer's own review folder is added in any case, and may repeat one already found.
  candidates.push_back(clip_layout::ClipLayout(clip_root).review_layer_dir(n));
  std::vector<stdfs::path> folders;
  std::set<std::string> seen;
  for (const stdfs::path& folder : candidates) {
    // The existence test comes first so that a missing folder adds no key. The insert reports true
    // only for a new key, so the first spelling of a folder is the one kept.
    if (fs::is_dir(folder) && seen.insert(detail::review_dir_key(folder)).second) {
      folders.push_back(folder);
    }
  }
  if (folders.empty()) return false;

  const deletion::LayerFootprint fp = footprint_for(options, n);
  const std::set<std::string> live = live_uid_set(live_uids);
  std::vector<stdfs::path> touched;
  std::vector<deletion::DeletionItem> items;
  for (const stdfs::path& folder : folders) {
    // Only named review artefacts and staging folders become targets, never the folder itself,
    // since an engine run may hold its own frames beside them.
    std::vector<stdfs::path> targets;
    for (const std::string_view name : {clip_layout::REVIEW_FIX, review::RECOVER_DIR_NAME,
                                        review::SOFT_EXPORT_DIR_NAME, review::SIDECAR_NAME}) {
      if (present(folder / name)) targets.push_back(folder / name);
    }
    for (const stdfs::path& stage : review::leftover_stage_dirs(folder)) targets.push_back(stage);
    // Nothing to remove here is normal and stays silent, as the checks below would warn.
    if (targets.empty()) continue;

    // The layer's alpha_dir may lead to another layer's folder, for instance layer_4 while
    // deleting for layer 3. A name without any layer number compares unequal as well.
    if (detail::layer_of(folder.filename().string()) != n) {
      detail::logger()->warn("delete_review_output: {} does not name layer {}", folder.string(), n);
      continue;
    }
    const std::string engine = review::fix_dir_owner(folder, clip_root).second;
    if (engine.empty()) {
      detail::logger()->warn("delete_review_output: {} is neither a review folder nor an engine run",
                     folder.string());
      continue;
    }
    const std::string container = engine == clip_layout::REVIEW ? clip_layout::review_subdir()
                                                                : clip_layout::alpha_subdir(engine);
    // Ownership is proved once for the folder and holds for the targets collected from it.
    const auto [allowed, reason] = detail::output_target_allowed(clip_root, folder, fp, live);
    if (!allowed) {
      detail::logger()->warn("delete_review_output: refusing {} -- {}", folder.string(), reason);
      continue;
    }
    // Only folders that contribute items are remembered, so the final check ignores those refused
    // above.
    touched.push_back(folder);
    for (const stdfs::path& target : targets) {
      items.push_back({.path = target,
                       .container = container,
                       .cls = std::string(clip_layout::LAYER_KEYED),
                       .owner_id = n,
                       .proof = "review artefact under a folder delete_review_output owns"});
    }
  }
  if (items.empty()) return false;

  const auto report = apply_plan(plan_for(clip_root, fp, std::move(items)), jobs, options);
  if (refused_by_job("delete_review_output", report)) return false;
  if (!report.removed && !report.deferred) return false;
  // Success is judged by the disk: no accepted folder may still hold a result, repair copy or
  // sidecar, even when the report says that something was removed.
  return std::none_of(touched.begin(), touched.end(), holds_review_result);
}

// Removes one version folder of a cleanup. The resolved paths decide which run is meant; the path
// as given is what the link checks examine and what is finally removed.
bool delete_cleanup_run(const stdfs::path& clip_root, const stdfs::path& run_dir,
                        const std::vector<deletion::RunningJob>& jobs,
                        const DeleteOptions& options) {
  // Both sides resolved, so that an equivalent spelling of the run is accepted.
  std::error_code ec;
  // If resolving either side fails, parts stays empty and the run is refused as lying outside the
  // clip.
  const stdfs::path real_root = stdfs::weakly_canonical(stdfs::absolute(clip_root), ec);
  const stdfs::path real_run =
      ec ? stdfs::path() : stdfs::weakly_canonical(stdfs::absolute(run_dir), ec);
  const auto parts = ec ? std::nullopt : parts_below(real_root, real_run);
  if (!parts) {
    detail::logger()->warn("delete_cleanup_run: {} is not under {}", run_dir.string(), clip_root.string());
    return false;
  }
  // A run has exactly four parts, as in cleanup/Cleanup/layer_1/v001, with the layer number in the
  // third. The clip root has none and a folder inside a run has five, so neither is taken for a
  // run.
  const auto n = parts->size() == 4 && (*parts)[0] == clip_layout::CLEANUP
                         ? detail::layer_of((*parts)[2])
                         : std::nullopt;
  if (!n || !app::export_versioning::parse_version_tag((*parts)[3])) {
    detail::logger()->warn("delete_cleanup_run: refusing a path that is not a run: {}", run_dir.string());
    return false;
  }
  // Checked after the shape, so a well-formed path to a missing run returns false without a
  // warning.
  if (!fs::is_dir(run_dir)) return false;

  const std::string container = (*parts)[0] + "/" + (*parts)[1];
  // The kind folder must itself be declared in the layout as run-keyed. Comparing rel rejects a
  // row that describes some other container.
  const auto row = clip_layout::classify(container + "/" + (*parts)[2]);
  if (!row || row->cls != clip_layout::RUN_KEYED || row->rel != container) {
    detail::logger()->warn("delete_cleanup_run: refusing {} -- not in a run-keyed container",
                   run_dir.string());
    return false;
  }
  // The run's record is read only when no layer was passed, since the layer's own footprint would
  // win anyway.
  const deletion::LayerFootprint fp =
      footprint_for(options, *n, options.layer ? "" : recorded_layer_uid(run_dir));

  // The link checks look at the run folder as given, never at its resolved
  // form: a link inside the clip would resolve to a path that passes them,
  // and the removal would then follow it.
  const stdfs::path given_run = stdfs::absolute(run_dir).lexically_normal();
  const stdfs::path given_root = stdfs::absolute(clip_root).lexically_normal();
  // When the clip was reached through a link but the run was given by its real path, the run is
  // not below the given root as text, so the resolved root is used.
  const stdfs::path& root = parts_below(given_root, given_run) ? given_root : real_root;
  // Spelled out, the run must name the same parts it resolved to; otherwise a
  // ".." stepped over a link.
  if (deletion::is_reparse_point(given_run) || deletion::detail::crosses_link(root, given_run) ||
      parts_below(root, given_run) != parts) {
    detail::logger()->warn("delete_cleanup_run: refusing {} -- {}", run_dir.string(),
                   deletion::KEPT_REPARSE);
    return false;
  }
  // The plan names the very path and root that passed the link checks, not the resolved run.
  const auto report = apply_plan(plan_for(root, fp,
                                          {{.path = given_run,
                                            .container = container,
                                            .cls = std::string(clip_layout::RUN_KEYED),
                                            .owner_id = *n,
                                            .proof = "resolved by delete_cleanup_run"}}),
                                 jobs, options);
  if (refused_by_job("delete_cleanup_run", report)) return false;
  if (report.deferred) {
    detail::logger()->info("delete_cleanup_run: {} was in use and is being removed in the background",
                   run_dir.string());
  }
  return (report.removed || report.deferred) && !present(given_run);
}

}  // namespace twk::layer_results
