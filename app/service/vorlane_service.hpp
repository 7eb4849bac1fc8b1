#pragma once
// Stands for the application's pipeline service VorlaneService: the one object
// every GPU job runs on. It owns the matting service and the job queue, runs one
// job at a time, and gives the pipeline jobs what they need of their host. The
// pipeline libraries add their entry points to it by composition: each gets
// this object, through the interface it requires, in its constructor.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/job_queue.hpp"
#include "app/matting_service.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"

namespace twk::app::service {

namespace stdfs = std::filesystem;

struct ServiceOptions {
  stdfs::path matte_host;  // the matting host program
  stdfs::path repo_root;   // the hosts' working folder; empty: the current one
};

// The pipeline service: the matting service, the job queue, one job at a time.
class VorlaneService : public matte_jobs::MattingPipelinesHost {
 public:
  explicit VorlaneService(ServiceOptions options);

  // The matting service every matting job uses.
  matting_service::MattingService& _get_matting_service() override { return matting_; }
  // The job queue, whose current and waiting jobs say whether the card is free.
  const job_queue::JobQueue* _job_queue() const override { return &queue_; }
  // Of the clip's model asset (its chosen input, else its own plate): the frame
  // files whose 0-based index lies in the in/out range (all without one).
  std::vector<std::string> _selected_sequence_files(
      const clip_status::ClipEntry& clip) const override;

  // The matting pipelines' entry points, composed with this service.
  matte_jobs::MattingPipelinesMixin& matting_pipelines() { return matting_pipelines_; }

  // Runs `body` as job `job` once the jobs handed in before it have run.
  void run_job(job_queue::Job job, const std::function<void()>& body);

 private:
  matting_service::MattingService matting_;
  job_queue::JobQueue queue_;
  matte_jobs::MattingPipelinesMixin matting_pipelines_{*this};
};

}  // namespace twk::app::service
