// void_host's pipeline loading as a real child process, on a fixture install.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "models/runtime/safetensors.hpp"
#include "models/void/fixture.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace safetensors = models::runtime::safetensors;
using test_support::HostOptions;
using test_support::HostProcess;
using namespace std::chrono_literals;

// Runs the host as a child process on a small install in a temporary folder, and checks what it
// answers to load_model, unload and ping and what it prints on the way. A test builds the command
// line and environment, then hands a list of requests to transcript, which sends them one at a
// time, shuts the host down and returns one reply per request in the same order. The diagnostics
// are read after that, once the host has exited. Tests that need a faulty second checkpoint
// rewrite it before the host starts. The last test runs the fixture tool instead and inspects the
// tree it writes.
class LoadModel : public ::testing::Test {
 protected:
  // The install is written anew for each test, so a checkpoint changed in place by rewrite_pass2
  // does not reach the next one.
  void SetUp() override { tree_ = models::void_runtime::write_fixture(dir_.path() / "install"); }

  // The two optional pass-2 flags come last, each followed by its value;
  // PassTwoWithoutItsFilesIsRefusedAndTheFirstPassStays cuts the last four strings and relies on
  // this order.
  std::vector<std::string> argv() const {
    return {twk::test_support::built_program("void_host"),
            "--server",
            "--void-root", tree_.void_root.string(),
            "--model-path", tree_.model_path.string(),
            "--transformer-path", tree_.pass1.string(),
            "--transformer-path-pass2", tree_.pass2.string(),
            "--raft-weights", tree_.raft_weights.string()};
  }
  HostOptions options(std::map<std::string, std::string> env = {}) const {
    // emplace leaves a value the caller already gave, so a test can still name its own cache
    // folder.
    env.emplace("TARNWICK_CACHE_DIR", (dir_.path() / "cache").string());
    return {.env = std::move(env)};
  }
  // Sends each request and collects its response, then ends the host.
  static std::vector<Json> transcript(HostProcess& host, const std::vector<Json>& requests) {
    // A host that stays silent for 30 seconds gives a null Json here, which fails the comparison
    // instead of reading an empty optional.
    EXPECT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
    std::vector<Json> replies;
    for (const Json& request : requests) {
      host.send(request);
      const std::vector<Json> events = host.until_response(30s);
      // Progress events come before the response, so the last event is the reply. A request
      // without events still adds a null Json, which keeps replies[i] matched to requests[i].
      replies.push_back(events.empty() ? Json() : events.back());
    }
    // The answer to the shutdown is read but not added to the replies.
    host.send({{"id", "end"}, {"command", "shutdown"}});
    host.until_response(30s);
    // Its output ends as it exits.
    while (host.read_line(30s)) {
    }
    // Waited for, not stopped: a signal sent while it is still on its way out would be its status.
    EXPECT_EQ(host.child().wait_for(20s), 0);
    host.stop();
    return replies;
  }
  // The lines come back without their prefix, so the tests compare bare messages; a line lacking
  // the prefix fails the test.
  static std::vector<std::string> diagnostics(const HostProcess& host) {
    std::vector<std::string> lines;
    for (const std::string& line : host.stderr_lines()) {
      EXPECT_TRUE(line.starts_with("[void_cli] ")) << line;
      lines.push_back(line.substr(std::string_view("[void_cli] ").size()));
    }
    return lines;
  }
  // Returns lines.size() when no line matches. A result below the size therefore means present,
  // one equal to it means absent, and a failed search passed on as `from` makes the next search
  // fail too.
  static std::size_t index_of(const std::vector<std::string>& lines, const std::string& prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].starts_with(prefix)) return i;
    }
    return lines.size();
  }
  static Json load(std::string id, Json params = Json::object()) {
    return {{"id", std::move(id)}, {"command", "load_model"}, {"params", std::move(params)}};
  }
  static Json ping(std::string id) { return {{"id", std::move(id)}, {"command", "ping"}}; }

  // The pass-2 checkpoint rewritten by `change`.
  void rewrite_pass2(const std::function<void(std::map<std::string, safetensors::Tensor>&)>& change) const {
    std::map<std::string, safetensors::Tensor> entries = safetensors::load_file(tree_.pass2);
    change(entries);
    // The views are taken after `change` has run, so they carry the edited names and shapes, and
    // `entries` outlives them until the file is written.
    std::map<std::string, safetensors::TensorView> views;
    for (const auto& [name, entry] : entries) views.emplace(name, entry.view());
    safetensors::save_file(views, tree_.pass2);
  }

  fs::TempDir dir_{"twk-void-load-"};
  models::void_runtime::FixtureTree tree_;
};

