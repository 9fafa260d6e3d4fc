// Requests the host hands to the desktop program, answered by a stand-in
// shell script that records what it was given.

#include "host_config.hpp"
#include "send_to_app.hpp"
#include "support/host_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace shotharbor::native_host {
namespace {

using namespace test_support;
using Args = std::vector<std::string>;

std::string error_reply(const std::string& error) { return R"({"ok":false,"error":")" + error + R"("})"; }

TEST(NativeHostForwarding, RunsTheDesktopProgramAndTurnsItsOutputIntoTheReply) {
  const std::string key_4096(4096, 'k');
  const std::string big_text_output = "\"" + std::string(1024 * 1024 - 10, 'a') + "\"";

  struct Case {
    const char* name;
    std::string request;
    // The stand-in's last lines; empty for no desktop program.
    std::string answer;
    std::string reply;
    // What the stand-in was started with; nothing when it must not run.
    std::optional<Args> args;
    std::string stdin_text;
  };
  const std::vector<Case> cases = {
      {"CAPTURE in region mode, keys of the value sorted", R"({"type":"CAPTURE","capture_type":"region"})",
       R"(printf '{"z":[1,2],"a":{"y":true,"b":null}}\n')", R"({"ok":true,"data":{"a":{"b":null,"y":true},"z":[1,2]}})",
       Args{"--message", "CAPTURE", "--type", "region"}, ""},
      {"CAPTURE defaults to the screen; no output is the empty object", R"({"type":"CAPTURE","capture_type":null})", "",
       R"({"ok":true,"data":{}})", Args{"--message", "CAPTURE", "--type", "screen"}, ""},
      {"a mode that looks like a switch is passed unaltered; line feeds alone are the empty object",
       R"({"type":"CAPTURE","capture_type":"--quit"})", R"(printf '\n\n')", R"({"ok":true,"data":{}})",
       Args{"--message", "CAPTURE", "--type", "--quit"}, ""},
      {"GET_STATUS", R"({"type":"GET_STATUS","capture_type":"ignored"})",
       R"(printf '{"connected":true,"version":"0.2.1"}')", R"({"ok":true,"data":{"connected":true,"version":"0.2.1"}})",
       Args{"--message", "GET_STATUS"}, ""},
      {"SET_AUTH: the key only on standard input, the bases as given or the defaults",
       R"({"type":"SET_AUTH","api_key":"sk-live-1","api_base":"http://127.0.0.1:9"})", R"(printf '{"stored":true}')",
       R"({"ok":true})",
       Args{"--message", "SET_AUTH", "--api-base", "http://127.0.0.1:9", "--web-base", config::WEB_ORIGIN},
       "sk-live-1\n"},
      {"SET_AUTH passes an empty base on as it is",
       R"({"type":"SET_AUTH","api_key":"k","api_base":"","web_base":null})", "", R"({"ok":true})",
       Args{"--message", "SET_AUTH", "--api-base", "", "--web-base", config::WEB_ORIGIN}, "k\n"},
      {"SET_AUTH with a key of 4 KiB", R"({"type":"SET_AUTH","api_key":")" + key_4096 + "\"}", "", R"({"ok":true})",
       Args{"--message", "SET_AUTH", "--api-base", config::API_ORIGIN, "--web-base", config::WEB_ORIGIN},
       key_4096 + "\n"},
      {"a key with a line feed is refused", R"({"type":"SET_AUTH","api_key":"a\nb"})", "",
       error_reply("Invalid api_key"), std::nullopt, ""},
      {"a key with a carriage return is refused", R"({"type":"SET_AUTH","api_key":"a\rb"})", "",
       error_reply("Invalid api_key"), std::nullopt, ""},
      {"a key with a NUL is refused", R"({"type":"SET_AUTH","api_key":"a\u0000b"})", "", error_reply("Invalid api_key"),
       std::nullopt, ""},
      {"a key over 4 KiB is refused", R"({"type":"SET_AUTH","api_key":")" + key_4096 + "k\"}", "",
       error_reply("Invalid api_key"), std::nullopt, ""},
      {"a NUL in an argument is refused", R"({"type":"CAPTURE","capture_type":"region\u0000x"})", "",
       error_reply("Failed to launch app: an argument holds a NUL character"), std::nullopt, ""},
      {"exit code 2: its standard error, not trimmed", R"({"type":"GET_STATUS"})",
       "printf 'broken' >&2; printf '{}'; exit 2", error_reply("App error: broken"), Args{"--message", "GET_STATUS"},
       ""},
      {"ended by a signal", R"({"type":"CAPTURE"})", "echo 'going down' >&2; kill -9 $$",
       error_reply("App error: going down\\n"), Args{"--message", "CAPTURE", "--type", "screen"}, ""},
      {"output that is not JSON", R"({"type":"GET_STATUS"})", "echo hello",
       error_reply("Invalid response: syntax error while parsing value - invalid literal; last read: 'h' at line 1 "
                   "column 1"),
       Args{"--message", "GET_STATUS"}, ""},
      {"JSON followed by more", R"({"type":"GET_STATUS"})", R"(printf '{}\n{}')",
       error_reply("Invalid response: syntax error while parsing value - unexpected '{'; expected end of input at "
                   "line 2 column 1"),
       Args{"--message", "GET_STATUS"}, ""},
      {"output over 1 MiB", R"({"type":"GET_STATUS"})", "head -c 2000000 /dev/zero | tr '\\0' ' '",
       error_reply("Invalid response: more than 1048576 bytes of output"), Args{"--message", "GET_STATUS"}, ""},
      {"a reply over 1 MiB", R"({"type":"GET_STATUS"})", "printf '%s' '" + big_text_output + "'",
       error_reply("Response too large: 1048587 bytes"), Args{"--message", "GET_STATUS"}, ""},
      {"output nested too deep", R"({"type":"GET_STATUS"})", "head -c 200000 /dev/zero | tr '\\0' '['",
       error_reply("Invalid response: nested deeper than 128 levels"), Args{"--message", "GET_STATUS"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostInstall install;
    install.stand_in(c.answer);
    const Exit run = run_host(install, framed(c.request));
    EXPECT_TRUE(run.exited_zero());
    const auto replies = unframe(run.out);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], c.reply);
    EXPECT_EQ(install.recorded_args(), c.args);
    if (c.args) {
      EXPECT_EQ(install.recorded_stdin(), c.stdin_text);
    }
  }
}

