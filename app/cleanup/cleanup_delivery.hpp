#pragma once
// Stands for the application's backend.cleanup_delivery module: how a
// clean-up run's delivered frames and preview are named and where they lie in
// the run folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace twk::seg_session {
class SegSession;
}

namespace twk::app::cleanup_delivery {

namespace stdfs = std::filesystem;

// The run folder's delivered frames and its preview.
inline constexpr std::string_view SEQUENCE_DIR = "frames";
inline constexpr std::string_view PROXY_DIR = "preview";

// The name of the layers a run cleaned, as file names carry it: each source
// layer's name (or "layer_<id>" for a layer without one or unknown to the
// session) made file-safe, joined with "-". `layer_ids` empty: `layer_id`
// alone. No session names every layer by its number.
std::string layer_token_for(const seg_session::SegSession* session, const std::vector<long long>& layer_ids,
                            long long layer_id);

// What a run's delivery is named after.
struct NameParts {
  std::string kind;   // the clean-up kind ("void")
  std::string token;  // layer_token_for's
  long long layer_id = 0;
  long long version = 0;  // the run's version
};
NameParts name_parts(std::string_view kind, std::string_view token, long long layer_id, long long version);

// The stem of the delivered frame names, "<token>_<kind>_v001"; the token
// "layer_<id>" when it is empty. Only letters, digits, ".", "_" and "-".
std::string delivery_stem(const NameParts& parts);

// The folder of the run's delivered frames, "<run>/frames".
stdfs::path sequence_dir(const stdfs::path& run_dir);
// The folder of the run's preview frames, "<run>/preview".
stdfs::path proxy_dir(const stdfs::path& run_dir);

}  // namespace twk::app::cleanup_delivery
