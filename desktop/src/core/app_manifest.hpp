#pragma once
// The application manifest: who the program is, the one window it opens and
// how it looks, where the web UI comes from and the content-security policy
// its pages run under. Every value is a constant of the build.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::manifest {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_version;
  std::string package_authors;
  std::string package_description;
  std::string package_module_name;
};

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;   // logical points
  int height = 0;  // logical points
  bool transparent = false;
  bool visible = false;
  bool decorations = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool shadow = true;
  bool file_drop = true;
};

// The hosts the page may reach, by role; build settings.
struct PolicyHosts {
  std::string api_origin;      // "https://api.example"
  std::string web_domain;      // "example" → every https subdomain
  std::string storage_origin;  // "https://storage.example"
};

struct Manifest {
  Identity identity;
  WindowConfig window;
  std::string frontend_dist;  // the web UI's build output, relative to desktop/
  std::string dev_url;        // loaded instead of the embedded pages in development builds only
  bool use_dev_url = false;
  std::vector<std::string> bundle_icons;
  PolicyHosts hosts;
  std::vector<std::string> script_hashes;  // "'sha256-…'" of each embedded script
};

// The page-asset scheme the shell serves the embedded pages over.
inline constexpr std::string_view PAGE_SCHEME = "shotharbor-app";

// The manifest of this build, checked: a bad build setting is an error here,
// before any window exists.
std::expected<Manifest, std::string> build(std::span<const std::string_view> script_hashes);

// The policy as one line: six directives in a fixed order, sources separated
// by single blanks, directives by "; ". `extra_connect_origins` are further
// origins the page's own service calls may reach (the account's API origin);
// each must be a bare http(s) origin ("https://host[:port]"), anything else
// is left out so nothing can add a source or directive of its own.
std::string content_security_policy(const Manifest& manifest,
                                    std::span<const std::string> extra_connect_origins = {});

// Runs `work` on a thread of its own with an 8 MiB stack and waits for it.
// Answers the work's result, or an error text when it threw or the thread
// could not be started.
std::expected<Manifest, std::string> build_on_manifest_thread(
    std::function<std::expected<Manifest, std::string>()> work);

}  // namespace shotharbor::manifest
