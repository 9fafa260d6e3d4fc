#include "core/opened_urls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace shotharbor::opened_urls {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One malformed escape rejects the whole text instead of passing through as written: "a%2" and
// "a%zz" both give nothing. A '+' stays a '+', since only form data uses it for a space.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned because c >> 4 indexes HEX: a negative char would index before the
  // table. Multi-byte characters are encoded byte by byte, so a UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// The first character must be a letter, and a '/' before the colon rules a scheme out. So
// "a:b.png" counts as a URL, while "./a:b.png" and "dir/a:b.png" are paths.
bool has_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> file_url_to_path(std::string_view url) {
  constexpr std::string_view SCHEME = "file://";
  if (url.size() < SCHEME.size()) return std::nullopt;
  std::string lowered(url.substr(0, SCHEME.size()));
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered != SCHEME) return std::nullopt;
  std::string_view rest = url.substr(SCHEME.size());
  // The query and fragment are cut before decoding, so an escaped "%3F" or "%23" in a file name
  // survives as a real '?' or '#'.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  auto path = percent_decode(rest.substr(slash));
  // Checked after decoding, because "%00" only becomes a NUL there, and C file calls would end the
  // path at it.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::vector<std::string> urls_from_arguments(const std::vector<std::string>& args, std::string_view cwd) {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg.starts_with("-")) continue;
    if (has_scheme(arg)) {
      urls.push_back(arg);
      continue;
    }
    std::filesystem::path path(arg);
    if (path.is_relative()) path = std::filesystem::path(cwd) / path;
    urls.push_back("file://" + percent_encode_path(path.lexically_normal().string()));
  }
  return urls;
}

std::string hand_over_failure_text(const std::vector<std::string>& urls, std::size_t taken, std::size_t unsure,
                                   std::string_view error) {
  std::string text = "[ShotHarbor] ";
  if (taken == 0 && unsure == 0) return text.append(error).append("\n");
  text += fmt::format("The running instance took {} of {} files and links, then: {}\n", taken, urls.size(), error);
  // Paths as the user gave them, so they can be opened again as they are.
  auto list = [&](std::string_view heading, std::size_t from, std::size_t to) {
    if (from >= to) return;
    text += fmt::format("[ShotHarbor] {}:\n", heading);
    for (std::size_t i = from; i < to; ++i) text += "  " + file_url_to_path(urls[i]).value_or(urls[i]) + "\n";
  };
  // For 5 URLs with taken 2 and unsure 1, sent is 3: index 2 is listed as unconfirmed, 3 and 4 as
  // not handed over. The min calls keep the indexes inside urls when the counts exceed its size.
  const std::size_t sent = std::min(urls.size(), taken + unsure);
  list("Sent but not confirmed (the instance may still open them)", std::min(taken, urls.size()), sent);
  list("Not handed over (open them again)", sent, urls.size());
  return text;
}

}  // namespace shotharbor::opened_urls
