// Writing and reading a session-sized document through the session records:
// 200 layers (crop boxes on 250 frames each, effect rectangles with keys,
// trimap marks) and 100 tracked objects holding 500 keyframes in all. The
// baseline is the JSON text alone (parse and write the same document), so the
// difference is the records' own cost: conversions, the key-keeping pass that
// writes every record once more on reading, and the copies.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "backend/seg_session/seg_session.hpp"
#include "core/json.hpp"

namespace {

namespace ss = twk::seg_session;
using twk::Json;

constexpr int LAYERS = 200;
constexpr int OBJECTS = 100;
constexpr int KEYFRAMES = 500;
constexpr int CROP_FRAMES = 250;

Json make_document() {
  Json layers = Json::array();
  for (int id = 1; id <= LAYERS; ++id) {
    ss::Layer layer(id, "layer " + std::to_string(id), std::string(ss::LAYER_COLORS[id % 10]));
    if (id <= OBJECTS) layer.member_obj_ids = {1000 + id};
    for (int f = 0; f < CROP_FRAMES; ++f) {
      layer.crop_boxes[f] = {0.1 + f * 1e-4, 0.2, 0.6, 0.7 + f * 1e-4};
    }
    layer.effect_rects = {{0.1, 0.1, 0.3, 0.3}, {0.5, 0.5, 0.9, 0.8}};
    layer.set_effect_rect_keyframe(0, 10, {0.1, 0.1, 0.3, 0.3});
    layer.set_effect_rect_keyframe(0, 90, {0.2, 0.3, 0.4, 0.5});
    layer.trimap_marks[12] = {twk::app::trimap_marks::TrimapMark(
        Json{{"kind", "fg"}, {"radius", 6}, {"points", Json::array({0.1, 0.2, 0.3, 0.4})}})};
    Json stored = layer.to_dict();
    stored["written_by_newer_build"] = Json{{"note", "kept"}};
    layers.push_back(std::move(stored));
  }
  Json objects = Json::object();
  for (int i = 0; i < OBJECTS; ++i) {
    ss::ObjectMeta object(1000 + i + 1);
    object.parent_layer_id = i + 1;
    for (int k = 0; k < KEYFRAMES / OBJECTS; ++k) {
      auto keyframe = std::make_shared<ss::Keyframe>(k * 24);
      keyframe->prompt.texts = {"the actor's left hand"};
      for (int p = 0; p < 4; ++p) keyframe->prompt.append_pin({0.1 * p, 0.5}, p % 2 == 0, "part");
      keyframe->prompt.box = std::vector<double>{0.1, 0.2, 0.5, 0.6};
      object.keyframes.insert_or_assign(k * 24, keyframe);
    }
    objects[std::to_string(object.sam3_obj_id)] = object.to_dict();
  }
  return Json{{"version", ss::SESSION_FORMAT_VERSION}, {"layers", layers}, {"objects", objects}};
}

const std::string& document_text() {
  static const std::string text = twk::json::dumps(make_document());
  return text;
}

// Text to records and back to text.
std::string round_trip(const std::string& text) {
  const Json doc = twk::json::parse(text);
  std::vector<ss::Layer> layers;
  layers.reserve(LAYERS);
  for (const Json& stored : doc.at("layers")) layers.push_back(ss::Layer::from_dict(stored));
  std::vector<ss::ObjectMeta> objects;
  objects.reserve(OBJECTS);
  for (const auto& item : doc.at("objects").items()) {
    objects.push_back(ss::ObjectMeta::from_dict(item.value()));
  }
  Json out = Json{{"version", ss::SESSION_FORMAT_VERSION},
                  {"layers", Json::array()},
                  {"objects", Json::object()}};
  for (const ss::Layer& layer : layers) out["layers"].push_back(layer.to_dict());
  for (const ss::ObjectMeta& object : objects) {
    out["objects"][std::to_string(object.sam3_obj_id)] = object.to_dict();
  }
  return twk::json::dumps(out);
}

void BM_SessionRecordsRoundTrip(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) benchmark::DoNotOptimize(round_trip(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["layers"] = LAYERS;
  state.counters["keyframes"] = KEYFRAMES;
}

void BM_SessionJsonTextOnly(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) benchmark::DoNotOptimize(twk::json::dumps(twk::json::parse(text)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A document of `count` layers, each holding one tracked object, and as many
// objects left behind by deleted layers: the session reads it (dropping the
// orphans) and writes it back. Linear work: 80,000 should cost about eight times
// 10,000.
Json many_objects_document(int count) {
  Json layers = Json::array();
  Json objects = Json::object();
  auto& stored = objects.get_ref<Json::object_t&>();
  for (int id = 1; id <= count; ++id) {
    ss::Layer layer(id, "layer " + std::to_string(id), std::string(ss::LAYER_COLORS[id % 10]));
    layer.member_obj_ids = {100'000 + id};
    layers.push_back(layer.to_dict());
    ss::ObjectMeta owned(100'000 + id);
    owned.parent_layer_id = id;
    stored.emplace_back(std::to_string(owned.sam3_obj_id), owned.to_dict());
    ss::ObjectMeta orphan(300'000 + id);
    orphan.parent_layer_id = count + id;
    stored.emplace_back(std::to_string(orphan.sam3_obj_id), orphan.to_dict());
  }
  return Json{{"version", ss::SESSION_FORMAT_VERSION}, {"layers", layers}, {"objects", objects}};
}

void BM_SessionManyObjects(benchmark::State& state) {
  const Json document = many_objects_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const ss::SegSession session = ss::SegSession::from_dict(document);
    benchmark::DoNotOptimize(session.to_dict());
  }
  state.counters["objects"] = static_cast<double>(2 * state.range(0));
}

BENCHMARK(BM_SessionRecordsRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionManyObjects)->Arg(10'000)->Arg(80'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionJsonTextOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
