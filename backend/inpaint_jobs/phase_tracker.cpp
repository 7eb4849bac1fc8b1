// The phase tracker of a clean-up run's progress bar.

#include <algorithm>

#include "app/twk_text.hpp"
#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"

namespace twk::inpaint_jobs::detail {

// _n reads _phases after the move into it, which works because the class declares _phases before
// _n.
PhaseTracker::PhaseTracker(app::progress_context::ProgressContext& ctx, std::vector<Phase> phases)
    : _ctx(ctx),
      _phases(std::move(phases)),
      _n(static_cast<long long>(_phases.size())),
      // Not counted: the bar shows phases, not frames.
      _bar(ctx.bar(100)) {
  // The weights keep the table's order, so a phase index is also the bar's section index.
  std::vector<double> weights;
  weights.reserve(_phases.size());
  for (const Phase& phase : _phases) weights.push_back(phase.cost);
  _bar.divide(weights);
}

void PhaseTracker::begin(long long idx, const std::string& sub_msg) {
  // With five phases, 9 becomes 4 and -3 becomes 0. An empty table gives 0, and at() then throws.
  _idx = std::max(std::min(idx, _n - 1), 0LL);
  const Phase& phase = _phases.at(static_cast<std::size_t>(_idx));
  // _say() reads _idx, so the index has to be set before the message is made.
  const std::string message = _say(sub_msg);
  _bar.enter(_idx, phase.stage(), phase.silent, message);
}

void PhaseTracker::update(double sub, const std::string& sub_msg) {
  _bar.set_share(sub, _say(sub_msg));
}

void PhaseTracker::update_pass(const PassProgress& one, const std::string& sub_msg) {
  const Phase& phase = _phases.at(static_cast<std::size_t>(_idx));
  _bar.name_stage(phase.stage() + ": " + one.part(), one.silent(), one.shares());
  const std::string message = _say(sub_msg);
  _bar.set_share(one.done(), message, one.until());
}

void PhaseTracker::finish(long long idx, const std::string& sub_msg) {
  // The index is compared before clamping, so one past the end enters the last phase again, with a
  // second status.
  if (idx != _idx) begin(idx, sub_msg);
  _bar.finish_section(_say(sub_msg));
}

void PhaseTracker::done() { _bar.done_all(app::twk_text::tr("Done")); }

std::string PhaseTracker::_say(const std::string& sub_msg) {
  const Phase& phase = _phases.at(static_cast<std::size_t>(_idx));
  const std::string head = app::twk_text::tr(
      "Phase {index}/{count} \u00b7 {name}",
      {{"index", std::to_string(_idx + 1)}, {"count", std::to_string(_n)}, {"name", phase.name}},
      "{name} names the stage of the VOID run.");
  // The listener gets the detail after a middle dot, while the bar's message puts it after a
  // colon.
  if (const auto on_status = _ctx.on_status()) {
    on_status(sub_msg.empty() ? head : head + " \u00b7 " + sub_msg);
  }
  return sub_msg.empty() ? head : head + ": " + sub_msg;
}

}  // namespace twk::inpaint_jobs::detail
