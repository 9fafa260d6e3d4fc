#include "integration/message_cli.hpp"
#include "integration/native_messages.hpp"

#include "capture/capture_world.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace shotharbor {
namespace {

using native_messages::Payload;

TEST(NativeMessagePayload, ReadsTheObjectOrTheFiveValueArray) {
  // Unknown members such as "other" are ignored.
  EXPECT_EQ(native_messages::read_payload(nlohmann::json::parse(R"({"type":"CAPTURE","captureType":"window","other":1})")),
            (Payload{.type = "CAPTURE", .captureType = "window"}));
  // The array goes by position. A null leaves its field unset, while "" is kept as an empty text.
  EXPECT_EQ(native_messages::read_payload(nlohmann::json::parse(R"(["SET_AUTH","k",null,"",null])")),
            (Payload{.type = "SET_AUTH", .apiKey = "k", .webBase = ""}));
  // The type is required and has to be text, a field of the wrong kind spoils the whole payload,
  // and an array of one value is too short.
  for (const char* bad : {R"({})", R"({"type":null})", R"({"type":5})", R"({"type":"X","apiKey":1})", R"(["X"])", "7"}) {
    EXPECT_FALSE(native_messages::read_payload(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(NativeMessage, AnswersByTypeWithItsTexts) {
  test_support::FakeApp app;
  EXPECT_EQ(native_messages::handle_native_message(app, {.type = "GET_STATUS"}).dump(),
            R"({"ok":true,"error":null,"data":{"connected":false,"version":"0.1.0"}})");
  // Types are matched with their case, and the answer repeats the type as it was sent.
  EXPECT_EQ(native_messages::handle_native_message(app, {.type = "get_status"}).dump(),
            R"({"ok":false,"error":"Unknown message type: get_status","data":null})");
  // An unset key and an empty one get the same answer.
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

// Extensions name a region selection in their own words: every mode but
// "screen" and "window" selects a region.
TEST(NativeMessage, CaptureModesOtherThanScreenAndWindowSelectARegion) {
  test_support::CaptureWorld world;
  // CAPTURE also uploads the picture, so without this answer from the server it could not end with
  // ok.
  world.server.route("POST", "/api/v1/capture-file", test_support::ScriptedAnswer::json(201, R"({"id":"i"})"));
  world.fake_maim_writing(test_support::text_png_path());
  // No mode at all means the same as "screen", but an empty mode is a region. The comparison minds
  // case and is exact: "Region" and "-screen" both give "-s -u ".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "-u "}, {"screen", "-u "}, {"window", "-s -t 9999999 -u "}, {"region", "-s -u "},
      {"Region", "-s -u "},  {"full", "-s -u "}, {"", "-s -u "},                  {"-screen", "-s -u "},
  };
  for (const auto& [mode, args] : cases) {
    SCOPED_TRACE(mode.value_or("(none)"));
    // Removes the arguments of the previous round. Otherwise a round that never started maim would
    // be judged by the old file.
    std::filesystem::remove(world.bin.path() / "maim.args");
    const auto answer = test_support::run_off_main(world.app, [&] {
      return native_messages::handle_native_message(world.app, {.type = "CAPTURE", .captureType = mode});
    });
    EXPECT_EQ(answer.dump(), R"({"ok":true,"error":null,"data":null})");
    // Only the start is compared, as more arguments may follow.
    EXPECT_TRUE(test_support::read_bytes(world.bin.path() / "maim.args").starts_with(args));
  }
}

TEST(MessageArguments, ReadStrictlyByPosition) {
  auto parse = [](std::vector<std::string> rest) {
    rest.insert(rest.begin(), {"shotharbor-desktop", "--message"});
    return message_cli::parse_arguments(rest);
  };
  // What follows an option is taken as its value even when it begins with a dash.
  EXPECT_EQ(parse({"CAPTURE", "--type", "-region"}), (Payload{.type = "CAPTURE", .captureType = "-region"}));
  // Here "--type" is the value of --web-base and not a new option, and the empty --api-base is
  // kept.
  EXPECT_EQ(parse({"SET_AUTH", "--api-base", "", "--web-base", "--type"}),
            (Payload{.type = "SET_AUTH", .apiBase = "", .webBase = "--type"}));
  EXPECT_EQ(parse({"--quit"}), (Payload{.type = "--quit"}));
  // No type, an option without its value, an unknown option and an option given twice are all
  // refused.
  for (std::vector<std::string> bad : {std::vector<std::string>{}, {"X", "--type"}, {"X", "--name", "v"},
                                       {"X", "--type", "a", "--type", "b"}}) {
    EXPECT_FALSE(parse(bad));
  }
  // Another argument before --message makes the whole line invalid.
  EXPECT_FALSE(message_cli::parse_arguments({"shotharbor-desktop", "--quit", "--message", "X"}));
}

TEST(MessageArguments, KeyFromStandardInput) {
  // Just one newline at the end is removed. Blanks stay part of the key, and a line with nothing
  // on it gives an empty key, not a failure.
  EXPECT_EQ(message_cli::key_from_input("sh_key\n"), "sh_key");
  EXPECT_EQ(message_cli::key_from_input("sh_key"), "sh_key");
  EXPECT_EQ(message_cli::key_from_input("  sh key \n"), "  sh key ");
  EXPECT_EQ(message_cli::key_from_input("\n"), "");
  // Control characters are refused, and so are the second newline and the carriage return of a
  // Windows line end.
  for (const char* bad : {"sh_key\n\n", "sh\tkey", "sh_key\r\n", "a\x7f"}) EXPECT_FALSE(message_cli::key_from_input(bad)) << bad;
}

// Bytes that are not UTF-8 cannot go into the request's JSON: refused before
// anything is asked or stored, with a text and exit code 1.
TEST(MessageCli, InputThatIsNotUtf8IsRefused) {
  test_support::TempDir runtime;
  // Points to an empty folder, so no running instance on the tester's own machine can be found and
  // asked.
  test_support::ScopedEnv no_instance{"XDG_RUNTIME_DIR", runtime.path().string()};
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  // The bytes ed a0 80 would encode the surrogate U+D800, which UTF-8 forbids although the bytes
  // are well formed in pattern.
  const Case cases[] = {
      {{"GET_\xff"}, "", "The message type is not valid UTF-8"},
      {{"CAPTURE", "--type", "re\xc3gion"}, "", "--type is not valid UTF-8"},
      {{"SET_AUTH", "--api-base", "https://a.example/\xff"}, "k\n", "--api-base is not valid UTF-8"},
      {{"SET_AUTH", "--web-base", "\xed\xa0\x80"}, "k\n", "--web-base is not valid UTF-8"},
      {{"SET_AUTH"}, "sh_\xfekey\n", "The API key is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"shotharbor-desktop", "--message"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // fmemopen reads from this buffer directly and wants it writable, so the copy has to live
    // until the stream is closed.
    std::string input = c.input;
    FILE* in = ::fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(in, nullptr);
    int answered_here = 0;
    testing::internal::CaptureStderr();
    // The callback would answer with 0 and count the call. Exit code 1 together with a count of 0
    // shows that the input was refused before reaching it.
    const int code = message_cli::run(args, [&](const Payload&) { return ++answered_here, 0; }, in);
    const std::string error = testing::internal::GetCapturedStderr();
    std::fclose(in);
    EXPECT_EQ(code, 1) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(answered_here, 0) << c.error;
  }
}

}  // namespace
}  // namespace shotharbor
