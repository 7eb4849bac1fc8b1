/*
 * Pins down, byte by byte, what dumps writes and what parse accepts, then checks the readers that
 * take typed members out of a parsed object. Tables of cases run through one loop where many
 * inputs share a check, and other tests build one document and look at it from several sides.
 * Several tests send text through parse and back through dumps, so an error on either side shows
 * up as a changed literal. The last tests share one theme: which calls treat a null as absent, and
 * whether a wrong kind gives a default, a null pointer, a TypeError or a KeyError.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::json {
namespace {

// Expected texts were produced once with the application's standard JSON
// library and kept as literals.
TEST(Dumps, FloatsReadLikeTheApplicationWritesThem) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows sit on both sides of each change of layout. 1e15 is still written in full while 1e16
  // takes an exponent, and 9999999999999998.0 is the last double below that border. At the small
  // end 0.0001 stays plain and 1e-05 does not. An exponent has a sign and at least two digits, a
  // whole number keeps its ".0", and 0.1 + 0.2 needs all 17 digits to read back as the same
  // double.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1.5e16, "1.5e+16"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {123456789.123, "123456789.123"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1.25e-7, "-1.25e-07"},
      {100.0, "100.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e5, "100000.0"},
      {-120000.0, "-120000.0"},
      {0.00012, "0.00012"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {-1e22, "-1e+22"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dumps(Json(c.value)), c.text);
  }
}

TEST(Dumps, LayoutOptionsMatchTheStandardWriter) {
  const Json v = parse(R"({"a": [1, 2, {"b": null, "c": []}, {}], "é": "ü𝄞\u007f\u0001\n\"\\/"})");
  struct Case {
    DumpOptions options;
    const char* text;
  };
  const Case cases[] = {
      {{},
       R"({"a": [1, 2, {"b": null, "c": []}, {}], "\u00e9": "\u00fc\ud834\udd1e\u007f\u0001\n\"\\/"})"},
      {{.indent = 2},
       "{\n  \"a\": [\n    1,\n    2,\n    {\n      \"b\": null,\n      \"c\": []\n    },\n    {}\n"
       "  ],\n  \"\\u00e9\": \"\\u00fc\\ud834\\udd1e\\u007f\\u0001\\n\\\"\\\\/\"\n}"},
      {{.indent = 0},
       "{\n\"a\": [\n1,\n2,\n{\n\"b\": null,\n\"c\": []\n},\n{}\n],\n"
       "\"\\u00e9\": \"\\u00fc\\ud834\\udd1e\\u007f\\u0001\\n\\\"\\\\/\"\n}"},
      {{.indent = -1},
       "{\n\"a\": [\n1,\n2,\n{\n\"b\": null,\n\"c\": []\n},\n{}\n],\n"
       "\"\\u00e9\": \"\\u00fc\\ud834\\udd1e\\u007f\\u0001\\n\\\"\\\\/\"\n}"},
      {{.ensure_ascii = false},
       "{\"a\": [1, 2, {\"b\": null, \"c\": []}, {}], \"é\": \"ü𝄞\x7f\\u0001\\n\\\"\\\\/\"}"},
      {{.separators = std::pair<std::string, std::string>{",", ":"}},
       R"({"a":[1,2,{"b":null,"c":[]},{}],"\u00e9":"\u00fc\ud834\udd1e\u007f\u0001\n\"\\/"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dumps(v, c.options), c.text);
  }
}

TEST(Dumps, SortKeysByCodePointAndKeepsInsertionOrderOtherwise) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = 2;
  v["B"] = 3;
  v["é"] = 4;
  v["_"] = 5;
  EXPECT_EQ(dumps(v), R"({"b": 1, "a": 2, "B": 3, "\u00e9": 4, "_": 5})");
  // Sorting changes the order of the output only by key: B is 0x42, _ is 0x5f, a is 0x61, b is
  // 0x62 and é is U+00E9, so capitals come before the underscore and accented letters after plain
  // ones.
  EXPECT_EQ(dumps(v, {.sort_keys = true}), R"({"B": 3, "_": 5, "a": 2, "b": 1, "\u00e9": 4})");
}

TEST(Dumps, ScalarsAndWholeNumbers) {
  // The largest 64-bit unsigned value does not fit a signed one, so it must go through the
  // writer's unsigned path; read as signed it would come out as -1.
  const Json v = Json::array({true, false, nullptr, -5, std::numeric_limits<std::uint64_t>::max()});
  EXPECT_EQ(dumps(v), "[true, false, null, -5, 18446744073709551615]");
}

TEST(Parse, ReadsNonFiniteNumbersAndKeepsOrder) {
  // White space before and after the document is skipped, so neither the leading blank nor the
  // final newline counts as extra data. 1e400 is beyond the range of a double and is read as
  // Infinity instead of being refused.
  const Json v = parse(" {\"z\": NaN, \"a\": [Infinity, -Infinity, 1e400, -2, 0.5]}\n");
  ASSERT_TRUE(v.is_object());
  // The first key must be z, as in the text; a container that sorts its keys would give a.
  EXPECT_EQ(v.begin().key(), "z");
  // NaN is unequal even to itself, so EXPECT_EQ could not check this value.
  EXPECT_TRUE(std::isnan(v["z"].get<double>()));
  EXPECT_EQ(v["a"][0].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["a"][1].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["a"][2].get<double>(), std::numeric_limits<double>::infinity());
  // A number without fraction or exponent stays an integer and does not become -2.0.
  EXPECT_TRUE(v["a"][3].is_number_integer());
  EXPECT_EQ(v["a"][4].get<double>(), 0.5);
}

TEST(Parse, DuplicateKeyKeepsLastValueAtFirstPlace) {
  // The third member overwrites the 1 stored under a, so a stays ahead of b. Dropping the old
  // entry and adding a new one would give b first.
  const Json v = parse(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(dumps(v), R"({"a": 3, "b": 2})");
}

TEST(Parse, EscapesAndSurrogates) {
  EXPECT_EQ(parse(R"("\ud834\udd1e \u00e9 \/ \t")").get<std::string>(), "𝄞 é / \t");
}

// The standard reader keeps an escaped lone surrogate in its text, so a file
// holding one is written back with the same escape, never with another value.
TEST(Parse, LoneSurrogatesAreWrittenBackAsRead) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("shot\ud800")", R"("shot\ud800")"},
      {R"("\udc00x")", R"("\udc00x")"},
      {R"("\ud800\ud800")", R"("\ud800\ud800")"},
      {R"("\ud800\u0041")", R"("\ud800A")"},
      {R"("\udbff\ue000")", R"("\udbff\ue000")"},
      {R"("\udfff\ud800")", R"("\udfff\ud800")"},
      {R"({"\ud83d": ["\ude00"]})", R"({"\ud83d": ["\ude00"]})"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},  // a pair is one character
  };
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(dumps(parse(text)), written) << text;
    // Written as they are, other characters are; a lone surrogate has no UTF-8 form.
    const std::string as_is = dumps(parse(text), {.ensure_ascii = false});
    // Reading the unescaped form again must lead to the same escaped text, so the lone surrogate
    // has to survive as an escape even with ensure_ascii off. The real pair travels as one
    // four-byte character here and turns back into two escapes.
    EXPECT_EQ(dumps(parse(as_is)), written) << text;
    // The loop variable text does not hide the namespace of that name, because a name before :: is
    // looked up only among namespaces and types.
    EXPECT_EQ(text::invalid_utf8_at(as_is), std::nullopt) << as_is;
  }
  // Its neighbours in the three-byte range stay as they are.
  EXPECT_EQ(dumps(parse(R"("\ud7ff\ud800\ue000")"), {.ensure_ascii = false}),
            "\"\xed\x9f\xbf\\ud800\xee\x80\x80\"");
}

TEST(Parse, ReadsEveryWellFormedUtf8Length) {
  // These characters lie at the edges of the UTF-8 lengths: U+007F is the last of one byte,
  // U+0080, U+0800 and U+10000 are the first of two, three and four, U+D7FF is the last before the
  // surrogates and U+10FFFF the last of all. DEL is accepted unescaped, unlike the control
  // characters below 0x20.
  EXPECT_EQ(parse("\"\x7f \xc2\x80 \xe0\xa0\x80 \xed\x9f\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf\"")
                .get<std::string>(),
            "\x7f \xc2\x80 \xe0\xa0\x80 \xed\x9f\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf");
}

// Many members, with repeated keys past the point where the reader indexes them.
TEST(Parse, LargeObjectKeepsFirstPlaceAndLastValue) {
  std::string text = "{";
  // Each round leaves a trailing comma, so the members added after the loop continue the same
  // object.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("k3": "again", "k99": "last", "k3": "third", "new": 0})";
  const Json v = parse(text);
  // The text has 104 members, of which three repeat k3 or k99, which leaves k0 to k99 and new.
  ASSERT_EQ(v.size(), 101u);
  auto it = v.begin();
  for (int i = 0; i < 100; ++i, ++it) EXPECT_EQ(it.key(), "k" + std::to_string(i));
  // The loop has moved the iterator past 100 keys, so it now stands on the 101st, which shows that
  // the repeats added no entry ahead of new.
  EXPECT_EQ(it.key(), "new");
  EXPECT_EQ(v["k3"], "third");
  EXPECT_EQ(v["k99"], "last");
  EXPECT_EQ(v["k4"], 4);
}

// Repeated keys among thousands, while the reader's index of them grows.
TEST(Parse, RepeatsWhileTheIndexGrowsKeepFirstPlaceAndLastValue) {
  std::string text = "{";
  std::vector<std::string> order;
  std::map<std::string, int> last;
  for (int i = 0; i < 5000; ++i) {
    // Every third key is taken from lower numbers, which mostly repeats one but not in every case.
    // At i = 8 the key is k1, seen before; at i = 11 it is k2, which is new, because i = 2 had
    // produced k0. Repeats and first sightings are therefore mixed throughout the growth.
    const std::string key = i % 3 == 2 ? "k" + std::to_string(i / 5) : "k" + std::to_string(i);
    // order and last are a simple model of the rule for duplicates: a key enters order only at its
    // first sighting, while its value is overwritten every time. The check on last must come
    // before the assignment below, which would make every key look known.
    if (!last.contains(key)) order.push_back(key);
    last[key] = i;
    text += (i ? ", \"" : "\"") + key + "\": " + std::to_string(i);
  }
  const Json v = parse(text + "}");
  // The walk below advances one iterator per expected key, so unequal sizes must end the test here
  // before it could run past the end.
  ASSERT_EQ(v.size(), order.size());
  auto it = v.begin();
  for (const std::string& key : order) {
    EXPECT_EQ(it.key(), key);
    EXPECT_EQ(*it, last[key]);
    ++it;
  }
}

// Whatever the writer gives, the reader takes back: both stop at the same depth.
TEST(Nesting, WriterAndReaderShareTheDepthLimit) {
  const auto nested = [](int levels, bool objects) {
    // The nesting is built from the inside out around a scalar, so two levels of arrays give
    // [[0]]. The scalar counts too: inside MAX_DEPTH brackets the reader meets it at depth
    // MAX_DEPTH, which is still allowed, and one more bracket puts it over the limit. Moving the
    // value at each step avoids copying the whole tree again for every level.
    Json v = 0;
    for (int i = 0; i < levels; ++i) {
      Json outer = objects ? Json::object() : Json::array();
      if (objects) {
        outer["k"] = std::move(v);
      } else {
        outer.push_back(std::move(v));
      }
      v = std::move(outer);
    }
    return v;
  };
  for (bool objects : {false, true}) {
    const Json deepest = nested(MAX_DEPTH, objects);
    EXPECT_EQ(parse(dumps(deepest)), deepest);
    // Indentation adds line breaks and spaces but must not change the depth that the reader
    // counts.
    EXPECT_EQ(parse(dumps(deepest, {.indent = 1})), deepest);

    const Json too_deep = nested(MAX_DEPTH + 1, objects);
    try {
      // The writer has to throw here; reaching the line after it is the failure.
      dumps(too_deep);
      ADD_FAILURE() << "wrote " << MAX_DEPTH + 1 << " levels";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Nesting too deep: more than 1000 levels");
    }
    std::string text;
    // The loop includes MAX_DEPTH itself, so it opens MAX_DEPTH + 1 containers. The text is put
    // together by hand because dumps refuses to write it.
    for (int i = 0; i <= MAX_DEPTH; ++i) text += objects ? "{\"k\": " : "[";
    text += "0" + std::string(MAX_DEPTH + 1, objects ? '}' : ']');
    try {
      parse(text);
      ADD_FAILURE() << "read " << MAX_DEPTH + 1 << " levels";
    } catch (const ValueError& e) {
      // Finding the prefix at position 0 means that the message starts with it. The column is left
      // open because it depends on the container: an array level takes one character and an object
      // level six.
      EXPECT_EQ(std::string(e.what()).rfind("Nesting too deep: line 1 column ", 0), 0u) << e.what();
    }
  }
}

TEST(Parse, RoundTripsEveryFloatForm) {
  for (double d : {0.1, 1e-05, 1.5e16, 123456789.123, 5e-324, -0.0}) {
    const Json v = parse(dumps(Json(d)));
    // Exact equality is intended, since the written digits must lead back to the same double, down
    // to the smallest one, 5e-324.
    EXPECT_EQ(v.get<double>(), d);
    // -0.0 equals 0.0 in a comparison, so only the sign bit shows whether the minus survived.
    EXPECT_EQ(std::signbit(v.get<double>()), std::signbit(d));
  }
}

TEST(Parse, ErrorsSayWhere) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and the char offset from 0. In the text with three lines the bracket is
  // character 9, third on its line, and is refused because a value must follow a comma. For 01 the
  // number ends after the 0, so the 1 is extra data. A string without its end is reported at its
  // opening quote, but a broken UTF-8 sequence is reported first, at its lead byte, even when the
  // text stops there.
  const Case cases[] = {
      {R"({"a": })", "Expecting value: line 1 column 7 (char 6)"},
      {"[1,2", "Expecting ',' delimiter: line 1 column 5 (char 4)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{a:1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"[1] x", "Extra data: line 1 column 5 (char 4)"},
      {R"("\x")", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"[\n  1,\n  ]", "Expecting value: line 3 column 3 (char 9)"},
      {"\"a\xff\"", "Invalid UTF-8 byte 0xff at: line 1 column 3 (char 2)"},
      {"\"\x80\"", "Invalid UTF-8 byte 0x80 at: line 1 column 2 (char 1)"},
      {"\"\xc0\xaf\"", "Invalid UTF-8 byte 0xc0 at: line 1 column 2 (char 1)"},      // overlong
      {"\"\xed\xa0\x80\"", "Invalid UTF-8 byte 0xed at: line 1 column 2 (char 1)"},  // surrogate
      {"\"\xf4\x90\x80\x80\"", "Invalid UTF-8 byte 0xf4 at: line 1 column 2 (char 1)"},
      {"[\"\xe2\x82\"]", "Invalid UTF-8 byte 0xe2 at: line 1 column 3 (char 2)"},  // cut off
      {"\"\xe2\x82", "Invalid UTF-8 byte 0xe2 at: line 1 column 2 (char 1)"},
  };
  for (const Case& c : cases) {
    try {
      parse(c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(TypedReaders, DefaultsConversionsAndWrongKinds) {
  // The type of the default selects the conversion: 3.9 is cut to 3 for an int and kept for a
  // double, and the text " 12 " is read as 12 despite its blanks. A null member, a missing one and
  // a value that is not an object all give the default.
  const Json params = parse(
      R"({"n": 3.9, "s": " 12 ", "flag": 0, "name": "plate", "none": null, "list": [1]})");
  EXPECT_EQ(get_or(params, "n", 0), 3);
  EXPECT_EQ(get_or(params, "s", 0), 12);
  EXPECT_EQ(get_or(params, "missing", 7), 7);
  EXPECT_EQ(get_or(params, "none", 7), 7);
  // The default is true, so a false result proves that the 0 was read.
  EXPECT_FALSE(get_or(params, "flag", true));
  EXPECT_DOUBLE_EQ(get_or(params, "n", 0.0), 3.9);
  EXPECT_EQ(get_or(params, "name", "x"), "plate");
  EXPECT_EQ(get_opt_str(params, "none"), std::nullopt);
  EXPECT_EQ(get_or(Json::array(), "n", 5), 5);
  try {
    get_or(params, "list", 0);
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "'list' must be a number, not list");
  }
  // A number is not turned into text, so this is a wrong kind. The line below differs: a text is
  // an accepted kind for a number, but "plate" cannot be converted, which makes it a ValueError.
  EXPECT_THROW(get_or(params, "n", std::string()), TypeError);
  EXPECT_THROW(get_or(params, "name", 0), ValueError);
}

TEST(TypedReaders, FieldReadsAKindOrRefusesNamingKeyAndKind) {
  const Json params = parse(R"({"n": 2, "name": "plate", "opts": {}, "none": null, "list": [1]})");
  struct Case {
    const char* key;
    Kind kind;
    const Json* quiet;    // with OnWrongKind::Absent
    const char* refusal;  // with OnWrongKind::Raise; none: the same as quiet
  };
  // The expected pointers lead into params itself, so params must stay alive and unchanged during
  // the loop. A row with a refusal expects a null pointer in quiet mode and the TypeError
  // otherwise. A null member counts as left out before its kind is looked at, so it is never
  // refused.
  const Case cases[] = {
      {"n", Kind::Number, &params["n"], nullptr},
      {"name", Kind::Number, &params["name"], nullptr},  // a text is read as a number later
      {"name", Kind::Text, &params["name"], nullptr},
      {"opts", Kind::Object, &params["opts"], nullptr},
      {"list", Kind::Any, &params["list"], nullptr},
      {"missing", Kind::Text, nullptr, nullptr},
      {"none", Kind::Object, nullptr, nullptr},
      {"n", Kind::Text, nullptr, "'n' must be a string, not int"},
      {"list", Kind::Number, nullptr, "'list' must be a number, not list"},
      {"name", Kind::Object, nullptr, "'name' must be an object, not str"},
      {"none", Kind::Any, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // This compares addresses, not contents: field must hand out the member itself and not an
    // equal copy.
    EXPECT_EQ(field(params, c.key, c.kind, OnWrongKind::Absent), c.quiet);
    if (c.refusal == nullptr) {
      // Without a fourth argument a wrong kind raises, so these rows must pass without an
      // exception in that mode too.
      EXPECT_EQ(field(params, c.key, c.kind), c.quiet);
      continue;
    }
    try {
      field(params, c.key, c.kind);
      ADD_FAILURE();
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
  // A value that is not an object has no members, so the result is a null pointer and not a
  // TypeError, even though the raising mode is in force.
  EXPECT_EQ(field(Json::array({1}), "n", Kind::Number), nullptr);
  EXPECT_EQ(field(Json("text"), "n"), nullptr);
}

// Where field reads a null as left out, member keeps it: a null given is
// not a key left out.
TEST(TypedReaders, MemberKeepsANullGiven) {
  const Json params = parse(R"({"n": 2, "none": null})");
  EXPECT_EQ(member(params, "n"), &params["n"]);
  // The result is the address of the stored null, which a caller can tell from the null pointer
  // given for a missing key.
  EXPECT_EQ(member(params, "none"), &params["none"]);
  EXPECT_EQ(member(params, "missing"), nullptr);
  EXPECT_EQ(member(Json::array({1}), "n"), nullptr);
  EXPECT_EQ(member(Json(), "n"), nullptr);
}

TEST(TypedReaders, RequiredTakesAPresentMemberOfItsKindAndRefusesTheRest) {
  const Json params = parse(R"({"n": 2, "name": "plate", "none": null, "list": [1]})");
  struct Case {
    Json object;
    const char* key;
    Kind kind;
    const char* refusal;  // none: the member is read
    bool missing;         // KeyError rather than TypeError
  };
  // An absent key, a null member and a value that is not an object all raise KeyError with just
  // the quoted key, whatever kind was asked for. Only a member that is present with the wrong kind
  // gives the TypeError that names both kinds.
  const Case cases[] = {
      {params, "n", Kind::Number, nullptr, false},
      {params, "name", Kind::Text, nullptr, false},
      {params, "list", Kind::Any, nullptr, false},
      {params, "missing", Kind::Any, "'missing'", true},
      {params, "none", Kind::Any, "'none'", true},
      {params, "none", Kind::Text, "'none'", true},
      {Json::array({1}), "n", Kind::Number, "'n'", true},
      {params, "n", Kind::Text, "'n' must be a string, not int", false},
      {params, "list", Kind::Number, "'list' must be a number, not list", false},
      {params, "name", Kind::Object, "'name' must be an object, not str", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.refusal == nullptr) {
      // Each case holds its own copy of the object, so the address is compared with the member of
      // that copy and not with the one in params.
      EXPECT_EQ(&required(c.object, c.key, c.kind), &c.object[c.key]);
      continue;
    }
    try {
      required(c.object, c.key, c.kind);
      ADD_FAILURE();
    } catch (const KeyError& e) {
      // The two handlers check the type of the exception against the table, so the right message
      // under the wrong type still fails.
      EXPECT_TRUE(c.missing);
      EXPECT_STREQ(e.what(), c.refusal);
    } catch (const TypeError& e) {
      EXPECT_FALSE(c.missing);
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace twk::json
