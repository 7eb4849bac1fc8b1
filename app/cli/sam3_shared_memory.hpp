#pragma once
// Stands for the application's cli.sam3_shared_memory module: frames handed
// to the tracker through shared memory when a session asks for it.

namespace twk::models::sam3 {
class Sam3VideoModel;
struct InferenceState;
}

namespace twk::app::cli::sam3_shared_memory {

// Readies the tracker to take frames from shared memory; true once ready.
bool install(models::sam3::Sam3VideoModel& model);

// Shared memory for one session's frames when `wanted`; true when it is on.
// Off here: the classical tracker reads its frames from their files.
bool enable(models::sam3::InferenceState* state, bool wanted);

}  // namespace twk::app::cli::sam3_shared_memory
