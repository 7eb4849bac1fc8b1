#pragma once
// Stands for the application's matte-transaction module: settling the matte
// transactions a crash left open in a clip.

#include <filesystem>

namespace twk::app::matte_transaction {

struct RecoverOptions {
  bool refuse_live = false;  // leave transactions a running job still holds
};

// Returns once the clip's unfinished matte transactions are settled. This
// stand-in keeps no transactions, so there is never anything to settle.
void recover_stale_transactions(const std::filesystem::path& clip_root,
                                const RecoverOptions& options = {});

}  // namespace twk::app::matte_transaction
