// Claiming inbox requests: the oldest pending request goes to whichever worker
// renames it first, so each request runs exactly once however many race for it.
// A worker records itself as a claim's owner before the claim exists, so a
// worker started later on the same inbox tells a live claim from one whose
// owner has died.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <regex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/farm_host/farm_host.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"

namespace twk::farm_host::detail {
namespace {

namespace stdfs = std::filesystem;

constexpr int READ_ATTEMPTS = 5;
constexpr auto READ_RETRY_WAIT = std::chrono::milliseconds(50);
constexpr std::string_view OWNER_SUFFIX = ".owner";

stdfs::path claim_of(const stdfs::path& entry) {
  stdfs::path claim = entry;
  claim += CLAIM_SUFFIX;
  return claim;
}

// ".<claim name>.<pid>.<start>.owner" beside the claim: hidden, so never a request.
stdfs::path owner_record(const stdfs::path& claim, const process::Owner& owner) {
  return claim.parent_path() / ("." + claim.filename().string() + "." + std::to_string(owner.pid) + "." +
                                std::to_string(owner.start) + std::string(OWNER_SUFFIX));
}

struct OwnerRecord {
  std::string claim_name;
  process::Owner owner;
};

// What an owner record's name says; none for any other name.
std::optional<OwnerRecord> read_owner_record(const std::string& name) {
  static const std::regex form(R"(\.(.+)\.(\d{1,18})\.(\d{1,18})\.owner)");
  std::smatch parts;
  if (!std::regex_match(name, parts, form)) return std::nullopt;
  return OwnerRecord{parts[1], {std::stoll(parts[2]), std::stoll(parts[3])}};
}

// Records this process as the owner of `claim`; false when the record exists
// (another worker of this process is claiming the same request) or cannot be made.
bool record_owner(const stdfs::path& claim) {
  const int fd = ::open(owner_record(claim, process::this_owner()).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Entries that cannot be claimed now, each logged once while it stays so.
std::mutex& skipped_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& skipped() {
  static std::set<std::string> names;
  return names;
}

// The modification time by which `entry` queues, when it can be claimed now.
// A link counts by its own time: what it names is for the read to judge. An
// entry whose claim name is taken (a request sent again under the id of one
// still claimed) waits, and says so once.
std::optional<std::int64_t> claimable(const stdfs::path& entry) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;  // taken meanwhile
  struct stat taken {};
  const bool blocked = ::lstat(claim_of(entry).c_str(), &taken) == 0;
  const std::lock_guard lock(skipped_mutex());
  if (!blocked) {
    skipped().erase(entry.string());
    return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  if (skipped().insert(entry.string()).second) {
    logger()->warn("request {} waits: its claim {} is taken", entry.string(), claim_of(entry).string());
  }
  return std::nullopt;
}

struct Pending {
  stdfs::path path;
  std::int64_t mtime_ns;
};

// The claimable requests of one listing, oldest first; equal times keep the
// listing's order. A listing that fails gives none.
std::vector<Pending> pending_by_age(const stdfs::path& inbox) {
  std::vector<Pending> pending;
  std::error_code ec;
  stdfs::directory_iterator it(inbox, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path& path = it->path();
    if (!is_request_name(path.filename().native())) continue;
    if (auto mtime = claimable(path)) pending.push_back({path, *mtime});
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) { return a.mtime_ns < b.mtime_ns; });
  return pending;
}

// ".json" in any letter case, as the Windows file names the farm side writes.
bool ends_with_json(std::string_view name) {
  constexpr std::string_view ext = ".json";
  if (name.size() < ext.size()) return false;
  const std::string_view tail = name.substr(name.size() - ext.size());
  return std::equal(ext.begin(), ext.end(), tail.begin(), [](char want, char got) {
    return want == (got >= 'A' && got <= 'Z' ? static_cast<char>(got - 'A' + 'a') : got);
  });
}

// The claimed request's document. One that cannot be read (no regular file, too
// large, or failing every attempt), or whose text is no JSON document (cut
// short, another encoding), is set aside for the farm side to see.
std::optional<Json> read_claimed(const stdfs::path& claim) {
  std::string bytes;
  for (int attempt = 1;; ++attempt) {
    try {
      bytes = fs::read_file(claim, REQUEST_LIMIT);
      break;
    } catch (const OSError& e) {
      std::this_thread::sleep_for(READ_RETRY_WAIT);
      if (attempt == READ_ATTEMPTS) {
        set_aside(claim, e.text());
        return std::nullopt;
      }
    } catch (const Error& e) {
      set_aside(claim, e.text());
      return std::nullopt;
    }
  }
  try {
    return json::parse(bytes);
  } catch (const std::exception& e) {
    set_aside(claim, "the request is no JSON document: " + error_text(e));
    return std::nullopt;
  }
}

// The inbox entries whose names pass `keep`; OSError when it cannot be listed.
template <class Keep>
std::vector<stdfs::path> entries(const stdfs::path& inbox, Keep keep) {
  std::vector<stdfs::path> found;
  std::error_code ec;
  stdfs::directory_iterator it(inbox, ec);
  if (ec) throw OSError("Cannot list the inbox " + inbox.string() + ": " + ec.message(), ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    if (keep(it->path().filename().string())) found.push_back(it->path());
  }
  return found;
}

}  // namespace

std::shared_ptr<log::Logger> logger() { return log::get("cli.farm_host"); }

bool is_request_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && ends_with_json(name);
}

void safe_unlink(const stdfs::path& p) noexcept {
  if (p.native().find('\0') == std::string::npos) ::unlink(p.c_str());
}

void release_claim(const stdfs::path& claim) noexcept {
  safe_unlink(claim);
  safe_unlink(owner_record(claim, process::this_owner()));
}

void give_back(const stdfs::path& claim) noexcept {
  std::string pending = claim.native();
  if (pending.ends_with(CLAIM_SUFFIX)) pending.resize(pending.size() - CLAIM_SUFFIX.size());
  try {
    if (fs::rename_no_replace(claim, pending)) {
      logger()->info("request {} given back: the session is ending", pending);
    } else {
      logger()->warn("request {} left claimed: its pending name is taken", claim.string());
    }
  } catch (const std::exception& e) {
    logger()->warn("request {} left claimed: {}", claim.string(), error_text(e));
  }
  safe_unlink(owner_record(claim, process::this_owner()));
}

void set_aside(const stdfs::path& claim, const std::string& reason) {
  try {
    const stdfs::path folder = claim.parent_path() / FAILED_DIR;
    std::string name = claim.filename().string();
    if (name.ends_with(CLAIM_SUFFIX)) name.resize(name.size() - CLAIM_SUFFIX.size());
    stdfs::create_directories(folder);
    // A request of that name set aside before stays as it was.
    stdfs::path target = folder / name;
    for (int n = 1; !fs::rename_no_replace(claim, target); ++n) {
      target = folder / (name + "." + std::to_string(n));
    }
    logger()->error("request {} set aside as {}: {}", claim.string(), target.string(), reason);
  } catch (const std::exception& e) {
    // Gone rather than left claimed, so that its id is free again.
    logger()->error("request {} deleted: {} (it could not be set aside: {})", claim.string(), reason,
                    error_text(e));
  }
  release_claim(claim);
}

std::optional<Json> claim_next(const stdfs::path& inbox) {
  for (const Pending& entry : pending_by_age(inbox)) {
    const stdfs::path claim = claim_of(entry.path);
    // On record before the claim exists, so no one sees a live claim without it.
    if (!record_owner(claim)) continue;
    bool claimed = false;
    try {
      claimed = fs::rename_no_replace(entry.path, claim);
    } catch (const OSError&) {
      // another worker took it first
    }
    if (!claimed) {
      safe_unlink(owner_record(claim, process::this_owner()));
      continue;
    }
    std::optional<Json> doc = read_claimed(claim);
    if (!doc) continue;
    if (!doc->is_object()) {
      set_aside(claim, std::string("the request is a JSON ") + doc->type_name() + ", not an object");
      continue;
    }
    (*doc)["_claimed_path"] = claim.string();
    return doc;
  }
  return std::nullopt;
}

bool has_pending(const stdfs::path& inbox) {
  std::error_code ec;
  stdfs::directory_iterator it(inbox, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    if (is_request_name(it->path().filename().native()) && claimable(it->path())) return true;
  }
  return false;
}

namespace {

// What a killed writer of a dead claim's job left: the staging files of its
// task's progress file ("task.progress.tmp-<8 hex>.json" beside the task
// file). Nothing is swept for a claim that cannot be read or names no task.
void sweep_progress_staging(const stdfs::path& claim) {
  std::optional<stdfs::path> folder;
  try {
    const Json request = json::parse(fs::read_file(claim, REQUEST_LIMIT));
    if (const Json* task = json::find(request, "task_file"); task != nullptr && task->is_string()) {
      folder = stdfs::path(task->get<std::string>()).parent_path();
    }
  } catch (const std::exception&) {
    return;
  }
  if (!folder || folder->empty()) return;
  const stdfs::path progress = *folder / "task.progress.json";
  std::error_code ec;
  for (stdfs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::staged_target(it->path()) != progress) continue;
    safe_unlink(it->path());
    logger()->info("removed {} left by a dropped job", it->path().string());
  }
}

}  // namespace

