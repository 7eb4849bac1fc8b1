// void_host's transformer build, weight report, prompt-embedding cache and
// seeding, in process on a fixture install.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ATen/ATen.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/void_host/pipeline.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/void/fixture.hpp"
#include "models/void/models.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;
namespace tensors = models::runtime::tensors;
using runtime::CogVideoXTransformer3DModel;
using runtime::T5EncoderModel;

using OwnTransformerFactory = std::shared_ptr<CogVideoXTransformer3DModel> (*)(
    const std::string&, const std::optional<std::string>&, const Json&);

// target() gives null when the slot holds another kind of callable, such as a lambda, so a
// replacement left behind is told apart from the class's own function.
bool own_transformer_factory_in_place() {
  const auto* held = CogVideoXTransformer3DModel::from_pretrained_slot().target<OwnTransformerFactory>();
  return held != nullptr && *held == &CogVideoXTransformer3DModel::own_from_pretrained;
}

// Gives each test its own install and prompt cache in a temporary folder, so files written by one
// test are not seen by the next.
class Install : public ::testing::Test {
 protected:
  // The switches are process-wide and are cleared here too, because a test that stops at a failed
  // ASSERT does not reach its own unsetenv.
  void SetUp() override {
    ::unsetenv("TARNWICK_VOID_PROMPT_CACHE");
    ::unsetenv("TARNWICK_VOID_TRANSFORMER_SWAP");
    runtime::module_search_path().clear();
    tree_ = runtime::write_fixture(dir_.path() / "install");
    prompt_cache_root() = dir_.path() / "cache" / "void_prompt_embeds";
  }
  std::unique_ptr<VoidServer> server() const {
    return std::make_unique<VoidServer>(tree_.void_root, tree_.model_path, tree_.pass1, tree_.pass2,
                                        tree_.raft_weights);
  }
  // Built from the configuration alone, without reading a weight file; enough for comparing names
  // and shapes.
  std::shared_ptr<CogVideoXTransformer3DModel> network() const {
    return CogVideoXTransformer3DModel::from_config(
        json::parse(fs::read_file(tree_.model_path / "transformer" / "config.json")));
  }
  // The pass-1 checkpoint's tensors, changed by `change`, written to `name`.
  std::string checkpoint(const std::string& name,
                         const std::function<void(std::map<std::string, at::Tensor>&)>& change) const {
    std::map<std::string, at::Tensor> entries = tensors::load_file(tree_.pass1);
    change(entries);
    const stdfs::path path = dir_.path() / name;
    tensors::save_file(entries, path);
    return path.string();
  }
  std::vector<stdfs::path> kept_files() const {
    std::vector<stdfs::path> files;
    std::error_code ec;
    // The error code makes a missing cache folder give an empty list instead of an exception.
    for (stdfs::directory_iterator it(prompt_cache_root(), ec), end; !ec && it != end; ++it) files.push_back(it->path());
    return files;
  }
  fs::TempDir dir_{"twk-void-pipeline-"};
  runtime::FixtureTree tree_;
};

TEST_F(Install, LeftAsBuiltNamesTheEntriesTheHeaderDoesNotFillInOrder) {
  auto built = network();
  EXPECT_EQ(_left_as_built(tree_.pass1.string(), *built), std::vector<std::string>{});
  const std::string changed = checkpoint("changed.safetensors", [](auto& entries) {
    entries.erase("proj_out.bias");
    entries.erase("norm_final.weight");
    // The name is right but the shape is not, which counts as unfilled just like the two erased
    // entries.
    entries["patch_embed.proj.bias"] = at::zeros({3});
    // An entry the network does not have must not appear in the answer, which is about the
    // network's entries only.
    entries["only.in.the.file"] = at::zeros({1});
  });
  EXPECT_EQ(_left_as_built(changed, *built),
            (std::vector<std::string>{"norm_final.weight", "patch_embed.proj.bias", "proj_out.bias"}));
  // No weights.bin was written, so the nullopt comes from the name and not from the contents.
  EXPECT_EQ(_left_as_built((dir_.path() / "weights.bin").string(), *built), std::nullopt);
  // The suffix alone decides, dot or not.
  stdfs::copy_file(tree_.pass1, dir_.path() / "weightssafetensors");
  EXPECT_EQ(_left_as_built((dir_.path() / "weightssafetensors").string(), *built), std::vector<std::string>{});
}

