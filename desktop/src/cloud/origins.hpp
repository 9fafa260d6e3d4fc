#pragma once
// Service origins handed to us from outside (the sign-in callback, the deep
// link, a pasted key's addresses, the browser extension): the API key is sent
// to whatever origin we store, so only an absolute https URL is taken, or
// plain http on this machine's loopback for local development.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace shotharbor::origins