void settle_orphans(const stdfs::path& inbox, bool reclaim) {
  // Claims first, then the owners' records: an owner is on record before its
  // claim exists and leaves the record only after the claim is gone, so every
  // live claim of the first listing has its record in the second.
  const std::vector<stdfs::path> claims =
      entries(inbox, [](const std::string& name) { return name.ends_with(CLAIM_SUFFIX); });
  const std::vector<stdfs::path> records =
      entries(inbox, [](const std::string& name) { return name.ends_with(OWNER_SUFFIX); });
  std::set<std::string> live;
  for (const stdfs::path& record : records) {
    const std::optional<OwnerRecord> parsed = read_owner_record(record.filename().string());
    if (!parsed) continue;
    if (process::is_running(parsed->owner)) {
      live.insert(parsed->claim_name);
    } else {
      safe_unlink(record);
    }
  }
  for (const stdfs::path& claim : claims) {
    if (live.count(claim.filename().string()) > 0) continue;
    sweep_progress_staging(claim);
    if (reclaim) {
      std::string pending = claim.native();
      pending.resize(pending.size() - CLAIM_SUFFIX.size());
      try {
        if (fs::rename_no_replace(claim, pending)) continue;
      } catch (const OSError&) {
        // Not ours to give back; it goes like an unclaimed orphan.
      }
    }
    safe_unlink(claim);
  }
}

}  // namespace twk::farm_host::detail
