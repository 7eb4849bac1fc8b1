#pragma once
// Stands for the application's card_free module: the work that asks nothing of
// the graphics card, so a host doing only that never opens a GPU context.

#include <array>
#include <string_view>

namespace twk::app::card_free {

inline constexpr std::array<std::string_view, 2> CARD_FREE_ENGINES = {"fake_gradient",
                                                                      "strands_mix"};
// The warm-up must leave the card untouched (it reports whether a context
// exists), and the release only lets go; the temporal smoothing averages on the
// card when there is one, so it is not here.
inline constexpr std::array<std::string_view, 5> CARD_FREE_HOST_COMMANDS = {
    "warmup", "recover", "trimap_flow", "trimap_guarded_walks", "unload"};

bool is_card_free_engine(std::string_view name);
bool is_card_free_host_command(std::string_view command);

}  // namespace twk::app::card_free
