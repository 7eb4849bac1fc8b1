#pragma once
// Stands for the application's backend.model_registry module, as far as its
// record of the resident model goes.

namespace twk::app::model_registry {

// _ActiveModel: which engine holds the card; NONE once a job lets its engine go.
enum class ActiveModel { NONE, SAM3, MATTING, VOID };

}  // namespace twk::app::model_registry
