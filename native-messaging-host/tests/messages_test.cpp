// Reading request objects and writing replies, in process.

#include "messages.hpp"
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace shotharbor::native_host {
namespace {

TEST(NativeHostMessages, ReadsTheFieldsOfARequest) {
  struct Case {
    const char* json;
    std::optional<std::string> capture_type, api_key, api_base, web_base;
  };
  const Case cases[] = {
      {R"({"type":"X","capture_type":"window","api_key":"k","api_base":"a","web_base":"w"})", "window", "k", "a", "w"},
      {R"({"type":"X","capture_type":null,"api_key":null,"api_base":null,"web_base":null})", {}, {}, {}, {}},
      {R"({"api_base":"","type":"X","unknown":"x","unknown":[{"api_key":1}]})", {}, {}, "", {}},
      {"\n{ \"type\" : \"X\" , \"api_key\" : \"\\u00e9\\n\" }\n", {}, "\xc3\xa9\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto request = parse_incoming(c.json);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->type, "X");
    EXPECT_EQ(request->capture_type, c.capture_type);
    EXPECT_EQ(request->api_key, c.api_key);
    EXPECT_EQ(request->api_base, c.api_base);
    EXPECT_EQ(request->web_base, c.web_base);
  }
}

TEST(NativeHostMessages, DescribesWhatIsWrongWithARequest) {
  struct Case {
    std::string json;
    std::string fault;
  };
  const Case cases[] = {
      {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"type":"X","api_key":{}})", "invalid type: map, expected a string at line 1 column 23"},
      {R"({"type":"X","web_base":false})", "invalid type: boolean `false`, expected a string at line 1 column 28"},
      {R"({"type":"X","capture_type":[]})", "invalid type: sequence, expected a string at line 1 column 28"},
      {"{\"type\":\"X\",\n\"api_key\":\"a\",\n\"api_key\":\"b\"}", "duplicate field `api_key` at line 3 column 9"},
      {R"({"Type":"PING"})", "missing field `type` at line 1 column 15"},
      {R"("PING")", "invalid type: string \"PING\", expected a request object at line 1 column 6"},
      {"{\"type\":\"\xff\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
       "'\"\xff' at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto request = parse_incoming(c.json);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), c.fault);
  }
}

TEST(NativeHostMessages, WritesRepliesCompactInTheirKeyOrder) {
  struct Case {
    OutgoingMessage message;
    std::string json;
  };
  const Case cases[] = {
      {OutgoingMessage::success(), R"({"ok":true})"},
      {OutgoingMessage::success(nlohmann::json::parse(R"({"b":[1, 2], "a":"\u00e9", "B":null})")),
       "{\"ok\":true,\"data\":{\"B\":null,\"a\":\"\xc3\xa9\",\"b\":[1,2]}}"},
      {OutgoingMessage::failure("App error: bad \xff byte\n"),
       "{\"ok\":false,\"error\":\"App error: bad \xef\xbf\xbd byte\\n\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize(c.message), c.json);
}

TEST(NativeHostMessages, ReplacesBrokenUtf8OneSequenceAtATime) {
  struct Case {
    std::string bytes;
    std::string text;
    bool valid;
  };
  const std::string R = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain \xc3\xa9 \xf0\x9f\x98\x80", "plain \xc3\xa9 \xf0\x9f\x98\x80", true},
      {"a\xff"
       "b",
       "a" + R + "b", false},
      {"\xf0\x9f\x98", R, false},                  // cut short: one replacement
      {"\xe0\x80\x80", R + R + R, false},          // overlong: each byte
      {"\xed\xa0\x80", R + R + R, false},          // a surrogate
      {"\xf4\x90\x80\x80", R + R + R + R, false},  // above U+10FFFF
      {"\xe2\x82"
       "x",
       R + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace shotharbor::native_host
