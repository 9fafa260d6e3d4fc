/*
 * Answers requests for the page scheme from web_assets, wholly in memory. Registration puts the
 * policy callback on the heap and hands it to the context; each request then calls it, asks
 * web_assets for the answer and wraps body, status and headers in WebKit's response objects. Each
 * local reference is released once the next object holds its own.
 */
#include "shell/page_scheme.hpp"

#include "core/app_manifest.hpp"
#include "core/web_assets.hpp"

#include <webkit2/webkit2.h>

namespace shotharbor::shell {

namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* policy = static_cast<const std::function<std::string()>*>(user_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is answered as "/".
  auto answer = web_assets::respond(path != nullptr ? path : "/", (*policy)());

  const gsize size = answer.body.size();
  // Copies the body, because WebKit may still be reading the stream after `answer` is gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // An empty policy means no header at all, rather than one with an empty value.
  if (!answer.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::function<std::string()> content_security_policy) {
  const std::string scheme(manifest::PAGE_SCHEME);
  // Secure and CORS-enabled, so module scripts and fetch work as on https.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Requests arrive long after this function returns, so the callback lives on the heap; the
  // destroy function passed below deletes it when WebKit lets go of it.
  auto* policy = new std::function<std::string()>(std::move(content_security_policy));
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request, policy, [](gpointer data) {
    delete static_cast<std::function<std::string()>*>(data);
  });
}

}  // namespace shotharbor::shell
