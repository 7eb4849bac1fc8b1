// The error kinds of the application's modules as the extension module
// `twk_errors`: one Python class per kind, made here once. Every other module
// that can raise one of these kinds finds its class here (bind_errors' homes),
// and twk_app offers them under its own name too.

#include "core/py.hpp"
#include "twk_errors_docs.hpp"

namespace pyb = pybind11;

PYBIND11_MODULE(twk_errors, m) {
  const twk::py::Docs& docs = header_docs();
  twk::py::bind_errors(m);
  m.doc() = "Tarnwick's application error kinds: the failures of the pipelines, the clip record and the state files.";
  for (const char* kind : {"VorlaneError", "JobCancelledError", "SupersededEdit", "InvalidStateTransitionError",
                           "ClipScanError", "UnreadableJSON", "FrameReadError"}) {
    twk::py::make_error_class(m, kind, PyExc_Exception, docs(kind));
  }
}