TEST_F(LoadModel, LoadsReusesSwapsAndUnloads) {
  HostProcess host(argv(), options());
  const std::vector<Json> replies =
      transcript(host, {ping("p0"), load("a"), load("b", {{"sample_size", "32x48"}}), ping("p1"),
                        load("c", {{"pass", "pass2"}}), {{"id", "u"}, {"command", "unload"}}, ping("p2")});
  EXPECT_EQ(replies[0]["data"]["model_loaded"], false);
  // Replies 1, 2 and 4 belong to loads a, b and c; 3 is the ping between them. The load that
  // reuses the pipeline and the one that swaps answer just like the first.
  for (int i : {1, 2, 4}) EXPECT_EQ(replies[i]["data"], Json({{"status", "loaded"}})) << replies[i];
  EXPECT_EQ(replies[3]["data"]["model_loaded"], true);
  EXPECT_EQ(replies[5]["data"], Json({{"status", "unloaded"}}));
  EXPECT_EQ(replies[6]["data"]["model_loaded"], false);

  const std::vector<std::string> lines = diagnostics(host);
  const std::size_t loading = index_of(lines, "Loading VOID pipeline...");
  // Searched from the loading line on, so the order is checked as well. If either line is absent
  // the index is lines.size() and the assertion below stops the test before it subscripts.
  const std::size_t loaded = index_of(lines, "Pipeline loaded in ", loading);
  ASSERT_LT(loaded, lines.size());
  EXPECT_TRUE(std::regex_match(lines[loaded], std::regex(R"(Pipeline loaded in \d+\.\ds)"))) << lines[loaded];
  // Equal to the size means the line is absent: neither the new sample size nor the new pass
  // caused a full reload.
  EXPECT_EQ(index_of(lines, "Reloading pipeline"), lines.size());
  EXPECT_LT(index_of(lines, "transformer built from its config; backbone transformer weights not read "
                            "(void_pass1.safetensors fills every weight)"), loaded);
  EXPECT_LT(index_of(lines, "VAE decode chunk: 4 -> 2 (VOID_VAE_DECODE_CHUNK)"), loaded);
  EXPECT_LT(index_of(lines, "gpu_memory_mode=model_cpu_offload_and_qfloat8: transformer weights float16="), loaded);
  // The reuse says nothing; the pass change swaps.
  ASSERT_LT(loaded + 1, lines.size());
  // The seconds and gigabytes vary between runs, so only their form is matched: one decimal for
  // the time, two for the size.
  EXPECT_TRUE(std::regex_match(lines[loaded + 1],
                               std::regex(R"(transformer swapped to void_pass2\.safetensors in \d+\.\ds \(text )"
                                          R"(encoder and VAE kept\): transformer weights float16=\d+\.\d\dGB)")))
      << lines[loaded + 1];
  EXPECT_EQ(lines[loaded + 2], "Pipeline unloaded");
}

// With the swap switched off, the same change of pass must take the long way: unload everything,
// then load again.
TEST_F(LoadModel, WithTheSwapOffAPassChangeReloads) {
  HostProcess host(argv(), options({{"TARNWICK_VOID_TRANSFORMER_SWAP", "0"}}));
  const std::vector<Json> replies = transcript(host, {load("a"), load("c", {{"pass", "pass2"}})});
  EXPECT_EQ(replies[1]["success"], true) << replies[1];
  const std::vector<std::string> lines = diagnostics(host);
  const std::size_t reloading = index_of(lines, "Reloading pipeline (heavy params changed)...");
  ASSERT_LT(reloading, lines.size());
  EXPECT_EQ(lines[reloading + 1], "Pipeline unloaded");
  EXPECT_EQ(lines[reloading + 2], "Loading VOID pipeline...");
  EXPECT_EQ(index_of(lines, "transformer swapped"), lines.size());
  // The search starts at the reload, since the first load printed the same line earlier and would
  // satisfy it.
  EXPECT_LT(index_of(lines, "Pipeline loaded in ", reloading), lines.size());
}

TEST_F(LoadModel, APassTwoCheckpointWithAReshapedEntryCannotBeLoadedOnItsOwn) {
  std::string reshaped;
  rewrite_pass2([&](auto& entries) {
    auto& [name, entry] = *entries.find("proj_out.weight");
    // Exchanging two dimensions keeps the number of elements, as 2x3 and 3x2 both hold six, so the
    // data still fits the entry while its shape no longer fits the weight.
    std::swap(entry.shape[0], entry.shape[1]);
    reshaped = name;
  });
  HostProcess host(argv(), options());
  const std::vector<Json> replies = transcript(host, {load("a"), load("c", {{"pass", "pass2"}}), ping("p")});
  EXPECT_EQ(replies[1]["success"], false);
  // The mismatched entry counts as unfilled, not as an unexpected key, and the message names it.
  // The backbone weights that could have filled it are not in this fixture.
  EXPECT_EQ(replies[1]["data"]["error"],
            tree_.pass2.string() + " cannot be loaded on its own: it leaves 1 weight(s) unfilled, first " +
                reshaped + ", and the backbone transformer weights are not installed in " +
                (tree_.model_path / "transformer").string());
  // The swap was refused, so the full load unloaded the first pass.
  EXPECT_EQ(replies[2]["data"]["model_loaded"], false);
}