TEST_F(Install, TheBuildTakesTheCheckpointAloneOrThePublishersWayOrRefuses) {
  int publisher_calls = 0;
  // Counts the calls and drops the keyword arguments, so the count alone tells which way a build
  // went.
  const TransformerFactory publisher = [&](const std::string& base, const std::optional<std::string>& sub,
                                           const Json&) {
    ++publisher_calls;
    return CogVideoXTransformer3DModel::own_from_pretrained(base, sub, Json::object());
  };
  const std::string base = tree_.model_path.string();
  auto filled = _build_transformer(publisher, tree_.pass1.string(), base, "transformer", Json::object());
  // The checkpoint fills every weight, so the build succeeds although the transformer folder holds
  // no weights yet.
  EXPECT_EQ(publisher_calls, 0);
  const std::map<std::string, at::Tensor> stored = tensors::load_file(tree_.pass1);
  // Checks one parameter against the file, then that it kept the stored bfloat16 type and was not
  // widened to float32.
  EXPECT_TRUE(filled->named_parameters()[0].second.equal(stored.at(filled->named_parameters()[0].first)));
  EXPECT_EQ(filled->named_parameters()[0].second.scalar_type(), c10::kBFloat16);

  const std::string short_one = checkpoint("short.safetensors", [](auto& entries) {
    entries.erase("proj_out.bias");
    entries.erase("norm_final.bias");
  });
  try {
    _build_transformer(publisher, short_one, base, "transformer", Json::object());
    FAIL();
  } catch (const RuntimeError& e) {
    // Two entries were erased; the names are sorted, so norm_final.bias is given as the first
    // although proj_out.bias was erased before it.
    EXPECT_EQ(std::string(e.what()), short_one + " cannot be loaded on its own: it leaves 2 weight(s) unfilled, "
                                                 "first norm_final.bias, and the backbone transformer weights "
                                                 "are not installed in " + base + "/transformer");
  }
  try {
    _build_transformer(publisher, (dir_.path() / "weights.bin").string(), base, "transformer", Json::object());
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find(": it is not a safetensors file, so what it fills cannot be read, and"),
              std::string::npos);
  }
  // Neither refusal may reach the publisher's loader, as there are no backbone weights for it to
  // read.
  EXPECT_EQ(publisher_calls, 0);
  // A weights file under the standard name is what makes the backbone count as installed; from
  // here the short checkpoint no longer leads to a refusal.
  stdfs::copy_file(tree_.pass2, tree_.model_path / "transformer" / runtime::SAFETENSORS_WEIGHTS_NAME);
  _build_transformer(publisher, short_one, base, "transformer", Json::object());
  // This checkpoint is complete, yet the count goes to 2: additional transformer arguments send
  // the build the publisher's way as well.
  _build_transformer(publisher, tree_.pass1.string(), base, "transformer", {{"transformer_additional_kwargs", {{"a", 1}}}});
  EXPECT_EQ(publisher_calls, 2);
  // Both mask switches: the widest input.
  auto widened = _build_transformer(publisher, short_one, base, "transformer", {{"use_vae_mask", true}, {"stack_mask", true}});
  EXPECT_EQ(widened->config()["in_channels"], 48);
}

TEST_F(Install, TheReportTalliesEachElementTypeInOrderOfFirstMeeting) {
  models::nn::Module none("Empty");
  EXPECT_EQ(_weight_storage_report(none), "no parameters");
  models::nn::Module two("Two");
  two.register_parameter("a", at::zeros({1000, 1000}, c10::kBFloat16));
  two.register_parameter("b", at::zeros({2500000}, c10::kFloat));
  two.register_parameter("c", at::zeros({1000}, c10::kBFloat16));
  // "a" and "c" share one tally of 2,000,000 + 2,000 bytes, shown as 0.00GB; "b" takes 2,500,000 x
  // 4 = 10,000,000 bytes, shown as 0.01GB. bfloat16 leads because "a" is met first.
  EXPECT_EQ(_weight_storage_report(two), "bfloat16=0.00GB, float32=0.01GB");
  runtime::convert_model_weight_to_float8(two);
  // After the conversion all three parameters are float16: 3,501,000 elements at 2 bytes are
  // 7,002,000 bytes, which rounds to 0.01GB.
  EXPECT_EQ(_weight_storage_report(two), "float16=0.01GB");
}

