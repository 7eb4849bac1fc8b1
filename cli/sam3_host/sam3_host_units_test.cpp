// The host's parts in this process: the cache, the replies, the loop over
// recorded lines, the start-up rules and the checkpoint lookup.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/trt_plans.hpp"
#include "cli/sam3_host/checkpoint.hpp"
#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/lru_cache.hpp"
#include "cli/sam3_host/package.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "models/sam3/package.hpp"

namespace twk::sam3_host {
namespace {

namespace stdfs = std::filesystem;
using app::engine_host::base_server::BoundedLine;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using Cache = LRUCache<std::shared_ptr<int>>;

// These tests call the host's parts directly and check return values, exceptions and captured
// standard error. Server tests build a SAM3Server on the callbacks of a Recorded, and serve()
// feeds it request lines until they run out; the messages then sit in Recorded in the order sent,
// the ready message first when the loop ran. Some tests touch state shared by the whole process,
// such as environment variables, the working directory, the waiting fallbacks and the loaded
// package, so they clear or restore it, or depend on the order of their own steps.
std::shared_ptr<int> value(int n) { return std::make_shared<int>(n); }

// Drops empty pieces, such as the one after a closing newline, so captured output can be compared
// with a plain list of lines.
std::vector<std::string> nonempty_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : text::split(text, "\n")) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Both put and a successful get count as a use. Each block starts from a new cache and captures
// standard error only around the calls whose eviction lines it checks.
TEST(LRUCache, EvictsTheLeastRecentlyUsedAndSaysSo) {
  {
    Cache cache(20);
    CaptureStderr();
    // The 21st put exceeds the capacity by one, so K1 alone goes. The size in the message is taken
    // after the eviction: 20, not 21.
    for (int i = 1; i <= 21; ++i) cache.put("K" + std::to_string(i), value(i));
    EXPECT_EQ(nonempty_lines(GetCapturedStderr()),
              (std::vector<std::string>{"[sam3_cli] [CACHE] Evicted key=K1, size=20"}));
    EXPECT_EQ(cache.get("K1"), nullptr);
    EXPECT_EQ(cache.size(), 20u);
  }
  {
    Cache cache(20);
    for (int i = 1; i <= 20; ++i) cache.put("K" + std::to_string(i), value(i));
    // Reading K1 makes it the most recently used and leaves K2 the oldest, so K21 pushes out K2
    // although K1 was stored first.
    const std::shared_ptr<int> first = cache.get("K1");
    EXPECT_EQ(cache.get("K1"), first);  // the very object, twice
    CaptureStderr();
    cache.put("K21", value(21));
    EXPECT_EQ(nonempty_lines(GetCapturedStderr()),
              (std::vector<std::string>{"[sam3_cli] [CACHE] Evicted key=K2, size=20"}));
    EXPECT_NE(cache.get("K1"), nullptr);
  }
  {
    Cache cache(2);
    cache.put("a", value(1));
    cache.put("b", value(2));
    CaptureStderr();
    cache.put("a", value(3));  // replaced and refreshed: nothing goes
    EXPECT_EQ(cache.get("missing"), nullptr);  // no stamp: the order stays
    // The second put of "a" left "b" as the oldest entry, so "b" makes room and "a" keeps its new
    // value 3.
    cache.put("c", value(4));
    EXPECT_EQ(nonempty_lines(GetCapturedStderr()),
              (std::vector<std::string>{"[sam3_cli] [CACHE] Evicted key=b, size=2"}));
    EXPECT_EQ(*cache.get("a"), 3);
  }
  {
    Cache cache(2);
    // A null value takes up a place like any other. After the get below the order is x, null, so
    // the third put evicts x; callers cannot tell a stored null from a missing key by the result
    // of get.
    cache.put("null", nullptr);
    cache.put("x", value(1));
    EXPECT_EQ(cache.get("null"), nullptr);  // reads as absent, yet counts as a use
    CaptureStderr();
    cache.put("y", value(2));
    EXPECT_EQ(nonempty_lines(GetCapturedStderr()),
              (std::vector<std::string>{"[sam3_cli] [CACHE] Evicted key=x, size=2"}));
  }
  {
    // With no room at all the entry is stored and evicted within the same put, and the message
    // reports size 0.
    Cache cache(0);
    CaptureStderr();
    cache.put("k", value(1));
    EXPECT_EQ(nonempty_lines(GetCapturedStderr()),
              (std::vector<std::string>{"[sam3_cli] [CACHE] Evicted key=k, size=0"}));
  }
  {
    Cache cache(5);
    for (const char* key : {"a", "b", "c"}) cache.put(key, value(0));
    CaptureStderr();
    // The count in the message is the number of entries before clearing, so the first call reports
    // 3 and the second, on an empty cache, still reports 0.
    cache.invalidate();
    cache.invalidate();
    EXPECT_EQ(nonempty_lines(GetCapturedStderr()),
              (std::vector<std::string>{"[sam3_cli] [CACHE] Cleared all (3 entries)",
                                        "[sam3_cli] [CACHE] Cleared all (0 entries)"}));
    EXPECT_EQ(cache.size(), 0u);
  }
}

// Lines over the limit come back cut to the limit and flagged, and reading resumes at the next
// line.
TEST(BoundedCommandLines, HoldNoMoreThanTheLimitInCodePoints) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Small enough for a pipe's buffer, so it can be written in full before anything reads. Closing
  // the writing end afterwards lets the reader see the end of input.
  const std::string input = "abc\n\xc3\xa9\xc3\xa9\xc3\xa9\ntoolong\n\ntail";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  app::engine_host::base_server::BoundedCommandLines lines(3, fds[0]);
  // The ASSERT inside returns from this lambda only, so after a missing line the remaining
  // expectations still run.
  const auto expect = [&](const std::string& text, bool too_long) {
    const std::optional<BoundedLine> line = lines.next();
    ASSERT_TRUE(line.has_value()) << text;
    EXPECT_EQ(line->text, text);
    EXPECT_EQ(line->too_long, too_long) << text;
  };
  expect("abc", false);
  expect("\xc3\xa9\xc3\xa9\xc3\xa9", false);  // three characters in six bytes
  // Of the seven characters three are kept and "long" is discarded; the next call gives the empty
  // line that follows, not the remainder.
  expect("too", true);
  expect("", false);
  // The end of input closes a line as a newline would, and four characters are again one too many.
  expect("tai", true);  // the last line, without its end
  EXPECT_EQ(lines.next(), std::nullopt);
  ::close(fds[0]);
}

