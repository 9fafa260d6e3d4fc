#pragma once
// The page-asset scheme: serves the embedded web UI from memory.

#include <functional>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shotharbor::shell {

// Registers the scheme on `context`. HTML answers carry the policy
// `content_security_policy` answers at the moment of each request, so a page
// loaded after a sign-in or sign-out runs under the policy of that moment.
void register_page_scheme(WebKitWebContext* context, std::function<std::string()> content_security_policy);

}  // namespace shotharbor::shell
