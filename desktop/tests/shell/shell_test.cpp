/*
 * Checks the rules between the window's page and the system: which links may be opened outside,
 * which service calls a window is granted, when the microphone is allowed and how dropped URIs
 * become paths. Most of these are plain functions tried against tables of accepted and refused
 * input. The bridge script instead runs in a real JavaScriptCore context with a fake message
 * channel: a test loads the script, queues replies, calls the bridge and reads the page's
 * variables back as JSON. The last test loads the built window library and calls a function it
 * exports.
 */
#include "shell/file_drop.hpp"
#include "shell/page_bridge.hpp"
#include "shell/service_commands.hpp"
#include "shell/service_grants.hpp"
#include "shell/media_permission.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include <dlfcn.h>
#include <jsc/jsc.h>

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

// Only the form of the name counts here: window:close is a service call, although the grants below
// refuse it.
TEST(ShellServices, ServiceCallsAreTheNamesWithAColon) {
  EXPECT_TRUE(is_service_command("window:hide"));
  EXPECT_TRUE(is_service_command("window:close"));
  EXPECT_FALSE(is_service_command("get_app_state"));
}

// A grant joins a command to a window, so the same name is refused for "other".
TEST(ServiceGrants, TheWindowMainGetsWhatThePageUsesAndNothingElse) {
  for (const char* used : {"event:listen", "event:unlisten", "window:hide", "window:minimize", "window:toggle_maximize",
                           "window:is_maximized", "window:unmaximize", "window:set_size", "window:set_always_on_top",
                           "window:recheck_pointer", "window:start_dragging", "window:internal_toggle_maximize", "dialog:open", "shell:open"}) {
    EXPECT_TRUE(is_granted(used, "main")) << used;
    EXPECT_FALSE(is_granted(used, "other")) << used;
  }
  // Grants go by the whole name and not by the part before the colon: window:hide is granted while
  // window:show is not.
  for (const char* refused : {"window:close", "window:create", "window:set_position", "window:set_decorations",
                              "http:fetch", "http:fetch_send", "dialog:save", "store:set", "window:show"}) {
    EXPECT_FALSE(is_granted(refused, "main")) << refused;
  }
}

// A new command has to be added to both the grants and the answers. Both lists are sorted because
// their order does not matter, and as whole lists are compared, a name listed twice on one side
// only fails too.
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
  // A request for microphone and camera together is refused as a whole, even from our own page.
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
  // Only the exact text "1" counts, and only under automation: "1 " with a trailing space is
  // refused like "yes".
  const Case cases[] = {
      {true, "1", true},   {true, nullptr, false}, {true, "", false},      {true, "0", false},
      {true, "yes", false}, {true, "1 ", false},   {false, "1", false},    {false, nullptr, false},
  };
  for (const Case& c : cases) {
    // A null pointer cannot be printed as text, so the unset variable gets a word of its own.
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(use_mock_capture_devices(c.automation, c.value), c.mock) << c.automation;
  }
  EXPECT_STREQ(MOCK_MICROPHONE_VARIABLE, "SHOTHARBOR_TEST_MOCK_MICROPHONE");
}

// Percent codes are decoded byte by byte: %20 becomes a space, and %C3%A9 the two UTF-8 bytes of
// one letter. Entries that are not file URIs are skipped and leave no gap, so four URIs give two
// paths.
TEST(FileDrop, DroppedUrisBecomeLocalPathsInOrder) {
  auto paths = local_paths_from_uris(
      {"file:///home/u/My%20Shot.png", "https://example.com/x.png", "file:///tmp/notes%C3%A9.txt", "not a uri"});
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/My Shot.png", "/tmp/notes\xC3\xA9.txt"}));
}

