// The prompt-embedding cache: the pipeline is built without its text encoder,
// and each prompt's embedding is kept on disk under a key of the prompt and the
// encoder's files, so the encoder is read only for a prompt never seen.

#include <fcntl.h>
#include <sys/stat.h>

#include <ATen/ATen.h>
#include <torch/csrc/jit/serialization/pickle.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app/app_paths.hpp"
#include "app/payload_bool.hpp"
#include "cli/void_host/pipeline.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/void/models.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;
namespace tensors = models::runtime::tensors;
using runtime::T5EncoderModel;

// "name:size:mtime_ns" of every entry directly inside `folder`, by lower-cased
// name; what could be read when the listing fails part way.
std::vector<std::string> entry_list(const stdfs::path& folder) {
  std::vector<std::pair<std::string, std::string>> named;
  std::error_code ec;
  // The error_code forms of the iterator never throw on a failed listing, so a missing or
  // unreadable folder simply gives an empty list.
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat status {};
    // stat follows links, so an entry whose target is gone fails here and ends the listing,
    // leaving out the entries not yet visited.
    if (::stat(it->path().c_str(), &status) != 0) break;
    // Seconds and nanoseconds are joined in one integer, so 2 s and 5 ns give 2000000005 and a
    // rewrite within the same second still shows.
    const long long ns = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
    named.emplace_back(text::lower(name), name + ":" + std::to_string(status.st_size) + ":" + std::to_string(ns));
  }
  // Directory order is not fixed, and without the sort the same folder could give different keys.
  // Names that are equal in lower case fall back to comparing the full entry.
  std::sort(named.begin(), named.end());
  std::vector<std::string> entries;
  for (auto& [key, entry] : named) entries.push_back(std::move(entry));
  return entries;
}

// Every failure leaves as an exception: an unreadable file, bytes that do not unpickle, or a
// pickled value that is no tensor. The caller turns these into a fresh encoding.
at::Tensor read_kept(const stdfs::path& path) {
  const std::string bytes = fs::read_file(path);
  const c10::IValue value = torch::jit::pickle_load(std::vector<char>(bytes.begin(), bytes.end()));
  if (!value.isTensor()) throw ValueError(path.filename().string() + " holds no tensor");
  return value.toTensor();
}

// The tensor is detached from autograd and moved to the CPU first, so the file depends neither on
// a graph nor on the device that computed it.
void write_kept(const at::Tensor& embedding, const stdfs::path& path) {
  const std::vector<char> bytes = torch::jit::pickle_save(tensors::to_device(embedding.detach(), "cpu"));
  stdfs::create_directories(path.parent_path());
  // Other hosts may write the same key at the same time.
  fs::write_atomic(path, std::string_view(bytes.data(), bytes.size()), fs::process_staging_name(path));
}

// Stands in for the pipeline's own embedding function, which comes in as `own`. A readable kept
// file answers at once; otherwise the encoder is loaded, lent to the pipeline for one call of
// `own`, dropped again, and the result is written for next time.
at::Tensor kept_or_encoded(const std::shared_ptr<TextEncoderOnDemand>& self, runtime::Pipeline& pipeline,
                           const runtime::Pipeline::PromptEmbeds& own, const runtime::PromptArgs& args) {
  const std::vector<std::string> prompts = runtime::prompt_list(args.prompt);
  const std::string device = args.device.value_or(pipeline._execution_device);
  const stdfs::path path = prompt_cache_root() / (self->_key(prompts, args.max_sequence_length) + ".pt");
  std::error_code ec;
  // The key does not hold the number of videos per prompt, so only the count 1 is read or written;
  // with 2 the encoder runs each time.
  if (args.num_videos_per_prompt == 1 && stdfs::is_regular_file(path, ec)) {
    try {
      // The read comes before the utimensat call, whose null times set the file's access and
      // modification times to now. So only a file that could be read is marked as recently used,
      // and a failed touch is ignored.
      at::Tensor kept = read_kept(path);
      ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
      debug("prompt embedding taken from " + path.filename().string() + "; text encoder not loaded");
      // The requested dtype is not in the key, so one file serves several dtypes and is converted
      // on the way out.
      if (args.dtype) kept = kept.to(*args.dtype);
      return tensors::to_device(kept, device);
    } catch (const std::exception& e) {
      // Control falls through to the encoding below, whose result then replaces the unreadable
      // file under the same path.
      debug(std::string("kept prompt embedding unreadable (") + e.what() + "); encoding");
    }
  }
  at::Tensor embedding;
  {
    std::shared_ptr<T5EncoderModel> encoder = self->_load();
    try {
      encoder->to(device);
      pipeline.text_encoder = encoder;
      runtime::PromptArgs given = args;
      given.device = device;
      embedding = own(given);
    } catch (...) {
      // Both the pipeline and the local variable own the encoder, so both let go before the
      // cleanup; otherwise its memory would still be in use when the cleanup runs. The error then
      // goes on to the caller.
      pipeline.text_encoder.reset();
      encoder.reset();
      _cleanup_cuda();
      throw;
    }
    pipeline.text_encoder.reset();
    encoder.reset();
    _cleanup_cuda();
  }
  // A full or read-only disk costs only the saving: these two error types are logged and the
  // embedding is still returned. Other exceptions pass through.
  if (args.num_videos_per_prompt == 1) {
    try {
      write_kept(embedding, path);
    } catch (const stdfs::filesystem_error& e) {
      debug(std::string("prompt embedding not kept: ") + e.what());
    } catch (const OSError& e) {
      debug(std::string("prompt embedding not kept: ") + e.what());
    }
  }
  return embedding;
}

}  // namespace

