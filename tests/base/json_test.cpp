/*
 * Checks the strict JSON layer. parse_strict refuses repeated keys and malformed text, while
 * parse_noting_repeats keeps the last value and records where each repeat stood. The typed readers
 * check type and range with messages of a fixed wording, and Record reads a struct from an object
 * or from a positional array. The writers give compact or two-space text with shortest
 * round-tripping numbers. scan_members walks only the outermost members of text that may be cut
 * short. Camera, kCameras, Choice and read_choice serve as the sample types these readers are
 * tried on.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>

namespace {

using base::json::Json;

// Repeats are checked per object: the same key in nested or sibling objects passes, but one object
// holding a key twice fails at any depth.
TEST(StrictJson, RejectsRepeatedKeysAtAnyDepth) {
  EXPECT_FALSE(base::json::parse_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(base::json::parse_strict(R"({"x":{"b":1,"b":1}})"));
  EXPECT_FALSE(base::json::parse_strict(R"([{"k":1},{"k":2,"k":3}])"));
  // The same key in sibling objects is fine.
  EXPECT_TRUE(base::json::parse_strict(R"([{"k":1},{"k":2}])"));
  EXPECT_TRUE(base::json::parse_strict(R"({"a":{"a":{"a":1}}})"));
  // The error names the repeated key in backticks.
  EXPECT_EQ(base::json::parse_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");
}

TEST(StrictJson, RejectsMalformedText) {
  // A byte-order mark is not white space, at the start or anywhere else.
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "\"\xff\"", "01", "nul", "\xEF\xBB\xBF{}", "{}\xEF\xBB\xBF",
                           "{} x"}) {
    // The cases are empty text, an unclosed object, a trailing comma, a missing colon, bad UTF-8
    // in a string, a leading zero, a cut-short literal, a byte-order mark before or after, and
    // trailing content.
    EXPECT_FALSE(base::json::parse_strict(text)) << text;
  }
  // ASCII white space around the value, newlines included, is accepted.
  EXPECT_TRUE(base::json::parse_strict(" \t\r\n{}\n "));
}

TEST(StrictJson, RepeatedKeysCanBeNotedWithTheirPlace) {
  std::vector<base::json::RepeatedKey> repeated;
  auto doc = base::json::parse_noting_repeats(
      R"({"cmd":"x","args":{"path":"a","path":"b","s":{"fps":1,"k":[{"q":1,"q":2}],"fps":2}}})", repeated);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["args"]["path"], "b");  // the last value stands
  // Repeats are noted in the order their second occurrence is read: path first, then q inside the
  // array, then fps once the s object reaches its second fps. A path lists the keys from the root
  // down to the object; array indexes add nothing, so q sits under args, s, k.
  ASSERT_EQ(repeated.size(), 3u);
  EXPECT_EQ(repeated[0].path, (std::vector<std::string>{"args"}));
  EXPECT_EQ(repeated[0].key, "path");
  EXPECT_EQ(repeated[1].path, (std::vector<std::string>{"args", "s", "k"}));
  EXPECT_EQ(repeated[1].key, "q");
  EXPECT_EQ(repeated[2].path, (std::vector<std::string>{"args", "s"}));
  EXPECT_EQ(repeated[2].key, "fps");
}

// Each row says whether read_u32, read_u64 and read_i32 accept the text. 4294967295 and
// 18446744073709551615 are the u32 and u64 maxima, and -2147483649 is one below the i32 minimum.
// 1.0 fails every reader because it is written as a fraction, and strings, null and booleans never
// count.
TEST(StrictJson, IntegerReadersTakeOnlyWholeNumbersInRange) {
  struct Case {
    const char* text;
    bool u32_ok;
    bool u64_ok;
    bool i32_ok;
  };
  const Case cases[] = {
      {"0", true, true, true},
      {"4294967295", true, true, false},
      {"4294967296", false, true, false},
      {"-1", false, false, true},
      {"1.0", false, false, false},
      {"1.5", false, false, false},
      {"\"1\"", false, false, false},
      {"null", false, false, false},
      {"true", false, false, false},
      {"18446744073709551615", false, true, false},
      {"-2147483649", false, false, false},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.text);
    EXPECT_EQ(base::json::read_u32(v).has_value(), c.u32_ok) << c.text;
    EXPECT_EQ(base::json::read_u64(v).has_value(), c.u64_ok) << c.text;
    EXPECT_EQ(base::json::read_i32(v).has_value(), c.i32_ok) << c.text;
  }
  // Messages name what was found, its kind and text, then the type that was expected.
  EXPECT_EQ(base::json::read_u32(Json::parse("1.5")).error(), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(base::json::read_u32(Json::parse("4294967296")).error(),
            "invalid value: integer `4294967296`, expected u32");
  // read_f64 takes a number written as an integer but not a number in a string.
  EXPECT_TRUE(base::json::read_f64(Json::parse("3")).has_value());
  EXPECT_FALSE(base::json::read_f64(Json::parse("\"3\"")).has_value());
}

enum class Camera { Player, Victim, Bullet };
constexpr std::pair<std::string_view, Camera> kCameras[] = {
    {"player", Camera::Player}, {"victim", Camera::Victim}, {"bullet", Camera::Bullet}};

// read_enum accepts the exact lowercase word, or an object whose single key names the variant.
TEST(StrictJson, EnumerationsFromWordOrOneKeyObject) {
  EXPECT_EQ(base::json::read_enum(Json("victim"), kCameras).value(), Camera::Victim);
  EXPECT_EQ(base::json::read_enum(Json::parse(R"({"bullet":null})"), kCameras).value(), Camera::Bullet);
  EXPECT_FALSE(base::json::read_enum(Json("Victim"), kCameras));
  EXPECT_FALSE(base::json::read_enum(Json::parse(R"({"bullet":1,"victim":2})"), kCameras));
  // The one key's value must be null, as a word's object form carries nothing else.
  EXPECT_EQ(base::json::read_enum(Json::parse(R"({"bullet":1})"), kCameras).error(),
            "invalid type: integer `1`, expected unit");
  EXPECT_FALSE(base::json::read_enum(Json::parse(R"({"bullet":{}})"), kCameras));
  EXPECT_FALSE(base::json::read_enum(Json(1), kCameras));
  // The unknown-variant message lists every name in table order, joining the last with "or".
  EXPECT_EQ(base::json::read_enum(Json("x"), kCameras).error(),
            "unknown variant `x`, expected `player`, `victim` or `bullet`");
}

struct Choice {
  std::string id;
  Camera camera;
  bool slow;
};

// Record::open takes the field names in positional order plus the type name used in messages. Each
// VEL_TRY returns the first error at once. An absent slow, or one given as null (see the object
// with "slow":null below), falls back to false.
base::Result<Choice> read_choice(const Json& v) {
  VEL_TRY(auto r, base::json::Record::open(v, {"id", "camera", "slow"}, "struct Choice"));
  Choice c;
  VEL_TRY(c.id, r.required("id", base::json::read_string));
  VEL_TRY(c.camera, r.required("camera", [](const Json& j) { return base::json::read_enum(j, kCameras); }));
  VEL_TRY(auto slow, r.optional("slow", base::json::read_bool));
  c.slow = slow.value_or(false);
  return c;
}

TEST(StrictJson, RecordsAsObjectsOrArraysInFieldOrder) {
  // In object form, keys outside the field list, such as extra, are ignored and order does not
  // matter.
  auto from_object = read_choice(Json::parse(R"({"camera":"bullet","id":"k1","extra":[1,2]})"));
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(from_object->id, "k1");
  EXPECT_EQ(from_object->camera, Camera::Bullet);
  EXPECT_FALSE(from_object->slow);

  // In array form, values are taken by field order: id, camera, then slow.
  auto from_array = read_choice(Json::parse(R"(["k2","victim",true])"));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->id, "k2");
  EXPECT_TRUE(from_array->slow);

  EXPECT_EQ(read_choice(Json::parse(R"({"id":"k"})")).error(), "missing field `camera`");
  // An array longer than the field list is refused, though unknown keys in an object are not.
  EXPECT_FALSE(read_choice(Json::parse(R"(["k","victim",true,1])")));
  EXPECT_TRUE(read_choice(Json::parse(R"({"id":"k","camera":"victim","slow":null,"x":1})")).has_value());
  EXPECT_FALSE(read_choice(Json::parse(R"({"id":1,"camera":"victim"})")));
  EXPECT_FALSE(read_choice(Json("k")));
}

// Ordered keeps insertion order, so b is written before a. The pretty form ends at the closing
// brace with no newline.
TEST(StrictJson, WritesCompactAndTwoSpaceIndentWithoutTrailingNewline) {
  base::json::Ordered v;
  v["b"] = 1;
  v["a"] = {{"x", true}};
  EXPECT_EQ(base::json::dump_compact(v), R"({"b":1,"a":{"x":true}})");
  EXPECT_EQ(base::json::dump_pretty(v), "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": true\n  }\n}");
  base::json::Ordered empty;
  empty["o"] = base::json::Ordered::object();
  empty["l"] = base::json::Ordered::array();
  empty["n"] = {1, "t\u00b7\"", nullptr};
  EXPECT_EQ(base::json::dump_pretty(empty), "{\n  \"o\": {},\n  \"l\": [],\n  \"n\": [\n    1,\n    \"t\u00b7\\\"\",\n    null\n  ]\n}");
  // Bytes outside UTF-8 become the replacement character in compact output, while dump_pretty
  // given true throws type_error instead.
  EXPECT_EQ(base::json::dump_compact(base::json::Ordered("a\xff")), "\"a\xEF\xBF\xBD\"");
  EXPECT_THROW(base::json::dump_pretty(base::json::Ordered("a\xff"), true), base::json::Ordered::type_error);
}

// The cases fix where the exponent form begins: 0.00001 stays decimal while 0.000001 becomes 1e-6,
// and 1234567890123456.0 stays decimal while 1e16 does not. Whole values keep a trailing .0.
TEST(StrictJson, FractionsInTheShortestFormThatReadsBack) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {30.0, "30.0"},
      {0.73, "0.73"},
      {-2.5, "-2.5"},
      {12.345, "12.345"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(base::json::number_text(v), text);
    // back starts at 1, so a failed from_chars cannot pass for the zero cases.
    double back = 1;
    std::from_chars(text, text + std::strlen(text), back);
    EXPECT_EQ(back, v) << text;
  }
  base::json::Ordered doc;
  doc["x"] = 1e-7;
  // NaN has no JSON form and is written as null, while the integer 7 keeps no fraction.
  doc["n"] = std::nan("");
  doc["i"] = 7;
  EXPECT_EQ(base::json::dump_compact(doc), R"({"x":1e-7,"n":null,"i":7})");
}

TEST(MemberScan, FindsTheOutermostMembersOnly) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;  // key, value text
    base::json::ScanEnd end;
  };
  using E = base::json::ScanEnd;
  // Each case gives the text, each outermost member's key with its raw value text, and how the
  // scan ended.
  const Case cases[] = {
      {R"( { } )", {}, E::Complete},
      {R"({"a":1,"b" : [1,{"c":"]}"}] ,"d":"x\"y","e":{"f":{}}})",
       {{"a", "1"}, {"b", R"([1,{"c":"]}"}])"}, {"d", R"("x\"y")"}, {"e", R"({"f":{}})"}},
       E::Complete},
      // A key inside a string, or inside a nested object, is not a member of the outer object.
      {R"({"s":"\"body64\":\"QQ==\"","args":{"body64":"QQ=="}})",
       {{"s", R"("\"body64\":\"QQ==\"")"}, {"args", R"({"body64":"QQ=="})"}}, E::Complete},
      // Escaped keys are compared decoded; an escaped backslash does not hide the closing quote.
      {R"({"body\u0036\u0034":"QQ==","k\\":true})", {{"body64", R"("QQ==")"}, {"k\\", "true"}}, E::Complete},
      {R"({"id":7,"body64":"QUFB)", {{"id", "7"}}, E::CutShort},
      {R"({"id":12)", {}, E::CutShort},  // the number may go on
      {R"({"id":"a\")", {}, E::CutShort},
      {R"({"id":1 "x":2})", {{"id", "1"}}, E::Malformed},
      {R"({"id":,"x":2})", {}, E::Malformed},
      {R"(["id",1])", {}, E::Malformed},
      {R"({id:1})", {}, E::Malformed},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> seen;
    auto end = base::json::scan_members(c.text, [&](const base::json::MemberSpan& m) {
      // m.begin and m.end are offsets into the text with end exclusive, so substr gets their
      // difference as the length.
      seen.emplace_back(m.key, c.text.substr(m.begin, m.end - m.begin));
      return true;
    });
    EXPECT_EQ(seen, c.members) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
  }
  int visits = 0;
  // Returning false stops the scan after that member: visits becomes 1 and 1 < 1 is false, so it
  // ends Stopped before reaching b.
  EXPECT_EQ(base::json::scan_members(R"({"a":1,"b":2})", [&](const auto&) { return ++visits < 1; }),
            base::json::ScanEnd::Stopped);
  EXPECT_EQ(visits, 1);
}

}  // namespace