// The tag is added once per call, not once per line of text, and debug supplies the closing
// newline itself.
TEST(Debug, TagsTheFirstLineOfAMessageOnce) {
  CaptureStderr();
  debug("first\nsecond");
  debug(std::to_string(42));
  EXPECT_EQ(GetCapturedStderr(), "[sam3_cli] first\nsecond\n[sam3_cli] 42\n");
}

// A server whose messages and diagnostics a test reads, over recorded lines.
struct Recorded {
  // Holds what the server emits, in order. After run_loop index 0 is the ready message, so replies
  // start at 1; tests that call the server directly find their first message at 0.
  std::vector<Json> messages;
  std::vector<std::string> breadcrumbs;
  std::string fail_phase;  // the breadcrumb phase that fails
  // The callbacks capture this object's address, so a Recorded has to outlive its server and must
  // not be moved. The tests declare it first, which makes it the last to be destroyed.
  SAM3Server::Outside outside() {
    return {.emit = [this](const Json& m) { messages.push_back(m); },
            .breadcrumb =
                [this](std::string_view command, const Json&, std::string_view phase) {
                  // Noted before the throw, so a failing phase still shows up in the list.
                  breadcrumbs.push_back(std::string(command) + " " + std::string(phase));
                  if (phase == fail_phase) throw RuntimeError("breadcrumb store is full");
                },
            .exit_if_context_poisoned = [](const std::exception&,
                                           const std::function<void(std::string_view)>&) {}};
  }
};

