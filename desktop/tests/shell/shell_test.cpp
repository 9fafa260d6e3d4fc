#include "shell/file_drop.hpp"
#include "shell/page_bridge.hpp"
#include "shell/service_commands.hpp"
#include "shell/service_grants.hpp"
#include "shell/media_permission.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace shotharbor::shell {
namespace {

TEST(ShellServices, OnlyWebLinksAndMailGoToTheSystemOpener) {
  const std::pair<const char*, bool> cases[] = {
      {"https://shotharbor.app/download", true},
      {"HTTP://localhost:1420/", true},
      {"mailto:help@shotharbor.app", true},
      {"file:///etc/passwd", false},
      {"/home/u/.ssh/id_rsa", false},
      {"javascript:alert(1)", false},
      {"shotharbor://connect?code=1", false},
      {"https:", false},
      {"https://", false},
      {"mailto:", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_openable_url(url), ok) << url;
}

TEST(ShellServices, ServiceCallsAreTheNamesWithAColon) {
  EXPECT_TRUE(is_service_command("window:hide"));
  EXPECT_TRUE(is_service_command("window:close"));
  EXPECT_FALSE(is_service_command("get_app_state"));
}

TEST(ServiceGrants, TheWindowMainGetsWhatThePageUsesAndNothingElse) {
  for (const char* used : {"event:listen", "event:unlisten", "window:hide", "window:minimize", "window:toggle_maximize",
                           "window:is_maximized", "window:unmaximize", "window:set_size", "window:set_always_on_top",
                           "window:start_dragging", "window:internal_toggle_maximize", "dialog:open", "shell:open"}) {
    EXPECT_TRUE(is_granted(used, "main")) << used;
    EXPECT_FALSE(is_granted(used, "other")) << used;
  }
  for (const char* refused : {"window:close", "window:create", "window:set_position", "window:set_decorations",
                              "http:fetch", "http:fetch_send", "dialog:save", "store:set", "window:show"}) {
    EXPECT_FALSE(is_granted(refused, "main")) << refused;
  }
}

TEST(ServiceGrants, EveryGrantHasAnAnswerAndEveryAnswerAGrant) {
  auto answered = answered_service_commands();
  std::ranges::sort(answered);
  std::vector<std::string> granted;
  for (const auto& grant : service_grants()) granted.emplace_back(grant.command);
  std::ranges::sort(granted);
  EXPECT_EQ(answered, granted);
}

TEST(MediaPermission, OnlyTheMicrophoneAndOnlyForOurPage) {
  EXPECT_TRUE(allow_permission(PermissionKind::AudioCapture, true));
  EXPECT_FALSE(allow_permission(PermissionKind::AudioCapture, false));
  for (auto kind : {PermissionKind::VideoCapture, PermissionKind::AudioAndVideo, PermissionKind::DisplayCapture,
                    PermissionKind::Other}) {
    EXPECT_FALSE(allow_permission(kind, true));
  }
}

TEST(MediaPermission, TheSyntheticMicrophoneOnlyForAutomationThatAsksForIt) {
  struct Case {
    bool automation;
    const char* value;
    bool mock;
  };
  const Case cases[] = {
      {true, "1", true},   {true, nullptr, false}, {true, "", false},      {true, "0", false},
      {true, "yes", false}, {true, "1 ", false},   {false, "1", false},    {false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(use_mock_capture_devices(c.automation, c.value), c.mock) << c.automation;
  }
  EXPECT_STREQ(MOCK_MICROPHONE_VARIABLE, "SHOTHARBOR_TEST_MOCK_MICROPHONE");
}

TEST(FileDrop, DroppedUrisBecomeLocalPathsInOrder) {
  auto paths = local_paths_from_uris(
      {"file:///home/u/My%20Shot.png", "https://example.com/x.png", "file:///tmp/notes%C3%A9.txt", "not a uri"});
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/My Shot.png", "/tmp/notes\xC3\xA9.txt"}));
}

TEST(PageBridge, ScriptCarriesItsTokenAndDefinesTheGlobalOnce) {
  const std::string script = bridge_script("0123abcd");
  EXPECT_NE(script.find("const TOKEN = '0123abcd';"), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers.shotharbor"), std::string::npos);
  EXPECT_NE(script.find("'__SHOTHARBOR_BRIDGE__'"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos) << "a placeholder was left unfilled";
}

}  // namespace
}  // namespace shotharbor::shell

// GnuTLS is loaded with the window program only as a dependency of libcurl's
// protocols the program never uses; the window library asks it to skip its
// set-up on load. GnuTLS finds the request by this exported name.
TEST(WindowLibrary, AsksGnuTlsToSkipItsSetUpOnLoad) {
  std::error_code error;
  const auto library = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "libshotharbor-window.so";
  ASSERT_FALSE(error);
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto* skip = reinterpret_cast<int (*)()>(dlsym(handle, "_gnutls_global_init_skip"));
  ASSERT_NE(skip, nullptr) << "not exported";
  EXPECT_EQ(skip(), 1);
  dlclose(handle);
}