TEST(NativeHostForwarding, KeepsOnlyTheFirst64KiBOfStandardError) {
  HostInstall install;
  install.stand_in("head -c 200000 /dev/zero | tr '\\0' 'e' >&2; exit 1");
  const auto replies = unframe(run_host(install, framed(R"({"type":"GET_STATUS"})")).out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], error_reply("App error: " + std::string(64 * 1024, 'e')));
}

// A browser that ignores SIGCHLD passes that on to the host, whose children
// would then be reaped unseen and every failure read as a success.
TEST(NativeHostForwarding, AFailureStaysAFailureUnderAParentThatIgnoresSIGCHLD) {
  HostInstall install;
  install.stand_in("printf 'broken' >&2; printf '{}'; exit 2");
  const Exit run = run_host(install, framed(R"({"type":"GET_STATUS"})"), true);
  EXPECT_TRUE(run.exited_zero());
  const auto replies = unframe(run.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], error_reply("App error: broken"));
}

TEST(NativeHostForwarding, AChildWhoseEndCannotBeCollectedIsAnError) {
  HostInstall install;
  const fs::path stand_in = install.stand_in("printf '{\"ok\":1}'");
  ::signal(SIGCHLD, SIG_IGN);
  const auto result = send_to_app({"GET_STATUS", {}, {}}, {.find_app = [&] { return std::optional(stand_in); }});
  ::signal(SIGCHLD, SIG_DFL);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "App error: could not learn how ShotHarbor Desktop ended: No child processes (os error 10)");
}

TEST(NativeHostForwarding, PingReportsWhetherARunnableDesktopProgramIsInstalled) {
  struct Case {
    const char* name;
    // Where the desktop program goes, under the install's root; empty for none.
    const char* where;
    fs::perms perms;
    bool directory;
    bool installed;
  };
  const Case cases[] = {
      {"beside the host", "bin/shotharbor-desktop", fs::perms(0755), false, true},
      {"in ~/.local/bin", "home/.local/bin/shotharbor-desktop", fs::perms(0755), false, true},
      {"not executable", "bin/shotharbor-desktop", fs::perms(0644), false, false},
      {"a folder of that name", "bin/shotharbor-desktop", fs::perms(0755), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostInstall install;
    const fs::path target = install.root() / c.where;
    if (c.directory) {
      fs::create_directories(target);
    } else {
      install.stand_in("printf '{}'", target);
      fs::permissions(target, c.perms);
    }
    const auto replies = unframe(run_host(install, framed(R"({"type":"PING"})")).out);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], std::string(R"({"ok":true,"data":{"app_installed":)") + (c.installed ? "true" : "false") +
                              R"(,"version":"0.1.0"}})");
  }
}