// The table with one more command whose handler fails with an empty text.
class FailingServer : public SAM3Server {
 public:
  using SAM3Server::SAM3Server;
  // Extends the inherited table instead of replacing it, so ping, propagate and the others still
  // work beside the failing command.
  CommandTable commands() override {
    CommandTable table = SAM3Server::commands();
    table.emplace_back("fail_quietly", [](const Json&, const Json&) { throw ValueError(""); });
    return table;
  }
};

// Returning nullopt stands for the end of input and ends run_loop. The lambda refers to lines and
// next on this stack frame, which is fine because it is used only until run_loop returns.
void serve(SAM3Server& server, std::vector<std::string> lines) {
  std::size_t next = 0;
  server.run_loop([&]() -> std::optional<BoundedLine> {
    if (next == lines.size()) return std::nullopt;
    return BoundedLine{.text = lines[next++]};
  });
}

// The breadcrumb fails after the handler has already succeeded. That must neither turn the reply
// into a failure nor add a second one, and the next request has to be served as usual.
TEST(RunLoop, AFailingReturnedBreadcrumbIsADiagnosticAndTheRequestKeepsOneReply) {
  Recorded recorded{.fail_phase = "returned"};
  SAM3Server server("ckpt", 16, 0.5, recorded.outside());
  CaptureStderr();
  serve(server, {R"({"id": "p1", "command": "ping"})", R"({"id": "p2", "command": "ping"})"});
  const std::string diagnostics = GetCapturedStderr();
  ASSERT_EQ(recorded.messages.size(), 3u);  // ready, then one reply each
  EXPECT_EQ(recorded.messages[1]["id"], "p1");
  EXPECT_EQ(recorded.messages[1]["success"], true);
  EXPECT_EQ(recorded.messages[2]["id"], "p2");
  EXPECT_NE(diagnostics.find("[sam3_cli] WARN: breadcrumb after ping failed (RuntimeError: "
                             "breadcrumb store is full)"),
            std::string::npos);
  // The failing phase is tried again for the second ping; one failure does not switch breadcrumbs
  // off.
  EXPECT_EQ(recorded.breadcrumbs, (std::vector<std::string>{"ping begins", "ping returned",
                                                            "ping begins", "ping returned"}));
}

// An empty exception text would leave the caller with an empty error, so the reply names the kind
// of exception instead.
TEST(RunLoop, AHandlerFailingWithAnEmptyTextIsNamedByItsKind) {
  Recorded recorded;
  FailingServer server("ckpt", 16, 0.5, recorded.outside());
  CaptureStderr();
  serve(server, {R"({"id": 3, "command": "fail_quietly"})", R"({"command": "propagate"})"});
  const std::string diagnostics = GetCapturedStderr();
  ASSERT_EQ(recorded.messages.size(), 3u);
  EXPECT_EQ(json::dumps(recorded.messages[1]),
            R"j({"id": 3, "type": "response", "success": false, "data": {"error": "ValueError (no message)"}})j");
  // The loop goes on after the failure, and a failure that does have a text is passed on
  // unchanged.
  EXPECT_EQ(recorded.messages[2]["data"]["error"], "No video model loaded");
  // The diagnostic keeps the exception's own empty text after the colon; the "(no message)"
  // wording belongs to the reply.
  EXPECT_NE(diagnostics.find("[sam3_cli] request failed: ValueError: \n"), std::string::npos);
  EXPECT_NE(diagnostics.find("[sam3_cli] Server loop ended"), std::string::npos);
}

