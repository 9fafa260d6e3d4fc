// The host manifests: their exact text, and the installer, its status report
// and its removal against real folders under a temporary home.

#include "build_config.hpp"
#include "integration/extension_config.hpp"
#include "integration/native_messaging_installer.hpp"
#include "integration/native_messaging_manifest.hpp"
#include "support/browser_machine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace shotharbor {
namespace {

namespace fs = std::filesystem;
namespace installer = native_messaging_installer;
using installer::BrowserStatus;
using test_support::BrowserMachine;
using test_support::read_text;

// The manifest has the same file name in every browser's folder.
const std::string FILE_NAME = std::string(build::APP_ID) + ".json";

TEST(NativeMessagingManifest, TextByteForByte) {
  // Quotes in the path are escaped, but the non-ASCII letter stays as it is. For Chromium the id
  // is wrapped into an origin with a slash at its end. No newline follows the last brace.
  EXPECT_EQ(native_messaging_manifest::render("/opt/a \"b\"/Å/host", browsers::Family::Chromium, "abc"),
            "{\n"
            "  \"name\": \"" + std::string(build::APP_ID) + "\",\n"
            "  \"description\": \"ShotHarbor Desktop native messaging host\",\n"
            "  \"path\": \"/opt/a \\\"b\\\"/Å/host\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://abc/\"\n"
            "  ]\n"
            "}");
  // Firefox gets the bare id under allowed_extensions instead of an origin.
  EXPECT_EQ(native_messaging_manifest::render("/h", browsers::Family::Firefox, "x@y"),
            "{\n"
            "  \"name\": \"" + std::string(build::APP_ID) + "\",\n"
            "  \"description\": \"ShotHarbor Desktop native messaging host\",\n"
            "  \"path\": \"/h\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_extensions\": [\n"
            "    \"x@y\"\n"
            "  ]\n"
            "}");
}

TEST(NativeMessagingManifest, RewritingAShorterTextLeavesNoTraceAndKeepsTheFilePrivate) {
  test_support::TempDir root;
  const auto folder = root.path() / "a" / "b";
  // Neither "a" nor "b" exists yet, so the write also has to create the folders.
  auto long_one = native_messaging_manifest::write(folder, std::string(500, 'x'), browsers::Family::Firefox, "id");
  ASSERT_TRUE(long_one) << long_one.error();
  auto short_one = native_messaging_manifest::write(folder, "/h", browsers::Family::Firefox, "id");
  ASSERT_TRUE(short_one);
  // If the old file were overwritten without being cut to length, the rest of the 500 letters
  // would follow the new text and break the JSON.
  EXPECT_EQ(read_text(*short_one), native_messaging_manifest::render("/h", browsers::Family::Firefox, "id"));
  // Only the owner may read and write the file. The mask limits the comparison to the permission
  // bits.
  EXPECT_EQ(fs::status(*short_one).permissions() & fs::perms::all, fs::perms(0600));
}

// Builds an expected row from a path, as the status keeps the manifest's place as text.
BrowserStatus row(std::string browser, bool installed, std::optional<fs::path> manifest,
                  std::optional<std::string> error) {
  return BrowserStatus{std::move(browser), installed,
                       manifest ? std::optional<std::string>(manifest->string()) : std::nullopt, std::move(error)};
}

// The rows of a machine where each browser has the same outcome, Arc aside.
std::vector<BrowserStatus> browser_rows(const BrowserMachine& m, bool installed, std::optional<std::string> chromium,
                                        std::optional<std::string> firefox) {
  std::vector<BrowserStatus> rows;
  // The order is that of the real report and matters, because whole lists are compared.
  for (auto [label, id] : {std::pair{"Chrome", "chrome"}, {"Chromium", "chromium"}, {"Brave", "brave"},
                           {"Edge", "edge"}}) {
    // An error text for the family also means not installed, whatever the flag says. The
    // manifest's path is given in both cases: it tells where the file belongs, not that it exists.
    rows.push_back(row(label, installed && !chromium, m.hosts_of(id) / FILE_NAME, chromium));
  }
  // Arc has no manifest path and the same error in every outcome.
  rows.push_back(row("Arc", false, std::nullopt, "Not available on Linux"));
  rows.push_back(row("Firefox", installed && !firefox, m.hosts_of("firefox") / FILE_NAME, firefox));
  return rows;
}

TEST(NativeMessagingInstaller, WritesEveryBrowsersManifestAndReportsThemInstalled) {
  BrowserMachine m;
  const auto expected = browser_rows(m, true, std::nullopt, std::nullopt);
  // Installing and asking for the status afterwards have to give the same rows, so a caller can
  // show either one.
  EXPECT_EQ(installer::install_all(m.machine()), expected);
  EXPECT_EQ(installer::read_status(m.machine()), expected);
  const auto chromium = m.hosts_of("chromium") / FILE_NAME;
  EXPECT_EQ(read_text(chromium), native_messaging_manifest::render(m.host().string(), browsers::Family::Chromium,
                                                                   "abcdefghijklmnopabcdefghijklmnop"));
  EXPECT_EQ(read_text(m.hosts_of("firefox") / FILE_NAME),
            native_messaging_manifest::render(m.host().string(), browsers::Family::Firefox,
                                              std::string(extension_config::firefox_addon_id())));
  // Run again: the same text.
  EXPECT_EQ(installer::install_all(m.machine()), expected);
  EXPECT_EQ(read_text(chromium), native_messaging_manifest::render(m.host().string(), browsers::Family::Chromium,
                                                                   "abcdefghijklmnopabcdefghijklmnop"));
}

TEST(NativeMessagingInstaller, WithoutTheHostProgramNothingIsWritten) {
  // The argument leaves the host program out of the machine.
  BrowserMachine m(false);
  // The installer stops at the missing host and returns one row for it, without any row for the
  // browsers.
  EXPECT_EQ(installer::install_all(m.machine()),
            std::vector<BrowserStatus>{row("host binary", false, std::nullopt, std::string(installer::HOST_NOT_FOUND))});
  EXPECT_FALSE(fs::exists(m.config));
  EXPECT_FALSE(fs::exists(m.home));
  // The status report goes on instead: the host row comes first and the six browser rows follow,
  // each but Arc's with its own error.
  auto expected = browser_rows(m, false, "Host binary missing", "Host binary missing");
  expected.insert(expected.begin(), row("host binary", false, std::nullopt, std::string(installer::HOST_NOT_FOUND)));
  EXPECT_EQ(installer::read_status(m.machine()), expected);
}

TEST(NativeMessagingInstaller, WithoutAnExtensionIdOnlyFirefoxIsSetUp) {
  BrowserMachine m;
  m.vars.erase("SHOTHARBOR_CHROME_EXTENSION_ID");
  // The placeholder counts as no id, so this second variable does not help.
  m.vars["SHOTHARBOR_CHROMIUM_EXTENSION_ID"] = "YOUR_CHROME_EXTENSION_ID";
  // The missing id stops the Chromium family only. The row about it comes before the browsers, and
  // Firefox is installed because it uses its own add-on id.
  auto expected = browser_rows(m, true, "Extension ID not configured", std::nullopt);
  expected.insert(expected.begin(),
                  row("extension id", false, std::nullopt, std::string(installer::EXTENSION_ID_MISSING)));
  EXPECT_EQ(installer::install_all(m.machine()), expected);
  EXPECT_EQ(installer::read_status(m.machine()), expected);
  // The Chromium browsers keep their folders under the config folder, which was never made.
  // Firefox's folder lies elsewhere.
  EXPECT_FALSE(fs::exists(m.config));
  EXPECT_TRUE(fs::is_regular_file(m.hosts_of("firefox") / FILE_NAME));
}

TEST(NativeMessagingInstaller, AFolderThatCannotBeMadeFailsOnlyItsBrowser) {
  BrowserMachine m;
  // Chromium is second in the list, so the rows before and after it show that one failure does not
  // end the run.
  m.block(m.config / "chromium");
  auto rows = installer::install_all(m.machine());
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1].browser, "Chromium");
  EXPECT_FALSE(rows[1].installed);
  EXPECT_NE(rows[1].error.value_or("").find("Not a directory"), std::string::npos) << rows[1].error.value_or("");
  // Row 4 is Arc, which is never installed here.
  for (std::size_t i : {0u, 2u, 3u, 5u}) EXPECT_TRUE(rows[i].installed) << rows[i].browser;
  // The status looks only at what is on disk, so the reason for the failed write is no longer
  // known.
  EXPECT_EQ(installer::read_status(m.machine())[1].error, "Manifest not installed");
}