TEST_F(Install, AFailedLoadPutsTheClassesOwnFactoriesBack) {
  const std::string reshaped = checkpoint("void_pass1_reshaped.safetensors", [](auto& entries) {
    // Transposing keeps the name and the number of values but changes the shape, so the checkpoint
    // does not fill the network, and without backbone weights the build throws inside the load.
    entries["proj_out.weight"] = entries["proj_out.weight"].t().contiguous();
  });
  VoidServer host(tree_.void_root, tree_.model_path, reshaped);
  EXPECT_THROW(host._ensure_pipeline(Json::object()), RuntimeError);
  EXPECT_TRUE(own_transformer_factory_in_place());
  // Looks only at the type of the callable held; a replacement lambda would give null here.
  EXPECT_TRUE(T5EncoderModel::from_pretrained_slot().target<decltype(&T5EncoderModel::own_from_pretrained)>() != nullptr);
  // The exception left load_pipeline before its result could be moved into the server.
  EXPECT_FALSE(host._pipeline);
}

TEST_F(Install, TheFullLoadKeepsTheTransformerOnTheCardTheOffloadingModesOnlyForARun) {
  // Says whether the whole transformer is on the card, and fails the test when it is split between
  // card and host.
  const auto on_card = [](runtime::Pipeline& pipeline) {
    bool all = true, none = true;
    for (const auto& [name, parameter] : pipeline.transformer->named_parameters()) {
      (tensors::is_card(parameter) ? none : all) = false;
    }
    EXPECT_TRUE(all || none) << "the transformer lies partly on the card";
    return all;
  };
  for (const char* mode : {"model_full_load", "model_cpu_offload", "model_cpu_offload_and_qfloat8"}) {
    auto host = server();
    host->_ensure_pipeline({{"gpu_memory_mode", mode}});
    runtime::Pipeline& pipeline = *host->_pipeline;
    const bool full = std::string_view(mode) == "model_full_load";
    EXPECT_EQ(on_card(pipeline), full) << mode;
    {
      // In the offloading modes the scope must bring the weights onto the card and take them off
      // at its end; after a full load they are there before, during and after.
      const runtime::Pipeline::OnCard run(pipeline);
      EXPECT_TRUE(on_card(pipeline)) << mode;
    }
    EXPECT_EQ(on_card(pipeline), full) << mode;
  }
}

TEST_F(Install, PromptEmbeddingsAreEncodedOnceAndTakenFromDiskAfterwards) {
  auto host = server();
  host->_ensure_pipeline(Json::object());
  runtime::Pipeline& pipeline = *host->_pipeline;
  // With the cache on, the load only records the encoder's request, so the pipeline starts without
  // an encoder.
  EXPECT_FALSE(pipeline.text_encoder);
  int encoder_loads = 0;
  // Counts every real encoder load and hands it on to the class's own loader; a cache hit leaves
  // the count alone.
  runtime::SlotGuard<T5EncoderModel::FromPretrained> counting(
      T5EncoderModel::from_pretrained_slot(), [&](const std::vector<Json>& args, const Json& kwargs) {
        ++encoder_loads;
        return T5EncoderModel::own_from_pretrained(args, kwargs);
      });

  const at::Tensor first = pipeline._get_t5_prompt_embeds({.prompt = "a clean plate", .max_sequence_length = 8});
  // One prompt, 8 tokens as asked for, 32 values for each token.
  EXPECT_EQ(first.sizes(), (std::vector<std::int64_t>{1, 8, 32}));
  EXPECT_EQ(encoder_loads, 1);
  // The encoder is let go after use, so each later miss loads it again and encoder_loads counts
  // the misses.
  EXPECT_FALSE(pipeline.text_encoder);
  ASSERT_EQ(kept_files().size(), 1u);
  const stdfs::path kept = kept_files()[0];
  EXPECT_EQ(kept.extension(), ".pt");
  EXPECT_EQ(kept.stem().string().size(), 32u);

  // A list of one prompt finds the entry kept for the plain string, and the requested type is
  // applied to the kept tensor instead of making a second entry.
  const at::Tensor again = pipeline._get_t5_prompt_embeds(
      {.prompt = Json::array({"a clean plate"}), .max_sequence_length = 8, .dtype = c10::kFloat});
  EXPECT_EQ(encoder_loads, 1);
  EXPECT_TRUE(again.equal(first.to(c10::kFloat)));
  EXPECT_EQ(kept_files().size(), 1u);

  // Another length, and two videos a prompt (never kept): both encoded.
  pipeline._get_t5_prompt_embeds({.prompt = "a clean plate", .max_sequence_length = 9});
  const at::Tensor doubled = pipeline._get_t5_prompt_embeds(
      {.prompt = "a clean plate", .num_videos_per_prompt = 2, .max_sequence_length = 8});
  // One load from the start plus two misses makes 3, but only the length 9 result adds a file,
  // which makes 2.
  EXPECT_EQ(encoder_loads, 3);
  EXPECT_EQ(doubled.size(0), 2);
  EXPECT_EQ(kept_files().size(), 2u);

  // A truncated file is encoded afresh and replaced; then it is a hit again.
  fs::write_atomic(kept, "\x80\x02");
  pipeline._get_t5_prompt_embeds({.prompt = "a clean plate", .max_sequence_length = 8});
  EXPECT_EQ(encoder_loads, 4);
  // More than the two bytes written above shows that the damaged file was replaced under the same
  // name.
  EXPECT_GT(stdfs::file_size(kept), 2u);
  pipeline._get_t5_prompt_embeds({.prompt = "a clean plate", .max_sequence_length = 8});
  EXPECT_EQ(encoder_loads, 4);

  // A change in the encoder's folder changes every key.
  fs::write_atomic(tree_.model_path / "text_encoder" / "tokenizer.json", "{}");
  pipeline._get_t5_prompt_embeds({.prompt = "a clean plate", .max_sequence_length = 8});
  EXPECT_EQ(encoder_loads, 5);
  // The new key gets a file of its own beside the two earlier ones, which stay on disk.
  EXPECT_EQ(kept_files().size(), 3u);
}