TEST(RunLoop, TheTableHasItsTwentyOneCommandsInOrder) {
  Recorded recorded;
  SAM3Server server("ckpt", 16, 0.5, recorded.outside());
  std::vector<std::string> names;
  for (const auto& [name, handler] : server.commands()) names.push_back(name);
  // Compares names and order exactly, so adding, removing or moving a command means changing this
  // list too.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "ping", "warmup", "load_model", "segment_frame", "segment_frame_multi",
                       "start_video_session", "add_prompt", "reclaim_vram",
                       "segment_frame_interactive", "edit_frame_mask", "propagate",
                       "reset_video_session", "remove_object", "close_video_session",
                       "invalidate_cache", "release_plate_store", "release_frames", "configure",
                       "offload", "unload", "shutdown"}));
}

// A fallback recorded anywhere waits until the next response, which carries it under data and
// takes it off the list.
TEST(Respond, ResponsesTakeTheWaitingFallbacksAndProgressNever) {
  Recorded recorded;
  SAM3Server server("ckpt", 16, 0.5, recorded.outside());
  // The list is shared by the whole process, so it is emptied first; otherwise a fallback left by
  // another test would appear in r1.
  app::trt_plans::take_fallbacks();
  app::trt_plans::record("tower: engine too old");
  server._respond({{"type", "progress"}, {"id", "r1"}, {"current", 0}, {"total", 1}, {"message", "m"}});
  // This response has no data, so an object is made to hold the fallback that the progress message
  // left waiting.
  server._respond({{"type", "response"}, {"id", "r1"}, {"success", true}});
  app::trt_plans::record("tower: again");
  // Here the fallback joins the existing data, after "status". r3 repeats the call with nothing
  // waiting and goes out unchanged.
  server._respond({{"type", "response"}, {"id", "r2"}, {"success", true}, {"data", {{"status", "ok"}}}});
  server._respond({{"type", "response"}, {"id", "r3"}, {"success", true}, {"data", {{"status", "ok"}}}});
  ASSERT_EQ(recorded.messages.size(), 4u);
  // The id is written first even though the message was built with the type first.
  EXPECT_EQ(json::dumps(recorded.messages[0]),
            R"({"id": "r1", "type": "progress", "current": 0, "total": 1, "message": "m"})");
  EXPECT_EQ(json::dumps(recorded.messages[1]),
            R"({"id": "r1", "type": "response", "success": true, "data": {"trt_fallbacks": ["tower: engine too old"]}})");
  EXPECT_EQ(json::dumps(recorded.messages[2]),
            R"({"id": "r2", "type": "response", "success": true, "data": {"status": "ok", "trt_fallbacks": ["tower: again"]}})");
  EXPECT_EQ(json::dumps(recorded.messages[3]),
            R"({"id": "r3", "type": "response", "success": true, "data": {"status": "ok"}})");
  app::trt_plans::record("tower: third");
  // With a fallback waiting, data has to be an object that can take one more key; an array cannot,
  // so the call throws.
  EXPECT_THROW(server._respond({{"type", "response"}, {"id", "r4"}, {"data", Json::array({1})}}), TypeError);
}

TEST(Reporter, SharesAreThousandthsRoundedHalfToEven) {
  Recorded recorded;
  SAM3Server server("ckpt", 16, 0.5, recorded.outside());
  // The reporter is bound to one request and takes a text and an optional share, so the loop below
  // passes nothing else.
  const SAM3Server::Reporter say = server._build_reporter("r", 1);
  struct Case {
    std::optional<double> share;
    long long current;
    long long total;
  };
  // A missing share is reported as 0 of 1, the others out of 1000. Ties go to the even neighbour:
  // 0.0025 gives 2.5 and becomes 2, where rounding halves up would give 3, while 0.0015 gives 1.5
  // and also becomes 2. 0.9995 gives 999.5 and so already reads as complete.
  const Case cases[] = {{std::nullopt, 0, 1}, {0.5, 500, 1000}, {0.0025, 2, 1000},
                        {0.0015, 2, 1000},   {0.9995, 1000, 1000}, {1.0, 1000, 1000}};
  for (const Case& c : cases) say("Building", c.share);
  // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(recorded.messages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recorded.messages[i]["current"], cases[i].current);
    EXPECT_EQ(recorded.messages[i]["total"], cases[i].total);
    EXPECT_EQ(recorded.messages[i]["message"], "Building");
  }
}

