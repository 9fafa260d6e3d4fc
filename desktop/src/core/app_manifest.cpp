/*
 * Assembles the manifest from build constants, turns it into a content-security policy line, and
 * can run such a build on a separate thread. The build copies the caller's script hashes and
 * returns the manifest only if its identifier and two of its origins match fixed patterns. The
 * policy step then reads those hosts and hashes and filters the extra origins itself. The thread
 * runner takes the work as a callable and hands back its result or an error text.
 */
#include "core/app_manifest.hpp"

#include "build_config.hpp"
#include "core/app_identity.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <regex>

namespace shotharbor::manifest {

namespace {

// At least one dot is required, with characters on both sides: "app.desk1" passes, while "app",
// "app..desk" and "my-app.desk" do not.
bool is_app_identifier(std::string_view id) {
  static const std::regex pattern("^[a-z0-9]+(\\.[a-z0-9]+)+$");
  return std::regex_match(id.begin(), id.end(), pattern);
}

bool is_https_origin(std::string_view origin) {
  static const std::regex pattern("^https://[A-Za-z0-9.-]+(:[0-9]+)?$");
  return std::regex_match(origin.begin(), origin.end(), pattern);
}

// Scheme, host and port alone: no path, quote, blank or ";" that would read
// as another source or directive.
bool is_bare_origin(std::string_view origin) {
  static const std::regex pattern(
      "^https?://([A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*|\\[[0-9A-Fa-f:.]+\\])(:[0-9]{1,5})?$");
  return std::regex_match(origin.begin(), origin.end(), pattern);
}

}  // namespace

std::expected<Manifest, std::string> build(std::span<const std::string_view> script_hashes) {
  Manifest m;
  m.identity = Identity{
      .product_name = std::string(identity::PRODUCT_NAME),
      .version = std::string(identity::VERSION),
      .identifier = build::APP_ID,
      .package_name = std::string(identity::PRODUCT_NAME),
      .package_version = std::string(identity::VERSION),
      .package_authors = "Norrow Works, Inc.",
      .package_description = "ShotHarbor Desktop - Capture anywhere, ask anywhere",
      .package_module_name = "shotharbor-desktop",
  };
  // Fields not named here keep their defaults from the struct, so the window stays resizable and
  // closable, for example.
  m.window = WindowConfig{
      .label = "main",
      .page = "index.html",
      .title = "ShotHarbor",
      .width = 320,
      .height = 480,
      .transparent = true,
      .visible = false,
      .decorations = false,
      .always_on_top = true,
      .skip_taskbar = true,
  };
  m.frontend_dist = "../dist";
  m.dev_url = "http://127.0.0.1:1420/";
  m.use_dev_url = build::DEV_BUILD;
  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  m.hosts = PolicyHosts{build::API_ORIGIN, build::WEB_DOMAIN, build::STORAGE_ORIGIN};
  for (auto hash : script_hashes) m.script_hashes.emplace_back(hash);

  if (!is_app_identifier(m.identity.identifier)) {
    return std::unexpected(
        fmt::format("application identifier '{}' is not lowercase letters, digits and dots", m.identity.identifier));
  }
  if (!is_https_origin(m.hosts.api_origin) || !is_https_origin(m.hosts.storage_origin)) {
    return std::unexpected("the API and storage origins must be https origins");
  }
  return m;
}

std::string content_security_policy(const Manifest& m, std::span<const std::string> extra_connect_origins) {
  std::string script_src = "'self'";
  for (const auto& hash : m.script_hashes) script_src += " " + hash;
  std::vector<std::string_view> listed{m.hosts.api_origin, m.hosts.storage_origin};
  std::string extra;
  for (const auto& origin : extra_connect_origins) {
    if (!is_bare_origin(origin) || std::ranges::find(listed, origin) != listed.end()) continue;
    listed.push_back(origin);
    // The leading blank lets this text follow the storage origin directly in the format below;
    // with no extras nothing is added.
    extra += " " + origin;
  }
  return fmt::format(
      "default-src 'self'; "
      "img-src 'self' data: blob: https:; "
      "media-src 'self' blob: https:; "
      "connect-src 'self' {}: {} https://*.{} {}{}; "
      "style-src 'self' 'unsafe-inline'; "
      "script-src {}",
      PAGE_SCHEME, m.hosts.api_origin, m.hosts.web_domain, m.hosts.storage_origin, extra, script_src);
}

namespace {

struct ThreadJob {
  std::function<std::expected<Manifest, std::string>()> work;
  std::optional<std::expected<Manifest, std::string>> result;
};

// An exception leaving a thread's entry function would end the process, so each one becomes an
// error result here. An empty callable also ends up here, as std::bad_function_call.
void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->result = job->work();
  } catch (const std::exception& e) {
    job->result = std::unexpected(fmt::format("building the application manifest failed: {}", e.what()));
  } catch (...) {
    job->result = std::unexpected("building the application manifest failed");
  }
  return nullptr;
}

}  // namespace

std::expected<Manifest, std::string> build_on_manifest_thread(
    std::function<std::expected<Manifest, std::string>()> work) {
  constexpr size_t STACK_SIZE = 8 * 1024 * 1024;
  ThreadJob job{std::move(work), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, STACK_SIZE);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno. The early return also avoids
  // reading a result that was never filled.
  if (rc != 0) return std::unexpected(fmt::format("cannot start the manifest thread: {}", std::strerror(rc)));
  pthread_setname_np(thread, "manifest");
  // The job lives on this stack frame, so the thread must finish before the function returns;
  // joining also makes its result visible here.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace shotharbor::manifest
