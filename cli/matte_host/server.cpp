// The server core: command table, engine slot, loading with the card cap,
// memory preflight and release.

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "app/card_free.hpp"
#include "app/cpu_budget.hpp"
#include "app/engine_host/messages/matte.hpp"
#include "app/engine_host/proc_handles.hpp"
#include "app/progress_texts.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/env.hpp"
#include "core/options.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"

namespace twk::matte_host {
namespace {

namespace messages = app::engine_host::messages;

messages::MatteLoad load_of(const Json& params) {
  return options::from_request<messages::MatteLoad>(params, messages::MATTE_LOAD);
}

std::string registered_names() {
  std::vector<std::string> names;
  for (const auto& [name, maker] : engines()) names.push_back(name);
  // std::unique removes only neighbours that are equal, so the sort has to come first: b, a, b
  // becomes "a, b".
  std::sort(names.begin(), names.end());
  // A test engine standing in for a registered one is one name.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return text::join(names, ", ");
}

}  // namespace

std::string detail::engine_name(const Json* params) {
  // No parameters, or an empty or null engine, give an empty name instead of an error; handle_load
  // then refuses it when the lookup finds no maker.
  if (params == nullptr) return {};
  const Json engine = load_of(*params).engine;
  return values::truthy(engine) ? values::str(engine) : "";
}

// Half the prefetch, but at least one frame: 16 gives 8, while 1 would halve to 0 and is raised to
// 1.
long long reader_batch(long long prefetch) { return std::max<long long>(prefetch / 2, 1); }

long long detail::PREFETCH() {
  // The setting is read on the first call and kept for the life of the process, so a later change
  // to the environment has no effect.
  static const long long prefetch = [] {
    // A value that is not a whole number stops the host at start.
    return env::integer(PREFETCH_ENV, 16, {.refuse = true});
  }();
  return prefetch;
}

MattingServer::MattingServer(std::string env,
                             std::shared_ptr<app::engine_host::emit_channel::EmitChannel> emit_stream)
    : BaseImageServer(std::move(env), {.server_name = SERVER_NAME,
                                       .heartbeat_env_prefix = HEARTBEAT_ENV_PREFIX},
                      std::move(emit_stream)) {}

namespace {

// The command table with a line on each, so the help cannot miss a command.
struct Command {
  std::string_view name;
  void (MattingServer::*handler)(const std::string&, const Json&);
  std::string_view summary;
};
// The size must match the rows. A row too many does not compile, but a row too few would leave an
// empty entry with a null handler, which handlers() would put in the table.
constexpr std::array<Command, 9> COMMANDS = {{
    {"warmup", &MattingServer::handle_warmup,
     "brings the libraries in and builds the CPU half of \"engine\" ahead of its load"},
    {"load", &MattingServer::handle_load,
     "makes the engine named by \"engine\" resident (\"vram_fraction\": its share of the card)"},
    {"run", &MattingServer::handle_run,
     "mattes \"frames\" of \"frames_dir\" into \"out_dir\", one progress event a frame"},
    {"memory_preflight", &MattingServer::handle_memory_preflight,
     "the loaded engine's memory estimate for \"width\", \"height\" and \"total\" frames"},
    {"recover", &MattingServer::handle_recover,
     "the strands mix of a layer's review frames (\"items\"); needs strands_mix loaded"},
    {"trimap_flow", &MattingServer::handle_trimap_flow,
     "the optical-flow pairs \"jobs\" at \"size\", each into its file"},
    {"trimap_guarded_walks", &MattingServer::handle_trimap_guarded_walks,
     "carries marked areas along the flow (\"walks\" over \"frames\")"},
    {"temporal_smooth", &MattingServer::handle_temporal_smooth,
     "averages a layer's MEMatte alpha in time for its \"targets\""},
    {"unload", &MattingServer::handle_unload, "lets the engine go"},
}};

}  // namespace

MattingServer::HandlerTable MattingServer::handlers() {
  HandlerTable table;
  for (const Command& command : COMMANDS) {
    // Each entry captures this server by pointer and its handler by value, so the table must not
    // be used after the server is gone.
    table.emplace_back(command.name, [this, handler = command.handler](const std::string& req_id,
                                                                       const Json& params) {
      (this->*handler)(req_id, params);
    });
  }
  return table;
}

std::string help_text() {
  std::string help =
      "The matting engine host. The engine link starts it; it reads one JSON request a line\n"
      "on standard input ({\"id\", \"command\", \"params\"}) and writes JSON event lines on\n"
      "standard output (server_ready, stage, progress, artifact, heartbeat, response, error);\n"
      "diagnostics go to standard error, each line starting \"[matting_server] \".\n"
      "\noptions:\n"
      "  --env TAG   the engine environment's tag\n"
      "  -h, --help  this help\n"
      "\ncommands:\n";
  for (const Command& command : COMMANDS) {
    // 17 is a least width: "load" is padded with 13 spaces, and a longer name is printed whole,
    // not cut.
    help += fmt::format("  {:<17} {}\n", command.name, command.summary);
  }
  // Added by hand because shutdown has no row in COMMANDS.
  help += fmt::format("  {:<17} {}\n", "shutdown", "answers, then ends the host");
  help += "\nengines (the load's \"engine\"):\n  " + registered_names() + "\n";
  help += "\nenvironment:\n";
  const std::string heartbeat = std::string(MattingServer::HEARTBEAT_ENV_PREFIX) + "_HEARTBEAT_SEC";
  const std::vector<std::pair<std::string, std::string_view>> settings = {
      {std::string(PREFETCH_ENV), "frames read ahead of the engine (default 16)"},
      {heartbeat, "seconds between heartbeats while a request runs (default 5; 0: none)"},
      {std::string(app::engine_host::proc_handles::STOP_FILE_ENV),
       "a file whose appearance ends the host"},
      {std::string(app::cpu_budget::CPU_THREADS_SETTING_ENV),
       "CPU threads the host may use (default: all cores but one)"},
      {std::string(models::runtime::SIMULATED_CARD_ENV),
       "0 turns off the simulated card used when there is no real one (default on)"},
      {std::string(models::runtime::SIMULATED_CARD_BYTES_ENV),
       "the simulated card's capacity in bytes (default 8 GiB)"},
      {"OPENCV_IO_ENABLE_OPENEXR", "EXR reading; the host sets it to 1 unless it is set"},
  };
  for (const auto& [name, meaning] : settings) help += fmt::format("  {:<31} {}\n", name, meaning);
  return help;
}

// An engine can sit in the slot without being loaded, so both tests are needed. snapshot() gives
// the name in either state.
bool MattingServer::is_loaded() const { return _engine != nullptr && _engine->loaded(); }

std::optional<std::string> MattingServer::snapshot() const {
  if (_engine == nullptr) return std::nullopt;
  return std::string(_engine->name());
}

void MattingServer::on_shutdown() { _release(); }

// Lets the base class cap the card except where no card is used. Other commands are judged by name
// alone; a load also depends on the engine it asks for, so its parameters are looked at.
void MattingServer::_cap_before(std::string_view command, const Json* params) {
  if (app::card_free::is_card_free_host_command(command)) return;
  if (command == "load" && app::card_free::is_card_free_engine(detail::engine_name(params))) return;
  BaseImageServer::_cap_before(command, params);
}

void MattingServer::_load_report(const std::string& req_id, const std::string& message,
                                 std::optional<double> share) {
  if (!share) {
    _stage(req_id, message);
    return;
  }
  // Progress counts whole steps, so a share is sent in thousandths: 0.4567 becomes 457 of 1000. A
  // message without a share goes out as a stage above.
  _progress(req_id, static_cast<long long>(values::round_half_even(*share * 1000.0)), 1000, message);
}

// Settles the engine first, then the card's cap, then runs the engine's load with its status
// messages tied to this request. The slot takes one engine name at a time; loading the same name
// again reuses the engine already there.
void MattingServer::handle_load(const std::string& req_id, const Json& params) {
  const std::string name = detail::engine_name(&params);
  const EngineMaker* maker = find_engine(name);
  if (maker == nullptr) {
    throw EngineError("unknown engine " + text::repr(name) + "; have: " + registered_names());
  }
  if (_engine != nullptr && _engine->name() != name) {
    throw EngineError("this host holds " + text::repr(_engine->name()) + " and cannot swap to " +
                      text::repr(name) + " in place; the parent must recycle the process");
  }
  _stage(req_id, app::progress_texts::warming_up_for(name));

  // A missing or zero fraction sets no cap, nor does an engine that works without the card. The
  // cap is best effort: a failure inside the try is written to the debug log and the load goes on.
  if (const Json fraction = load_of(params).vram_fraction.value_or(nullptr);
      values::truthy(fraction) && !app::card_free::is_card_free_engine(name)) {
    try {
      if (models::runtime::device_present()) {
        const double share = values::to_float(fraction);
        // The fraction is a share of one, so 0.5 is logged as 50%. It is applied to device 0.
        models::runtime::set_memory_fraction(share, 0);
        _debug(fmt::format("allocator capped at {}% of VRAM",
                           static_cast<long long>(values::round_half_even(share * 100.0))));
      }
    } catch (const std::exception& e) {
      _debug(std::string("could not cap the allocator: ") + e.what());
    }
  }

  if (_engine == nullptr) {
    // The prebuilt engine is taken out of its slot whatever its name. If it is not the one asked
    // for, it is destroyed at the end of this block and a new one is made.
    std::unique_ptr<Engine> prebuilt = std::move(_prebuilt);
    _engine = prebuilt != nullptr && prebuilt->name() == name ? std::move(prebuilt) : (*maker)();
  }
  // Frames read ahead are kept only when this load repeats the last successful one; other
  // parameters could make them wrong for the engine.
  if (!_load_params || !detail::same_request(params, *_load_params)) _drop_read_ahead();
  // Cleared before the attempt, so after a failed load there is nothing to match and the next load
  // drops whatever was read ahead.
  _load_params.reset();
  const bool status_installed = _engine->has_on_load_status();
  if (status_installed) {
    // The id is copied because the callback is stored in the engine. It is taken off again once
    // the load ends, so a later message cannot be reported under this request.
    _engine->on_load_status = [this, req_id](const std::string& message,
                                             std::optional<double> share) {
      _load_report(req_id, message, share);
    };
  }
  // A watcher that cannot start fails the load before the engine's own load.
  const std::function<void()> stop_watch = _watch_for_first_request(params);
  Json report;
  try {
    // The inner block stops the watch on success and on failure alike, and does so before the
    // outer handler may destroy the engine.
    try {
      report = _engine->load(params);
    } catch (...) {
      stop_watch();
      throw;
    }
    stop_watch();
  } catch (...) {
    _drop_read_ahead();
    // An engine that did not load is let go, which frees the slot for a different one. If it still
    // counts as loaded, as it may after a failed repeat load, it stays and only loses its
    // callback.
    if (!_engine->loaded()) {
      _engine.reset();
    } else if (status_installed) {
      _engine->on_load_status = nullptr;
    }
    throw;
  }
  if (status_installed) _engine->on_load_status = nullptr;
  _load_params = params;
  Json data = {{"status", "loaded"}};
  // The engine's report is laid over the default, so a "status" of its own would replace "loaded".
  for (const auto& [key, value] : report.items()) data[key] = value;
  _respond(req_id, true, data);
}

void MattingServer::handle_memory_preflight(const std::string& req_id, const Json& params) {
  if (_engine == nullptr || !_engine->loaded()) throw EngineError("memory preflight before load");
  Json data = Json::object();
  // An engine without an estimate answers with an empty object, and the parameters are then not
  // read at all.
  if (_engine->has_memory_preflight()) {
    const messages::MatteMemoryPreflight asked =
        options::from_request<messages::MatteMemoryPreflight>(params, messages::MATTE_MEMORY_PREFLIGHT);
    // A missing value is reported by its key instead of being converted, so a request without
    // "width" fails with KeyError naming it.
    const auto whole = [](const Json& value, std::string_view key) {
      if (value.is_null()) throw KeyError(key);
      return values::to_int(value);
    };
    data = _engine->memory_preflight(whole(asked.width, "width"), whole(asked.height, "height"),
                                     whole(asked.total, "total"));
  }
  _respond(req_id, true, data);
}

}  // namespace twk::matte_host