TEST(Startup, LookupListPutsTheRuntimeFolderFirstAndNeverListsTwice) {
  EXPECT_EQ(component_lookup("/app", "/rt"), (std::vector<std::string>{"/rt", "/app"}));
  EXPECT_EQ(component_lookup("/app", "/rt", {"/other"}),
            (std::vector<std::string>{"/rt", "/app", "/other"}));
  // An extra folder that is already listed is dropped and the first place stands; the next check
  // does the same for an application folder equal to the runtime one.
  EXPECT_EQ(component_lookup("/app", "/rt", {"/app"}), (std::vector<std::string>{"/rt", "/app"}));
  EXPECT_EQ(component_lookup("/app", "/app"), (std::vector<std::string>{"/app"}));
  // Folders are listed without checking that they exist.
  EXPECT_EQ(component_lookup("/app", "/missing/runtime"),
            (std::vector<std::string>{"/missing/runtime", "/app"}));
}

TEST(Startup, SwitchesTakeTheirDefaultsAndTheirVariables) {
  const char* names[] = {"TARNWICK_SEG_LATENCY", "TARNWICK_SAM3_SUPPORT", "TARNWICK_SAM3_VRAM_CENSUS",
                         "TARNWICK_SAM3_KEEP_IDLE_MODEL", "TARNWICK_SAM3_KEEP_RAM_ORIGINAL",
                         "TARNWICK_SAM3_VERIFY_RAM_ORIGINAL"};
  // Removes values inherited from the surrounding environment, which would otherwise decide the
  // defaults checked next.
  for (const char* name : names) ::unsetenv(name);
  const Switches defaults = read_switches();
  EXPECT_FALSE(defaults.seg_latency_sync);
  EXPECT_TRUE(defaults.support_capture);
  EXPECT_FALSE(defaults.vram_census);
  EXPECT_TRUE(defaults.keep_idle_model);
  EXPECT_TRUE(defaults.keep_ram_original);
  EXPECT_FALSE(defaults.verify_ram_original);
  ::setenv("TARNWICK_SEG_LATENCY", "1", 1);
  ::setenv("TARNWICK_SAM3_SUPPORT", "no", 1);
  ::setenv("TARNWICK_SAM3_VRAM_CENSUS", "yes", 1);
  ::setenv("TARNWICK_SAM3_KEEP_IDLE_MODEL", "0", 1);
  ::setenv("TARNWICK_SAM3_KEEP_RAM_ORIGINAL", "FALSE", 1);
  ::setenv("TARNWICK_SAM3_VERIFY_RAM_ORIGINAL", " On ", 1);
  // The variables are read anew on each call. Every value set above flips its switch's default, so
  // a variable that was ignored would show; "FALSE" and " On " also prove that letter case and
  // surrounding blanks do not matter.
  const Switches set = read_switches();
  EXPECT_TRUE(set.seg_latency_sync);
  EXPECT_FALSE(set.support_capture);
  EXPECT_TRUE(set.vram_census);
  EXPECT_FALSE(set.keep_idle_model);
  EXPECT_FALSE(set.keep_ram_original);
  EXPECT_TRUE(set.verify_ram_original);
  // Later tests in this process would otherwise see these settings.
  for (const char* name : names) ::unsetenv(name);
}