// The bridge script run in a bare JavaScript context standing in for a page:
// the message channel records what the script posts and answers with the
// replies a test queues.
class ScriptPage {
 public:
  // A bare context has no window, so the global object plays that part. For a frame below the top,
  // window.top is a different object, which is how the script can tell the two apart.
  explicit ScriptPage(bool top_frame = true) : context_(jsc_context_new()) {
    run(std::string("globalThis.window = globalThis;") +
        (top_frame ? "window.top = window;" : "window.top = {};") + R"JS(
      var posted = [];
      var replies = [];
      var pageListeners = [];
      class Element {}
      window.addEventListener = (type, handler, capture) => pageListeners.push([type, capture]);
      window.webkit = { messageHandlers: { shotharbor: { postMessage(message) {
        posted.push(message);
        return Promise.resolve(replies.length > 0 ? replies.shift() : '{"ok":true,"value":null}');
      } } } };
    )JS");
  }
  ~ScriptPage() { g_object_unref(context_); }
  // The destructor gives up the one reference to the context; a copy would give it up twice.
  ScriptPage(const ScriptPage&) = delete;
  ScriptPage& operator=(const ScriptPage&) = delete;

  // Runs `code` (and the promise jobs it queued); answers its value as JSON,
  // or the exception's text.
  std::string run(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    std::string answer;
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      answer = std::string("exception: ") + jsc_exception_get_message(exception);
      // The exception stays on the context until it is cleared, and the next run would report it
      // as its own.
      jsc_context_clear_exception(context_);
    } else if (jsc_value_is_undefined(value)) {
      // Undefined has no JSON form, so it is answered as a bare word. The string "undefined" comes
      // back with its quotes, which keeps the two apart.
      answer = "undefined";
    } else {
      // The text belongs to the caller and is released with g_free, which accepts null.
      char* json = jsc_value_to_json(value, 0);
      answer = json != nullptr ? json : "";
      g_free(json);
    }
    g_object_unref(value);
    return answer;
  }

 private:
  JSCContext* context_;
};

TEST(PageBridge, TheTopFrameGetsOneFrozenBridgeCarryingItsToken) {
  const std::string script = bridge_script("0123abcd");
  EXPECT_EQ(script.find('@'), std::string::npos) << "a placeholder was left unfilled";
  ScriptPage page;
  EXPECT_EQ(page.run(script), "undefined");
  // A property that is neither writable nor configurable cannot be replaced or deleted by the
  // page, and the frozen object keeps its methods from being swapped.
  EXPECT_EQ(page.run(R"JS(
    const d = Object.getOwnPropertyDescriptor(window, '__SHOTHARBOR_BRIDGE__');
    [d.writable, d.configurable, d.enumerable, Object.isFrozen(d.value), Object.keys(d.value).sort()]
  )JS"),
            R"([false,false,false,true,["__deliver","invoke","listen","unlisten"]])");
  // Run again (another token): the first bridge stays, with its own token.
  EXPECT_EQ(page.run("var first = window.__SHOTHARBOR_BRIDGE__;"), "undefined");
  // The second run must end quietly; defining the property again would throw, and the answer would
  // be the exception's text.
  EXPECT_EQ(page.run(bridge_script("ffff0000")), "undefined");
  EXPECT_EQ(page.run("window.__SHOTHARBOR_BRIDGE__ === first"), "true");
  // The script has run twice but listens once: the second run stops before adding its listener.
  EXPECT_EQ(page.run("pageListeners"), R"([["mousedown",true]])");

  // Replies are handed out in the order of the calls, so the first goes to get_x and the second to
  // the call named 7. That call also shows a name turned into text and missing arguments sent as
  // an empty object.
  page.run(R"JS(
    replies.push('{"ok":true,"value":{"n":42}}', '{"ok":false,"error":"Nope"}');
    var settled = [];
    window.__SHOTHARBOR_BRIDGE__.invoke('get_x', { a: 1 }).then((v) => settled.push(['value', v]));
    window.__SHOTHARBOR_BRIDGE__.invoke(7).catch((e) => settled.push(['error', e]));
  )JS");
  EXPECT_EQ(page.run("posted"),
            R"(["{\"token\":\"0123abcd\",\"name\":\"get_x\",\"args\":{\"a\":1}}",)"
            R"("{\"token\":\"0123abcd\",\"name\":\"7\",\"args\":{}}"])");
  // The promise is rejected with the error text itself, not with an Error object.
  EXPECT_EQ(page.run("settled"), R"([["value",{"n":42}],["error","Nope"]])");
}

