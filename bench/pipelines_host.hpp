#pragma once
// The matte jobs' host as the job benchmarks drive it: a real matting service
// over the given host program, no job queue, and each clip's frames as its
// model asset lists them.

#include <string>
#include <utility>
#include <vector>

#include "app/matting/matting_service.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"

namespace twk::bench {

class PipelinesHost : public matte_jobs::MattingPipelinesHost {
 public:
  explicit PipelinesHost(app::matting_service::ServiceConfig config) : matting(std::move(config)) {}
  app::matting_service::MattingService& _get_matting_service() override { return matting; }
  const app::job_queue::JobQueue* _job_queue() const override { return nullptr; }
  std::vector<std::string> _selected_sequence_files(const matte_jobs::ClipEntry& clip) const override {
    return clip.input_asset->get_frame_files();
  }
  app::matting_service::MattingService matting;
};

}  // namespace twk::bench
