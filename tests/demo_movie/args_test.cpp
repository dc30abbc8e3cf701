// Reading the argument records of the kill and plan commands from untrusted JSON.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "demo_movie/director.hpp"

namespace demo_movie::director {
namespace {

// Parses strictly and fails the current test on bad text, but still returns null JSON so the
// caller can carry on.
nlohmann::json parse(std::string_view text) {
  auto v = base::json::parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nlohmann::json());
}

TEST(ReadChoices, ObjectsAndArraysOfTheValues) {
  // A choice may be an object, with keys in any order and extra keys ignored, or a three-element
  // array of id, camera and slow. A camera given as an object takes its key, so {"victim":null} is
  // victim, and "cinematic" also reads as victim.
  const auto got = read_choices(parse(
      R"([{"id":"10432-7","camera":"bullet","slow":true},["5-1","player",false],)"
      R"({"slow":false,"extra":[1,{"x":2}],"camera":{"victim":null},"id":"6-2"},)"
      R"({"id":"7-3","camera":"cinematic","slow":true}])"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<KillChoice>{{"10432-7", KillCamera::bullet, true},
                                           {"5-1", KillCamera::player, false},
                                           {"6-2", KillCamera::victim, false},
                                           {"7-3", KillCamera::victim, true}}));
  EXPECT_EQ(read_choices(parse("[]")), std::vector<KillChoice>{});
}

TEST(ReadChoices, RefusesWhatIsNotAKillChoice) {
  // Only cases with a text fix the exact message; the nullptr cases just have to fail. An array
  // with too few elements reports the first missing field by name, one with too many reports its
  // length, and a bare string is refused as a whole.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"1-2","camera":"player","slow":true})", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {R"([{"camera":"player","slow":true}])", "missing field `id`"},
      {R"([{"id":"1-2","slow":true}])", "missing field `camera`"},
      {R"([{"id":"1-2","camera":"player"}])", "missing field `slow`"},
      {R"([["1-2","player"]])", "missing field `slow`"},
      {R"([["1-2","player",true,1]])", "invalid length 4, expected struct KillChoice with 3 elements"},
      {R"([{"id":12,"camera":"player","slow":true}])", "invalid type: integer `12`, expected a string"},
      {R"([{"id":"1-2","camera":"player","slow":1}])", "invalid type: integer `1`, expected a boolean"},
      {R"([{"id":"1-2","camera":"player","slow":null}])", "invalid type: null, expected a boolean"},
      {R"([{"id":"1-2","camera":"Bullet","slow":true}])", nullptr},
      {R"([{"id":"1-2","camera":"drone","slow":true}])", nullptr},
      {R"([{"id":"1-2","camera":{"player":null,"victim":null},"slow":true}])", nullptr},
      {R"([{"id":"1-2","camera":3,"slow":true}])", nullptr},
      {R"(["1-2"])", "invalid type: string \"1-2\", expected struct KillChoice"},
  };
  for (const auto& [text, error] : cases) {
    const auto got = read_choices(parse(text));
    ASSERT_FALSE(got) << text;
    if (error != nullptr) {
      EXPECT_EQ(got.error(), error) << text;
    }
  }
  // The message for an unknown camera lists the four names that are accepted.
  EXPECT_EQ(read_camera(parse(R"("drone")")).error(),
            "unknown variant `drone`, expected `player`, `victim`, `bullet` or `cinematic`");
}

TEST(ReadChoices, AKeyGivenTwiceIsRefusedWhenTheArgumentsAreParsed) {
  // The repeated key is caught by parse_strict, before read_choices ever runs.
  EXPECT_FALSE(base::json::parse_strict(R"([{"id":"1-2","id":"1-3","camera":"player","slow":true}])"));
}

TEST(ReadDirection, DefaultsAndForms) {
  // The defaults are intro on and 3.5 lead seconds. Null, an empty object and an empty array keep
  // both defaults, a null field keeps its default, unknown keys are ignored and a negative lead is
  // accepted. The array form is intro then lead, so [false, 20] gives no intro and 20 seconds.
  const std::pair<const char*, Direction> cases[] = {
      {"null", {true, 3.5}},
      {"{}", {true, 3.5}},
      {"[]", {true, 3.5}},
      {R"({"intro":false})", {false, 3.5}},
      {R"({"leadSeconds":5})", {true, 5.0}},
      {R"({"leadSeconds":-2.5,"other":1})", {true, -2.5}},
      {R"({"intro":null,"leadSeconds":null})", {true, 3.5}},
      {"[false]", {false, 3.5}},
      {"[false, 20]", {false, 20.0}},
      {"[null, 1e3]", {true, 1000.0}},
  };
  for (const auto& [text, want] : cases) {
    const auto got = read_direction(parse(text));
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, want) << text;
  }
  // Wrong field types, a three-element array, and a bare boolean or string are all refused.
  for (const char* bad : {R"({"intro":"yes"})", R"({"leadSeconds":"5"})", "[true, 2, 3]", "true", R"("fast")"}) {
    EXPECT_FALSE(read_direction(parse(bad))) << bad;
  }
}

TEST(ParsePlayer, UnsignedDecimalElsePlayerNotInDemo) {
  // Only unsigned decimal text is accepted, with an optional leading plus. An empty string, a lone
  // plus, a minus sign, trailing letters, or one more than the largest 64-bit value all give
  // playerNotInDemo.
  EXPECT_EQ(parse_player("76561198000000001"), 76561198000000001u);
  EXPECT_EQ(parse_player("+7"), 7u);
  for (const char* bad : {"", "+", "-7", "7x", "18446744073709551616"}) {
    EXPECT_EQ(parse_player(bad), base::Result<PlayerId>(base::fail("playerNotInDemo"))) << bad;
  }
}

}  // namespace
}  // namespace demo_movie::director
