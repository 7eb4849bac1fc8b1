#pragma once
// The contract between the matting server and its engines, the registry of
// engines and the one output naming rule. An engine supplies what its work
// needs; the server asks for the optional parts and takes fixed defaults.

#include <any>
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

// Every diagnostic line of the host and its engines starts with it.
inline constexpr std::string_view TAG = "[matting_server] ";

// A request the host or its engine cannot do; its text is what the caller reads.
// It fails the one request, not the host.
class EngineError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "EngineError"; }
};

// One frame of a run, in request order; index counts from 0 in the request.
// `prepared` is what the engine's preparation gave, for engines that prepare.
struct FrameItem {
  long long index = 0;
  std::string name;
  cv::Mat frame;
  std::optional<cv::Mat> mask;
  std::optional<std::any> prepared;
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
using OnPiece = std::function<void(const Json& piece)>;
using OnLoadStatus = std::function<void(const std::string& message, std::optional<double> share)>;
// One frame's preparation, off the engine's thread; it touches no card.
using Prepare = std::function<std::any(long long index, const std::string& name,
                                       const cv::Mat& frame, const std::optional<cv::Mat>& mask)>;

// Plate size as the parent sends it: height, then width.
using PlateSize = std::pair<long long, long long>;

// The keywords a run request gives the engine's run and its preparer. The
// parse fills only the members of the engine it is for; a member left empty is
// one the request did not give.
struct EngineKwargs {
  std::optional<stdfs::path> support_masks_dir;
  std::optional<Json> support_mask_names;
  std::optional<stdfs::path> hint_dir;
  std::optional<stdfs::path> marks_dir;
  std::optional<Json> mark_names;
  std::optional<Json> trimap_bases;
  std::optional<double> local_margin;
  OnStatus on_status;
  std::optional<long long> frame_count;
};

// A request's crop windows (one per frame) and the plate they lie in.
struct CropKwargs {
  Json crop_windows;
  PlateSize plate_size;
};

struct RunArgs {
  FrameSource* source = nullptr;
  stdfs::path out_dir;
  double frame_ms = 0.0;
  OnFrame on_frame;
  OnPiece on_piece;  // engines that report pieces
  // Raises once the run is asked to stop (its cancel file); an engine that
  // waits between frames calls it while it waits.
  std::function<void()> check_stop;
  // Engines that read ahead, when the request announces the next one: called
  // once the run's last window has gone to the model.
  std::function<void()> on_last_window;
  EngineKwargs kwargs;
  std::optional<CropKwargs> crop;  // only when the request has crop windows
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
  // Run keywords the engine takes beyond the frames; the server fills only these.
  // The support masks with their names, and the status callback:
  bool TAKES_SUPPORT_MASKS = false;
  // The hint folder, trimap marks, kept trimaps and the local margin:
  bool TAKES_TRIMAP_MARKS = false;
  // A one-frame run keeps its decoded frame for the next one-frame run on the
  // unchanged file.
  bool KEEPS_SINGLE_FRAME = false;
};

// What lowered_windows gives: the windows to run with and the input size
// (width, height) they were lowered to, or null for none.
struct Lowered {
  Json crop_windows;
  Json size;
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

  // Engines that prepare each frame ahead of the run, given the run's keywords.
  virtual bool has_frame_preparer() const { return false; }
  virtual Prepare frame_preparer(const EngineKwargs& kwargs, const std::optional<CropKwargs>& crop);

  // Engines that can run at a lower input size; EngineError when they cannot lower.
  virtual bool has_lowered_windows() const { return false; }
  virtual Lowered lowered_windows(const Json& crop_windows, long long frame_count);

  // Engines that can tell whether a span of that frame size fits the card.
  virtual bool has_memory_preflight() const { return false; }
  virtual Json memory_preflight(long long width, long long height, long long total);

  // Engines that build the part of their load that needs no card ahead of the
  // load (the warm-up); it must create no GPU context.
  virtual bool has_prebuild() const { return false; }
  virtual void prebuild(const Json& params);

  // Engines that read ahead: the load's settings, given before the load so that
  // a preparation of the first request's frames uses them, and how many frames
  // of a span of `frame_count` to read ahead (0 or less: none). Both answer
  // without the weights.
  virtual bool has_take_settings() const { return false; }
  virtual void take_settings(const Json& params);
  virtual bool has_frames_ahead() const { return false; }
  virtual long long frames_ahead(long long frame_count);

  // Engines that report while loading have the slot; the load fills it for one load.
  virtual bool has_on_load_status() const { return false; }
  OnLoadStatus on_load_status;
};

using EngineMaker = std::function<std::unique_ptr<Engine>()>;

// Engine name to its maker, in registration order.
const std::vector<std::pair<std::string, EngineMaker>>& engines();
// The maker of `name`, or none when no engine has that name.
const EngineMaker* find_engine(std::string_view name);

// Test hook: an engine in the registry for as long as the object lives; it
// stands in for a registered engine of the same name meanwhile.
class ScopedTestEngine {
 public:
  ScopedTestEngine(std::string name, EngineMaker maker);
  ~ScopedTestEngine();
  ScopedTestEngine(const ScopedTestEngine&) = delete;
  ScopedTestEngine& operator=(const ScopedTestEngine&) = delete;

 private:
  std::string name_;
};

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