TEST(NativeHostForwarding, ADesktopProgramInLocalBinIsUsed) {
  HostInstall install;
  const fs::path local = install.home() / ".local/bin/shotharbor-desktop";
  install.stand_in(R"(printf '{"from":"local"}')", local);
  const auto replies = unframe(run_host(install, framed(R"({"type":"GET_STATUS"})")).out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], R"({"ok":true,"data":{"from":"local"}})");
  EXPECT_EQ(install.recorded_args(local), (Args{"--message", "GET_STATUS"}));
}

TEST(NativeHostForwarding, ADesktopProgramThatCannotBeExecutedIsALaunchFailure) {
  HostInstall install;
  install.stand_in("printf '{}'");
  fs::permissions(install.desktop(), fs::perms(0644));
  const auto replies = unframe(run_host(install, framed(R"({"type":"GET_STATUS"})")).out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], error_reply("Failed to launch app: Permission denied (os error 13)"));
  EXPECT_EQ(install.recorded_args(), std::nullopt);
}

TEST(NativeHostForwarding, TheDesktopProgramEndsWhenTheHostIsKilled) {
  HostInstall install;
  install.stand_in("echo $$ > \"$dir/pid\"; exec sleep 60");
  HostProcess host(install.host(), install.home());
  host.send(framed(R"({"type":"CAPTURE"})"));
  const fs::path pid_file = install.root() / "bin/pid";
  pid_t child = 0;
  for (int i = 0; i < 500 && child == 0; ++i) {
    if (fs::exists(pid_file)) child = std::atoi(read_file(pid_file).c_str());
    if (child == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(child, 0) << "the stand-in never started";
  ::kill(host.pid(), SIGKILL);
  EXPECT_TRUE(process_ends(child));
}

// The time limits, shortened: in process, with the stand-in found directly.
TEST(NativeHostForwarding, EachRequestTypeHasItsOwnTimeLimit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* type;
    TimeLimits limits;
  };
  const Case cases[] = {
      {"GET_STATUS", {.get_status = 300ms, .set_auth = 60s, .capture = 60s}},
      {"SET_AUTH", {.get_status = 60s, .set_auth = 300ms, .capture = 60s}},
      {"CAPTURE", {.get_status = 60s, .set_auth = 60s, .capture = 1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    HostInstall install;
    const fs::path stand_in = install.stand_in("echo $$ > \"$dir/pid\"; exec sleep 60");
    AppRequest request{c.type, {}, std::string(c.type) == "SET_AUTH" ? std::optional<std::string>("k") : std::nullopt};
    const auto result = send_to_app(request, {.find_app = [&] { return std::optional(stand_in); }, .limits = c.limits});
    ASSERT_FALSE(result);
    const auto limit = c.limits.for_type(c.type);
    EXPECT_EQ(result.error(), limit == 1s ? "App error: timed out after 1 s" : "App error: timed out after 300 ms");
    const pid_t child = std::atoi(read_file(install.root() / "bin/pid").c_str());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(process_ends(child));
  }
}

TEST(NativeHostForwarding, DoesNotWaitForWhatTheDesktopProgramLeftRunning) {
  HostInstall install;
  // The background sleep keeps both output pipes open after the script ends.
  const fs::path stand_in = install.stand_in("sleep 30 & echo $! > \"$dir/pid\"; printf '{\"done\":1}'");
  const auto result = send_to_app({"GET_STATUS", {}, {}},
                                  {.find_app = [&] { return std::optional(stand_in); }, .limits = {.get_status = 20s}});
  if (const pid_t left = std::atoi(read_file(install.root() / "bin/pid").c_str()); left > 0) ::kill(left, SIGKILL);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, nlohmann::json({{"done", 1}}));
}

TEST(NativeHostForwarding, WithoutADesktopProgramNothingIsStarted) {
  const auto result = send_to_app({"GET_STATUS", {}, {}}, {.find_app = [] { return std::optional<fs::path>(); }});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ShotHarbor Desktop not found");
}

}  // namespace
}  // namespace shotharbor::native_host
