/*
 * Builds the host manifest as JSON and puts it into a browser's folder. write makes the folder
 * first, then hands render's text to the atomic file write, so a browser reading at that moment
 * does not meet half a manifest.
 */
#include "integration/native_messaging_manifest.hpp"

#include "build_config.hpp"
#include "platform/atomic_file.hpp"

#include <nlohmann/json.hpp>

namespace shotharbor::native_messaging_manifest {

std::string file_name() { return std::string(build::APP_ID) + ".json"; }

std::string render(std::string_view host_path, browsers::Family family, std::string_view admitted) {
  // ordered_json keeps the members in the order written here, which the byte-for-byte text depends
  // on; the family's own member is added last.
  nlohmann::ordered_json manifest{
      {"name", build::APP_ID},
      {"description", DESCRIPTION},
      {"path", host_path},
      {"type", "stdio"},
  };
  if (family == browsers::Family::Firefox) {
    manifest["allowed_extensions"] = nlohmann::ordered_json::array({admitted});
  } else {
    manifest["allowed_origins"] = nlohmann::ordered_json::array({"chrome-extension://" + std::string(admitted) + "/"});
  }
  // The callers hand in valid UTF-8 only; "replace" just keeps dump from throwing.
  return manifest.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::filesystem::path, std::string> write(const std::filesystem::path& folder,
                                                        std::string_view host_path, browsers::Family family,
                                                        std::string_view admitted) {
  if (auto created = platform::create_private_folders(folder); !created) return std::unexpected(created.error());
  const auto file = folder / file_name();
  if (auto written = platform::write_file_atomically(file, render(host_path, family, admitted)); !written) {
    return std::unexpected(written.error());
  }
  return file;
}

}  // namespace shotharbor::native_messaging_manifest