TEST_F(LoadModel, ASwapThatLeavesAnUnexpectedKeyFailsAndTheNextRequestReloads) {
  rewrite_pass2([](auto& entries) {
    // A copy of an existing tensor under a name of its own leaves the real entries complete, hence
    // 0 missing and 1 unexpected in the error.
    safetensors::Tensor extra = entries.begin()->second;
    entries.emplace("extra.weight", std::move(extra));
  });
  HostProcess host(argv(), options());
  // Load d asks for no pass, like load a, yet it must not reuse what the failed swap left behind;
  // the reload line checked below shows that it does not.
  const std::vector<Json> replies = transcript(host, {load("a"), load("c", {{"pass", "pass2"}}), load("d")});
  EXPECT_EQ(replies[1]["data"]["error"], "transformer swap to void_pass2.safetensors left 0 missing and 1 unexpected key(s)");
  EXPECT_EQ(replies[2]["success"], true) << replies[2];
  const std::vector<std::string> lines = diagnostics(host);
  EXPECT_LT(index_of(lines, "Reloading pipeline (heavy params changed)..."), lines.size());
}

TEST_F(LoadModel, TheCardTooSmallOrOffFailsTheLoad) {
  {
    // The environment is fixed when a process starts, so each card setting needs a host of its
    // own.
    HostProcess host(argv(), options({{"TARNWICK_SIMULATED_CARD_BYTES", "4096"}}));
    const std::vector<Json> replies = transcript(host, {load("a"), ping("p")});
    EXPECT_NE(replies[0]["data"]["error"].get<std::string>().find("CUDA out of memory"), std::string::npos)
        << replies[0];
    // After running out of memory, the host still answers and reports no model as loaded.
    EXPECT_EQ(replies[1]["data"]["model_loaded"], false);
  }
  {
    HostProcess host(argv(), options({{"TARNWICK_SIMULATED_CARD", "0"}}));
    const std::vector<Json> replies = transcript(host, {load("a")});
    EXPECT_EQ(replies[0]["data"]["error"], "VOID needs a CUDA GPU: no card (the simulated card is off)");
  }
}

TEST_F(LoadModel, PassTwoWithoutItsFilesIsRefusedAndTheFirstPassStays) {
  std::vector<std::string> args = argv();
  args.resize(args.size() - 4);  // no --transformer-path-pass2, no --raft-weights
  HostProcess host(args, options());
  const std::vector<Json> replies = transcript(host, {load("a"), load("c", {{"pass", "pass2"}}), ping("p")});
  EXPECT_EQ(replies[1]["data"]["error"],
            "pass=pass2 requested but --transformer-path-pass2 and --raft-weights were not both supplied to void_cli");
  // The refusal comes before the loaded pipeline is touched. Compare the reshaped checkpoint
  // above, where the same ping finds no model.
  EXPECT_EQ(replies[2]["data"]["model_loaded"], true);
}

TEST(VoidFixture, WritesALoadableTreeAndNamesItsParts) {
  fs::TempDir dir("twk-void-fixture-");
  HostProcess tool({twk::test_support::built_program("void_fixture"), (dir.path() / "tree").string(), "--backbone"});
  const std::optional<std::string> said = tool.read_line(60s);
  EXPECT_EQ(tool.child().wait_for(20s), 0);
  tool.stop();
  // The line is dereferenced below, so a tool that said nothing must stop the test here.
  ASSERT_TRUE(said);
  const stdfs::path tree = dir.path() / "tree";
  EXPECT_NE(said->find("--transformer-path " + (tree / "void_pass1.safetensors").string()), std::string::npos) << *said;
  for (const char* part : {"void-root/config/quadmask_cogvideox.json", "base/transformer/config.json",
                           "base/text_encoder/config.json", "void_pass1.safetensors", "void_pass2.safetensors",
                           "raft_large.safetensors", "base/transformer/diffusion_pytorch_model.safetensors"}) {
    EXPECT_TRUE(stdfs::is_regular_file(tree / part)) << part;
  }
  const safetensors::SafeOpen one(tree / "void_pass1.safetensors");
  const safetensors::SafeOpen two(tree / "void_pass2.safetensors");
  // Has to hold before going on, because one name is then looked up in both files.
  ASSERT_EQ(one.keys(), two.keys());
  const std::string name = one.keys().front();
  EXPECT_EQ(one.get(name).shape, two.get(name).shape);
  // The data must differ under equal names and shapes, or a swap between the two passes would
  // change nothing.
  EXPECT_FALSE(std::equal(one.get(name).data.begin(), one.get(name).data.end(), two.get(name).data.begin()));
}

}  // namespace
}  // namespace twk::void_host
