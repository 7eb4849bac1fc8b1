#pragma once
// The contract between the matting server and its engines, the registry of
// engines and the one output naming rule. An engine supplies what its work
// needs; the server asks for the optional parts and takes fixed defaults.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace twk::matte_host {

namespace stdfs = std::filesystem;

// A request the host or its engine cannot do; its text is what the caller reads.
// It fails the one request, not the host.
class EngineError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "EngineError"; }
};

// One frame of a run, in request order; index counts from 0 in the request.
struct FrameItem {
  long long index = 0;
  std::string name;
  cv::Mat frame;
  std::optional<cv::Mat> mask;
};

// The run's frames as an ordered pull stream. next() gives none at the end and
// throws what went wrong reading; close() may come at any time.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::optional<FrameItem> next() = 0;
  virtual void close() = 0;
};

using OnFrame = std::function<void(long long done, const std::string& name)>;
using OnStatus = std::function<void(const std::string& text)>;
using OnLoadStatus = std::function<void(const std::string& message, std::optional<double> share)>;

// Plate size as the parent sends it: height, then width.
using PlateSize = std::pair<long long, long long>;

struct RunArgs {
  FrameSource* source = nullptr;
  stdfs::path out_dir;
  double frame_ms = 0.0;
  OnFrame on_frame;
  std::optional<Json> crop_windows;  // one window per frame, only when the request has them
  std::optional<PlateSize> plate_size;
};

// Class attributes the server reads; each default is what an engine without it gets.
struct EngineTraits {
  bool PREPARE_IS_PURE = false;
  bool PREPARE_PINS_LIBRARY_THREADS = false;
  std::string_view PREPARE_KIND = "ENGINE_PREPARE";
  bool TAKES_FRAME_COUNT = false;
  bool READS_AHEAD = false;
  bool REPORTS_PIECES = false;
  bool strands = false;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string_view name() const = 0;
  virtual EngineTraits traits() const { return {}; }

  // Brings the weights in; the load report follows "status" in the response.
  virtual Json load(const Json& params) = 0;
  virtual void unload() = 0;
  virtual bool loaded() const = 0;

  // Engines that publish frames; the count of frames published.
  virtual bool has_run() const { return false; }
  virtual long long run(const RunArgs& args);

  // Engines that can tell whether a span of that frame size fits the card.
  virtual bool has_memory_preflight() const { return false; }
  virtual Json memory_preflight(long long width, long long height, long long total);

  // Engines that report while loading have the slot; the load fills it for one load.
  virtual bool has_on_load_status() const { return false; }
  OnLoadStatus on_load_status;
};

using EngineMaker = std::function<std::unique_ptr<Engine>()>;

// Engine name to its maker, in registration order.
const std::vector<std::pair<std::string, EngineMaker>>& engines();
// The maker of `name`, or none when no engine has that name.
const EngineMaker* find_engine(std::string_view name);
// Test hook: adds an engine to the registry for the rest of the process.
void register_engine_for_tests(std::string name, EngineMaker maker);

// Where one alpha frame goes: out_dir / the folder's own name for the frame's
// number, or the input's stem with `ext` when the name carries no number.
stdfs::path _alpha_out_path(const stdfs::path& out_dir, std::string_view frame_name,
                            std::string_view ext = "png");

// A frame's track mask path; none without a folder, a list, an entry at
// `index`, or with an empty entry.
std::optional<stdfs::path> _support_mask_path(const std::optional<stdfs::path>& support_masks_dir,
                                              const std::optional<Json>& support_mask_names,
                                              long long index);

}  // namespace twk::matte_host
