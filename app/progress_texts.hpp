#pragma once
// Stands for the application's backend.progress_texts module: the named texts
// of the progress phases shown to the operator.

#include <optional>
#include <string>
#include <string_view>

namespace twk::app::progress_texts {

// The status while the segmentation host makes a model resident.
inline constexpr std::string_view WAKING_TRACKER = "Waking the tracker...";
// The status while a video session reads its frames, and once it is open.
inline constexpr std::string_view READING_FRAMES = "Reading the frames...";
inline constexpr std::string_view READY = "Ready.";

// The matting host's own commands: the strands mix of a layer's review
// frames, the flow of the trimap brush's Track marks, and the guarded walks
// that carry its Background and Unknown marks.
inline constexpr std::string_view COMBING_STRANDS = "Combing the strands...";
inline constexpr std::string_view MARKS_MOTION = "Following the marks' motion...";
inline constexpr std::string_view MARKS_CARRY = "Carrying the marks along...";

// The phases of a clean-up run on its progress bar, and the parts of one of
// its diffusion passes.
inline constexpr std::string_view PACKING_FRAMES = "Packing the frames...";
inline constexpr std::string_view PACKING_PLATE = "Packing the plate...";
inline constexpr std::string_view MARKING_ERASE = "Marking what to erase...";
inline constexpr std::string_view WARMING_ERASER = "Warming up the eraser...";
inline constexpr std::string_view ERASING = "Erasing...";
inline constexpr std::string_view POLISHING_PATCH = "Polishing the patch...";
inline constexpr std::string_view BUILDING_PREVIEW = "Building the preview...";
inline constexpr std::string_view DREAMING_PLATE = "Dreaming up the plate...";
inline constexpr std::string_view WRITING_FRAMES = "Writing the frames...";

// The per-object soft-edge run: reading the layers' masks, the matting of a
// layer's frames, and every layer found up to date.
inline constexpr std::string_view GATHERING_MASKS = "Gathering the masks...";
inline constexpr std::string_view SOFT_EDGE = "Softening the edge...";
inline constexpr std::string_view UP_TO_DATE = "Every layer is up to date.";
// "<count> layer(s) to compute, <skipped> up to date".
std::string layers_to_compute(long long count, long long skipped);
// The per-object trimap run (it gathers its masks under GATHERING_MASKS):
// matting a layer, carrying its alpha back, and a kept-trimap run whose marks
// changed nothing.
inline constexpr std::string_view FINE_DETAIL = "Pulling the fine detail...";
inline constexpr std::string_view SAVING_RESULT = "Saving the result...";
inline constexpr std::string_view NOTHING_CHANGED = "Nothing changed: the marks leave every frame as it was.";

// "Combing the strands of <layer>", the status while a layer's R is made.
std::string strands_of(std::string_view layer_name);

// "Warming up <engine label>", the stage line of a load.
std::string warming_up_for(std::string_view engine);
// "<engine label> at work", the stage line a run starts with.
std::string engine_at_work(std::string_view engine);

// "frame <current>/<total>" ("frame <current>" without a total), a job's
// progress through its frames.
std::string frame_of(long long current, std::optional<long long> total);

// The status of a continued run that finds every frame done; `hint` says how to redo.
std::string nothing_to_continue(std::string_view hint);
// The status while a layer's matte is smoothed over time.
std::string smoothing_of(std::string_view layer_name);

}  // namespace twk::app::progress_texts