TEST(NativeMessagingInstaller, StatusWantsAManifestFileNamingARunnableHost) {
  BrowserMachine m;
  // A full installation first, so that each change below is the only cause of its row's error.
  installer::install_all(m.machine());
  // A folder where the manifest belongs.
  fs::remove(m.hosts_of("brave") / FILE_NAME);
  // Something with the right name exists now, but it is not a regular file and does not count as a
  // manifest.
  fs::create_directory(m.hosts_of("brave") / FILE_NAME);
  // A manifest that is not ours to understand.
  std::ofstream(m.hosts_of("edge") / FILE_NAME, std::ios::trunc) << "{\"path\": 7}";
  // Row 2 is Brave and row 3 is Edge, whose "path" is a number and not text. Both read as not
  // installed, and Chrome's row is not affected by them.
  auto rows = installer::read_status(m.machine());
  EXPECT_EQ(rows[2].error, "Manifest not installed");
  EXPECT_EQ(rows[3].error, "Manifest not installed");
  EXPECT_TRUE(rows[0].installed);

  // The host program lost its execute bits: the browser could not start it.
  fs::permissions(m.host(), fs::perms(0644));
  // The manifests themselves are unchanged. The status reads the host's path from them and asks
  // whether that program can be run, so one lost permission turns all the rows that name it.
  rows = installer::read_status(m.machine());
  // The error differs from that of a missing manifest, and the row still gives the manifest's
  // path.
  EXPECT_EQ(rows[0], row("Chrome", false, m.hosts_of("chrome") / FILE_NAME,
                         std::string(installer::HOST_IN_MANIFEST_MISSING)));
  EXPECT_EQ(rows[5].error, std::string(installer::HOST_IN_MANIFEST_MISSING));
}

