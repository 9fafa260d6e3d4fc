/*
 * Checks the application manifest that build makes from a list of script hashes, and the content
 * security policy text derived from it. Each policy test builds a manifest, renders the policy and
 * cuts it into directives, so that an expectation names one directive by its position. The last
 * test runs a builder on the manifest thread and looks at what comes back, both when the builder
 * returns and when it throws.
 */
#include "core/app_manifest.hpp"

#include "build_config.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <atomic>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace shotharbor::manifest {
namespace {

// Cuts at every separator and keeps empty parts, so "a; b" gives "a" and "b", and a text without
// the separator comes back as one part. The separator must not be empty: the search would match at
// the same place forever.
std::vector<std::string> split(const std::string& text, std::string_view separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

TEST(AppManifest, TheOneWindowIsHiddenUndecoratedTransparentAndOnTop) {
  const std::string_view hashes[] = {"'sha256-a'"};
  auto m = build(hashes);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->identity.product_name, "ShotHarbor");
  EXPECT_EQ(m->identity.version, "0.2.1");
  EXPECT_EQ(m->identity.identifier, build::APP_ID);
  const auto& w = m->window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "ShotHarbor");
  EXPECT_EQ(w.width, 320);
  EXPECT_EQ(w.height, 480);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_TRUE(w.file_drop);
  EXPECT_EQ(m->use_dev_url, build::DEV_BUILD);
}

TEST(AppManifest, PolicyIsOneLineWithSixDirectivesInOrder) {
  const std::string_view hashes[] = {"'sha256-one'", "'sha256-two'"};
  auto m = build(hashes);
  ASSERT_TRUE(m.has_value());
  const std::string policy = content_security_policy(*m);
  EXPECT_EQ(policy.find('\n'), std::string::npos);
  const auto directives = split(policy, "; ");
  // Asserted rather than expected, because the indexing below would read past the end of a shorter
  // list.
  ASSERT_EQ(directives.size(), 6u) << policy;
  const std::string api = build::API_ORIGIN;
  const std::string storage = build::STORAGE_ORIGIN;
  const std::string web = build::WEB_DOMAIN;
  EXPECT_EQ(directives[0], "default-src 'self'");
  EXPECT_EQ(directives[1], "img-src 'self' data: blob: https:");
  EXPECT_EQ(directives[2], "media-src 'self' blob: https:");
  EXPECT_EQ(directives[3], "connect-src 'self' shotharbor-app: " + api + " https://*." + web + " " + storage);
  EXPECT_EQ(directives[4], "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(directives[5], "script-src 'self' 'sha256-one' 'sha256-two'");
}

TEST(AppManifest, FurtherConnectOriginsAreBareOriginsAddedOnce) {
  auto m = build({});
  ASSERT_TRUE(m.has_value());
  const std::string base = "connect-src 'self' shotharbor-app: " + std::string(build::API_ORIGIN) + " https://*." +
                           build::WEB_DOMAIN + " " + build::STORAGE_ORIGIN;
  struct Case {
    std::vector<std::string> extra;
    std::string expected_tail;
  };
  const Case cases[] = {
      {{}, ""},
      {{"http://127.0.0.1:8787"}, " http://127.0.0.1:8787"},
      {{"https://eu.example.com:8443", "http://localhost:3000"}, " https://eu.example.com:8443 http://localhost:3000"},
      {{"http://[::1]:9000"}, " http://[::1]:9000"},
      // Already listed, or given twice: once.
      {{build::API_ORIGIN, build::STORAGE_ORIGIN, "http://127.0.0.1:1", "http://127.0.0.1:1"}, " http://127.0.0.1:1"},
      // Anything that would read as a path, another source or another directive is left out.
      {{"https://a.example/path", "https://a.example; script-src *", "https://a.example 'unsafe-eval'", "*", "data:",
        "https://*.example", "ftp://a.example", "https://a.example:", "https://a.example:123456", ""},
       ""},
  };
  for (const Case& c : cases) {
    const auto directives = split(content_security_policy(*m, c.extra), "; ");
    ASSERT_EQ(directives.size(), 6u);
    EXPECT_EQ(directives[3], base + c.expected_tail);
    // The manifest was built without hashes, so nothing follows 'self'.
    EXPECT_EQ(directives[5], "script-src 'self'");
  }
}

TEST(AppManifest, BuiltOnAThreadWithAnEightMebibyteStack) {
  std::atomic<size_t> stack_size = 0;
  auto m = build_on_manifest_thread([&]() -> std::expected<Manifest, std::string> {
    pthread_attr_t attr;
    // Asks for the running thread's own attributes, so this has to happen inside the builder; the
    // test's thread would report its own stack.
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    stack_size = size;
    return build({});
  });
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(stack_size, 8u * 1024 * 1024);

  // An exception must not leave the thread's function, which would end the program; it comes back
  // as an error that still holds the exception's text.
  auto failed =
      build_on_manifest_thread([]() -> std::expected<Manifest, std::string> { throw std::runtime_error("bad icon"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("bad icon"), std::string::npos);
}

}  // namespace
}  // namespace shotharbor::manifest
