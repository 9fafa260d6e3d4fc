// The host binary as a browser runs it: framed requests on its standard
// input, framed replies on its standard output, here with no desktop
// program anywhere it looks.

#include "support/host_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

namespace shotharbor::native_host {
namespace {

using namespace test_support;

const std::string PING = R"({"type":"PING"})";
// A desktop program installed on this machine, where the host always looks,
// turns app_installed true; the framing is the same either way.
const bool DESKTOP_INSTALLED = fs::exists(fs::path(NATIVE_HOST_INSTALL_BINDIR) / "shotharbor-desktop");
const std::string PING_REPLY = std::string(R"({"ok":true,"data":{"app_installed":)") +
                               (DESKTOP_INSTALLED ? "true" : "false") + R"(,"version":"0.1.0"}})";

std::string read_error(const std::string& what) {
  return R"({"ok":false,"error":"Failed to read message: )" + what + R"("})";
}

class NativeHostFraming : public ::testing::Test {
 protected:
  HostInstall install;
};

TEST_F(NativeHostFraming, PingIsAnsweredByteForByte) {
  const Exit run = run_host(install, std::string("\x0f\x00\x00\x00", 4) + PING);
  EXPECT_TRUE(run.exited_zero());
  ASSERT_EQ(PING_REPLY.size(), DESKTOP_INSTALLED ? 59u : 60u);
  EXPECT_EQ(run.out, std::string(DESKTOP_INSTALLED ? "\x3b\x00\x00\x00" : "\x3c\x00\x00\x00", 4) + PING_REPLY);
  EXPECT_EQ(run.err, "");
}

TEST_F(NativeHostFraming, AnswersEachInputAsTheProtocolSays) {
  const std::string max_body = [] {
    std::string body = R"({"type":"PING","padding":")";
    body.append(1024 * 1024 - body.size() - 2, 'a');
    return body + "\"}";
  }();
  ASSERT_EQ(max_body.size(), 1024u * 1024u);

  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {"no input at all", "", {}},
      {"input ends inside the length", std::string("\x0f\x00", 2), {}},
      {"input ends after a reply and part of the next length",
       framed(PING) + std::string("\x0f\x00\x00", 3),
       {PING_REPLY}},
      {"length 0", length_prefix(0) + PING, {read_error("Invalid message length")}},
      {"length 1,048,577", length_prefix(1024 * 1024 + 1) + max_body + "x", {read_error("Invalid message length")}},
      {"length 1,048,576", framed(max_body) + framed(PING), {PING_REPLY, PING_REPLY}},
      {"input ends inside the body", length_prefix(15) + R"({"type)", {read_error("failed to fill whole buffer")}},
      {"trailing white space", framed(PING + " \t\r\n"), {PING_REPLY}},
      {"a trailing character",
       framed(PING + " x") + framed(PING),
       {read_error("syntax error while parsing value - invalid literal; last read: '\\\"PING\\\"} x'; "
                   "expected end of input at line 1 column 17")}},
      {"type repeated",
       framed(R"({"type":"PING","type":"PING"})") + framed(PING),
       {read_error("duplicate field `type` at line 1 column 21")}},
      {"type missing",
       framed(R"({"capture_type":"region"})"),
       {read_error("missing field `type` at line 1 column 25")}},
      {"type not a text",
       framed(R"({"type":7})"),
       {read_error("invalid type: integer `7`, expected a string at line 1 column 10")}},
      {"not an object",
       framed(R"(["PING"])"),
       {read_error("invalid type: sequence, expected a request object at line 1 column 1")}},
      {"not JSON",
       framed("PING"),
       {read_error("syntax error while parsing value - invalid literal; last read: 'P' at line 1 column 1")}},
      {"an unknown type, then the loop goes on",
       framed(R"({"type":"ping"})") + framed(PING),
       {R"({"ok":false,"error":"Unknown message type: ping"})", PING_REPLY}},
      {"extra keys are ignored",
       framed(R"({"extra":{"deep":[1,{"type":2}]},"type":"PING","extra":null})"),
       {PING_REPLY}},
      {"SET_AUTH without a usable key, then the loop goes on",
       framed(R"({"type":"SET_AUTH"})") + framed(R"({"type":"SET_AUTH","api_key":null})") +
           framed(R"({"type":"SET_AUTH","api_key":""})") + framed(PING),
       {R"({"ok":false,"error":"Missing api_key"})", R"({"ok":false,"error":"Missing api_key"})",
        R"({"ok":false,"error":"Missing api_key"})", PING_REPLY}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exit run = run_host(install, c.input);
    EXPECT_TRUE(run.exited_zero()) << "status " << run.status;
    const auto replies = unframe(run.out);
    ASSERT_EQ(replies.size(), c.replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], c.replies[i]);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(NativeHostFraming, ForwardedRequestsWithoutADesktopProgramFailEachInTurn) {
  if (DESKTOP_INSTALLED) {
    GTEST_SKIP() << "NOT RUN: a desktop program is installed in " << NATIVE_HOST_INSTALL_BINDIR
                 << ", where the host always finds it";
  }
  const Exit run = run_host(install, framed(R"({"type":"GET_STATUS"})") + framed(R"({"type":"CAPTURE"})") +
                                         framed(R"({"type":"SET_AUTH","api_key":"k"})"));
  EXPECT_TRUE(run.exited_zero()) << "status " << run.status;
  const std::string not_found = R"({"ok":false,"error":"ShotHarbor Desktop not found"})";
  EXPECT_EQ(unframe(run.out), (std::vector<std::string>{not_found, not_found, not_found}));
  EXPECT_EQ(run.err, "");
}

TEST_F(NativeHostFraming, AnswersOneRequestBeforeReadingTheNext) {
  HostProcess host(install.host(), install.home());
  for (const char* type : {"PING", "nope", "PING"}) {
    host.send(framed(std::string(R"({"type":")") + type + "\"}"));
    const auto reply = host.read_reply();
    ASSERT_TRUE(reply) << "no reply to " << type;
    EXPECT_EQ(*reply, std::string(type) == "PING"
                          ? PING_REPLY
                          : std::string(R"({"ok":false,"error":"Unknown message type: nope"})"));
  }
  const Exit end = host.finish();
  EXPECT_TRUE(end.exited_zero());
  EXPECT_EQ(end.out, "");
}

TEST_F(NativeHostFraming, AClosedOutputEndsTheHostWithoutASignal) {
  HostProcess host(install.host(), install.home());
  host.close_output();
  host.send(framed(PING));
  const Exit end = host.finish();
  ASSERT_TRUE(WIFEXITED(end.status)) << "ended by signal " << WTERMSIG(end.status);
  EXPECT_EQ(WEXITSTATUS(end.status), 0);
  EXPECT_EQ(end.err, "Failed to write response: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace shotharbor::native_host
