// The application shell as an extension module: the pipeline service with its
// matting service, the progress context, the job types and the error kinds.
// Callbacks given from Python may be called from the service's loader thread;
// each takes the GIL, and every call that waits releases it.

#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "app/errors.hpp"
#include "app/job_queue.hpp"
#include "app/matting/matting_service.hpp"
#include "app/progress_context.hpp"
#include "app/service/vorlane_service.hpp"
#include "backend/matte_jobs/entry_points_python.hpp"
#include "core/progress.hpp"
#include "core/py.hpp"
#include "twk_app_docs.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
using twk::Json;
namespace jq = twk::app::job_queue;
namespace ms = twk::app::matting_service;
namespace pc = twk::app::progress_context;
using twk::py::fs_path;
using twk::py::fs_text;

namespace {

using ProgressFn = twk::MessageProgress;
using StageFn = std::function<void(const std::string&)>;
using JsonFn = std::function<void(const Json&)>;

// Wraps a Python callable as a C++ test. The bindings release the GIL before they call the
// service, so the lambda takes it again for the call and for reading the answer. The answer is
// read by Python truthiness: 0, None or an empty list count as false, not as a type error.
std::function<bool()> predicate(const pyb::object& callable) {
  return [held = twk::py::hold(callable)] {
    pyb::gil_scoped_acquire gil;
    return pyb::bool_((*held)()).cast<bool>();
  };
}

// Reads Python objects, so it has to run before the caller releases the GIL.
Json kwargs_json(const pyb::kwargs& kwargs) { return twk::py::from_python(kwargs); }

// Builds the C++ callbacks for a load out of Python ones; like kwargs_json, it belongs before the
// release of the GIL.
ms::LoadReports load_reports(const pyb::object& on_stage, const pyb::object& on_progress) {
  return {.on_stage = twk::py::callback<const std::string&>(on_stage),
          .on_progress = twk::py::callback<long long, long long, const std::string&>(on_progress)};
}

// A frame number that may be None; the refusal names the argument and the value.
std::optional<long long> optional_int(const pyb::object& value, const std::string& name) {
  if (value.is_none()) return std::nullopt;
  // Accepts int and its subclasses, so True passes as 1, while 3.0 is refused instead of being
  // rounded.
  if (!PyLong_Check(value.ptr())) {
    throw twk::TypeError(name + " must be an int or None, not " + twk::py::type_name(value));
  }
  int overflow = 0;
  // On overflow this call returns -1 and sets the flag without raising a Python error. The flag
  // therefore has to be tested, not the number, since -1 is also a valid value. For example, 2**63
  // is one more than a long long can hold; it sets the flag to 1 and ends as a ValueError.
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) {
    throw twk::ValueError(name + " must fit in 64 bits, not " + pyb::repr(value).cast<std::string>());
  }
  return number;
}

// Turns the context's recorded calls into a fresh list of (operation, args tuple, kwargs) entries,
// in the order they were recorded. Changing the list in Python leaves the context's own record as
// it was.
pyb::object recorded(const pc::ProgressContext& ctx) {
  pyb::list calls;
  for (const pc::Call& call : ctx.recorded()) {
    calls.append(pyb::make_tuple(call.operation,
                                 pyb::tuple(twk::py::to_python(call.args)),
                                 twk::py::to_python(call.kwargs)));
  }
  return calls;
}

// A loading-ahead scope as a context manager: entering yields the callable that
// asks for the load; leaving waits for a started load.
struct AheadScope {
  // Empty at first, because the holder is made while the GIL is held and the scope is put in after
  // its release. loading_ahead fills it before Python sees the object, so __enter__ and __exit__
  // use it without a check.
  std::optional<ms::LoadingAhead> scope;
};

namespace sv = twk::app::service;
using VorlaneClass = pyb::class_<twk::app::service::VorlaneService, twk::matte_jobs::MattingPipelinesHost>;

