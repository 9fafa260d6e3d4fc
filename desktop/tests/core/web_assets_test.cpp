/*
 * Compares the asset map with the build output folder that the build passes in as
 * SHOTHARBOR_DIST_DIR. The folder is walked while the tests run: its regular files are looked up
 * by their URL path, unpacked and compared byte for byte, so the map and the folder must come from
 * the same build. Script hashes are worked out again with OpenSSL, and the last tests cover a
 * damaged stream, request answers and content types.
 */
#include "core/web_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace shotharbor::web_assets {
namespace {

namespace fs = std::filesystem;

const fs::path DIST = SHOTHARBOR_DIST_DIR;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Computed here independently of the build tool.
std::string csp_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns 3 bytes into 4 characters, so the 32-byte digest gives 44. EVP_EncodeBlock also
  // writes a closing NUL, which fits in the 64 and which its returned length leaves out, so the
  // resize drops it.
  std::string b64(64, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, length)));
  return "'sha256-" + b64 + "'";
}

TEST(WebAssets, EveryFileOfTheBuildOutputIsInTheMapAndDecompressesToItsExactBytes) {
  std::set<std::string> on_disk;
  for (const auto& item : fs::recursive_directory_iterator(DIST)) {
    if (!item.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(item.path(), DIST).generic_string();
    on_disk.insert(key);
    const Asset* asset = find(key);
    ASSERT_NE(asset, nullptr) << key;
    auto bytes = decompress(*asset);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, read_bytes(item.path())) << key;
  }
  // The loop above shows that each file has an entry. Comparing the sets adds the other direction:
  // an entry whose file is gone fails too.
  std::set<std::string> in_map;
  for (const auto& asset : all()) in_map.insert(std::string(asset.path));
  EXPECT_EQ(in_map, on_disk);
  EXPECT_TRUE(in_map.contains("/index.html"));
}

TEST(WebAssets, EveryScriptHasItsSha256HashText) {
  std::set<std::string> scripts;
  for (const auto& item : fs::recursive_directory_iterator(DIST)) {
    if (item.is_regular_file() && item.path().extension() == ".js") {
      scripts.insert("/" + fs::relative(item.path(), DIST).generic_string());
    }
  }
  // An empty build would otherwise pass, as two empty sets are equal.
  ASSERT_FALSE(scripts.empty());
  std::set<std::string> hashed;
  for (const auto& hash : script_hashes()) {
    hashed.insert(std::string(hash.path));
    // The leading slash has to go first, because joining DIST with an absolute path would discard
    // DIST.
    EXPECT_EQ(hash.source, csp_hash(read_bytes(DIST / std::string(hash.path).substr(1)))) << hash.path;
    // 8 characters of prefix with its quote, 44 of base64 and the closing quote.
    EXPECT_EQ(hash.source.size(), 53u);
  }
  EXPECT_EQ(hashed, scripts);
}

TEST(WebAssets, DamagedStreamIsAnErrorNotGarbage) {
  const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37};
  auto bytes = decompress(Asset{"/x.js", junk});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_NE(bytes.error().find("/x.js"), std::string::npos);
}

TEST(WebAssets, RequestsAreAnsweredFromTheMap) {
  const std::string policy = "default-src 'self'";
  auto page = respond("/", policy);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.content_security_policy, policy);
  EXPECT_EQ(page.body, read_bytes(DIST / "index.html"));
  // The query and the fragment play no part in the lookup.
  EXPECT_EQ(respond("/index.html?x=1#top", policy).body, page.body);

  auto icon = respond("/favicon.png", policy);
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.content_type, "image/png");
  // The policy goes out with the page, not with an image or a 404.
  EXPECT_TRUE(icon.content_security_policy.empty());

  auto missing = respond("/assets/nothing-here.js", policy);
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.content_security_policy.empty());
  // The dot-dot is not resolved to the existing /index.html.
  EXPECT_EQ(respond("/../index.html", policy).status, 404);
}

TEST(WebAssets, ContentTypeByExtension) {
  // In "/dir.v2/file" the dot belongs to the folder, so the file counts as having no extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html; charset=utf-8"},
      {"/assets/a.js", "text/javascript; charset=utf-8"},
      {"/a.css", "text/css; charset=utf-8"},
      {"/icon.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/icons.ttf", "font/ttf"},
      {"/inter-600.otf", "font/otf"},
      {"/noext", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace shotharbor::web_assets
