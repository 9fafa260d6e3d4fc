/*
 * Decides with libcurl's URL parser which service addresses are acceptable, and reduces them to
 * origins. The scheme and host rule lives in acceptable_parts, on which the checks, origin_of and
 * the page's origin list rest. same_origin goes through origin_triple instead, which does not
 * apply that rule, so two URLs can share an origin without being acceptable. No state is kept
 * between calls: each parses its URL afresh.
 */
#include "util/origins.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace shotharbor::origins {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Frees a string that curl_url_get allocated; one never filled stays null, which curl_free
// ignores.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// libcurl has already normalised numeric hosts ("127.1", "0x7f.0.0.1" and
// "2130706433" all read as "127.0.0.1"), so only the canonical forms are left.
bool is_loopback_host(std::string host) {
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // libcurl keeps the brackets of an IPv6 host, which inet_pton refuses, so "[::1]" is tested as
  // "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

struct Parts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;  // only when the URL names one
};

// The scheme, host and port of an acceptable origin.
std::optional<Parts> acceptable_parts(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  // libcurl needs a terminated string, which a string_view need not be.
  const std::string owned(text);
  // No scheme guessing: "example.com" is not an absolute URL.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  CurlText scheme;
  CurlText host;
  CurlText port;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) return std::nullopt;
  Parts parts{scheme.text, host.text, std::nullopt};
  // Without the default-port flag this fails when the URL names no port, and parts.port stays
  // unset.
  if (curl_url_get(url.get(), CURLUPART_PORT, &port.text, 0) == CURLUE_OK) parts.port = port.text;
  if (parts.scheme == "https" || (parts.scheme == "http" && is_loopback_host(parts.host))) return parts;
  return std::nullopt;
}

// Scheme, host and port (the scheme's default when none is named), all in
// lower case.
std::optional<std::array<std::string, 3>> origin_triple(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::array<CurlText, 3> parts;
  // An https URL for "Example.com" without a port and one for "example.com:443" both end as
  // {"https", "example.com", "443"}.
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &parts[0].text, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &parts[1].text, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_PORT, &parts[2].text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  std::array<std::string, 3> triple{parts[0].text, parts[1].text, parts[2].text};
  for (std::string& part : triple) {
    std::ranges::transform(part, part.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return triple;
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  const auto first = origin_triple(a);
  // Two unreadable URLs both give none and would compare equal; testing first makes the answer
  // false.
  return first && first == origin_triple(b);
}

bool is_acceptable_origin(std::string_view text) { return acceptable_parts(text).has_value(); }

std::optional<std::string> origin_of(std::string_view url) {
  auto parts = acceptable_parts(url);
  if (!parts) return std::nullopt;
  // Path, query and user name are dropped; a named port stays even when it is the scheme's
  // default.
  return parts->port ? fmt::format("{}://{}:{}", parts->scheme, parts->host, *parts->port)
                     : fmt::format("{}://{}", parts->scheme, parts->host);
}

std::vector<std::string> page_api_origins(std::string_view built_in_api_base, std::string_view account_api_base,
                                          bool signed_in) {
  std::vector<std::string> origins;
  auto add = [&origins](std::string_view base) {
    auto origin = origin_of(base);
    // Compares origins, not the given addresses, so two bases that differ only in path add one
    // entry.
    if (origin && std::ranges::find(origins, *origin) == origins.end()) origins.push_back(std::move(*origin));
  };
  add(built_in_api_base);
  if (signed_in) add(account_api_base);
  return origins;
}

std::expected<void, std::string> check_origin(std::string_view what, std::string_view text) {
  if (is_acceptable_origin(text)) return {};
  return std::unexpected(
      fmt::format("{} must be an absolute https URL (or http on this computer's loopback address)", what));
}

std::expected<std::string, std::string> given_or(const std::optional<std::string>& given, std::string fallback,
                                                 std::string_view what) {
  // The fallback is returned unchecked; a given value that fails is an error and never gives way
  // to it.
  if (!given) return fallback;
  if (auto checked = check_origin(what, *given); !checked) return std::unexpected(checked.error());
  // Returned as written, path included, not cut down to its origin.
  return *given;
}

}  // namespace shotharbor::origins