// The steps build on one another in the same root: nothing there, a folder in place of the source,
// a compiled file beside it, and finally both files.
TEST(Startup, NamesComponentPrefersTheSourceAndIsRequired) {
  fs::TempDir root("twk-sam3-root-");
  try {
    load_names(root.path());
    FAIL() << "no naming component passed";
  } catch (const ImportError& e) {
    EXPECT_EQ(std::string(e.what()), "backend/names not found next to " + root.path().string());
  }
  stdfs::create_directories(root.path() / "backend" / "names.py");  // a folder is no file
  EXPECT_THROW(load_names(root.path()), ImportError);
  std::ofstream(root.path() / "backend" / "names.so") << "compiled";
  // The folder called names.py is still there and is passed over in favour of the compiled file.
  EXPECT_FALSE(load_names(root.path()).from_source);
  // The folder has to go before a file of the same name can be created.
  stdfs::remove(root.path() / "backend" / "names.py");
  std::ofstream(root.path() / "backend" / "names.py") << "source";
  const NamesComponent names = load_names(root.path());
  EXPECT_TRUE(names.from_source);
  EXPECT_EQ(names.file, root.path() / "backend" / "names.py");
}

TEST(Checkpoint, OneFileNamedByTheRegistryIsLookedFor) {
  fs::TempDir dir("twk-sam3-ckpt-");
  EXPECT_EQ(_resolve_checkpoint(dir.path()), std::nullopt);
  stdfs::create_directories(dir.path() / "sam3.1.safetensors");  // a folder named like it is none
  // The older file name is not accepted as a substitute, so the lookup still finds nothing.
  std::ofstream(dir.path() / "sam3.safetensors") << "older";
  EXPECT_EQ(_resolve_checkpoint(dir.path()), std::nullopt);
  // Turns the outcome into text, either the exception's message or "passed", so each case is a
  // single comparison.
  const auto refused = [](const std::optional<std::string>& ckpt) {
    try {
      _refuse_without_checkpoint(ckpt);
      return std::string("passed");
    } catch (const FileNotFoundError& e) {
      return std::string(e.what());
    }
  };
  const std::string text = "SAM 3.1 checkpoint not found in the models folder (sam3/sam3.1.safetensors)";
  EXPECT_EQ(refused(std::nullopt), text);
  EXPECT_EQ(refused(""), text);
  // Only a missing or empty path is refused; whether the file exists is not checked here.
  EXPECT_EQ(refused("/gone/sam3.1.safetensors"), "passed");

  stdfs::remove(dir.path() / "sam3.1.safetensors");
  std::ofstream(dir.path() / "sam3.1.safetensors") << "weights";
  EXPECT_EQ(_resolve_checkpoint(dir.path()), (dir.path() / "sam3.1.safetensors").string());
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end. In between, a relative folder must give a relative result, not an absolute path.
  const stdfs::path was = stdfs::current_path();
  stdfs::current_path(dir.path().parent_path());
  const stdfs::path relative = dir.path().filename();
  EXPECT_EQ(_resolve_checkpoint(relative), (relative / "sam3.1.safetensors").string());
  stdfs::current_path(was);
}

TEST(Package, LoadsFromTheFirstFolderWhoseLibHoldsIt) {
  fs::TempDir empty("twk-sam3-empty-");
  try {
    // Has to run before the package is loaded: once it is, even an empty list of folders returns
    // it, as the last check shows, and this call would not throw.
    sam3_package({empty.path().string()});
    FAIL() << "a package came from an empty folder";
  } catch (const ImportError& e) {
    EXPECT_EQ(std::string(e.what()), "No module named 'sam3': no libsam3.so in " +
                                         (empty.path() / "lib" / "libsam3.so").string());
  }
  const char* build = std::getenv("TWK_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  // The first folder has no library, so the search must go on to the second instead of failing
  // there.
  const models::sam3::Package& package = sam3_package({empty.path().string(), build});
  // Compares addresses: the loader hands out the library's own package object, not a copy.
  EXPECT_EQ(&package, twk_sam3_package());
  EXPECT_EQ(&sam3_package({}), &package);  // loaded once
}

}  // namespace
}  // namespace twk::sam3_host
