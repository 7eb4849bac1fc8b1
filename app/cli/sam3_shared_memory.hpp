#pragma once
// Stands for the application's cli.sam3_shared_memory module: frames handed
// to the tracker through shared memory when a session asks for it.

namespace twk::models::sam3 {
class Sam3VideoModel;
}

namespace twk::app::cli::sam3_shared_memory {

// Readies the tracker to take frames from shared memory; true once ready.
bool install(models::sam3::Sam3VideoModel& model);

}  // namespace twk::app::cli::sam3_shared_memory
