// The JSON writer and reader against nlohmann's own, on a session-like document
// of about 1 MB (layers with keyframes, pins, boxes and free-form metadata), and
// the reader on one object of 400,000 keys. nlohmann's ordered reader is left
// out of that case: it searches the keys read so far for every key, so it takes
// minutes. The Python side (bench/json_py_bench.py) times the same cases
// against the standard library's json module.

#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"

namespace {

twk::Json make_session(std::size_t target_bytes) {
  twk::Json session = twk::Json::object();
  session["format_version"] = 6;
  session["clip"] = "shot_010_plate";
  session["layers"] = twk::Json::array();
  int id = 0;
  // The document's dumped size, kept up to date layer by layer rather than
  // dumping the whole growing document on every round.
  std::size_t size = twk::json::dumps(session).size();
  while (size < target_bytes) {
    twk::Json layer = twk::Json::object();
    layer["object_id"] = ++id;
    layer["name"] = "layer_" + std::to_string(id);
    layer["artifact_uid"] = "3f2a9c" + std::to_string(id * 7919);
    layer["color"] = twk::Json::array({0.25 * (id % 4), 0.5, 1.0 / (id + 1)});
    twk::Json keyframes = twk::Json::object();
    for (int f = 0; f < 20; ++f) {
      twk::Json kf = twk::Json::object();
      kf["frame"] = f * 12;
      kf["text"] = "the actor's left hand, näher";
      kf["points"] = twk::Json::array();
      for (int p = 0; p < 6; ++p) {
        kf["points"].push_back(twk::Json::array({0.1 * p + 0.013 * f, 0.77 - 0.01 * p, p % 2}));
      }
      kf["box"] = twk::Json::array({0.125, 0.25, 0.5 + 0.001 * f, 0.875});
      kf["approved"] = (f % 3) == 0;
      keyframes[std::to_string(f * 12)] = std::move(kf);
    }
    layer["keyframes"] = std::move(keyframes);
    size += twk::json::dumps(layer).size() + (session["layers"].empty() ? 0 : 2);  // ", " between
    session["layers"].push_back(std::move(layer));
  }
  return session;
}

const twk::Json& session() {
  static const twk::Json doc = make_session(1 << 20);
  return doc;
}

const std::string& session_text() {
  static const std::string text = twk::json::dumps(session());
  return text;
}

// {"key_0": 0, "key_1": 1, ...}
const std::string& many_keys_text() {
  static const std::string text = [] {
    std::string out = "{";
    for (int i = 0; i < 400000; ++i) {
      if (i > 0) out += ", ";
      out += "\"key_" + std::to_string(i) + "\": " + std::to_string(i);
    }
    return out + "}";
  }();
  return text;
}

// The documents are made before the first timed iteration.
template <class Run>
void run_on(benchmark::State& state, const std::string& text, Run run) {
  for (auto _ : state) run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_TwkDumps(benchmark::State& state) {
  const twk::Json& doc = session();
  run_on(state, session_text(), [&] { benchmark::DoNotOptimize(twk::json::dumps(doc)); });
}

void BM_NlohmannDump(benchmark::State& state) {
  const twk::Json& doc = session();
  run_on(state, session_text(), [&] { benchmark::DoNotOptimize(doc.dump()); });
}

void BM_TwkParse(benchmark::State& state) {
  const std::string& text = session_text();
  run_on(state, text, [&] { benchmark::DoNotOptimize(twk::json::parse(text)); });
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = session_text();
  run_on(state, text, [&] { benchmark::DoNotOptimize(twk::Json::parse(text)); });
}

void BM_TwkParseManyKeys(benchmark::State& state) {
  const std::string& text = many_keys_text();
  run_on(state, text, [&] { benchmark::DoNotOptimize(twk::json::parse(text)); });
}

BENCHMARK(BM_TwkDumps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwkParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwkParseManyKeys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
