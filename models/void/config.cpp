/*
 * Finds the run's JSON configuration on a list of search folders, lays its values over built-in
 * defaults, and holds the process-wide random generator, prompt and log hooks. get_config turns a
 * dotted module name into a file, parses it and merges it section by section. The folders must be
 * listed before that call, or nothing is found. The generator's state is guarded by a mutex; the
 * folder list and the two hooks are plain statics without a lock.
 */
#include <fstream>
#include <mutex>
#include <random>
#include <iostream>
#include <sstream>

#include "core/text.hpp"
#include "models/void/void_runtime.hpp"

namespace twk::models::void_runtime {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view SECTIONS[] = {"video_model", "data", "system", "experiment"};

// "a.b" becomes a/b.json under each folder in turn, and the first folder that has the file wins,
// so the order of the search path matters.
stdfs::path module_file(std::string_view module) {
  std::string relative(module);
  for (char& c : relative) {
    if (c == '.') c = '/';
  }
  for (const std::string& folder : module_search_path()) {
    const stdfs::path file = stdfs::path(folder) / (relative + ".json");
    // With an error code, a folder that cannot be looked into is passed over instead of ending the
    // search with an exception.
    std::error_code ec;
    if (stdfs::is_regular_file(file, ec)) return file;
  }
  throw ImportError("No module named " + text::repr(module) + " (searched " +
                    (module_search_path().empty() ? std::string("no folder")
                                                  : text::join(module_search_path(), ", ")) +
                    ")");
}

Json read_object(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that did not open has its fail bit set without the end-of-file bit, and that is what
  // raises the error here.
  if (!in.good() && !in.eof()) throw OSError("cannot read " + file.string(), {});
  Json value;
  try {
    value = json::parse(text.str());
  } catch (const Error& e) {
    throw ValueError(file.string() + " is not a configuration: " + e.what());
  }
  if (!value.is_object()) throw ValueError(file.string() + " is not a configuration: not an object");
  return value;
}

}  // namespace

// Returned by reference so that callers add folders in place. It starts empty, and until one is
// added module_file raises ImportError.
std::vector<std::string>& module_search_path() {
  static std::vector<std::string> folders;
  return folders;
}

Json default_config() {
  return {
      {"video_model",
       {{"model_name", ""},
        {"transformer_path", ""},
        {"num_inference_steps", 50},
        {"guidance_scale", 1.0},
        {"temporal_window_size", 85},
        {"negative_prompt",
         "The video is not of a high quality, it has a low resolution. Watermark present in each "
         "frame. The background is solid. Strange body and strange trajectory. Distortion."},
        {"denoise_strength", 1.0},
        {"zero_out_mask_region", false},
        {"use_vae_mask", false},
        {"stack_mask", false},
        {"transformer_additional_kwargs", Json::object()}}},
      {"data",
       {{"sample_size", "384x672"},
        {"max_video_length", 197},
        {"fps", 12},
        {"data_rootdir", ""},
        {"dilate_width", 11}}},
      {"system",
       {{"gpu_memory_mode", "model_cpu_offload_and_qfloat8"},
        {"seed", 42},
        {"weight_dtype", "bfloat16"}}},
      {"experiment", {{"run_seqs", ""}, {"save_path", ""}, {"skip_if_exists", false}}},
  };
}

Json get_config() {
  const stdfs::path file = module_file(CONFIG_MODULE);
  const Json given = read_object(file);
  Json config = default_config();
  // All four sections must be in the file, though each may be empty. Other top-level sections are
  // ignored.
  for (const std::string_view section : SECTIONS) {
    const Json* part = json::find(given, section);
    if (part == nullptr || !part->is_object()) {
      throw ValueError(file.string() + " is not a configuration: its " + text::repr(section) +
                       " section is missing or not an object");
    }
    // The merge is one level deep: {"fps": 24} under data leaves sample_size at its default, but
    // an object given for transformer_additional_kwargs replaces the default whole. Keys without a
    // default are added too.
    for (const auto& [key, value] : part->items()) config[section][key] = value;
  }
  return config;
}

namespace {

// The seed is kept beside the engine because a std::mt19937 cannot report it. Both start at 5489,
// the engine's standard default, so the two agree before any seeding.
struct ArrayRng {
  std::mutex mutex;
  std::uint32_t seed = 5489u;
  std::mt19937 engine{5489u};
};

ArrayRng& array_rng() {
  static ArrayRng rng;
  return rng;
}

}  // namespace

void seed_array_rng(std::uint32_t seed) {
  ArrayRng& rng = array_rng();
  // Seed and engine change under one lock, so no reader sees the new seed with the old sequence.
  std::lock_guard lock(rng.mutex);
  rng.seed = seed;
  rng.engine.seed(seed);
}

std::uint32_t array_rng_seed() {
  ArrayRng& rng = array_rng();
  std::lock_guard lock(rng.mutex);
  return rng.seed;
}

std::uint32_t array_rng_next() {
  ArrayRng& rng = array_rng();
  std::lock_guard lock(rng.mutex);
  // The engine's result type may be wider than 32 bits, but its values are not, so the cast loses
  // nothing.
  return static_cast<std::uint32_t>(rng.engine());
}

// Returns the hook by reference so that a caller can replace it. The default prompts on stderr,
// keeping stdout free for output, and returns an empty string at the end of input.
InputFn& input_slot() {
  static InputFn slot = [](std::string_view prompt) {
    std::cerr << prompt << std::flush;
    std::string line;
    std::getline(std::cin, line);
    return line;
  };
  return slot;
}

std::string input(std::string_view prompt) { return input_slot()(prompt); }

LogFn& log_slot() {
  static LogFn slot = [](std::string_view line) { std::cerr << line << std::endl; };
  return slot;
}

void log(std::string_view line) { log_slot()(line); }

}  // namespace twk::models::void_runtime
