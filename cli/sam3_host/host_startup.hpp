#pragma once
// What sam3_host sets up once, before it reads its command line: the component
// lookup folders, the protocol channel, the naming component, the allocator
// settings, the parent watchdog, the device, the switches that hold for the
// process's life, and the host-wide constants. Also debug, the one writer of
// diagnostic lines, and phase_sync.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/engine_host/server/emit_channel.hpp"
#include "app/image/frame_margin.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

namespace twk::sam3_host {

inline constexpr double GIB = 1073741824.0;

// Every diagnostic line starts with it.
inline constexpr std::string_view TAG = "[sam3_cli] ";
// The name the parent watchdog goes by.
inline constexpr std::string_view WATCHDOG_NAME = "sam3_cli";
// The caching allocator's configuration, handed over before the card is touched.
inline constexpr std::string_view ALLOCATOR_CONFIG = "expandable_segments:True,max_split_size_mb:512";

inline constexpr std::string_view INTERACTIVE_FEATURES = "tarnwick_interactive_features";
inline constexpr double CRUMB_SHARE = 0.02;
inline constexpr std::array<std::string_view, 8> THROWAWAY_INIT_FILLERS = {
    "trunc_normal_",  "normal_",         "uniform_",       "kaiming_uniform_",
    "kaiming_normal_", "xavier_uniform_", "xavier_normal_", "orthogonal_"};
inline constexpr int MAX_UNFILLED_KEYS = 8;
inline constexpr std::string_view STAGED_CROP_PREFIX = "tarnwick_sam3crop_";
inline constexpr std::string_view STAGED_CROP_LOCK = "owner.lock";
inline constexpr std::string_view STAGED_CROP_EXT = ".bmp";
inline constexpr bool VRAM_LOG_ENABLED = true;

inline constexpr std::string_view NO_MATCH_NOTICE =
    "Nothing matched inside the rectangle. Widen it, lower the threshold, or add a pin.";
inline constexpr std::string_view MINUS_ALONE_NOTICE =
    "A minus pin alone only says what is not the object. Add a plus pin or a rectangle.";
inline constexpr std::string_view CORRECTION_AMBIGUOUS_NOTICE =
    "Several objects match here, and a correction may only change this layer's own object. Put "
    "a plus point on it, or draw the rectangle around it alone.";
inline constexpr std::string_view CORRECTION_NO_OVERLAP_NOTICE =
    "Nothing found here overlaps this layer's object. Put a plus point on the object you mean.";

// The server fields that make up each mode's model, which go to the idle shelf together.
struct ModeAttrs {
  std::string_view mode;
  std::string_view model_field;
  std::string_view companion_field;
};
inline constexpr std::array<ModeAttrs, 2> MODE_ATTRS = {
    ModeAttrs{"image_text", "image_model", "processor"},
    ModeAttrs{"video_track", "video_predictor", "_size_gate"}};

// The six switches read once at start-up, in this order.
struct Switches {
  bool seg_latency_sync = false;     // TARNWICK_SEG_LATENCY
  bool support_capture = true;       // TARNWICK_SAM3_SUPPORT
  bool vram_census = false;          // TARNWICK_SAM3_VRAM_CENSUS
  bool keep_idle_model = true;       // TARNWICK_SAM3_KEEP_IDLE_MODEL
  bool keep_ram_original = true;     // TARNWICK_SAM3_KEEP_RAM_ORIGINAL
  bool verify_ram_original = false;  // TARNWICK_SAM3_VERIFY_RAM_ORIGINAL
};
// Reads them from the environment as it is now.
Switches read_switches();

// The application's naming component, found in <root>/backend.
struct NamesComponent {
  std::filesystem::path file;  // the form found
  bool from_source = false;    // names.py rather than the compiled module
};
// The source form names.py wins over the compiled names.so; ImportError
// "backend/names not found next to <root>" when neither is a regular file.
NamesComponent load_names(const std::filesystem::path& app_root);

// The folders the host looks for the application's components in (the SAM 3
// package among them): the runtime folder first, then the application root,
// then what was listed before; a folder already listed (as the same text) is
// not added again.
std::vector<std::string> component_lookup(const std::filesystem::path& app_root,
                                          const std::filesystem::path& runtime_dir,
                                          std::vector<std::string> listed = {});

using Emit = std::function<void(const Json& message)>;

struct HostConfig {
  std::filesystem::path app_root;
  std::filesystem::path runtime_dir;
  std::vector<std::string> component_lookup;
  std::shared_ptr<app::engine_host::emit_channel::EmitChannel> emit_stream;
  NamesComponent names;
  // "cuda" when the card layer has a card (real or simulated), else "cpu".
  std::string device_type;
  Emit emit;
  Switches switches;
  app::frame_margin::Margin frame_margin = app::frame_margin::NO_MARGIN;
};

// Runs the start-up once (later calls return the same); its failure ends the
// host before it is ready.
const HostConfig& host_startup();
// The start-up's result; host_startup must have run.
const HostConfig& host();

// "[sam3_cli] <text>" on standard error through core/diagnostics: any thread
// may call, and a line that cannot be written is dropped (the request loop
// writes its failures' traces here, and a diagnostic must not end the host).
void debug(std::string_view text);
// The same without the tag.
void plain_line(std::string_view text);
// Waits for the card's queued work when TARNWICK_SEG_LATENCY was on at start-up
// and there is a card; otherwise returns at once.
void phase_sync();

}  // namespace twk::sam3_host
