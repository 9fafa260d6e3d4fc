#include "integration/message_cli.hpp"
#include "integration/native_messages.hpp"

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

namespace shotharbor {
namespace {

using native_messages::Payload;

TEST(NativeMessagePayload, ReadsTheObjectOrTheFiveValueArray) {
  EXPECT_EQ(native_messages::read_payload(nlohmann::json::parse(R"({"type":"CAPTURE","captureType":"window","other":1})")),
            (Payload{.type = "CAPTURE", .captureType = "window"}));
  EXPECT_EQ(native_messages::read_payload(nlohmann::json::parse(R"(["SET_AUTH","k",null,"",null])")),
            (Payload{.type = "SET_AUTH", .apiKey = "k", .webBase = ""}));
  for (const char* bad : {R"({})", R"({"type":null})", R"({"type":5})", R"({"type":"X","apiKey":1})", R"(["X"])", "7"}) {
    EXPECT_FALSE(native_messages::read_payload(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(NativeMessage, AnswersByTypeWithItsTexts) {
  test_support::FakeApp app;
  EXPECT_EQ(native_messages::handle_native_message(app, {.type = "GET_STATUS"}).dump(),
            R"({"ok":true,"error":null,"data":{"connected":false,"version":"0.1.0"}})");
  EXPECT_EQ(native_messages::handle_native_message(app, {.type = "get_status"}).dump(),
            R"({"ok":false,"error":"Unknown message type: get_status","data":null})");
  for (const auto& payload : {Payload{.type = "SET_AUTH"}, Payload{.type = "SET_AUTH", .apiKey = ""}}) {
    EXPECT_EQ(native_messages::handle_native_message(app, payload)["error"], "Missing api_key");
  }
  // The key would go to these origins: an outside or empty one is refused.
  for (const char* origin : {"http://example.com", "", "ftp://127.0.0.1"}) {
    auto answer = native_messages::handle_native_message(app, {.type = "SET_AUTH", .apiKey = "k", .apiBase = origin});
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("The API address must be")) << origin;
  }
}

TEST(MessageArguments, ReadStrictlyByPosition) {
  auto parse = [](std::vector<std::string> rest) {
    rest.insert(rest.begin(), {"shotharbor-desktop", "--message"});
    return message_cli::parse_arguments(rest);
  };
  EXPECT_EQ(parse({"CAPTURE", "--type", "-region"}), (Payload{.type = "CAPTURE", .captureType = "-region"}));
  EXPECT_EQ(parse({"SET_AUTH", "--api-base", "", "--web-base", "--type"}),
            (Payload{.type = "SET_AUTH", .apiBase = "", .webBase = "--type"}));
  EXPECT_EQ(parse({"--quit"}), (Payload{.type = "--quit"}));
  for (std::vector<std::string> bad : {std::vector<std::string>{}, {"X", "--type"}, {"X", "--name", "v"},
                                       {"X", "--type", "a", "--type", "b"}}) {
    EXPECT_FALSE(parse(bad));
  }
  EXPECT_FALSE(message_cli::parse_arguments({"shotharbor-desktop", "--quit", "--message", "X"}));
}

TEST(MessageArguments, KeyFromStandardInput) {
  EXPECT_EQ(message_cli::key_from_input("sh_key\n"), "sh_key");
  EXPECT_EQ(message_cli::key_from_input("sh_key"), "sh_key");
  EXPECT_EQ(message_cli::key_from_input("  sh key \n"), "  sh key ");
  EXPECT_EQ(message_cli::key_from_input("\n"), "");
  for (const char* bad : {"sh_key\n\n", "sh\tkey", "sh_key\r\n", "a\x7f"}) EXPECT_FALSE(message_cli::key_from_input(bad)) << bad;
}

}  // namespace
}  // namespace shotharbor