TEST_F(Install, TheKeyTellsPromptsLengthsDtypesAndFoldersApart) {
  TextEncoderOnDemand encoder;
  // Set by hand in place of a recorded load, since the key needs the request and the folder's
  // files but no encoder.
  encoder._request = TextEncoderOnDemand::Request{{Json(tree_.model_path.string())},
                                                  {{"subfolder", "text_encoder"}, {"torch_dtype", "bfloat16"}}};
  const std::string key = encoder._key({"plate"}, 226);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key, encoder._key({"plate"}, 226));
  EXPECT_NE(key, encoder._key({"plate"}, 225));
  EXPECT_NE(key, encoder._key({"plat\xc3\xa9"}, 226));
  // The type in the load request is part of the key, unlike the type asked for in a single
  // encoding call.
  encoder._request->second["torch_dtype"] = "float16";
  EXPECT_NE(key, encoder._key({"plate"}, 226));
  encoder._request->second["torch_dtype"] = "bfloat16";
  // Points at another folder that exists in the install, so the key is taken from different files.
  encoder._request->second["subfolder"] = "transformer";
  EXPECT_NE(key, encoder._key({"plate"}, 226));
  TextEncoderOnDemand never_asked;
  // Without a recorded request there is nothing to load the encoder from, and _load refuses.
  EXPECT_THROW(never_asked._load(), RuntimeError);
}

TEST_F(Install, WithTheCacheOffThePipelineKeepsItsEncoderAndNoFileIsTouched) {
  ::setenv("TARNWICK_VOID_PROMPT_CACHE", "0", 1);
  auto host = server();
  host->_ensure_pipeline(Json::object());
  // The switch was set before the load, so the loader was not held back and the pipeline has its
  // encoder at once.
  ASSERT_TRUE(host->_pipeline->text_encoder);
  host->_pipeline->_get_t5_prompt_embeds({.prompt = "a clean plate", .max_sequence_length = 8});
  // Looks at the parent folder, so even an empty cache directory would fail the test.
  EXPECT_FALSE(stdfs::exists(prompt_cache_root().parent_path()));
  ::unsetenv("TARNWICK_VOID_PROMPT_CACHE");
}

TEST(SeedTheRun, SeedsEveryGeneratorWithOneValue) {
  runtime::Generator generator;
  _seed_the_run(&generator, -1);
  // The same -1 reaches the array generator modulo 2^32 and the pipeline's generator as the full
  // 64-bit pattern.
  EXPECT_EQ(runtime::array_rng_seed(), 4294967295u);
  EXPECT_EQ(generator.generator().current_seed(), static_cast<std::uint64_t>(-1));
  // Covers two cases in one call: a seed given as text is converted, and a null generator does not
  // stop the other two from being seeded.
  _seed_the_run(nullptr, "7");
  EXPECT_EQ(runtime::array_rng_seed(), 7u);
  const float drawn = at::randn({1}).item<float>();
  at::manual_seed(7);
  // Reseeding with 7 repeats the draw, which shows that the global generator had been seeded with
  // 7 as well.
  EXPECT_EQ(drawn, at::randn({1}).item<float>());
  EXPECT_THROW(_seed_the_run(&generator, "x"), ValueError);
}

}  // namespace
}  // namespace twk::void_host