// The pipelines' entry points as the service's own methods, and a refusing
// method for each one this build has none of.
void bind_entry_points(VorlaneClass& cls, const twk::py::Docs& docs) {
  // The shared binder is given the service type, so these methods land on VorlaneService itself
  // and take it as self.
  twk::matte_jobs::python::bind_matting_entry_points<sv::VorlaneService>(cls, docs, "VorlaneService");
  cls.def(
      "start_smooth_flow",
      [](sv::VorlaneService& self, const twk::clip_status::ClipEntry& clip, twk::seg_session::SegSession& session,
         std::optional<std::vector<Json>> selected_layer_ids, const Json& radius) {
        // Arguments were converted to C++ before the lambda began, so nothing below needs the GIL.
        pyb::gil_scoped_release released;
        self.start_smooth_flow(clip, session, selected_layer_ids, radius);
      },
      "clip"_a, "session"_a, "selected_layer_ids"_a, "radius"_a, docs("VorlaneService.start_smooth_flow"));
  // The guard releases the GIL for the duration of the call; the argument conversion before it and
  // the result conversion after it still hold it.
  cls.def("drop_smooth_flow", &sv::VorlaneService::drop_smooth_flow, "clip"_a,
          pyb::call_guard<pyb::gil_scoped_release>(), docs("VorlaneService.drop_smooth_flow"));
  // threshold and two_pass_crop are accepted by name but have no parameter name here, so their
  // values do not reach the service. Everything after session must be given by keyword.
  cls.def(
      "track_segmentation_layers",
      [](sv::VorlaneService& self, twk::seg_session::SegSession& session, const pyb::object& frames_dir,
         const pyb::object& masks_base_dir, long long total_frames, pc::ProgressContext* ctx, double /*threshold*/,
         long long start_frame, const std::string& track_direction, const std::string& track_mode,
         bool /*two_pass_crop*/, bool shared_memory, bool frame_margin) {
        // The paths are read from Python objects and copied into C++ strings first, because that
        // needs the GIL. fs_path is given the argument's name along with the value.
        std::string frames = fs_path(frames_dir, "frames_dir").native();
        std::string masks = fs_path(masks_base_dir, "masks_base_dir").native();
        pyb::gil_scoped_release released;
        // The request is built from C++ values alone. ctx may be None in Python, which arrives as
        // a null pointer.
        return self.track_segmentation_layers(session, {.ctx = ctx,
                                                        .frames_dir = std::move(frames),
                                                        .masks_base_dir = std::move(masks),
                                                        .total_frames = total_frames,
                                                        .start_frame = start_frame,
                                                        .track_direction = track_direction,
                                                        .track_mode = track_mode,
                                                        .shared_memory = shared_memory,
                                                        .frame_margin = frame_margin});
      },
      "session"_a, pyb::kw_only(), "frames_dir"_a, "masks_base_dir"_a, "total_frames"_a = 0, "ctx"_a = pyb::none(),
      "threshold"_a = 0.5, "start_frame"_a = 1001, "track_direction"_a = "bidirectional", "track_mode"_a = "continue",
      "two_pass_crop"_a = true, "shared_memory"_a = true, "frame_margin"_a = true,
      docs("VorlaneService.track_segmentation_layers"));
  // Three arguments by position at most, the rest by name; `_claimed` is
  // taken and left alone, since the run keeps its own list of what it made.
  cls.def(
      "run_void_cleanup",
      [](sv::VorlaneService& self, twk::clip_status::ClipEntry& clip, pc::ProgressContext* ctx,
         twk::seg_session::SegSession* session, const pyb::object&, const pyb::kwargs& kwargs) {
        // The remaining keywords become the cleanup's arguments while the GIL is still held. clip,
        // ctx, session and _claimed are bound by their own names and never show up among them.
        const auto args = twk::inpaint_jobs::CleanupArgs::from_call(twk::py::keyword_values(kwargs));
        std::filesystem::path result;
        {
          // The inner block ends the release before fs_text makes a Python object from the result;
          // returning from inside the block would build that object without the GIL.
          pyb::gil_scoped_release released;
          result = self.run_void_cleanup(clip, ctx, session, args);
        }
        return fs_text(result);
      },
      "clip"_a, "ctx"_a, "session"_a, pyb::kw_only(), "_claimed"_a = pyb::none(),
      docs("VorlaneService.run_void_cleanup"));
  // Each listed name still exists as an attribute and takes any arguments, so a caller gets an
  // error that names the method at the call, not an AttributeError at the lookup.
  for (const std::string_view name : sv::VorlaneService::NOT_BUILT) {
    // A string_view need not end in a null character, so a std::string is made for the name. The
    // temporary lasts until the def call is over, which is long enough because pybind11 keeps its
    // own copy.
    cls.def(
        std::string(name).c_str(),
        [method = std::string(name)](sv::VorlaneService&, const pyb::args&, const pyb::kwargs&) {
          // The lambda owns its copy of the name, since it runs long after the loop is done.
          throw twk::app::VorlaneError("VorlaneService." + method + " is not available in this build");
        },
        docs("VorlaneService.NOT_BUILT"));
  }
}

}  // namespace

