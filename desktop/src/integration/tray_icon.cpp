#include "integration/tray_icon.hpp"

#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "platform/status_icon.hpp"

#include <fmt/format.h>

namespace shotharbor::tray_icon {

namespace fs = std::filesystem;

namespace {

// Lets a status bar that takes the folder as an icon theme find both sizes.
constexpr std::string_view INDEX_THEME =
    "[Icon Theme]\nName=hicolor\nDirectories=22x22/apps,44x44/apps\n\n"
    "[22x22/apps]\nSize=22\nType=Fixed\n\n[44x44/apps]\nSize=44\nType=Fixed\n";

}  // namespace

std::expected<fs::path, std::string> write_icon_files(std::string_view artwork_png, const fs::path& folder) {
  const std::string file_name = fmt::format("{}.png", ICON_NAME);
  for (const auto& dir : {folder, folder / "hicolor", folder / "hicolor/22x22", folder / "hicolor/22x22/apps",
                          folder / "hicolor/44x44", folder / "hicolor/44x44/apps"}) {
    if (auto made = platform::make_private_folder(dir); !made) return std::unexpected(made.error());
  }
  for (int size : {22, 44}) {
    auto png = platform::resized_png(artwork_png, size);
    if (!png) return std::unexpected(png.error());
    const fs::path themed = folder / "hicolor" / fmt::format("{0}x{0}", size) / "apps" / file_name;
    if (auto written = platform::write_file_atomically(themed, *png); !written) return std::unexpected(written.error());
    if (size == 22) {
      if (auto written = platform::write_file_atomically(folder / file_name, *png); !written) {
        return std::unexpected(written.error());
      }
    }
  }
  if (auto written = platform::write_file_atomically(folder / "hicolor/index.theme", INDEX_THEME); !written) {
    return std::unexpected(written.error());
  }
  return folder;
}

std::expected<fs::path, std::string> icon_folder() {
  auto cache = platform::paths::cache_dir();
  if (!cache) return std::unexpected(cache.error());
  if (auto made = platform::make_private_folder(*cache); !made) return std::unexpected(made.error());
  return *cache / "tray-icon";
}

}  // namespace shotharbor::tray_icon
