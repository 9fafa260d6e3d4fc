#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shotharbor {
namespace {

// `depth` containers, each holding the next; the innermost holds 1.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(depth, '}');
}

TEST(JsonReader, NestingUpToTheLimitReadsAndDeeperIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"arrays 127", nested_arrays(127), true},
      {"arrays 128", nested_arrays(JSON_DEPTH_LIMIT), true},
      {"arrays 129", nested_arrays(129), false},
      {"objects 127", nested_objects(127), true},
      {"objects 128", nested_objects(JSON_DEPTH_LIMIT), true},
      {"objects 129", nested_objects(129), false},
      {"mixed 129", R"({"a":)" + nested_arrays(128) + "}", false},
      // Deep enough to have cost gigabytes; refused long before its end.
      {"arrays 65000, never closed", std::string(65'000, '['), false},
      {"siblings do not add up", "[" + nested_arrays(127) + "," + nested_arrays(127) + "]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_noting_duplicates(c.text);
    EXPECT_EQ(parsed.has_value(), c.reads);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), "not valid JSON (nested deeper than 128 levels)");
    }
  }
  auto deepest = parse_json_noting_duplicates(nested_arrays(128));
  ASSERT_TRUE(deepest);
  const nlohmann::json* inner = &deepest->value;
  for (int i = 0; i < 128; ++i) inner = &inner->at(0);
  EXPECT_EQ(*inner, 1);
}

TEST(JsonReader, DuplicatesCarryThePointerOfTheirObject) {
  const std::string text = R"({
    "a": 1, "a": 2,
    "list": [0, {"k": 1, "k": 2}, [{"x/y~": {"z": 1, "z": 1}}]],
    "gone": {"inner": 1, "inner": 2}, "gone": {"kept": 1},
    "stays": [{"d": 1, "d": 1}], "stays": 3
  })";
  auto parsed = parse_json_noting_duplicates(text);
  ASSERT_TRUE(parsed) << parsed.error();
  // The repetitions inside a replaced object went with it; those inside a
  // replaced array too.
  const std::vector<DuplicateKey> expected = {
      {"", "a"},
      {"/list/1", "k"},
      {"/list/2/0/x~1y~0", "z"},
      {"", "gone"},
      {"", "stays"},
  };
  EXPECT_EQ(parsed->duplicates, expected);
  EXPECT_EQ(parsed->value["gone"], nlohmann::json::parse(R"({"kept": 1})"));
  EXPECT_EQ(parsed->value["a"], 2);
}

TEST(JsonReader, ATextLongerThanItsLimitIsNotRead) {
  EXPECT_TRUE(parse_json_noting_duplicates(R"({"a":"bc"})", 10));
  auto longer = parse_json_noting_duplicates(R"({"a":"bcd"})", 10);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), "not valid JSON (longer than 10 bytes)");
  auto broken = parse_json_noting_duplicates(R"({"a":})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "not valid JSON (parsing stopped at byte 6)");
}

}  // namespace
}  // namespace shotharbor
