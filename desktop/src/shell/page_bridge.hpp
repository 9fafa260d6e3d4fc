#pragma once
// The page bridge: the script we inject into our own top-level page as
// `window.__SHOTHARBOR_BRIDGE__`, the message channel behind its `invoke`, and
// event delivery from the backend to the page's listeners.

#include "core/dispatch/dispatcher.hpp"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace shotharbor::shell {

class MainQueue;
class ReplyBook;

class PageBridge {
 public:
  using InvokeHandler = std::function<void(std::string_view name, nlohmann::ordered_json args, commands::Reply reply)>;
  // Decides whether the page currently loaded is one of ours.
  using TrustCheck = std::function<bool()>;

  // The script goes only into top frames whose URL matches one of
  // `page_patterns` (WebKit URL patterns such as "shotharbor-app://*/*").
  // Answers reach the page through `main`, on the window's thread.
  PageBridge(WebKitUserContentManager* content, const std::vector<std::string>& page_patterns, InvokeHandler on_invoke,
             TrustCheck is_trusted_page, std::shared_ptr<MainQueue> main);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  void attach(WebKitWebView* view) { view_ = view; }

  // Main thread only. Delivered only while the page listens to `event`.
  void deliver(const std::string& event, const std::string& payload_json);

  // The page's own subscriptions, kept so that events nobody listens to are
  // not pushed at all. A new page starts with none.
  void subscribe(const std::string& event) { subscribed_.insert(event); }
  void unsubscribe(const std::string& event) { subscribed_.erase(event); }
  void reset_subscriptions() { subscribed_.clear(); }
  bool is_subscribed(const std::string& event) const { return subscribed_.contains(event); }

  // Called by the message channel for each message from a page.
  void on_message(const std::string& text, commands::Reply reply);

  // Window's thread only. Keeps WebKit's reply to a call (a reference to its
  // reply object and script context) on this thread, and hands out a reply
  // that any thread may call, hold and let go of: it carries only the call's
  // id. A reply let go of unused still answers the page, so no call is left
  // pending.
  commands::Reply keep_reply(WebKitScriptMessageReply* reply, JSCContext* context);

 private:
  WebKitUserContentManager* content_;
  WebKitWebView* view_ = nullptr;
  InvokeHandler on_invoke_;
  TrustCheck is_trusted_page_;
  std::string token_;
  std::set<std::string, std::less<>> subscribed_;
  std::shared_ptr<MainQueue> main_;
  std::shared_ptr<ReplyBook> replies_;
  unsigned long signal_id_ = 0;
};

// The injected script with the given channel token.
std::string bridge_script(std::string_view token);

}  // namespace shotharbor::shell
