// Claiming inbox requests: the oldest pending request goes to whichever worker
// renames it first, so each request runs exactly once however many race for it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/farm_host/farm_host.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace twk::farm_host::detail {
namespace {

namespace stdfs = std::filesystem;

constexpr int READ_ATTEMPTS = 5;
constexpr auto READ_RETRY_WAIT = std::chrono::milliseconds(50);

struct Pending {
  stdfs::path path;
  std::int64_t mtime_ns;
};

// The requests of one listing with their modification times, oldest first;
// equal times keep the listing's order. Entries that vanish or cannot be
// looked at are left out; a listing that fails gives none.
std::vector<Pending> pending_by_age(const stdfs::path& inbox) {
  std::vector<Pending> pending;
  std::error_code ec;
  stdfs::directory_iterator it(inbox, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path& path = it->path();
    if (!is_request_name(path.filename().native())) continue;
    try {
      if (auto mtime = fs::mtime_ns(path)) pending.push_back({path, *mtime});
    } catch (const OSError&) {
      // Access refused: not ours to take.
    }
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

enum class ReadOutcome { Document, Discarded, Unread };

// Reads the claimed request, retrying file-system failures; text that is not
// a JSON document is discarded with its claim.
ReadOutcome read_claimed(const stdfs::path& claim, Json& doc) {
  for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
    try {
      doc = json::parse(fs::read_file(claim));
      return ReadOutcome::Document;
    } catch (const OSError&) {
      std::this_thread::sleep_for(READ_RETRY_WAIT);
    } catch (const std::exception& e) {
      logger()->error("discarding unreadable request {}\n{}", claim.string(), error_text(e));
      safe_unlink(claim);
      return ReadOutcome::Discarded;
    }
  }
  return ReadOutcome::Unread;
}

}  // namespace

std::shared_ptr<log::Logger> logger() { return log::get("cli.farm_host"); }

bool is_request_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && ends_with_json(name);
}

void safe_unlink(const stdfs::path& p) noexcept {
  if (p.native().find('\0') == std::string::npos) ::unlink(p.c_str());
}

std::optional<Json> claim_next(const stdfs::path& inbox) {
  for (const Pending& entry : pending_by_age(inbox)) {
    stdfs::path claim = entry.path;
    claim += CLAIM_SUFFIX;
    try {
      if (!fs::rename_no_replace(entry.path, claim)) continue;
    } catch (const OSError&) {
      continue;  // another worker took it first
    }
    Json doc;
    const ReadOutcome outcome = read_claimed(claim, doc);
    if (outcome == ReadOutcome::Discarded) continue;
    if (outcome == ReadOutcome::Unread || doc.is_null()) {
      logger()->warn("could not read claimed request {} -- skipping", claim.string());
      continue;
    }
    if (!doc.is_object()) {
      throw TypeError("claimed request " + text::repr(claim.string()) +
                      " is not a JSON object; left claimed");
    }
    doc["_claimed_path"] = claim.string();
    return doc;
  }
  return std::nullopt;
}

bool has_pending(const stdfs::path& inbox) {
  std::error_code ec;
  stdfs::directory_iterator it(inbox, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    if (is_request_name(it->path().filename().native())) return true;
  }
  return false;
}

}  // namespace twk::farm_host::detail
