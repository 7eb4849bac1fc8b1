#pragma once
// The part of the application's backend.cpu_budget module that reaches into the
// image library, apart from the budget itself so that the engine link, which
// reads the budget, loads no image library.

namespace twk::app::cpu_budget {

// Keeps the image library from fanning out threads of its own, for work that
// already runs on a pool sized by this budget.
void pin_library_threads();

}  // namespace twk::app::cpu_budget
