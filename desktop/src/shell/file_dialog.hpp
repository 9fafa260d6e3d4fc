#pragma once
// The GTK form of the open-file dialog the core asks for (platform/file_dialog.hpp).

#include <string>
#include <string_view>

namespace shotharbor::shell {

class Application;

// Installs the dialog, parented to the `main` window. Call once after the
// window exists.
void install_file_dialog(Application& app);

// A glob matching `extension` after a dot in any letter case: "png" gives
// "*.[pP][nN][gG]". GTK's patterns are case-sensitive, and Report.PDF is a PDF.
std::string any_case_pattern(std::string_view extension);

}  // namespace shotharbor::shell