// The order of the statements matters here. A type has to be registered before it serves as a base
// class or default value, and signatures show Python names just for types registered by then. That
// is why some classes are declared early and given their methods further down.
PYBIND11_MODULE(twk_app, m) {
  const twk::py::Docs& docs = header_docs();
  twk::py::bind_errors(m, {"twk_errors", "engine_link"});
  // The application shell offers every error kind its jobs can raise.
  for (const auto& [kind, cls] : twk::py::error_classes()) m.attr(kind.c_str()) = pyb::handle(cls);
  m.doc() =
      "Tarnwick application shell: the pipeline service, its matting service on the matting "
      "host, the progress context, the job types and the error kinds.";

  pyb::enum_<jq::JobType> job_type(m, "JobType", docs("JobType"));
  // Members come from the JOB_TYPES table, so an entry added there appears in Python without a
  // change here.
  for (const jq::JobTypeName& entry : jq::JOB_TYPES) {
    job_type.value(std::string(entry.name).c_str(), entry.type);
  }
  // pybind11 gives its enums an integer value property; defining it again replaces that with the
  // job type's text, the form that job_type() takes to find the member again.
  job_type.def_property_readonly("value",
                                 [](jq::JobType type) { return std::string(jq::value(type)); });
  m.def(
      "job_type", [](std::string_view value) { return jq::job_type(value); }, "value"_a,
      docs("job_type"));
  m.def("named_layer_ids", &jq::named_layer_ids, "params"_a, docs("named_layer_ids"));

  // No constructor is bound, so Python cannot make a queue of its own; it gets the service's
  // through _job_queue.
  pyb::class_<jq::JobQueue>(m, "JobQueue", docs("JobQueue"))
      .def_property_readonly(
          "current_job",
          [](const jq::JobQueue& queue) -> pyb::object {
            // The job is fetched once into a local, so the type and the parameters in the tuple
            // belong to the same job even if the queue moves on meanwhile.
            const std::optional<jq::Job> job = queue.current_job();
            if (!job) return pyb::none();
            // Gives a (type, params) pair; the parameters are converted anew on each read, so
            // editing them does not change the queued job.
            return pyb::make_tuple(job->type, twk::py::to_python(job->params));
          },
          docs("JobQueue.current_job"))
      .def_property_readonly("has_pending", &jq::JobQueue::has_pending,
                             docs("JobQueue.has_pending"));

  // A read-only view without a constructor: Python receives reports and cannot build or alter
  // them.
  pyb::class_<pc::ProgressReport>(m, "ProgressReport", docs("ProgressReport"))
      .def_readonly("current", &pc::ProgressReport::current)
      .def_readonly("total", &pc::ProgressReport::total)
      .def_readonly("counted", &pc::ProgressReport::counted)
      .def_readonly("stage", &pc::ProgressReport::stage);

  // Bars are made by ProgressContext.bar and have no constructor here. The frame arguments go
  // through optional_int, so a float is refused with the argument's name in the message instead of
  // pybind11's general signature error.
  pyb::class_<pc::Bar>(m, "Bar", docs("Bar"))
      .def("section", &pc::Bar::section, "units"_a, docs("Bar.section"))
      .def(
          "set_in_section",
          [](pc::Bar& bar, double done, const pyb::object& frame_current) {
            bar.set_in_section(done, optional_int(frame_current, "frame_current"));
          },
          "done"_a, pyb::kw_only(), "frame_current"_a = pyb::none(), docs("Bar.set_in_section"))
      .def(
          "set_in_section_fraction",
          [](pc::Bar& bar, double done, double total, double offset, double span,
             const pyb::object& frame_current) {
            // With the defaults, offset 0.0 and span 1.0, the caller gives just done and total;
            // the other two are passed on unchanged.
            bar.set_in_section_fraction(done, total, offset, span, optional_int(frame_current, "frame_current"));
          },
          "done"_a, "total"_a, pyb::kw_only(), "offset"_a = 0.0, "span"_a = 1.0,
          "frame_current"_a = pyb::none(), docs("Bar.set_in_section_fraction"))
      .def(
          "set_total",
          [](pc::Bar& bar, double units, const pyb::object& frame_total) {
            bar.set_total(units, optional_int(frame_total, "frame_total"));
          },
          "units"_a, pyb::kw_only(), "frame_total"_a = pyb::none(), docs("Bar.set_total"))
      .def(
          "finish_section",
          [](pc::Bar& bar, const pyb::object& frame_current) {
            bar.finish_section(optional_int(frame_current, "frame_current"));
          },
          pyb::kw_only(), "frame_current"_a = pyb::none(), docs("Bar.finish_section"))
      .def("done_all", static_cast<void (pc::Bar::*)()>(&pc::Bar::done_all), docs("Bar.done_all"))
      .def_property_readonly("fraction", &pc::Bar::fraction, docs("Bar.fraction"));

  // Declared before ProgressContext, whose constructor has a MattingService default: pybind11
  // converts defaults while binding and fails if the type is not yet registered. The methods
  // follow further down, after LoadingAhead, which one of them returns.
  pyb::class_<ms::MattingService> service(m, "MattingService", docs("MattingService"));

  // Kept in a variable because the tied properties after the chain are added through a helper that
  // takes the class.
  pyb::class_<pc::ProgressContext> context(m, "ProgressContext", docs("ProgressContext"));
  context
      .def(pyb::init([](std::string clip_name, std::string pipeline_name, ms::MattingService* stoppable) {
             // The options hold a plain pointer to the service. keep_alive<1, 4> ties its life to
             // the context: 1 is the new object, 2 and 3 are the two names, and 4 is the service.
             // Without it, Python could free the service while the context still points to it.
             return std::make_unique<pc::ProgressContext>(
                 pc::ContextOptions{.clip_name = std::move(clip_name),
                                    .pipeline_name = std::move(pipeline_name),
                                    .service = stoppable});
           }),
           pyb::kw_only(), "clip_name"_a = "", "pipeline_name"_a = "",
           "service"_a = static_cast<ms::MattingService*>(nullptr), pyb::keep_alive<1, 4>())
      .def("status", &pc::ProgressContext::status, "text"_a, docs("ProgressContext.status"))
      .def(
          "set_on_status",
          [](pc::ProgressContext& ctx, const pyb::object& listener) {
            // The callable is wrapped while the GIL is held; later status texts go through the
            // wrapper.
            ctx.set_on_status(twk::py::callback<const std::string&>(listener));
          },
          "listener"_a, docs("ProgressContext.set_on_status"))
      .def("warn", &pc::ProgressContext::warn, "text"_a, docs("ProgressContext.warn"))
      .def("check_cancel", &pc::ProgressContext::check_cancel, docs("ProgressContext.check_cancel"))
      .def(
          "progress",
          [](pc::ProgressContext& ctx, long long current, long long total, bool counted,
             std::optional<std::string> stage) {
            // counted and stage are keyword-only, so a call cannot mistake them for a third
            // number; a stage of None becomes an empty optional.
            ctx.progress(current, total, {.counted = counted, .stage = std::move(stage)});
          },
          "current"_a, "total"_a, pyb::kw_only(), "counted"_a = false, "stage"_a = pyb::none(),
          docs("ProgressContext.progress"))
      .def(
          "bar",
          [](pc::ProgressContext& ctx, double units, const pyb::object& frame_total) -> pc::Bar& {
            // Returns a reference to a bar that the context owns. reference_internal stops
            // pybind11 from copying it and keeps the context alive for as long as Python holds the
            // bar.
            return ctx.bar(units, optional_int(frame_total, "frame_total"));
          },
          "units"_a, pyb::kw_only(), "frame_total"_a = pyb::none(), pyb::return_value_policy::reference_internal,
          docs("ProgressContext.bar"))
      .def("shortage_warning", &pc::ProgressContext::shortage_warning, "label"_a, pyb::keep_alive<0, 1>(),
           docs("ProgressContext.shortage_warning"))
      .def("emit_run_frame", &pc::ProgressContext::emit_run_frame, "layer"_a, "index"_a, pyb::kw_only(),
           "fills"_a = false, docs("ProgressContext.emit_run_frame"))
      .def("emit_track_window", &pc::ProgressContext::emit_track_window, "layer"_a, "first"_a, "last"_a,
           docs("ProgressContext.emit_track_window"))
      .def("cancel", &pc::ProgressContext::cancel, pyb::call_guard<pyb::gil_scoped_release>(),
           docs("ProgressContext.cancel"))
      .def_property("pipeline_name", &pc::ProgressContext::pipeline_name, &pc::ProgressContext::set_pipeline_name)
      .def_property_readonly("clip_name", &pc::ProgressContext::clip_name)
      .def_property_readonly("is_cancelled", &pc::ProgressContext::is_cancelled)
      .def_property_readonly("latest_progress", &pc::ProgressContext::latest_progress)
      .def_property(
          "trimap_cancel_file",
          [](const pc::ProgressContext& ctx) { return twk::py::optional_fs_text(ctx.trimap_cancel_file()); },
          [](pc::ProgressContext& ctx, const pyb::object& path) {
            // None clears the file, while a path is stored in its native text form. The getter
            // does the reverse, so what was set reads back as text or None.
            const auto file = twk::py::optional_fs_path(path, "trimap_cancel_file");
            ctx.set_trimap_cancel_file(file ? std::optional(file->native()) : std::nullopt);
          })
      .def_property_readonly("recorded", &recorded, docs("ProgressContext.recorded"));
  // The getter and setter are handed over together with the property name; the same helper serves
  // edit_seed_frames below.
  twk::py::def_tied(context, "trimap_brush_params", &pc::ProgressContext::trimap_brush_params,
                    &pc::ProgressContext::set_trimap_brush_params);
  twk::py::def_tied(context, "edit_seed_frames", &pc::ProgressContext::edit_seed_frames,
                    &pc::ProgressContext::set_edit_seed_frames);

  // Wraps AheadScope under the name LoadingAhead. There is no constructor, so
  // MattingService.loading_ahead is the way to get one.
  pyb::class_<AheadScope>(m, "LoadingAhead", docs("LoadingAhead"))
      .def("__enter__",
           [](AheadScope& self) -> std::function<void()> { return self.scope->asker(); })
      .def(
          "__exit__",
          [](AheadScope& self, const pyb::args&) {
            // Waits for a load that has started. The guard has released the GIL by then, and it
            // must: the loader thread may be about to call a Python callback, and with the GIL
            // held here the two would wait for each other. The exception details in args stay
            // untouched, as reading them would need the GIL.
            self.scope->close();
            // False tells Python not to swallow an exception raised inside the with block.
            return false;
          },
          pyb::call_guard<pyb::gil_scoped_release>());

  // The methods are added now that LoadingAhead is registered. They share one pattern: convert the
  // Python arguments, release the GIL, then call the service.
  service
      .def(
          "announce_first_request",
          [](ms::MattingService& s, const pyb::kwargs& request) {
            // The request is whatever keywords the caller gives; it is turned into Json before the
            // release because the keywords are Python objects.
            const Json value = kwargs_json(request);
            pyb::gil_scoped_release released;
            s.announce_first_request(value);
          },
          docs("MattingService.announce_first_request"))
      .def("forget_announcement", &ms::MattingService::forget_announcement, pyb::call_guard<pyb::gil_scoped_release>(),
           docs("MattingService.forget_announcement"))
      .def(
          "load",
          [](ms::MattingService& s, const std::string& engine, const pyb::object& on_stage,
             const pyb::object& on_progress, const pyb::kwargs& params) {
            // Unlisted keywords become load parameters, while on_stage and on_progress are taken
            // out for the callbacks and so cannot be parameter names.
            const ms::LoadReports reports = load_reports(on_stage, on_progress);
            const Json load_params = kwargs_json(params);
            // Declared last and so destroyed first: the GIL is back before the callbacks and
            // parameters are torn down, and before pybind11 converts the returned Json. Keep it
            // below the other locals.
            pyb::gil_scoped_release released;
            return s.load(engine, reports, load_params);
          },
          "engine"_a, pyb::kw_only(), "on_stage"_a = pyb::none(), "on_progress"_a = pyb::none(),
          docs("MattingService.load"))
      .def(
          "run",
          [](ms::MattingService& s, const pyb::object& read_ahead, const pyb::object& on_progress,
             const pyb::object& on_stage, const pyb::object& on_artifact, const pyb::object& on_shortage,
             const pyb::kwargs& request) {
            // The five named keywords are options of the call; the others form the request sent to
            // the host. A request field called on_stage or read_ahead therefore cannot be passed
            // this way.
            ms::RunOptions options{
                .on_progress = twk::py::callback<long long, long long, const std::string&>(on_progress),
                .on_stage = twk::py::callback<const std::string&>(on_stage),
                .on_artifact = twk::py::callback<const Json&>(on_artifact),
                .on_shortage = twk::py::callback<const Json&>(on_shortage)};
            // Left unset for None, so the service can tell "not given" from a value that was
            // given.
            if (!read_ahead.is_none()) options.read_ahead = twk::py::from_python(read_ahead);
            const Json value = kwargs_json(request);
            pyb::gil_scoped_release released;
            return s.run(value, options);
          },
          pyb::kw_only(), "read_ahead"_a = pyb::none(), "on_progress"_a = pyb::none(), "on_stage"_a = pyb::none(),
          "on_artifact"_a = pyb::none(), "on_shortage"_a = pyb::none(), docs("MattingService.run"))
      .def(
          "loading_ahead",
          [](ms::MattingService& s, const std::string& engine, const pyb::object& on_stage,
             const pyb::object& on_progress, bool when_asked, const pyb::kwargs& params) {
            // These reports may be used from the loader thread after this call has returned, so
            // they hold the callables in C++ wrappers and do not refer to this function's
            // arguments.
            const ms::LoadReports reports = load_reports(on_stage, on_progress);
            const Json load_params = kwargs_json(params);
            // Made before the GIL is released and filled after it. With when_asked false the load
            // may begin at once and its callbacks need the GIL, so the call must not hold on to
            // it.
            auto scope = std::make_unique<AheadScope>();
            pyb::gil_scoped_release released;
            // With the default when_asked, true, nothing is sent yet; the callable that __enter__
            // returns starts the load. keep_alive<0, 1> on the binding keeps the service alive as
            // long as the returned scope.
            scope->scope.emplace(s.loading_ahead(engine, reports, when_asked, load_params));
            return scope;
          },
          "engine"_a, pyb::kw_only(), "on_stage"_a = pyb::none(), "on_progress"_a = pyb::none(), "when_asked"_a = true,
          pyb::keep_alive<0, 1>(), docs("MattingService.loading_ahead"))
      .def("memory_preflight", &ms::MattingService::memory_preflight, "width"_a, "height"_a, "frame_count"_a,
           pyb::call_guard<pyb::gil_scoped_release>(), docs("MattingService.memory_preflight"))
      .def(
          "let_go_when_idle",
          [](ms::MattingService& s, const pyb::object& idle, const std::string& next_engine) {
            // The service calls this test from inside let_go_when_idle, when the GIL is already
            // released; predicate takes it back for each call. Passing the raw callable would run
            // Python code without it.
            const std::function<bool()> test = predicate(idle);
            pyb::gil_scoped_release released;
            return s.let_go_when_idle(test, next_engine);
          },
          pyb::kw_only(), "idle"_a, "next_engine"_a, docs("MattingService.let_go_when_idle"))
      .def(
          "load_when_idle",
          [](ms::MattingService& s, const std::string& engine, const pyb::object& idle, bool keep_segmenter,
             const pyb::kwargs& params) {
            const std::function<bool()> test = predicate(idle);
            // Extra keywords go into the load request beside the engine: warm_pass=True gives
            // {"engine": ..., "warm_pass": true}.
            const Json load_params = kwargs_json(params);
            pyb::gil_scoped_release released;
            return s.load_when_idle(engine, test, keep_segmenter, load_params);
          },
          "engine"_a, pyb::kw_only(), "idle"_a, "keep_segmenter"_a = true, docs("MattingService.load_when_idle"))
      .def(
          "trimap_flow",
          [](ms::MattingService& s, const Json& jobs, const Json& size, const pyb::object& on_progress) {
            // jobs and size were turned into Json by the argument conversion, so just the callback
            // is left to wrap before the release.
            const auto progress = twk::py::callback<long long, long long, const std::string&>(on_progress);
            pyb::gil_scoped_release released;
            return s.trimap_flow(jobs, size, progress);
          },
          "jobs"_a, pyb::kw_only(), "size"_a, "on_progress"_a = pyb::none(), docs("MattingService.trimap_flow"))
      .def(
          "trimap_guarded_walks",
          [](ms::MattingService& s, const Json& walks, const Json& frames, const Json& size,
             const pyb::object& cache_dir, const pyb::object& out_dir) {
            // Both folders are copied to C++ strings while the GIL is held; the walks themselves
            // then run without it.
            const std::string cache = fs_path(cache_dir, "cache_dir").native();
            const std::string out = fs_path(out_dir, "out_dir").native();
            pyb::gil_scoped_release released;
            return s.trimap_guarded_walks(walks, frames, size, cache, out);
          },
          "walks"_a, pyb::kw_only(), "frames"_a, "size"_a, "cache_dir"_a, "out_dir"_a,
          docs("MattingService.trimap_guarded_walks"))
      .def(
          "temporal_smooth",
          [](ms::MattingService& s, const Json& request, const pyb::object& on_progress) {
            // The request comes as one positional value here, not as keywords, so its field names
            // cannot clash with on_progress.
            const auto progress = twk::py::callback<long long, long long, const std::string&>(on_progress);
            pyb::gil_scoped_release released;
            return s.temporal_smooth(request, progress);
          },
          "request"_a, "on_progress"_a = pyb::none(), docs("MattingService.temporal_smooth"))
      .def("stop_request", &ms::MattingService::stop_request, pyb::call_guard<pyb::gil_scoped_release>(),
           docs("MattingService.stop_request"))
      .def_property_readonly("loaded_engine", &ms::MattingService::loaded_engine, docs("MattingService.loaded_engine"))
      .def_property_readonly(
          "sent_requests",
          [](const ms::MattingService& s) {
            // Builds a new list of (command, params) pairs on each read, with the GIL held
            // throughout because each entry makes Python objects. Clearing that list in Python
            // does not clear the service's record.
            pyb::list sent;
            for (const ms::SentRequest& r : s.sent_requests()) {
              sent.append(pyb::make_tuple(r.command, twk::py::to_python(r.params)));
            }
            return sent;
          },
          docs("MattingService.sent_requests"));

  // The matting pipelines take the service as their host; clips cross as the
  // clip record module's ClipEntry.
  pyb::module_::import("matte_jobs");
  pyb::module_::import("clip_status");
  // Sessions are passed to several methods bound below; their Python type has to be registered
  // before a call can convert one.
  pyb::module_::import("seg_session");
  // pybind11 refuses a class whose base is not registered yet, so the module that holds
  // MattingPipelinesHost has to be imported before this line.
  pyb::class_<sv::VorlaneService, twk::matte_jobs::MattingPipelinesHost> vorlane(m, "VorlaneService",
                                                                                  docs("VorlaneService"));
  vorlane
      .def(pyb::init([](const pyb::object& matte_host, const pyb::object& repo_root, const pyb::object& sam3_host,
                        const pyb::object& sam3_checkpoint_dir, const Json& void_config) {
             // Paths are given by keyword, and matte_host is the one that has no default. A
             // void_config of None arrives as a Json null and is replaced by an empty object, so
             // the service receives an object when nothing was configured.
             return std::make_unique<sv::VorlaneService>(sv::ServiceOptions{
                 .matte_host = fs_path(matte_host, "matte_host"),
                 .repo_root = fs_path(repo_root, "repo_root"),
                 .segmentation = {.sam3_host = fs_path(sam3_host, "sam3_host").native(),
                                  .checkpoint_dir = fs_path(sam3_checkpoint_dir, "sam3_checkpoint_dir").native()},
                 .void_config = void_config.is_null() ? Json::object() : void_config});
           }),
           pyb::kw_only(), "matte_host"_a, "repo_root"_a = "", "sam3_host"_a = "", "sam3_checkpoint_dir"_a = "",
           "void_config"_a = pyb::none())
      .def("_get_matting_service", &sv::VorlaneService::_get_matting_service,
           pyb::return_value_policy::reference_internal, docs("VorlaneService._get_matting_service"))
      .def_property_readonly("_job_queue", &sv::VorlaneService::_job_queue,
                             pyb::return_value_policy::reference_internal, docs("VorlaneService._job_queue"))
      .def(
          "_selected_sequence_files",
          [](const sv::VorlaneService& s, const twk::clip_status::ClipEntry& clip) {
            // The file paths come back as a list of text, not as path objects.
            return twk::py::fs_text_list(s._selected_sequence_files(clip));
          },
          "clip"_a, docs("VorlaneService._selected_sequence_files"))
      .def(
          "run_job",
          [](sv::VorlaneService& s, jq::JobType type, const Json& params, const pyb::object& body) {
            // The GIL is released for the whole of run_job, including any wait before the body
            // starts, so other Python threads go on meanwhile.
            pyb::gil_scoped_release released;
            // The body takes the GIL back for its own run, and bound calls inside it can release
            // it again. Its return value is dropped. A Python exception leaves the lambda as a C++
            // exception and passes into run_job, not straight back to the caller.
            s.run_job({type, params}, [&] {
              pyb::gil_scoped_acquire gil;
              body();
            });
          },
          "job_type"_a, "params"_a, "body"_a, docs("VorlaneService.run_job"));
  // Done last, when the types named in the entry points' signatures, such as ProgressContext, are
  // already registered.
  bind_entry_points(vorlane, docs);
}
