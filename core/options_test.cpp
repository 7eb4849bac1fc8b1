/*
 * Tests the table-driven option readers and the writer that mirrors them. Small structs with one
 * member per kind are paired with constexpr tables, and JSON objects are run through from_request,
 * from_kwargs and to_request. Accepted input is checked on the struct that comes back, refused
 * input by exception type and exact message, so a changed wording fails here too. The tables
 * differ in what they add to a row: nothing, a need, or a range. The last test feeds the writer's
 * output back into the reader.
 */
#include "core/options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace twk::options {
namespace {

namespace stdfs = std::filesystem;
using testing::ThrowsMessage;

// One member of each kind, each with a default a reading can be seen to keep.
struct Request {
  // A text default lets a null that was read be told from a key that was left out.
  Json value = "default";
  // Has two empty states: no value when the key is left out, and a held JSON null when the request
  // sends null.
  std::optional<Json> given;
  // On by default, so that a null or an empty text read as false is visible as a change.
  bool flag = true;
  long long count = 7;
  double scale = 0.5;
  std::string name = "default";
  // The optional numbers are empty only when left out or null; 0 is a value like any other, unlike
  // in the optional text and path, where it means none.
  std::optional<long long> frame;
  std::optional<double> margin;
  std::optional<std::string> label;
  stdfs::path input = "default";
  std::optional<stdfs::path> mask;
  std::optional<std::vector<long long>> ids;
};

// These rows give neither need nor range, so a key may be missing and numbers go straight to their
// conversion. The order matters: it decides which refusal comes first and in which order
// to_request writes its keys.
constexpr Option<Request> REQUEST[] = {
    {"value", &Request::value}, {"given", &Request::given},   {"flag", &Request::flag},
    {"count", &Request::count}, {"scale", &Request::scale},   {"name", &Request::name},
    {"frame", &Request::frame}, {"margin", &Request::margin}, {"label", &Request::label},
    {"input", &Request::input}, {"mask", &Request::mask},     {"ids", &Request::ids},
};

Request read(const Json& params) { return from_request<Request>(params, REQUEST); }

TEST(FromRequest, ReadsEachKindLooselyOverTheDefaults) {
  // Each predicate looks only at the members its parameters touch. For example, a count of 2.9
  // goes through the integer conversion and is cut to 2, while a scale of true becomes 1.0.
  const struct {
    Json params;
    std::function<bool(const Request&)> holds;
    const char* what;
  } cases[] = {
      {Json::object(),
       [](const Request& r) {
         // An empty object makes every lookup miss, so no reader runs and the struct's own
         // initializers are all that is left.
         return r.value == "default" && !r.given && r.flag && r.count == 7 && r.scale == 0.5 && r.name == "default" &&
                !r.frame && !r.margin && !r.label && r.input == "default" && !r.mask && !r.ids;
       },
       "all left out: the defaults"},
      {{{"ignored", true}, {"another", Json::array()}}, [](const Request& r) { return r.count == 7; },
       "unknown keys are ignored"},
      {{{"value", nullptr}}, [](const Request& r) { return r.value.is_null(); }, "a Json member keeps a null"},
      {{{"given", nullptr}}, [](const Request& r) { return r.given && r.given->is_null(); },
       "an optional Json member tells a null given from none"},
      {{{"flag", nullptr}}, [](const Request& r) { return !r.flag; }, "a null flag is false"},
      {{{"flag", ""}}, [](const Request& r) { return !r.flag; }, "a flag by its truth: \"\""},
      {{{"flag", Json::array({0})}}, [](const Request& r) { return r.flag; }, "a flag by its truth: [0]"},
      {{{"count", nullptr}, {"scale", nullptr}, {"name", nullptr}},
       [](const Request& r) { return r.count == 7 && r.scale == 0.5 && r.name == "default"; },
       "null numbers and texts keep their defaults"},
      {{{"count", " 12 "}, {"scale", "1e-3"}}, [](const Request& r) { return r.count == 12 && r.scale == 0.001; },
       "numbers given as text"},
      {{{"count", 2.9}, {"scale", true}}, [](const Request& r) { return r.count == 2 && r.scale == 1.0; },
       "a float truncated, a bool as a number"},
      {{{"frame", 0}, {"margin", 0}}, [](const Request& r) { return r.frame == 0 && r.margin == 0.0; },
       "an optional number of 0 is given"},
      {{{"frame", nullptr}, {"margin", nullptr}}, [](const Request& r) { return !r.frame && !r.margin; },
       "an optional number given null is none"},
      {{{"name", "it's"}}, [](const Request& r) { return r.name == "it's"; }, "a text as it is, not quoted"},
      {{{"label", ""}}, [](const Request& r) { return !r.label; }, "an empty label is none"},
      {{{"label", 0}}, [](const Request& r) { return !r.label; }, "a label of no truth is none"},
      {{{"label", "it's"}}, [](const Request& r) { return r.label == "it's"; }, "a label text as it is, not quoted"},
      {{{"input", "clip/plate"}}, [](const Request& r) { return r.input == "clip/plate"; }, "a path"},
      {{{"mask", nullptr}}, [](const Request& r) { return !r.mask; }, "an optional path given null is none"},
      {{{"mask", ""}}, [](const Request& r) { return !r.mask; }, "an optional path given \"\" is none"},
      {{{"mask", "m.png"}}, [](const Request& r) { return r.mask == "m.png"; }, "an optional path"},
      {{{"ids", nullptr}}, [](const Request& r) { return !r.ids; }, "a list given null is none"},
      {{{"ids", Json::array({"1", 2})}}, [](const Request& r) { return r.ids == std::vector<long long>{1, 2}; },
       "a list of numbers, texts of numbers too"},
  };
  // The label and the parameters are printed on failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_TRUE(c.holds(read(c.params))) << c.what << ": " << json::dumps(c.params);
}

TEST(FromRequest, RefusesWhatTheHostsRefuseNamingTheKey) {
  // The conversion throws without knowing the key; the naming helper catches it and throws the
  // same kind again with "count: " in front.
  EXPECT_THAT([] { read({{"count", "twelve"}}); },
              ThrowsMessage<ValueError>("count: invalid literal for int() with base 10: 'twelve'"));
  EXPECT_THAT([] { read({{"count", INFINITY}}); },
              ThrowsMessage<ValueError>("count: cannot convert float infinity to integer"));
  // The text is not worked out as a power. It fails as a literal, with the same refusal as any
  // other text that is no number.
  EXPECT_THAT([] { read({{"frame", "2^63"}}); },
              ThrowsMessage<ValueError>("frame: invalid literal for int() with base 10: '2^63'"));
  // An item is converted under the list's own key, so the message shows the bad item but not its
  // position.
  EXPECT_THAT([] { read({{"ids", Json::array({1, "x"})}}); },
              ThrowsMessage<ValueError>("ids: invalid literal for int() with base 10: 'x'"));
  EXPECT_THAT([] { read({{"scale", Json::array()}}); },
              ThrowsMessage<TypeError>("scale: float() argument must be a string or a real number, not 'list'"));
  // Text and list members are checked for their JSON type instead of being converted, so the key
  // stands quoted inside the message and not in front of it.
  EXPECT_THAT([] { read({{"name", 5}}); }, ThrowsMessage<TypeError>("'name' must be a text, not int"));
  EXPECT_THAT([] { read({{"name", Json::array({1, "a"})}}); },
              ThrowsMessage<TypeError>("'name' must be a text, not list"));
  // 1.5 is true by its truth value and so reaches the text check; a label of 0 would stop earlier
  // and read as none.
  EXPECT_THAT([] { read({{"label", 1.5}}); }, ThrowsMessage<TypeError>("'label' must be a text, not float"));
  EXPECT_THAT([] { read({{"label", Json::object({{"a", 1}})}}); },
              ThrowsMessage<TypeError>("'label' must be a text, not dict"));
  // A plain path has no reading for null, so it goes to path_param and is refused, where a null
  // number or text would keep its default.
  EXPECT_THAT([] { read({{"input", nullptr}}); },
              ThrowsMessage<ValueError>("input must be a non-empty text, not None"));
  EXPECT_THAT([] { read({{"input", 5}}); }, ThrowsMessage<ValueError>("input must be a non-empty text, not int"));
  // An optional path skips only values that are false by their truth value; true goes on to
  // path_param, which wants a text.
  EXPECT_THAT([] { read({{"mask", true}}); }, ThrowsMessage<ValueError>("mask must be a non-empty text, not bool"));
  EXPECT_THAT([] { read({{"ids", 5}}); }, ThrowsMessage<TypeError>("'ids' must be a list, not int"));
}

// The kinds differ in what counts as left out once the key is present: null for the text, any
// value without truth for the optional text, and nothing at all for the path and the JSON member.
struct Required {
  stdfs::path image_path;
  std::string prompt;
  Json frame_index;
  std::optional<std::string> run_id;
};

// Need::Key is judged after reading: a row fails when its key is missing or its reader reports
// that it left the member untouched.
constexpr Option<Required> REQUIRED[] = {
    {"image_path", &Required::image_path, Need::Key},
    {"prompt", &Required::prompt, Need::Key},
    {"frame_index", &Required::frame_index, Need::Key},
    {"run_id", &Required::run_id, Need::Key},
};

// The same kinds, each of which must hold a value.
constexpr Option<Required> VALUES[] = {
    {"image_path", &Required::image_path, Need::Value},
    {"frame_index", &Required::frame_index, Need::Value},
};

// Rows are read in table order and the first failing one throws, so each case supplies valid
// values for the rows before the one it expects to fail.
TEST(FromRequest, ARowTheRequestMustGiveLeftOutOrReadAsLeftOutIsKeyErrorInTableOrder) {
  // The null frame_index is deliberate: a JSON member's reader stores it and reports a value,
  // which satisfies Need::Key.
  const Json whole = {{"image_path", "p.png"}, {"prompt", "red"}, {"frame_index", nullptr}, {"run_id", "r1"}};
  const Required read = from_request<Required>(whole, REQUIRED);
  EXPECT_EQ(read.image_path, "p.png");
  EXPECT_TRUE(read.frame_index.is_null());  // a null given is given
  EXPECT_EQ(read.run_id, "r1");
  // The expected texts carry quotes because a KeyError's message is the quoted key. In the last
  // case run_id is present, but "" has no truth, so it reads as left out and is refused like a
  // missing key.
  const struct {
    Json params;
    const char* key;
  } cases[] = {
      {Json::object(), "'image_path'"},
      {{{"prompt", "red"}}, "'image_path'"},
      {{{"image_path", "p.png"}}, "'prompt'"},
      {{{"image_path", "p.png"}, {"prompt", nullptr}}, "'prompt'"},
      {{{"image_path", "p.png"}, {"prompt", "red"}}, "'frame_index'"},
      {{{"image_path", "p.png"}, {"prompt", "red"}, {"frame_index", 0}, {"run_id", ""}}, "'run_id'"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { from_request<Required>(c.params, REQUIRED); }, ThrowsMessage<KeyError>(c.key))
        << json::dumps(c.params);
  }
  // A path given null is refused as a value under Need::Key, as left out under Need::Value.
  EXPECT_THAT([] { from_request<Required>({{"image_path", nullptr}}, REQUIRED); },
              ThrowsMessage<ValueError>("image_path must be a non-empty text, not None"));
  // Need::Value looks for null before any reader runs, so the KeyError comes ahead of path_param's
  // refusal.
  EXPECT_THAT([] { from_request<Required>({{"image_path", nullptr}}, VALUES); },
              ThrowsMessage<KeyError>("'image_path'"));
  EXPECT_THAT([] { from_request<Required>({{"image_path", "p.png"}, {"frame_index", nullptr}}, VALUES); },
              ThrowsMessage<KeyError>("'frame_index'"));
  // An empty text is not null, so it passes the need check and is refused by the path's own
  // reading.
  EXPECT_THAT([] { from_request<Required>({{"image_path", ""}}, VALUES); },
              ThrowsMessage<ValueError>("image_path must be a non-empty text, not an empty text"));
}

// Each numeric kind with the values a run can use.
struct Bounded {
  // Defaults are not checked against the ranges: from_request applies a range only to a key the
  // request carries.
  long long count = 16;
  std::optional<long long> first;
  double share = 0.5;
  std::optional<double> scale;
  // A JSON member has no numeric type of its own, so the range is the only thing that makes a
  // request's value be read as a number here.
  Json threshold = 0.5;
  Json frame = 0;
  std::optional<std::vector<long long>> labels;
  Json pins;
};

// Integer members and integer lists need not say whole or each, as from_request adds those from
// the member's type; the JSON rows frame and pins must say them. An empty Range still has an
// effect: it refuses NaN and the infinities.
constexpr Option<Bounded> BOUNDED[] = {
    {"count", &Bounded::count, Need::Nothing, Range{.low = 1}},
    {"first", &Bounded::first, Need::Nothing, Range{.low = 0}},
    {"share", &Bounded::share, Need::Nothing, Range{.low = 0, .high = 1}},
    {"scale", &Bounded::scale, Need::Nothing, Range{}},
    {"threshold", &Bounded::threshold, Need::Nothing, Range{.high = 1}},
    {"frame", &Bounded::frame, Need::Nothing, Range{.low = 0, .high = 100, .whole = true}},
    {"labels", &Bounded::labels, Need::Nothing, Range{.low = 0, .high = 1}},
    {"pins", &Bounded::pins, Need::Nothing, Range{.low = 0, .high = 1, .whole = true, .each = true}},
};

TEST(FromRequest, ARangedRowRefusesANumberOutsideItNamingTheKeyAndTheRange) {
  // The check uses the converted number but the message shows the value as sent. A count of 0.9 is
  // cut to 0, which is below 1, and is reported as 0.9; the text "-5" is reported in quotes. For a
  // list only the offending number is shown, so [1, 0, 7] reports 7.
  const struct {
    Json params;
    const char* refusal;
  } cases[] = {
      {{{"count", 0}}, "count must be a whole number of at least 1, got 0"},
      {{{"count", -5}}, "count must be a whole number of at least 1, got -5"},
      {{{"count", "-5"}}, "count must be a whole number of at least 1, got '-5'"},
      {{{"count", 0.9}}, "count must be a whole number of at least 1, got 0.9"},
      {{{"first", -1}}, "first must be a whole number of at least 0, got -1"},
      {{{"share", -5}}, "share must be a number from 0 to 1, got -5"},
      {{{"share", 1.5}}, "share must be a number from 0 to 1, got 1.5"},
      {{{"share", NAN}}, "share must be a number from 0 to 1, got nan"},
      {{{"share", "nan"}}, "share must be a number from 0 to 1, got 'nan'"},
      {{{"scale", INFINITY}}, "scale must be a finite number, got inf"},
      {{{"scale", -INFINITY}}, "scale must be a finite number, got -inf"},
      {{{"threshold", 2}}, "threshold must be a number of at most 1, got 2"},
      {{{"threshold", NAN}}, "threshold must be a number of at most 1, got nan"},
      {{{"frame", 101}}, "frame must be a whole number from 0 to 100, got 101"},
      {{{"labels", Json::array({1, 0, 7})}}, "labels must be a whole number from 0 to 1, got 7"},
      {{{"labels", Json::array({-1})}}, "labels must be a whole number from 0 to 1, got -1"},
      {{{"pins", Json::array({0, 1, 2})}}, "pins must be a whole number from 0 to 1, got 2"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { from_request<Bounded>(c.params, BOUNDED); }, ThrowsMessage<ValueError>(c.refusal))
        << json::dumps(c.params);
  }
  // The range check has to convert first, so a text that is no number fails with the conversion's
  // message and the bounds are never compared.
  EXPECT_THAT([] { from_request<Bounded>({{"threshold", "abc"}}, BOUNDED); },
              ThrowsMessage<ValueError>("threshold: could not convert string to float: 'abc'"));
  // This row's range is not marked each, so the list itself is handed to the integer conversion
  // and refused as a TypeError.
  EXPECT_THAT([] { from_request<Bounded>({{"frame", Json::array()}}, BOUNDED); },
              ThrowsMessage<TypeError>(
                  "frame: int() argument must be a string, a bytes-like object or a real number, not 'list'"));
}

TEST(FromRequest, ARangedRowTakesItsEdgesAndKeepsAJsonValueAsGiven) {
  // Both bounds are inclusive. The scale row has no bounds, so any finite number passes, even
  // -1e300.
  const Bounded low = from_request<Bounded>(
      {{"count", 1}, {"first", 0}, {"share", 0}, {"scale", -1e300}, {"threshold", "1"}, {"frame", 0},
       {"labels", Json::array({0, 1})}},
      BOUNDED);
  EXPECT_EQ(low.count, 1);
  EXPECT_EQ(low.first, 0);
  EXPECT_EQ(low.share, 0.0);
  EXPECT_EQ(low.scale, -1e300);
  EXPECT_EQ(low.threshold, "1");  // checked as a number, handed on as given
  EXPECT_EQ(low.labels, (std::vector<long long>{0, 1}));
  // 100.7 passes a highest value of 100 because the whole-number check compares 100. The null for
  // first returns from the check before any comparison, then reads as left out.
  const Bounded high = from_request<Bounded>({{"share", 1}, {"frame", 100.7}, {"first", nullptr}}, BOUNDED);
  EXPECT_EQ(high.share, 1.0);
  EXPECT_EQ(high.frame, 100.7);  // cut toward zero for the check only
  EXPECT_FALSE(high.first);      // null reads as left out, as without a range
  // A list option's range is its numbers': a value that is no list is read as the option reads it.
  EXPECT_EQ(from_request<Bounded>({{"pins", "all"}}, BOUNDED).pins, "all");
}

TEST(FromRequest, AValueReadOutsideATableIsCheckedTheSameWay) {
  // whole_in sets the whole flag itself, so the caller gives only the bounds; the text "16" is
  // converted just as a row would convert it.
  EXPECT_EQ(whole_in(Json("16"), "max_num_objects", Range{.low = 1}), 16);
  EXPECT_EQ(number_in(Json(0.25), "ratio", Range{.low = 0, .high = 1}), 0.25);
  EXPECT_THAT([] { whole_in(Json(0), "max_num_objects", Range{.low = 1}); },
              ThrowsMessage<ValueError>("max_num_objects must be a whole number of at least 1, got 0"));
  EXPECT_THAT([] { whole_in(Json("abc"), "max_num_objects", Range{.low = 1}); },
              ThrowsMessage<ValueError>("max_num_objects: invalid literal for int() with base 10: 'abc'"));
  // Infinity converts without complaint as a double and is then stopped by the range check, which
  // accepts finite numbers only.
  EXPECT_THAT([] { number_in(Json(INFINITY), "ratio", Range{.low = 0, .high = 1}); },
              ThrowsMessage<ValueError>("ratio must be a number from 0 to 1, got inf"));
}

TEST(FromKwargs, StaysStrictOverTheSameKinds) {
  // The same unknown key is ignored by from_request; here a name without a row is refused before
  // anything is read for it.
  EXPECT_THAT([] { from_kwargs<Request>({{"ignored", true}}, "run", REQUEST); },
              ThrowsMessage<TypeError>("run() got an unexpected keyword argument 'ignored'"));
  EXPECT_THAT([] { from_kwargs<Request>({{"count", nullptr}}, "run", REQUEST); },
              ThrowsMessage<TypeError>("run(): 'count' may not be None"));
  // The null is caught before the path reader runs, so this is a TypeError that names the call,
  // where from_request gives path_param's ValueError.
  EXPECT_THAT([] { from_kwargs<Request>({{"input", nullptr}}, "run", REQUEST); },
              ThrowsMessage<TypeError>("run(): 'input' may not be None"));
  // Null is accepted for kinds that can express it: the optional JSON member holds the null, while
  // the optional path is reset to none.
  const Request read = from_kwargs<Request>({{"given", nullptr}, {"input", "a"}, {"mask", nullptr}}, "run", REQUEST);
  EXPECT_TRUE(read.given && read.given->is_null());
  EXPECT_EQ(read.input, "a");
  EXPECT_FALSE(read.mask);
}

// What to_request writes is what from_request reads back: a value only where
// it differs from the struct's default, which a key left out reads as; a row
// the host must be given or is always sent, however it stands.
TEST(ToRequest, WritesWhatFromRequestReadsBack) {
  // flag, count, scale and name stay at their defaults, so their keys must be absent from the
  // written request.
  Request set;
  // Null differs from the default "default", so it has to be written; leaving the key out would
  // bring the default back.
  set.value = nullptr;
  set.given = Json::array({1, 2});
  set.frame = 12;
  set.margin = 1.5;
  set.label = "left";
  set.input = "/plates/a";
  set.mask = "/masks/a";
  set.ids = std::vector<long long>{3, 4};
  const Json written = to_request<Request>(set, REQUEST);
  // Compared as text, so the order of the keys counts as well as their values: they follow the
  // table's rows.
  EXPECT_EQ(written.dump(), R"({"value":null,"given":[1,2],"frame":12,"margin":1.5,"label":"left",)"
                            R"("input":"/plates/a","mask":"/masks/a","ids":[3,4]})");
  // The keys that were not written come back from the struct's own defaults, which is why reader
  // and writer must share one struct and table.
  const Request back = read(written);
  EXPECT_TRUE(back.value.is_null() && back.given == set.given && back.flag && back.count == 7 && back.frame == 12 &&
              back.margin == 1.5 && back.label == "left" && back.input == "/plates/a" && back.mask == "/masks/a" &&
              back.ids == set.ids);

  // A switch on by default is written when off, or the host would read it on.
  Request off;
  off.flag = false;
  EXPECT_EQ(to_request<Request>(off, REQUEST).dump(), R"({"flag":false})");
  EXPECT_FALSE(read(to_request<Request>(off, REQUEST)).flag);

  // Each case writes a default Request, so a key appears only through a need or an always row. An
  // always row on an empty optional still writes nothing, as there is no value to send. In the
  // last case the empty ids and frame say nothing and leave the key free, so the third row writes
  // count's 7 under "frame".
  const struct {
    const char* what;
    std::vector<Option<Request>> rows;
    Json expected;
  } rows[] = {
      {"a needed row at its default", {{"count", &Request::count, Need::Key}}, {{"count", 7}}},
      {"an always row at its default", {always("name", &Request::name)}, {{"name", "default"}}},
      {"an always row with no value", {always("label", &Request::label)}, Json::object()},
      {"a key read twice, written by its first row that says something",
       {{"frame", &Request::ids}, {"frame", &Request::frame}, always("frame", &Request::count)},
       {{"frame", 7}}},
  };
  for (const auto& c : rows) EXPECT_EQ(to_request<Request>(Request{}, c.rows), c.expected) << c.what;
}

}  // namespace
}  // namespace twk::options
