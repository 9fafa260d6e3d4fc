#pragma once
// The page-asset scheme: serves the embedded web UI from memory.

#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shotharbor::shell {

// Registers the scheme on `context`; HTML answers carry `content_security_policy`.
void register_page_scheme(WebKitWebContext* context, std::string content_security_policy);

}  // namespace shotharbor::shell
