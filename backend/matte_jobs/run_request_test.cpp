// The run request of the matting host's "run": its keys, their order and forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>

#include "app/engine_host/messages/matte.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/errors.hpp"

namespace twk::matte_jobs {
namespace {

using app::crop_window::CropWindow;
using app::crop_window::LetterboxCropWindow;
using detail::_host_run_request;
using detail::HostRunArgs;

// Checks the JSON that a run request becomes, and that the host's option tables read back what is
// sent. The first tests build arguments from one minimal set, change a few fields and compare the
// keys, their order and the exact number forms. The last two send requests and other host messages
// through a shared round trip: each key must be in the table, and reading then writing must give
// the same content. A new key in a request therefore needs a row in its table, or the round trip
// fails.
const Json DECODE = {{"as_float32", true},
                     {"gamma_correct_exr", false},
                     {"is_exr_sequence", false},
                     {"highlight_rolloff", nullptr}};

// The smallest set of arguments the builder accepts. The plate size has floats and a third entry
// on purpose, so each use also covers the conversion to whole numbers and the dropped channel
// count.
HostRunArgs plain() {
  return {.frames_dir = "/clip/frames",
          .frame_names = {"f_1001.png", "f_1002.png"},
          .out_dir = "/clip/alpha",
          .plate_size = {1582.0, 2304.0, 3},
          .decode = DECODE};
}

// Lists keys in the order the map gives them, so the tests can pin the order as well as the
// presence.
std::vector<std::string> key_list(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// These keys are in the request even when nothing was set for them; their value is then null.
const std::vector<std::string> FIXED = {"frames_dir",  "frames",          "out_dir",     "masks_dir",
                                        "mask_threshold", "mask_preprocess", "mask_policy", "mask_morph",
                                        "crop_windows", "plate_size"};
// Must keep the order of DECODE, because key lists are compared in order.
const std::vector<std::string> DECODE_KEYS = {"as_float32", "gamma_correct_exr", "is_exr_sequence",
                                              "highlight_rolloff"};

// Takes the first list by value, so the shared constants are not changed by the append.
std::vector<std::string> joined(std::vector<std::string> keys, const std::vector<std::string>& more) {
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

TEST(HostRunRequest, FixedKeysThenDecodeWithNothingOptional) {
  HostRunArgs args = plain();
  // An empty map must come out as null, just like a setting that was never given.
  args.mask_preprocess = Json::object();
  args.mask_morph = Json::object();
  const Json request = _host_run_request(args);
  EXPECT_EQ(key_list(request), joined(FIXED, DECODE_KEYS));
  EXPECT_EQ(request["frames_dir"], "/clip/frames");
  EXPECT_EQ(request["frames"], Json({"f_1001.png", "f_1002.png"}));
  // Compares the text because JSON numbers compare by value: 1582.0 would equal 1582, but would be
  // written differently.
  EXPECT_EQ(request["plate_size"].dump(), "[1582,2304]");
  for (const char* empty : {"masks_dir", "mask_threshold", "mask_preprocess", "mask_policy", "mask_morph",
                            "crop_windows"}) {
    EXPECT_TRUE(request[empty].is_null()) << empty;
  }
  // Two equal calls give separate maps.
  Json first = _host_run_request(plain());
  const Json second = _host_run_request(plain());
  // A key added to one finished request must not show up in another, since callers may add their
  // own keys.
  first["cancel_file"] = "/tmp/stop";
  EXPECT_FALSE(second.contains("cancel_file"));
}

TEST(HostRunRequest, OptionalKeysInTheirOrderAndForms) {
  HostRunArgs args = plain();
  args.masks_dir = "/clip/masks";
  args.mask_names = std::vector<std::optional<std::string>>{"m_1001.png", std::nullopt};
  args.hint_dir = "/clip/hints";
  // The fraction is cut, not rounded: 10.7 is sent as 10.
  args.mask_threshold = 10.7;
  args.mask_preprocess = {{"holes", 3}};
  // A policy that is a number is sent as text, "5".
  args.mask_policy = 5;
  args.mask_morph = {{"erode", 1}, {"dilate", 2}};
  args.crop_windows = std::vector<std::optional<app::crop_window::Window>>{
      CropWindow{10, 20, 109, 219}, std::nullopt,
      LetterboxCropWindow{.box = {0, 0, 319, 207}, .width = 640, .height = 416, .scale = 2.0}};
  // No mark names are given with the folder, which is allowed.
  args.marks_dir = "/tmp/tarnwick_run_1/trimap_marks";
  args.trimap_bases = std::vector<std::optional<stdfs::path>>{std::nullopt, "/alpha/kept_1002.png"};
  // The whole number 3 becomes a floating-point margin and is written as 3.0.
  args.local_margin = 3;
  args.lower_to_fit = true;
  const Json request = _host_run_request(args);
  // The optional keys follow the fixed ones in this order, whatever order the arguments were set
  // in, and the decode keys come last.
  EXPECT_EQ(key_list(request), joined(joined(FIXED, {"masks", "hint_dir", "marks_dir", "marks", "trimap_bases",
                                                    "local_margin", "lower_to_fit"}),
                                     DECODE_KEYS));
  EXPECT_EQ(request["masks"], Json({"m_1001.png", nullptr}));
  EXPECT_EQ(request["mask_threshold"].dump(), "10");
  EXPECT_EQ(request["mask_policy"], "5");
  EXPECT_EQ(request["marks"], Json::array());  // marks_dir without names: an empty list
  EXPECT_EQ(request["trimap_bases"], Json({nullptr, "/alpha/kept_1002.png"}));
  EXPECT_EQ(request["local_margin"].dump(), "3.0");
  EXPECT_EQ(request["lower_to_fit"], true);
  const Json& windows = request["crop_windows"];
  // The entries are indexed below, so a wrong length has to stop the test.
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0], app::crop_window::window_to_json(CropWindow{10, 20, 109, 219}));
  EXPECT_TRUE(windows[1].is_null());
  // Read back and compared as a window, so this does not depend on how the letterbox form is
  // spelled in JSON.
  EXPECT_EQ(app::crop_window::window_from_json(windows[2]),
            std::optional<app::crop_window::Window>(
                LetterboxCropWindow{.box = {0, 0, 319, 207}, .width = 640, .height = 416, .scale = 2.0}));
}

TEST(HostRunRequest, EmptyMaskListStaysAndMarkNamesNeedTheirFolder) {
  HostRunArgs args = plain();
  // An empty list is not the same as no list: it is sent as [], while an unset one leaves the key
  // out.
  args.mask_names = std::vector<std::optional<std::string>>{};
  args.mark_names = std::vector<std::optional<std::string>>{"a.png", std::nullopt};
  const Json request = _host_run_request(args);
  EXPECT_EQ(request["masks"], Json::array());
  EXPECT_FALSE(request.contains("marks"));
  EXPECT_FALSE(request.contains("marks_dir"));
  // A switch that is off is left out instead of being sent as false.
  EXPECT_FALSE(request.contains("lower_to_fit"));

  // The same arguments with the folder added now send the names, with null for the frame without a
  // map.
  args.marks_dir = "/marks";
  EXPECT_EQ(_host_run_request(args)["marks"], Json({"a.png", nullptr}));
}

TEST(HostRunRequest, DecodeReplacesInPlaceAndAddsAtTheEnd) {
  HostRunArgs args = plain();
  // One key that the request already has and one that it has not. The decode value wins over the
  // frame names in the arguments.
  args.decode = {{"frames", {"x.png"}}, {"as_float32", true}};
  const Json request = _host_run_request(args);
  // The key frames appears once and in its old place; only as_float32 is added at the end.
  EXPECT_EQ(key_list(request), joined(FIXED, {"as_float32"}));
  EXPECT_EQ(request["frames"], Json({"x.png"}));
}

TEST(HostRunRequest, RefusesWhatCannotBeARequest) {
  struct Case {
    const char* what;
    HostRunArgs args;
  };
  // Each case starts from valid arguments and gets one bad field below, so the error can only come
  // from that field. The indices follow the order of this list.
  std::vector<Case> type_errors = {{"decode null", plain()}, {"decode a list", plain()}, {"threshold text", plain()}};
  type_errors[0].args.decode = nullptr;
  // An empty list is refused too, although it has no keys to add.
  type_errors[1].args.decode = Json::array();
  type_errors[2].args.mask_threshold = "10";
  for (const Case& c : type_errors) EXPECT_THROW(_host_run_request(c.args), TypeError) << c.what;

  std::vector<Case> value_errors = {{"one entry", plain()}, {"not a number", plain()}};
  value_errors[0].args.plate_size = {1080};
  // Has the two entries the length check wants, so the error comes from turning the text into a
  // number.
  value_errors[1].args.plate_size = {"tall", 1920};
  for (const Case& c : value_errors) EXPECT_THROW(_host_run_request(c.args), ValueError) << c.what;
  try {
    HostRunArgs args = plain();
    args.decode = nullptr;
    _host_run_request(args);
  } catch (const TypeError& e) {
    // The message shows a JSON null as None, the form that values::repr gives it.
    EXPECT_STREQ(e.what(), "decode must be a map, not None");
  }
}

// What the matting jobs send, read as matte_host reads it: every key sent is
// one the host's table reads, and writing back what it read gives the
// request again, so no key or value is lost or spelled apart between them.
template <class T>
void expect_round_trip(const Json& sent, std::span<const options::Option<T>> table) {
  // Looks up each key first, so that a failure names the key that the table lacks.
  for (const auto& [key, value] : sent.items()) {
    EXPECT_NE(std::ranges::find(table, std::string_view(key), &options::Option<T>::name), table.end())
        << key << " is sent but not read";
  }
  const T read = options::from_request<T>(sent, table);
  // Writing what was read and reading it again must give an equal message, so the table has to
  // work the same in both directions.
  EXPECT_EQ(options::from_request<T>(options::to_request<T>(read, table), table), read);
  Json expected = sent;
  // A false switch is what a key left out reads as, so none is written back.
  for (const auto& [key, value] : sent.items()) {
    // Matches only the JSON bool false. A number 0 is a different JSON type and stays, so a zero
    // setting must survive the trip. The loop walks sent and erases from expected, which keeps its
    // iterators valid.
    if (value == false) expected.erase(key);
  }
  // Parsing both texts into nlohmann::json sorts the keys, so this compares content and not key
  // order.
  EXPECT_EQ(nlohmann::json::parse(options::to_request<T>(read, table).dump()), nlohmann::json::parse(expected.dump()));
}

TEST(HostMessages, EveryRequestReachesTheHostAsSent) {
  // Sets each optional argument, so that each optional key of the request goes through the table.
  HostRunArgs everything = plain();
  everything.masks_dir = "/clip/masks";
  everything.mask_names = std::vector<std::optional<std::string>>{"m_1001.png", std::nullopt};
  everything.hint_dir = "/clip/hints";
  everything.mask_threshold = 10;
  everything.mask_preprocess = {{"holes", 3}};
  everything.mask_policy = "keep_soft";
  everything.mask_morph = {{"erode", 1}};
  everything.crop_windows = std::vector<std::optional<app::crop_window::Window>>{CropWindow{10, 20, 109, 219},
                                                                                std::nullopt};
  everything.marks_dir = "/marks";
  everything.mark_names = std::vector<std::optional<std::string>>{"a.png", std::nullopt};
  everything.trimap_bases = std::vector<std::optional<stdfs::path>>{std::nullopt, "/alpha/kept_1002.png"};
  everything.local_margin = 2.5;
  everything.lower_to_fit = true;
  // Mixes true and false switches, a nested map and a number. The false one is dropped from the
  // expected text, the rest has to return.
  everything.decode = {{"as_float32", true}, {"is_exr_sequence", true}, {"gamma_correct_exr", false},
                       {"highlight_rolloff", {{"knee", 0.8}}}, {"frame_ms", 5}};
  const struct {
    const char* what;
    HostRunArgs args;
  } runs[] = {{"a plain run", plain()}, {"a run with every key", everything}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    Json sent = _host_run_request(run.args);
    sent["cancel_file"] = "/tmp/stop.brush";
    // A whole second request is nested as a value, and it has to come back unchanged like any
    // other value.
    sent["read_ahead"] = _host_run_request(plain());
    expect_round_trip<app::engine_host::messages::MatteRun>(sent, app::engine_host::messages::MATTE_RUN);
  }

  // The two loads differ in what is null, zero or left at its default, so both the set and the
  // unset form of those fields are covered.
  const detail::MEMatteParams loads[] = {
      {.model_variant = "guided", .trimap_erode_px = 4, .trimap_dilate_px = nullptr, .max_internal_size = 0,
       .adaptive_trimap = {{"on", true}}},
      {.model_variant = "infoflow", .trimap_erode_px = 10, .trimap_dilate_px = 12, .max_internal_size = 1024,
       .adaptive_trimap = nullptr, .warm_pass = true},
  };
  for (const detail::MEMatteParams& load : loads) {
    const Json sent = detail::_mematte_engine_params(load);
    expect_round_trip<app::engine_host::messages::MEMatteLoad>(sent, app::engine_host::messages::MEMATTE_LOAD);
    // Compares the message with the parameters themselves, which would also catch a field that was
    // already lost when the request was built.
    EXPECT_EQ((options::from_request<app::engine_host::messages::MEMatteLoad>(sent,
                                                                             app::engine_host::messages::MEMATTE_LOAD)),
              load);
  }
}

// The host's other commands, in the forms their senders write: the Edge
// Light load the jobs send, the trimap motion work the matting service sends
// and the strands-mix recover with every frame key given.
TEST(HostMessages, TheHostsOtherCommandsReachItAsSent) {
  namespace m = app::engine_host::messages;
  // Wraps a typed message and its table in a plain function, so that messages of different types
  // fit in one array. The message is copied, but the span only points at the table, which must
  // outlive the function.
  const auto written = []<class T, std::size_t N>(const T& message, const options::Option<T> (&rows)[N]) {
    return std::function<void()>([message, table = std::span<const options::Option<T>>(rows)] {
      expect_round_trip<T>(options::to_request<T>(message, table), table);
    });
  };
  const Json frame = {{"recover", "/review/r1001.png"}, {"disk", 1001},           {"mix", true},
                      {"mematte", "/mematte/1001.png"},  {"edge_light", "/el/1001.png"}, {"hand", "/hand/1001.png"},
                      {"trimap", "/kept/1001.png"}};
  const Json pair = {{"from", "/f/1001.png"}, {"to", "/f/1002.png"}, {"path", "/flow/1001.npy"}};
  // Most cases start from a typed message. The two recover cases start from JSON and check the
  // list and a single frame against separate tables. An overlap of 0 checks that zero is not
  // dropped like a false switch.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"an Edge Light load", written(m::EdgeLightLoad{.overlap = 4, .seed = 42}, m::EDGE_LIGHT_LOAD)},
      {"an Edge Light load with adaptive trimap options",
       written(m::EdgeLightLoad{.overlap = 0, .seed = 42, .adaptive_trimap = Json{{"on", true}, {"band_px", 12}}},
               m::EDGE_LIGHT_LOAD)},
      {"trimap flow pairs",
       written(m::TrimapFlow{.jobs = Json::array({pair}), .size = {1080, 1920}}, m::TRIMAP_FLOW)},
      {"guarded walks",
       written(m::TrimapGuardedWalks{.walks = Json::array({Json{{"id", "w1"}, {"frames", {0, 1}}}}),
                                     .frames = {"/f/1001.png", "/f/1002.png"},
                                     .size = {1080, 1920},
                                     .cache_dir = "/cache",
                                     .out_dir = "/marks"},
               m::TRIMAP_GUARDED_WALKS)},
      {"a recover", [&] { expect_round_trip<m::Recover>({{"items", Json::array({frame})}}, m::RECOVER); }},
      {"a recover's frame", [&] { expect_round_trip<m::RecoverFrame>(frame, m::RECOVER_FRAME); }},
  };
  // The checks run only here; the trace adds the case name to a failure inside the shared round
  // trip.
  for (const auto& [what, check] : cases) {
    SCOPED_TRACE(what);
    check();
  }
}

}  // namespace
}  // namespace twk::matte_jobs