TEST(NativeMessagingInstaller, AHostPathThatIsNotUtf8IsRefused) {
  // No host in the usual place, so that only the one in the odd folder can be found.
  BrowserMachine m(false);
  const auto odd = m.root.path() / "app\xff";
  fs::create_directories(odd);
  m.root.script("app\xff/shotharbor-native-host", "exit 0");
  browsers::Machine machine = m.machine();
  // The host is searched for next to this path.
  machine.executable = odd / "shotharbor-desktop";
  auto rows = installer::install_all(machine);
  // As with a missing host, the one row stands for the whole run and no browser is tried.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].browser, "host binary");
  EXPECT_NE(rows[0].error.value_or("").find("not valid UTF-8"), std::string::npos);
  EXPECT_FALSE(fs::exists(m.config));
}

TEST(NativeMessagingInstaller, UninstallRemovesOnlyOurFilesAndMayRunTwice) {
  BrowserMachine m;
  installer::install_all(m.machine());
  // A manifest of another program in the same folder, which must survive the removal.
  const auto other = m.hosts_of("chrome") / "com.example.other.json";
  std::ofstream(other) << "{}";
  fs::remove(m.hosts_of("edge") / FILE_NAME);
  // A folder in the place of Edge's manifest: the removal has to leave it alone and still go on to
  // the other browsers.
  fs::create_directory(m.hosts_of("edge") / FILE_NAME);

  installer::uninstall_all(m.machine());
  for (auto id : {"chrome", "chromium", "brave", "firefox"}) {
    EXPECT_FALSE(fs::exists(m.hosts_of(id) / FILE_NAME)) << id;
    // Only the file goes. The browser's folder stays, as others may keep manifests in it.
    EXPECT_TRUE(fs::is_directory(m.hosts_of(id))) << id;
  }
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(m.hosts_of("edge") / FILE_NAME));
  // Nothing is left to remove this time, which must not be an error.
  installer::uninstall_all(m.machine());
  // Edge gives the same row as the others, because the folder left in its place is no manifest
  // file.
  EXPECT_EQ(installer::read_status(m.machine()), browser_rows(m, false, "Manifest not installed", "Manifest not installed"));
}

TEST(NativeMessagingInstaller, WithoutAHomeOnlyArcsRowStays) {
  BrowserMachine m;
  // Without HOME and this variable no browser folder can be worked out, so those browsers drop out
  // of the list instead of being reported as failed. The missing folders add no row of their own.
  m.vars.erase("HOME");
  m.vars.erase("XDG_CONFIG_HOME");
  EXPECT_EQ(installer::install_all(m.machine()),
            std::vector<BrowserStatus>{row("Arc", false, std::nullopt, "Not available on Linux")});
}

}  // namespace
}  // namespace shotharbor