TEST(PageBridge, EventsReachEachHandlerAndOnlyTheFirstAndLastTellTheBackend) {
  ScriptPage page;
  page.run(bridge_script("0123abcd"));
  // The second handler throws on purpose. The page's own console records the report, so "logged"
  // in the list shows that the bridge caught the exception.
  page.run(R"JS(
    var seen = [];
    var ids = [];
    const bridge = window.__SHOTHARBOR_BRIDGE__;
    bridge.listen('capture-status', (e) => seen.push(['a', e])).then((id) => ids.push(id));
    bridge.listen('capture-status', (e) => { seen.push(['b', e.payload]); throw 'a handler failed'; }).then((id) => ids.push(id));
    var console = { error: () => seen.push('logged') };
  )JS");
  // Sorted on a copy, so the check does not depend on which promise settled first.
  EXPECT_EQ(page.run("ids.slice().sort()"), "[1,2]");
  page.run(R"JS(
    window.__SHOTHARBOR_BRIDGE__.__deliver('capture-status', '{"message":"Uploading..."}');
    window.__SHOTHARBOR_BRIDGE__.__deliver('other', '{}');
  )JS");
  // A handler gets the event's name, its own id and the parsed payload. The event "other" has no
  // handler and adds nothing.
  EXPECT_EQ(page.run("seen"),
            R"([["a",{"event":"capture-status","id":1,"payload":{"message":"Uploading..."}}],)"
            R"(["b",{"message":"Uploading..."}],"logged"])");
  // Removing id 1 twice has no further effect, and while id 2 is still listening the backend is
  // not told.
  page.run(R"JS(
    window.__SHOTHARBOR_BRIDGE__.unlisten('capture-status', 1);
    window.__SHOTHARBOR_BRIDGE__.unlisten('capture-status', 1);
    window.__SHOTHARBOR_BRIDGE__.unlisten('capture-status', 2);
  )JS");
  // Two listens and three unlistens lead to one message of each kind.
  EXPECT_EQ(page.run("posted.map((m) => JSON.parse(m)).map((m) => [m.name, m.args.event])"),
            R"([["event:listen","capture-status"],["event:unlisten","capture-status"]])");
}

TEST(PageBridge, AFrameBelowTheTopGetsNoBridge) {
  ScriptPage frame(/*top_frame=*/false);
  EXPECT_EQ(frame.run(bridge_script("0123abcd")), "undefined");
  EXPECT_EQ(frame.run("typeof window.__SHOTHARBOR_BRIDGE__"), R"("undefined")");
}

}  // namespace
}  // namespace shotharbor::shell

// GnuTLS is loaded with the window program only as a dependency of libcurl's
// protocols the program never uses; the window library asks it to skip its
// set-up on load. GnuTLS finds the request by this exported name.
TEST(WindowLibrary, AsksGnuTlsToSkipItsSetUpOnLoad) {
  std::error_code error;
  // Looks for the library beside the running test program, so the result does not depend on the
  // working directory.
  const auto library = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "libshotharbor-window.so";
  ASSERT_FALSE(error);
  // RTLD_NOW resolves the library's functions at once, so a missing one fails here and not at a
  // later call. RTLD_LOCAL keeps its names out of the global scope, so the lookup goes through the
  // handle.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto* skip = reinterpret_cast<int (*)()>(dlsym(handle, "_gnutls_global_init_skip"));
  ASSERT_NE(skip, nullptr) << "not exported";
  // The call has to come before dlclose, which may unload the function's code.
  EXPECT_EQ(skip(), 1);
  dlclose(handle);
}
