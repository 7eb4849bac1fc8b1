// The cost model of a diffusion pass and the run's phase table.

#include <algorithm>

#include "app/cleanup_stages.hpp"
#include "app/twk_text.hpp"
#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

constexpr std::string_view PASS_NOTE =
    "A stage of a VOID cleanup run, on its progress bar. VOID runs in two passes.";

}  // namespace

// A step count of 0 or less is weighted as one step, so the steps keep a weight of at least 0.42.
// Ten steps with the default lead-in cost 1.0 + 4.2 + 1.0 = 6.2.
PassProgress::PassProgress(long long steps, double lead_in, std::string lead_in_name)
    : _lead_in(lead_in),
      _lead_in_name(std::move(lead_in_name)),
      _steps(COST_STEP * static_cast<double>(std::max(steps, 1LL))) {}

double PassProgress::cost() const { return _lead_in + _steps + COST_DECODE; }

std::string PassProgress::part() const {
  // Decoding is tested first because stage() does not clear _denoising, so both flags are set
  // during a normal decode.
  if (_decoding) return std::string(app::progress_texts::WRITING_FRAMES);
  if (_denoising) return std::string(app::progress_texts::DREAMING_PLATE);
  return _lead_in_name;
}

bool PassProgress::silent() const { return _decoding || !_denoising; }

std::pair<double, double> PassProgress::shares() const {
  const double whole = cost();
  const double lead = _lead_in / whole;
  const double end = (_lead_in + _steps) / whole;
  if (_decoding) return {end, 1.0};
  if (_denoising) return {lead, end};
  return {0.0, lead};
}

std::optional<double> PassProgress::until() const {
  // _one_report stays 0 until stepped() accepts a report, so the distance to the next one is not
  // known before then.
  if (silent() || _one_report == 0.0) return std::nullopt;
  const double next = std::min(_stepped + _one_report, 1.0);
  return (_lead_in + _steps * next) / cost();
}

double PassProgress::done() const {
  // The steps count as complete here even when the last report fell short of its total or none
  // came.
  if (_decoding) return (_lead_in + _steps) / cost();
  if (_denoising) return (_lead_in + _steps * _stepped) / cost();
  return 0.0;
}

void PassProgress::stage(std::string_view line) {
  if (app::cleanup_stages::is_denoising(line)) {
    _denoising = true;
  } else if (app::cleanup_stages::is_decoding(line)) {
    _decoding = true;
  }
}

void PassProgress::stepped(long long current, long long total) {
  if (!_denoising || _decoding || total <= 0) return;
  const double share = static_cast<double>(current) / static_cast<double>(total);
  // A report lower than an earlier one leaves the share where it was, so the bar does not run
  // backwards, and a current above the total counts as 1.
  _stepped = std::max(_stepped, std::min(share, 1.0));
  _one_report = 1.0 / static_cast<double>(total);
}

std::vector<Phase> phase_table(const PassProgress& pass1, const PassProgress* pass2) {
  namespace texts = app::progress_texts;
  // The cost() of a pass rests on values set at construction, so these weights still hold once
  // stage() and stepped() have moved the pass.
  std::vector<Phase> phases = {
      {std::string(texts::PACKING_PLATE), COST_PLATE_MOVIE, true, ""},
      {std::string(texts::MARKING_ERASE), COST_MASK_MOVIE, true, ""},
      {std::string(texts::WARMING_ERASER), COST_MODEL_WAIT, true, ""},
      {std::string(texts::ERASING), pass1.cost(), false, app::twk_text::tr("Pass 1", {}, PASS_NOTE)},
  };
  if (pass2 != nullptr) {
    phases.push_back({std::string(texts::POLISHING_PATCH), pass2->cost(), false,
                      app::twk_text::tr("Pass 2", {}, PASS_NOTE)});
  }
  phases.push_back({std::string(texts::BUILDING_PREVIEW), COST_PREVIEW, false, ""});
  return phases;
}

}  // namespace twk::inpaint_jobs::detail
