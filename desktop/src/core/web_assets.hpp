#pragma once
// The web UI compiled into the program: a constant map from URL path to the
// file's bytes as one brotli stream, decompressed only when a page asks.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::web_assets {

struct Asset {
  std::string_view path;                      // "/index.html", "/assets/index-….js"
  std::span<const unsigned char> compressed;  // brotli stream, no header of its own
};

struct ScriptHash {
  std::string_view path;
  std::string_view source;  // "'sha256-…'" for the content-security policy
};

// All entries, sorted by path.
std::span<const Asset> all();
// The script-src hashes of every script file.
std::span<const ScriptHash> script_hashes();
// Just the hash texts, in path order.
std::vector<std::string_view> script_hash_sources();

const Asset* find(std::string_view path);

// The file's exact bytes, or a text saying why the stream could not be read.
std::expected<std::string, std::string> decompress(const Asset& asset);

// Content type by file extension; unknown extensions are served as bytes.
std::string_view content_type_for(std::string_view path);

// The map key for a request path: query and fragment dropped, "" and "/" mean
// the start page.
std::string key_for_request_path(std::string_view path);

// The answer to one request of the page-asset scheme. HTML answers carry the
// content-security policy; a path that is not in the map answers 404.
struct Response {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::string body;
  std::string content_security_policy;  // empty: no header
};
Response respond(std::string_view request_path, std::string_view content_security_policy);

namespace generated {
extern const Asset ASSETS[];
extern const std::size_t ASSET_COUNT;
extern const ScriptHash SCRIPT_HASHES[];
extern const std::size_t SCRIPT_HASH_COUNT;
}  // namespace generated

}  // namespace shotharbor::web_assets
