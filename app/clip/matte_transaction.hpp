#pragma once
// Stands for the application's matte-transaction module: a snapshot of the
// earlier output a job may rewrite, restored when the job's work is not kept,
// and the settling of the snapshots an interrupted job left in a clip.
//
// A snapshot lives in the clip's service folder, in
// ".tarnwick/transactions/<id>.<pid>.<start>.<n>": the owner process's id and
// start time name it, "data" holds the copies under their clip-relative paths
// and "manifest.json", written last, says what the snapshot covers. Without a
// manifest a snapshot is incomplete (its output was not touched yet) or
// already settled, and is only removed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twk::app::matte_transaction {

namespace stdfs = std::filesystem;

// The folder of a clip's snapshots, in its service folder.
inline constexpr std::string_view TRANSACTIONS_DIR = "transactions";
inline constexpr std::string_view MANIFEST_NAME = "manifest.json";

// First and last disk number, both included.
using FrameRange = std::pair<long long, long long>;

struct TransactionOptions {
  // Only the frame files of these disk numbers are copied and restored (files
  // whose name carries no disk number always are); none: every file.
  std::optional<FrameRange> frames;
  // Further folders covered, absolute or relative to the clip root.
  std::optional<std::vector<std::string>> folders;
};

// The snapshot of one job's earlier output: `rels` (files or folders relative
// to the clip root) and the options' folders. Every path must lie inside the
// clip root (ValueError naming it otherwise). Used on one thread.
class MatteRegenerateTransaction {
 public:
  MatteRegenerateTransaction(stdfs::path clip_root, std::vector<std::string> rels, std::string id,
                             TransactionOptions options = {});
  // A snapshot left unsettled stays for recover_stale_transactions.
  ~MatteRegenerateTransaction();
  MatteRegenerateTransaction(const MatteRegenerateTransaction&) = delete;
  MatteRegenerateTransaction& operator=(const MatteRegenerateTransaction&) = delete;

  // Copies every covered file into the snapshot, then writes its manifest. On
  // a failure the partial snapshot is removed and the failure passes on.
  void begin();
  // Keeps the job's output: the snapshot goes.
  void commit();
  // Puts the covered files back as they were at begin, byte for byte and with
  // their modification times: files added since are removed, changed or
  // deleted ones restored, folders added since removed when left empty. Then
  // the snapshot goes.
  void rollback();

  // The snapshot's folder (none before begin).
  const std::optional<stdfs::path>& snapshot_dir() const noexcept { return dir_; }

 private:
  stdfs::path root_;
  std::vector<std::string> covered_;  // clip-relative, generic form, each once
  std::string id_;
  std::optional<FrameRange> frames_;
  std::optional<stdfs::path> dir_;
};

struct RecoverOptions {
  // The clip scan's ask to leave the transactions a running job still holds;
  // the dispatch leaves them too, so both calls settle the same ones.
  bool refuse_live = false;
};

// Settles every snapshot of the clip whose job is gone (its process ended, or,
// in this process, no transaction object holds it any more): one with a
// manifest is rolled back, one without is removed. A failed restore passes on
// and leaves the snapshot for the next call.
void recover_stale_transactions(const stdfs::path& clip_root, const RecoverOptions& options = {});

// The earlier track output a retrack of these layers replaces: each layer's
// SAM mask folder (clip-relative) that exists, in the order given.
std::vector<std::string> previous_track_outputs(const stdfs::path& clip_root,
                                                const std::vector<long long>& layer_ids);

}  // namespace twk::app::matte_transaction
