/*
 * Carries a page's calls to the command handler and their answers back, and pushes events to the
 * page. A script message's reply is first stored in ReplyBook under an id; the message is then
 * checked for token, trust and name before on_invoke_ gets it. The reply function holds a
 * ReplyTicket, which posts the outcome through MainQueue, where the id finds the stored
 * PendingReply again. WebKit's objects thus stay on the window's thread while workers hold only
 * tickets. Events take a separate path and run a small script in the attached view.
 */
#include "shell/page_bridge.hpp"

#include "platform/random.hpp"
#include "shell/main_queue.hpp"

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace shotharbor::shell {

namespace {

// The signal detail in the constructor spells this name out again, so the two must change
// together. It is also pasted into the script after a dot, so it has to be a valid JavaScript
// identifier.
constexpr const char* CHANNEL = "shotharbor";

// Injected at document start into the top frame of our own pages only. The
// channel token lives in this closure: a frame that did not get the script
// cannot produce it, so its messages are refused.
constexpr std::string_view SCRIPT = R"JS((() => {
  'use strict';
  if (window.top !== window || window.__SHOTHARBOR_BRIDGE__) return;
  const TOKEN = '@TOKEN@';
  const channel = window.webkit.messageHandlers.@CHANNEL@;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let nextId = 1;

  async function invoke(name, args) {
    const message = JSON.stringify({ token: TOKEN, name: String(name), args: args === undefined ? {} : args });
    const reply = JSON.parse(await post(message));
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  async function listen(event, handler) {
    event = String(event);
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    const id = nextId++;
    let handlers = listeners.get(event);
    const first = handlers === undefined;
    if (first) {
      handlers = new Map();
      listeners.set(event, handlers);
    }
    handlers.set(id, handler);
    if (first) {
      try {
        await invoke('event:listen', { event });
      } catch (error) {
        handlers.delete(id);
        if (handlers.size === 0) listeners.delete(event);
        throw error;
      }
    }
    return id;
  }

  async function unlisten(event, id) {
    event = String(event);
    const handlers = listeners.get(event);
    if (handlers === undefined || !handlers.delete(id)) return;
    if (handlers.size === 0) {
      listeners.delete(event);
      await invoke('event:unlisten', { event });
    }
  }

  function deliver(event, payloadText) {
    const handlers = listeners.get(event);
    if (handlers === undefined) return;
    const payload = JSON.parse(payloadText);
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // Drag regions: the window has no title bar, so a press on a marked element
  // moves the window and a double press toggles maximize.
  window.addEventListener('mousedown', (e) => {
    const target = e.target;
    if (e.button !== 0 || !(target instanceof Element)) return;
    const marker = target.getAttribute('data-shotharbor-drag-region');
    if (marker === null || marker === 'false') return;
    e.preventDefault();
    if (e.detail === 1) invoke('window:start_dragging', {}).catch(() => {});
    else if (e.detail === 2) invoke('window:internal_toggle_maximize', {}).catch(() => {});
  }, true);

  Object.defineProperty(window, '__SHOTHARBOR_BRIDGE__', {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

// Sixteen random bytes become 32 lowercase hex digits (0x0a adds "0a"), which fit the script's
// quoted literal without escaping. g_error aborts the process, so the zeroed array never becomes a
// token.
std::string new_token() {
  std::array<std::byte, 16> bytes{};
  if (auto made = platform::random_bytes(bytes); !made) {
    // No randomness means no way to tell our frame from others: refuse to run.
    g_error("cannot generate the page bridge token: %s", made.error().c_str());
  }
  std::string token;
  for (std::byte byte : bytes) token += fmt::format("{:02x}", std::to_integer<unsigned>(byte));
  return token;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty match would be found without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// WebKit's reply to one call, kept until the backend answers. Made, used and
// released on the window's thread only. Replies are written as one JSON text
// {ok, value | error} that the script unwraps, so a failure reaches the page
// as the command's own value.
class PendingReply {
 public:
  // Takes its own references, because WebKit lends both objects only for the length of the signal
  // handler, while the answer may come much later.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // A success with value 3 goes out as {"ok":true,"value":3}, a failure "no" as
  // {"ok":false,"error":"no"}.
  void answer(const commands::Outcome& outcome) {
    nlohmann::ordered_json envelope = outcome ? nlohmann::ordered_json{{"ok", true}, {"value", *outcome}}
                                              : nlohmann::ordered_json{{"ok", false}, {"error", outcome.error()}};
    // Invalid UTF-8 is replaced instead of making dump throw, and control characters are escaped,
    // so a NUL cannot cut the C string short.
    const std::string text = envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The reply is kept before the text is looked at, so refusals travel the same way as answers. A
// message that is not a string leaves the text empty, which fails to parse and is refused. TRUE
// tells WebKit that the reply is handled, even if it comes later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  auto* bridge = static_cast<PageBridge*>(user_data);
  commands::Reply answer = bridge->keep_reply(reply, jsc_value_get_context(value));
  std::string text;
  if (jsc_value_is_string(value)) {
    std::unique_ptr<char, decltype(&g_free)> raw(jsc_value_to_string(value), &g_free);
    text = raw ? raw.get() : "";
  }
  bridge->on_message(text, std::move(answer));
  return TRUE;
}

}  // namespace

// The calls waiting for their answer, by id. Window's thread only: it is made,
// read and let go of there, so WebKit's objects in it are too.
class ReplyBook {
 public:
  // Ids count up from 1 and are not reused, so a late answer cannot land on a newer call.
  std::uint64_t keep(WebKitScriptMessageReply* reply, JSCContext* context) {
    const std::uint64_t id = next_id_++;
    waiting_.emplace(id, std::make_unique<PendingReply>(reply, context));
    return id;
  }
  // Takes the entry out before answering, so one id is answered at most once; an id not in the
  // book is ignored.
  void answer(std::uint64_t id, const commands::Outcome& outcome) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    std::unique_ptr<PendingReply> pending = std::move(it->second);
    waiting_.erase(it);
    pending->answer(outcome);
  }

 private:
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<PendingReply>> waiting_;
};

namespace {

// What a worker holds of a call: its id and the way to the window's thread.
class ReplyTicket {
 public:
  ReplyTicket(std::uint64_t id, std::weak_ptr<ReplyBook> book, std::shared_ptr<MainQueue> main)
      : id_(id), book_(std::move(book)), main_(std::move(main)) {}
  ~ReplyTicket() {
    if (!used_.load()) send(std::unexpected(std::string("ShotHarbor dropped this call without an answer")));
  }
  ReplyTicket(const ReplyTicket&) = delete;
  ReplyTicket& operator=(const ReplyTicket&) = delete;

  void answer(commands::Outcome outcome) {
    // The exchange lets just one of two racing threads through, and later answers are dropped. The
    // set flag also keeps the destructor from sending its error.
    if (used_.exchange(true)) return;
    send(std::move(outcome));
  }

 private:
  void send(commands::Outcome outcome) {
    // If the bridge is gone by the time this work runs, its book went with it: lock() fails and
    // the outcome is dropped.
    main_->post([book = book_, id = id_, outcome = std::move(outcome)] {
      if (auto kept = book.lock()) kept->answer(id, outcome);
    });
  }

  const std::uint64_t id_;
  // Weak, so that a worker's ticket does not keep the book alive and cannot be the one whose
  // release frees WebKit's objects.
  const std::weak_ptr<ReplyBook> book_;
  const std::shared_ptr<MainQueue> main_;
  std::atomic<bool> used_ = false;
};

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script(SCRIPT);
  replace_all(script, "@TOKEN@", token);
  replace_all(script, "@CHANNEL@", CHANNEL);
  return script;
}

PageBridge::PageBridge(WebKitUserContentManager* content, const std::vector<std::string>& page_patterns,
                       InvokeHandler on_invoke, TrustCheck is_trusted_page, std::shared_ptr<MainQueue> main)
    : content_(content),
      on_invoke_(std::move(on_invoke)),
      is_trusted_page_(std::move(is_trusted_page)),
      token_(new_token()),
      main_(std::move(main)),
      replies_(std::make_shared<ReplyBook>()) {
  // Borrows the patterns' characters, so page_patterns must stay unchanged until the script object
  // is made. The closing null marks the end of the list for WebKit.
  std::vector<const char*> allow;
  for (const auto& pattern : page_patterns) allow.push_back(pattern.c_str());
  allow.push_back(nullptr);
  const std::string script = bridge_script(token_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);

  webkit_user_content_manager_register_script_message_handler_with_reply(content_, CHANNEL, nullptr);
  signal_id_ =
      g_signal_connect(content_, "script-message-with-reply-received::shotharbor", G_CALLBACK(on_script_message), this);
}

// On the window's thread: calls still waiting let go of WebKit's objects here.
PageBridge::~PageBridge() {
  // The content manager can outlive the bridge, and its signal would then call into a destroyed
  // object.
  if (signal_id_ != 0) g_signal_handler_disconnect(content_, signal_id_);
}

// std::function needs a copyable callable, so the ticket sits behind a shared_ptr: copies of the
// reply share one used flag, and the ticket's destructor runs when the last copy goes.
commands::Reply PageBridge::keep_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto ticket = std::make_shared<ReplyTicket>(replies_->keep(reply, context), replies_, main_);
  return [ticket](commands::Outcome outcome) { ticket->answer(std::move(outcome)); };
}

void PageBridge::on_message(const std::string& text, commands::Reply reply) {
  auto message = nlohmann::ordered_json::parse(text, nullptr, false);
  // Bad JSON yields a discarded value rather than an exception, and || stops at the first failed
  // check, so the token is read only once it is known to be a string. Trust is asked anew for each
  // message with the right token, since the view may have moved to another page.
  if (message.is_discarded() || !message.is_object() || !message.contains("token") || !message["token"].is_string() ||
      message["token"].get<std::string>() != token_ || !is_trusted_page_()) {
    reply(std::unexpected(std::string("This page may not call ShotHarbor commands")));
    return;
  }
  if (!message.contains("name") || !message["name"].is_string()) {
    reply(std::unexpected(std::string("A command call needs a name")));
    return;
  }
  // Missing args become {}, as in the script; args of another type, such as null or a list, pass
  // through unchanged.
  nlohmann::ordered_json args =
      message.contains("args") ? std::move(message["args"]) : nlohmann::ordered_json::object();
  on_invoke_(message["name"].get<std::string>(), std::move(args), std::move(reply));
}

// Both strings travel as arguments, not as script source, so quotes in them need no escaping.
// payload_json must be valid JSON, because the page parses it.
void PageBridge::deliver(const std::string& event, const std::string& payload_json) {
  if (view_ == nullptr || !is_subscribed(event)) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  // The script checks for the bridge first, as the view may show a page without it. With no
  // callback given, the result and any error go unread.
  webkit_web_view_call_async_javascript_function(
      view_, "window.__SHOTHARBOR_BRIDGE__ && window.__SHOTHARBOR_BRIDGE__.__deliver(event, payload);", -1,
      g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shotharbor::shell