// Returned by reference, so a caller can point the cache at another folder; the default is worked
// out once, on first use.
stdfs::path& prompt_cache_root() {
  static stdfs::path root = app::app_paths::cache_root() / "void_prompt_embeds";
  return root;
}

bool TextEncoderOnDemand::enabled() { return app::payload_bool::env_switch(ENV, true); }

// The former loader is saved in the initializer list, before the body replaces it. The replacement
// only records its arguments and returns null, and a second call overwrites the first record. It
// holds `owner` by reference, so the owner must outlive this object.
TextEncoderOnDemand::HeldBack::HeldBack(TextEncoderOnDemand& owner) : kept_(T5EncoderModel::from_pretrained_slot()) {
  T5EncoderModel::from_pretrained_slot() = [&owner](const std::vector<Json>& args,
                                                    const Json& kwargs) -> std::shared_ptr<T5EncoderModel> {
    owner._request = Request{args, kwargs};
    return nullptr;
  };
}

// Restoring in the destructor puts the loader back even when an exception ends the scope.
TextEncoderOnDemand::HeldBack::~HeldBack() { T5EncoderModel::from_pretrained_slot() = std::move(kept_); }

// When switched off this gives null and leaves the loader slot alone, so no request is recorded
// here.
std::unique_ptr<TextEncoderOnDemand::HeldBack> TextEncoderOnDemand::held_back() {
  if (!enabled()) return nullptr;
  return std::make_unique<HeldBack>(*this);
}

// Replays the recorded arguments, so it needs an earlier load attempt made while a HeldBack was
// alive.
std::shared_ptr<T5EncoderModel> TextEncoderOnDemand::_load() {
  if (!_request) throw RuntimeError("the text encoder was never asked for");
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<T5EncoderModel> encoder = T5EncoderModel::from_pretrained(_request->first, _request->second);
  const double seconds = clock::seconds_since(started);
  debug(fmt::format("text encoder loaded for a new prompt in {:.1f}s", seconds));
  return encoder;
}

// Anything that can change the embedding goes into the key: prompts, length limit, dtype and the
// encoder folder with its listing. A changed file size or time gives a new key, so the older
// embedding is no longer found rather than overwritten.
std::string TextEncoderOnDemand::_key(const std::vector<std::string>& prompts, long long max_sequence_length) const {
  const std::vector<Json> no_args;
  const std::vector<Json>& args = _request ? _request->first : no_args;
  const Json kwargs = _request ? _request->second : Json::object();
  const Json* subfolder = json::find(kwargs, "subfolder");
  // The first positional argument is the model folder: "/m" with subfolder "enc" gives "/m/enc".
  const stdfs::path folder = stdfs::path(args.empty() ? std::string() : values::str(args[0])) /
                             (subfolder != nullptr && values::truthy(*subfolder) ? values::str(*subfolder) : "");
  const Json* dtype = json::find(kwargs, "torch_dtype");
  // Prompts stay a nested array, so the lists ["a", "b"] and ["ab"] give different keys.
  const Json key_text = Json::array({prompts, max_sequence_length, dtype != nullptr ? values::str(*dtype) : "None",
                                     folder.string(), entry_list(folder)});
  // Half of the 64 hex digits are kept, which is 128 bits of the hash.
  return hash::sha256_hex(json::dumps(key_text)).substr(0, 32);
}

// Call after the pipeline was built under held_back(), since without a recorded request nothing is
// replaced. This object must be owned by a shared_ptr for shared_from_this() to work.
void TextEncoderOnDemand::attach(runtime::Pipeline& pipeline) {
  if (!enabled() || !_request) return;
  if (!pipeline._get_t5_prompt_embeds) throw RuntimeError("the pipeline has no _get_t5_prompt_embeds");
  // Copied before the member is overwritten; the wrapper would otherwise end up calling itself.
  runtime::Pipeline::PromptEmbeds own = pipeline._get_t5_prompt_embeds;
  std::shared_ptr<TextEncoderOnDemand> self = shared_from_this();
  // The wrapper is stored in the pipeline it points to, so the pipeline must stay at this address
  // for as long as the wrapper can be called.
  runtime::Pipeline* held = &pipeline;
  pipeline._get_t5_prompt_embeds = [self, held, own](const runtime::PromptArgs& args) {
    return kept_or_encoded(self, *held, own, args);
  };
}

}  // namespace twk::void_host
