/*
 * Answers page requests from the embedded asset table: the request path becomes a table key, a
 * binary search finds the entry, and its brotli stream is decompressed whole into the body. The
 * table is constant and each decompression has its own decoder, so calls share no changing state.
 * Nothing is cached, so asking for the same file again decompresses it again.
 */
#include "core/web_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace shotharbor::web_assets {

std::span<const Asset> all() { return {generated::ASSETS, generated::ASSET_COUNT}; }

std::span<const ScriptHash> script_hashes() { return {generated::SCRIPT_HASHES, generated::SCRIPT_HASH_COUNT}; }

std::vector<std::string_view> script_hash_sources() {
  std::vector<std::string_view> out;
  for (const auto& hash : script_hashes()) out.push_back(hash.source);
  return out;
}

// The binary search relies on the table being sorted by path in plain string order; an entry out
// of place could be missed. The match is exact, including case, and the result points into the
// table.
const Asset* find(std::string_view path) {
  auto assets = all();
  auto it = std::ranges::lower_bound(assets, path, {}, &Asset::path);
  // The search yields the first path not less than the wanted one: looking for "/b" among "/a" and
  // "/c" lands on "/c", so equality must still be checked.
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected("out of memory for the brotli decoder");
  std::string out;
  size_t available_in = asset.compressed.size();
  const uint8_t* next_in = asset.compressed.data();
  std::array<uint8_t, 64 * 1024> buffer{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is handed over at the start, so a decoder asking for more input means a truncated
  // stream; that ends the loop and counts as damage below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Only the part of the buffer filled in this round is appended; the last round rarely fills
    // it.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a complete stream are treated as damage too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return std::unexpected("the embedded copy of " + std::string(asset.path) + " is damaged");
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> TYPES{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // The dot must come after the last slash, so "/v1.2/readme" has no extension and is served as
  // bytes, while "/app.min.js" is matched by ".js".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto ext = path.substr(dot);
    for (const auto& [known, type] : TYPES) {
      if (known == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::string key_for_request_path(std::string_view path) {
  // Cutting comes first, so "/?x=1" becomes "/" and still reaches the start page.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") return "/index.html";
  if (path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}

Response respond(std::string_view request_path, std::string_view content_security_policy) {
  const std::string key = key_for_request_path(request_path);
  const Asset* asset = find(key);
  if (asset == nullptr) {
    return Response{404, "Not Found", "text/plain; charset=utf-8", "Not found: " + key, {}};
  }
  auto bytes = decompress(*asset);
  if (!bytes) return Response{500, "Internal Server Error", "text/plain; charset=utf-8", bytes.error(), {}};
  Response response{200, "OK", std::string(content_type_for(key)), std::move(*bytes), {}};
  // Tested on the key, not the request path, so a request for "/" gets the policy as
  // "/index.html".
  if (key.ends_with(".html")) response.content_security_policy = content_security_policy;
  return response;
}

}  // namespace shotharbor::web_assets
