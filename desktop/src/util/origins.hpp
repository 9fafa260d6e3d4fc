#pragma once
// Service origins handed to us from outside (the sign-in callback, the deep
// link, a pasted key's addresses, the browser extension): the API key is sent
// to whatever origin we store, so only an absolute https URL is taken, or
// plain http on this machine's loopback for local development.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::origins {

// True for an absolute `https` URL, or an `http` URL whose host is a loopback
// address (127.0.0.0/8, ::1) or "localhost".
bool is_acceptable_origin(std::string_view text);

// The same check, failing with a text for the user that names the field
// (`what`, e.g. "apiBase") and never repeats the refused value.
std::expected<void, std::string> check_origin(std::string_view what, std::string_view text);

// A given origin when it passes the check, else its failure; the fallback
// when none is given.
std::expected<std::string, std::string> given_or(const std::optional<std::string>& given, std::string fallback,
                                                 std::string_view what);

// The origin ("scheme://host[:port]") of a URL that passes the check; none
// for one that does not.
std::optional<std::string> origin_of(std::string_view url);

// Whether two URLs have the same origin: scheme, host (letter case aside)
// and port, a scheme's default port counting as none. False when either is
// not an absolute URL.
bool same_origin(std::string_view a, std::string_view b);

// The API origins the page's own service calls go to, for its content-security
// policy: this run's built-in API base and, while an account is signed in, the
// account's, each only when it passes the check, without repeats.
std::vector<std::string> page_api_origins(std::string_view built_in_api_base, std::string_view account_api_base,
                                          bool signed_in);

}  // namespace shotharbor::origins
