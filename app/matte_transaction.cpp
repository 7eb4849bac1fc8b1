/*
 * Does nothing: both arguments are ignored, so refuse_live has no effect here.
 */
#include "app/matte_transaction.hpp"

namespace twk::app::matte_transaction {

void recover_stale_transactions(const std::filesystem::path& /*clip_root*/,
                                const RecoverOptions& /*options*/) {}

}  // namespace twk::app::matte_transaction
