// The commands with which the parent warms the host, loads and shares the
// card and tunes the models: warmup, load_model, offload, unload, configure,
// invalidate_cache, release_plate_store and release_frames.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "app/cli/sam3_frame_feed.hpp"
#include "app/cli/sam3_model_settings.hpp"
#include "app/engine_host/messages/sam3.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/progress_texts.hpp"
#include "cli/sam3_host/checkpoint.hpp"
#include "cli/sam3_host/package.hpp"
#include "cli/sam3_host/request_params.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/clock.hpp"
#include "core/options.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"
#include "models/sam3/package.hpp"

namespace twk::sam3_host {
namespace {

namespace protocol = app::engine_host::protocol;
namespace card = models::runtime;

// Handlers for the commands by which the parent warms, loads, parks, unloads and tunes the models.
// Each takes the request's id, passes the work to the residency, the result caches or a release
// function, and sends one response at its end or at an early return; loading first sends a
// progress event. Refused settings and failed loads are thrown out of the handlers, while a failed
// package import in the warmup is caught and reported as data. The small helpers round bytes for
// the log, detect results with nothing in them and read a file for the preheat.
std::string whole_mib(std::int64_t bytes) {
  return std::to_string(static_cast<long long>(std::nearbyint(static_cast<double>(bytes) / 1048576.0)));
}

// Null and an empty container both mean there is nothing to report, so the handlers can log and
// answer them alike.
bool empty_value(const Json& value) { return value.is_null() || value.empty(); }

using Clock = std::chrono::steady_clock;

// The preheat's block: read and dropped at once.
constexpr std::size_t PREHEAT_BLOCK = 8388608;

// Reads `path` from end to end without buffering, adding each block to
// `bytes`; the operating system's text of a failure to open or read it.
std::optional<std::string> read_through(const std::string& path, std::vector<char>& block,
                                        std::int64_t& bytes) {
  // O_CLOEXEC keeps the descriptor out of any program the process executes while the file is being
  // read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::optional<std::string> failure;
  while (true) {
    // The block must not be empty: a read of zero bytes returns 0, which the loop takes for the
    // end of the file.
    const ssize_t n = ::read(fd, block.data(), block.size());
    // A signal that arrives before any data is no failure, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before close, which may overwrite errno.
      failure = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // A read may return less than a block, so only what arrived is counted; blocks read before a
    // failure stay in the total.
    bytes += n;
  }
  ::close(fd);
  return failure;
}

}  // namespace

void SAM3Server::handle_warmup(const Json& req_id, const WarmupRequest& req) {
  Json data = Json::object();
  const Clock::time_point t0 = Clock::now();
  // A package that can't be loaded or lacks a builder ends up as sam3_import_error in the data.
  // The warmup still goes on to the preheat and answers with success.
  try {
    const models::sam3::Package& package = sam3_package(outside_.component_lookup);
    if (!package.build_sam3_image_model) {
      throw ImportError("cannot import name 'build_sam3_image_model' from 'sam3.model_builder'");
    }
    if (!package.make_processor) {
      throw ImportError("cannot import name 'Sam3Processor' from 'sam3.model.sam3_image_processor'");
    }
    data["sam3_import_sec"] = values::round_half_even(clock::seconds_since(t0), 2);
  } catch (const std::exception& e) {
    data["sam3_import_error"] = e.what();
  }
  if (req.preheat_weights) {
    std::vector<std::string> files;
    const std::optional<std::string> checkpoint = _resolve_checkpoint(residency_.checkpoint_dir());
    if (checkpoint) files.push_back(*checkpoint);
    const Clock::time_point t1 = Clock::now();
    std::int64_t bytes = 0;
    // With no checkpoint the block stays unallocated and the loop doesn't run, so preheat_gb comes
    // out as 0.0.
    std::vector<char> block(files.empty() ? 0 : PREHEAT_BLOCK);
    for (const std::string& file : files) {
      if (const std::optional<std::string> failure = read_through(file, block, bytes)) {
        // An unreadable file costs only its preheat: it is logged and the command carries on.
        debug("weight preheat skipped " + file + ": " + *failure);
      }
    }
    // Two decimals are kept: a file of 8388608 bytes is 0.0078 GiB and is reported as 0.01.
    data["preheat_gb"] = values::round_half_even(static_cast<double>(bytes) / 1073741824.0, 2);
    data["preheat_sec"] = values::round_half_even(clock::seconds_since(t1), 2);
  }
  debug("warmup: " + values::str(data));
  _respond(protocol::response(req_id, true, std::move(data)));
}

void SAM3Server::handle_load_model(const Json& req_id, const LoadModelRequest& req) {
  // A missing mode means image_text. Any other value that is no string is turned into its JSON
  // text, so 5 reaches ensure_model as the mode name "5".
  const std::string mode = req.mode.is_null()     ? "image_text"
                           : req.mode.is_string() ? req.mode.get<std::string>()
                                                  : json::dumps(req.mode);
  // The tracker holds at least one object; its count is an int.
  constexpr options::Range OBJECT_LIMIT{.low = 1, .high = std::numeric_limits<int>::max()};
  // Both numbers are set before ensure_model, because the tracker is built with them; null keeps
  // the present value.
  if (!req.max_num_objects.is_null()) {
    // The range check comes before the cast, so a count such as 1099511627776 is refused instead
    // of being cut down to an int.
    residency_.set_max_num_objects(
        static_cast<int>(options::whole_in(req.max_num_objects, "max_num_objects", OBJECT_LIMIT)));
  }
  if (!req.output_prob_thresh.is_null()) {
    residency_.set_output_prob_thresh(options::number_in(req.output_prob_thresh, "output_prob_thresh", PROBABILITY));
  }
  // Sent before the models are built or moved, so the parent has something to show during the
  // wait.
  _respond(protocol::progress(req_id, 0, 1, app::progress_texts::WAKING_TRACKER));
  residency_.ensure_model(mode);
  // The plan belongs to the video model's image tower, so the flag has no effect when another mode
  // is loaded.
  if (req.prepare_tower_plan && mode == "video_track") {
    residency_.ensure_tower_plan(_build_reporter(req_id, 1));
  }
  _respond(protocol::response(req_id, true,
                              {{"mode", mode},
                               {"max_num_objects", residency_.max_num_objects()},
                               {"output_prob_thresh", residency_.output_prob_thresh()}}));
}

void SAM3Server::handle_offload(const Json& req_id, const Json& /*params*/) {
  // Parking would take the models away from the open session, so the request fails before anything
  // is moved.
  if (sessions_.active()) {
    _respond({{protocol::ID, req_id},
              {protocol::TYPE, protocol::RESPONSE},
              {protocol::SUCCESS, false},
              {protocol::ERROR_KEY, "a video session is open; close it or kill the process"},
              {protocol::DATA, {{"parked", false}, {"reason", "session_open"}}}});
    return;
  }
  // Having nothing to park counts as success. Parked models keep their mode, so a repeated offload
  // passes this check and answers parked again.
  if (!residency_.current_mode()) {
    Json data = {{"parked", false}, {"reason", "nothing_loaded"}};
    try {
      std::int64_t peak = 0;
      // The statistics are asked for only once the card is in use; until then the peak is 0.
      if (card::is_initialized()) {
        const auto stats = card::memory_stats();
        const auto found = stats.find("reserved_bytes.all.peak");
        peak = found == stats.end() ? 0 : found->second;
      }
      data["peak_reserved_bytes"] = peak;
    } catch (const std::exception& e) {
      // When the statistics fail, the reply goes out without peak_reserved_bytes.
      debug(std::string("card peak unavailable: ") + e.what());
    }
    _respond(protocol::response(req_id, true, std::move(data)));
    return;
  }
  const Json parked = residency_.park_on_cpu();
  // Read after parking, so the figures show what is still held on the card; without a device both
  // stay 0.
  std::int64_t allocated = 0;
  std::int64_t reserved = 0;
  if (card::device_present()) {
    allocated = card::memory_allocated();
    reserved = card::memory_reserved();
  }
  std::vector<std::string> moved;
  for (const Json& name : parked["moved"]) moved.push_back(name.get<std::string>());
  debug("SAM3 parked on the CPU: moved=" + values::repr(Json(moved)) + " caches=" +
        whole_mib(parked["cache_bytes_freed"].get<std::int64_t>()) + " MB alloc=" + whole_mib(allocated) +
        " MB reserved=" + whole_mib(reserved) + " MB");
  _respond(protocol::response(req_id, true,
                              {{"parked", true},
                               {"moved", parked["moved"]},
                               {"cache_bytes_freed", parked["cache_bytes_freed"]},
                               {"allocated_bytes", allocated},
                               {"reserved_bytes", reserved}}));
}

void SAM3Server::handle_unload(const Json& req_id, const Json& /*params*/) {
  // The default keep_idle of false empties the idle shelf too, so the next load of either mode has
  // to build its model.
  residency_.unload();
  _respond(protocol::response(req_id, true, {{"status", "unloaded"}}));
}

void SAM3Server::handle_configure(const Json& req_id, const Json& params) {
  Json updated = Json::object();
  // Throws on a value out of range, before any override is added.
  const Json parameters = app::cli::sam3_model_settings::normalize_model_parameters(params);
  if (!empty_value(parameters)) {
    for (const auto& [name, value] : parameters.items()) updated[name] = value;
    // Overrides can be given with no model resident; the residency keeps them for models made
    // later.
    residency_.add_model_overrides(parameters);
  }
  _respond(protocol::response(req_id, true, {{"updated", updated}}));
}

void SAM3Server::handle_invalidate_cache(const Json& req_id, const Json& /*params*/) {
  // The count in the reply is taken after the pictures are forgotten, so it shows what remains.
  caches_.forget_pictures();
  _respond(protocol::response(req_id, true, {{"cache_size", caches_.encoder_states()}}));
}

void SAM3Server::handle_release_plate_store(const Json& req_id, const Json& /*params*/) {
  const Json stats = _release_plate_store();
  if (!empty_value(stats)) debug("[CROP STAGE] plate store released: " + values::str(stats));
  _respond(protocol::response(req_id, true, {{"released", empty_value(stats) ? Json::object() : stats}}));
}

void SAM3Server::handle_release_frames(const Json& req_id, const Json& /*params*/) {
  const Json report = app::cli::sam3_frame_feed::release();
  if (!empty_value(report)) debug("[FRAME FEED] kept frames released: " + values::str(report));
  _respond(protocol::response(req_id, true, {{"released", empty_value(report) ? Json::object() : report}}));
}

}  // namespace twk::sam3_host
