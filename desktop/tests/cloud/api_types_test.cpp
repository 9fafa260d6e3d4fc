/*
 * Checks how JSON answers of the service are decoded and then turned into the compact JSON used
 * over IPC. The first test reduces the five decoders to accept or refuse, and the second looks at
 * decoded values. The later tests start from a filled ContextItem or a stats answer, convert it to
 * the history or statistics form and compare the result with an exact expectation. Apart from the
 * single-answer checks, each test walks a local table of named rows, so a new rule usually needs
 * only a new row.
 */
#include "cloud/api_types.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace shotharbor::api {
namespace {

// Whether each decoder takes or refuses a text: the strictness rules shared by
// every answer of the service.
TEST(ApiAnswerDecodingTest, AcceptsOnlyWellFormedAnswers) {
  using Decoder = std::function<bool(std::string_view)>;
  // The decoders return different result types; keeping only has_value() gives them one signature,
  // so a single table can mix them.
  const Decoder error = [](std::string_view t) { return decode_error_response(t).has_value(); };
  const Decoder capture = [](std::string_view t) { return decode_capture_file_response(t).has_value(); };
  const Decoder capabilities = [](std::string_view t) { return decode_capabilities_response(t).has_value(); };
  const Decoder context = [](std::string_view t) { return decode_context_response(t).has_value(); };
  const Decoder stats = [](std::string_view t) { return decode_stats_response(t).has_value(); };

  struct Case {
    const char* name;
    // Must refer to one of the named Decoder objects above, which outlive the table. A lambda
    // written directly in a row would bind to a temporary std::function and leave a dangling
    // reference once the vector has copied the row.
    const Decoder& decoder;
    // An owning string, because the nesting rows build their text at run time.
    std::string text;
    bool accepted;
  };
  // Most rows sit on one side of a boundary. The outer object counts as one level, so 127 arrays
  // inside it make 128 and pass, while 128 arrays make 129 and fail. Repeating a key the decoder
  // reads is refused, but repeating an unknown one is not. Null passes for optional values such as
  // error, tier or by_type, yet fails for the required id and items. Counts must be written as
  // plain integers: 1.0 and 1e2 fail although their values are whole. 4294967295 is the largest
  // 32-bit count and 18446744073709551615 the largest 64-bit size; one more is refused.
  const std::vector<Case> cases = {
      {"id only", capture, R"({"id":"abc"})", true},
      {"keys in any order, unknown keys ignored", capture, R"({"extra":[1,{"x":2}],"id":"abc"})", true},
      {"white space after the object", capture, "{\"id\":\"abc\"} \n\t", true},
      {"empty body", capture, "", false},
      {"id missing", capture, R"({})", false},
      {"id null", capture, R"({"id":null})", false},
      {"id a number", capture, R"({"id":42})", false},
      {"id given twice", capture, R"({"id":"a","id":"b"})", false},
      {"unknown key given twice", capture, R"({"id":"a","x":1,"x":2})", true},
      {"text after the object", capture, R"({"id":"a"} {"id":"b"})", false},
      {"trailing garbage", capture, R"({"id":"a"}x)", false},
      {"an array, not an object", capture, R"(["a"])", false},
      {"not JSON", capture, "<html>Forbidden</html>", false},
      {"nested 128 deep", capture, R"({"id":"a","x":)" + std::string(127, '[') + std::string(127, ']') + "}", true},
      {"nested 129 deep", capture, R"({"id":"a","x":)" + std::string(128, '[') + std::string(128, ']') + "}", false},

      {"error text", error, R"({"error":"boom"})", true},
      {"error null", error, R"({"error":null})", true},
      {"error absent", error, R"({"detail":"x"})", true},
      {"error a number", error, R"({"error":5})", false},
      {"error twice", error, R"({"error":"a","error":"b"})", false},

      {"capabilities empty", capabilities, R"({})", true},
      {"capture null", capabilities, R"({"tier":null,"capture":null})", true},
      {"capture flag not a boolean", capabilities, R"({"capture":{"snap_page":1}})", false},
      {"capture flag twice", capabilities, R"({"capture":{"add_file":true,"add_file":false}})", false},
      {"unknown key twice inside capture", capabilities, R"({"capture":{"x":1,"x":1}})", true},
      {"capture a list", capabilities, R"({"capture":[]})", false},
      {"tier a number", capabilities, R"({"tier":1})", false},

      {"context with items", context, R"({"items":[{"id":"a"},{"id":"b","title":null}]})", true},
      {"items empty", context, R"({"items":[]})", true},
      {"items missing", context, R"({})", false},
      {"items null", context, R"({"items":null})", false},
      {"item id a number", context, R"({"items":[{"id":"a"},{"id":7}]})", false},
      {"item not an object", context, R"({"items":["a"]})", false},
      {"item key twice", context, R"({"items":[{"id":"a","title":"x","title":"y"}]})", false},
      {"created_at a number", context, R"({"items":[{"id":"a","created_at":17}]})", false},

      {"stats empty", stats, R"({})", true},
      {"counts at their limits", stats, R"({"total_items":4294967295,"storage_used":18446744073709551615})", true},
      {"count negative", stats, R"({"total_items":-1})", false},
      {"count with a fraction", stats, R"({"total_items":1.5})", false},
      {"count as a whole float", stats, R"({"total_items":1.0})", false},
      {"count with an exponent", stats, R"({"total_items":1e2})", false},
      {"count above 32 bits", stats, R"({"total_items":4294967296})", false},
      {"size above 64 bits", stats, R"({"storage_used":18446744073709551616})", false},
      {"count as text", stats, R"({"streak":"3"})", false},
      {"by_type null", stats, R"({"by_type":null})", true},
      {"by_type count negative", stats, R"({"by_type":{"link":-2}})", false},
      {"count given twice", stats, R"({"total_items":1,"total_items":2})", false},
      {"bucket without count", stats, R"({"captures_by_month":[{"period":"2024-01"}]})", false},
      {"bucket without period", stats, R"({"captures_by_year":[{"count":3}]})", false},
      {"bucket count out of range", stats, R"({"captures_by_month":[{"period":"p","count":4294967296}]})", false},
      {"bucket list null", stats, R"({"captures_by_month":null})", true},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(c.decoder(c.text), c.accepted) << c.name << ": " << c.text;
  }
}

TEST(ApiAnswerDecodingTest, ReadsTheValuesOfEachAnswer) {
  // new_flag holds a number, which would be refused for a known flag but is ignored under an
  // unknown name.
  auto capabilities =
      decode_capabilities_response(R"({"tier":"pro","capture":{"snap_page":false,"drop_audio":null,"new_flag":1}})");
  // ASSERT leaves the test on failure, before the lines below dereference an empty result. The
  // error text is read only in that case.
  ASSERT_TRUE(capabilities) << capabilities.error();
  EXPECT_EQ(capabilities->tier, "pro");
  ASSERT_TRUE(capabilities->capture);
  EXPECT_EQ(capabilities->capture->snap_page, false);
  // save_link is absent and drop_audio is null; both come out as nullopt, distinct from an
  // explicit false.
  EXPECT_EQ(capabilities->capture->save_link, std::nullopt);
  EXPECT_EQ(capabilities->capture->drop_audio, std::nullopt);

  auto error = decode_error_response(R"({"error":"Plan limit"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error, "Plan limit");
}

// ---------------------------------------------------------------- HistoryItem

TEST(HistoryItemTest, FillsDefaultsAndCutsThePreviewByCharacters) {
  // 150 characters, a third of them two or three bytes long in UTF-8.
  std::string long_text;
  // Each round adds 3 characters in 1 + 2 + 3 = 6 bytes, so the whole text takes 300 bytes.
  for (int i = 0; i < 50; ++i) long_text += "a\u00e9\u20ac";
  std::string first_hundred;
  // 33 rounds give 99 characters and the final "a" makes 100, in 199 bytes. Cutting at 100 bytes
  // instead would stop after 16 rounds plus "a", the two-byte character and the first byte of the
  // three-byte one, leaving broken UTF-8.
  for (int i = 0; i < 33; ++i) first_hundred += "a\u00e9\u20ac";
  first_hundred += "a";

  struct Case {
    const char* name;
    // Rows fill both structs by position, so reordering their fields would shift values without
    // necessarily failing to compile.
    ContextItem item;
    HistoryItem expected;
  };
  // Defaults replace only missing values: no title gives "Untitled", while an empty title stays
  // empty. The time is passed on as text without parsing, as "yesterday" shows, and a shortened
  // preview gets no ellipsis.
  const std::vector<Case> cases = {
      {"only an id",
       {"i1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {"i1", "Untitled", "file", "", std::nullopt, std::nullopt}},
      {"every field",
       {"i2", "Notes", "text", "2024-05-01T10:00:00Z", "hello"},
       {"i2", "Notes", "text", "2024-05-01T10:00:00Z", std::nullopt, "hello"}},
      {"empty title and text stay empty",
       {"i3", "", "link", "yesterday", ""},
       {"i3", "", "link", "yesterday", std::nullopt, ""}},
      {"long text",
       {"i4", std::nullopt, std::nullopt, std::nullopt, long_text},
       {"i4", "Untitled", "file", "", std::nullopt, first_hundred}},
      {"exactly 100 characters kept whole",
       {"i5", std::nullopt, std::nullopt, std::nullopt, std::string(100, 'x')},
       {"i5", "Untitled", "file", "", std::nullopt, std::string(100, 'x')}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_history_item(c.item), c.expected) << c.name;
  }
}

TEST(HistoryItemTest, WritesAllSixKeysInOrder) {
  HistoryItem item{"i1", "T", "file", "", std::nullopt, std::nullopt};
  // The comparison is on exact text, so key order counts and empty optionals must appear as null
  // instead of being left out. A JSON type that sorts its keys would put capturedAt first and
  // fail.
  EXPECT_EQ(to_ipc_json(item).dump(),
            R"({"id":"i1","title":"T","type":"file","capturedAt":"","thumbnailUrl":null,"previewText":null})");
}

// ---------------------------------------------------------------- LibraryStats

TEST(LibraryStatsTest, MapsTheAnswerWithItsDefaults) {
  struct Case {
    const char* name;
    std::string answer;
    std::string expected_json;
  };
  // The default storage limit is 1073741824 bytes, 1024 * 1024 * 1024, and applies only when the
  // key is absent, since an explicit 0 is kept. A limit of 5000000000 does not fit in 32 bits, so
  // narrowing it anywhere on the way would show up here. Month buckets keep the order they arrived
  // in, 2024-02 before 2024-01, and lose their unknown keys.
  const std::vector<Case> cases = {
      {"empty answer", "{}",
       R"({"totalItems":0,"itemsThisWeek":0,"itemsThisMonth":0,)"
       R"("byType":{"screenshots":0,"links":0,"text":0,"audio":0,"files":0},)"
       R"("storageUsed":0,"storageLimit":1073741824,"streak":0,"capturesByMonth":[],"capturesByYear":[]})"},
      {"only links by type, limit 0 kept", R"({"by_type":{"link":4},"storage_limit":0})",
       R"({"totalItems":0,"itemsThisWeek":0,"itemsThisMonth":0,)"
       R"("byType":{"screenshots":0,"links":4,"text":0,"audio":0,"files":0},)"
       R"("storageUsed":0,"storageLimit":0,"streak":0,"capturesByMonth":[],"capturesByYear":[]})"},
      {"everything",
       R"({"captures_by_year":[{"period":"2024","count":9}],"streak":3,"storage_limit":5000000000,)"
       R"("storage_used":123,"by_type":{"screenshot":1,"link":2,"text":3,"audio":4,"file":5},)"
       R"("items_this_month":7,"items_this_week":6,"total_items":15,)"
       R"("captures_by_month":[{"period":"2024-02","count":5,"extra":true},{"period":"2024-01","count":4}]})",
       R"({"totalItems":15,"itemsThisWeek":6,"itemsThisMonth":7,)"
       R"("byType":{"screenshots":1,"links":2,"text":3,"audio":4,"files":5},)"
       R"("storageUsed":123,"storageLimit":5000000000,"streak":3,)"
       R"("capturesByMonth":[{"period":"2024-02","count":5},{"period":"2024-01","count":4}],)"
       R"("capturesByYear":[{"period":"2024","count":9}]})"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_stats_response(c.answer);
    // Unlike the EXPECT below, a failure here ends the whole test and skips the remaining rows,
    // because decoded would hold nothing to convert.
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(to_ipc_json(to_library_stats(*decoded)).dump(), c.expected_json) << c.name;
  }
}

}  // namespace
}  // namespace shotharbor::api
