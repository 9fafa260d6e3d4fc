#include "core/logging.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "build_config.hpp"

namespace {
using shotharbor::test_support::TempDir;

namespace fs = std::filesystem;
namespace logging = shotharbor::logging;
using logging::EnvFilter;
using logging::Level;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t count_matching(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  std::size_t n = 0;
  for (const auto& line : lines) n += std::regex_search(line, re) ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------- redaction

struct RedactCase {
  const char* name;
  std::string line;
  std::string expected;
};

class Redaction : public testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, HidesHomeAndSecrets) {
  EXPECT_EQ(logging::redact_line(GetParam().line, "/home/alice"), GetParam().expected);
}

const std::string FORTY = "0123456789012345678901234567890123456789";
const std::string BEARER_KEY = "sk_live_0123456789abcdefghijklmnopqrstuv";  // 40 bytes

INSTANTIATE_TEST_SUITE_P(
    Lines, Redaction,
    testing::Values(
        RedactCase{"home_twice", "copied /home/alice/a.png to /home/alice/b.png", "copied ~/a.png to ~/b.png"},
        // Home first: the shorter text lets the window reach one byte further.
        RedactCase{"home_before_markers", "api_key=/home/alice/" + std::string(30, 'X'), "api_key[REDACTED]X"},
        RedactCase{"bearer_in_capitals", "header BEARER abc123", "header BEARER [REDACTED]"},
        // A line can carry several secrets: every occurrence is hidden.
        RedactCase{"every_api_key", "api_key=" + std::string(31, '1') + " api_key=2222",
                   "api_key[REDACTED] api_key[REDACTED]"},
        RedactCase{"camel_case_api_key", R"({"apiKey":"sk_live_abc"})", R"({"apiKey[REDACTED])"},
        RedactCase{"two_bearer_tokens", "Bearer one; Bearer two", "Bearer [REDACTED]"},
        RedactCase{"forty_bytes_after_marker", "api_key" + FORTY, "api_key[REDACTED]" + FORTY.substr(32)},
        RedactCase{"two_byte_character_at_window_end", "api_key" + std::string(31, 'a') + "\xC3\xA9z",
                   "api_key[REDACTED]\xC3\xA9z"},
        RedactCase{"line_ending_with_marker", "the field is api_key", "the field is api_key"},
        RedactCase{"line_ending_with_bearer", "sent Bearer ", "sent Bearer "},
        // First the bytes after "Bearer ", then up to 32 bytes after the header name.
        RedactCase{"authorization_header_with_bearer", "Authorization: Bearer " + BEARER_KEY + " trailing-context-text",
                   "Authorization[REDACTED]ling-context-text"},
        RedactCase{"nothing_to_hide", "uploaded 3 files", "uploaded 3 files"}),
    [](const testing::TestParamInfo<RedactCase>& info) { return std::string(info.param.name); });

TEST(RedactionHome, HomeThatIsNotUtf8IsLeftAlone) {
  EXPECT_EQ(logging::redact_line("/home/\xFF/x", "/home/\xFF"), "/home/\xFF/x");
  EXPECT_EQ(logging::redact_line("/home/alice/x", std::nullopt), "/home/alice/x");
}

// ---------------------------------------------------------------- recent lines

std::string numbered_lines(int first, int last, const char* eol) {
  std::string out;
  for (int i = first; i <= last; ++i) out += "line " + std::to_string(i) + eol;
  return out;
}

std::string joined(int first, int last) {
  std::string out = numbered_lines(first, last, "\n");
  out.pop_back();
  return out;
}

struct RecentCase {
  const char* name;
  std::optional<std::string> content;  // nothing: no log file
  std::size_t count;
  std::string expected;
};

class RecentLines : public testing::TestWithParam<RecentCase> {};

TEST_P(RecentLines, AnswersTheLastLinesRedacted) {
  const RecentCase& c = GetParam();
  TempDir dir;
  const fs::path log = dir.path() / "shotharbor.log";
  if (c.content) write_file(log, *c.content);
  EXPECT_EQ(logging::recent_log_lines(log, c.count), c.expected);
}

// A log far longer than the window read from its end still gives exactly the
// last lines, none of them cut.
TEST(RecentLinesTail, LongLogGivesItsLastWholeLines) {
  TempDir dir;
  const fs::path log = dir.path() / "shotharbor.log";
  write_file(log, numbered_lines(1, 40000, " padding padding padding padding\n"));
  const std::string recent = logging::recent_log_lines(log, 200);
  EXPECT_TRUE(recent.starts_with("line 39801 padding")) << recent.substr(0, 40);
  EXPECT_TRUE(recent.ends_with("line 40000 padding padding padding padding"));
  EXPECT_EQ(std::count(recent.begin(), recent.end(), '\n'), 199);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, RecentLines,
    testing::Values(
        RecentCase{"fewer_lines_than_asked", numbered_lines(1, 150, "\n"), 200, joined(1, 150)},
        RecentCase{"last_lines_in_file_order", numbered_lines(1, 150, "\n"), 3, joined(148, 150)},
        RecentCase{"zero_lines", numbered_lines(1, 150, "\n"), 0, ""},
        // One bad byte must not hide the lines around it.
        RecentCase{"invalid_utf8", "line 1\nbad \xC3( byte\nline 3\n", 200, "line 1\nbad \xEF\xBF\xBD( byte\nline 3"},
        RecentCase{"crlf_lines", numbered_lines(1, 3, "\r\n"), 2, joined(2, 3)},
        RecentCase{"no_final_newline", "line 1\nline 2", 5, joined(1, 2)},
        RecentCase{"empty_lines_inside_are_kept", "a\n\nb\n", 3, "a\n\nb"},
        RecentCase{"lines_are_redacted", "ok\nGET with Bearer abcdef\n", 2, "ok\nGET with Bearer [REDACTED]"},
        RecentCase{"missing_log", std::nullopt, 200, ""}),
    [](const testing::TestParamInfo<RecentCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- filter

struct Probe {
  const char* module;
  Level level;
  bool passes;
};

struct FilterCase {
  const char* name;
  const char* text;
  bool parses;
  std::vector<Probe> probes;
};

class FilterParsing : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterParsing, DecidesPerModule) {
  const FilterCase& c = GetParam();
  auto filter = EnvFilter::parse(c.text);
  ASSERT_EQ(filter.has_value(), c.parses);
  for (const Probe& p : c.probes) {
    EXPECT_EQ(filter->enabled(p.module, p.level), p.passes) << p.module << " at level " << static_cast<int>(p.level);
  }
}

constexpr const char* LIB = "shotharbor_desktop_lib";
constexpr const char* API = "shotharbor_desktop_lib::api";

INSTANTIATE_TEST_SUITE_P(
    Texts, FilterParsing,
    testing::Values(FilterCase{"default",
                               "info,shotharbor_desktop_lib=info",
                               true,
                               {{API, Level::Info, true}, {API, Level::Debug, false}, {"Gtk", Level::Warn, true}}},
                    FilterCase{
                        "debug_everywhere", "debug", true, {{API, Level::Debug, true}, {"Gtk", Level::Debug, true}}},
                    FilterCase{"capitals_and_spaces",
                               " WARN , shotharbor_desktop_lib = DEBUG ",
                               true,
                               {{API, Level::Debug, true}, {"Gtk", Level::Info, false}, {"Gtk", Level::Warn, true}}},
                    FilterCase{"module_covers_children_only",
                               "warn,shotharbor_desktop_lib=debug",
                               true,
                               {{LIB, Level::Debug, true},
                                {"shotharbor_desktop_lib::api::upload", Level::Debug, true},
                                {"shotharbor_desktop_library", Level::Info, false}}},
                    FilterCase{"longest_directive_wins",
                               "info,shotharbor_desktop_lib::api=trace,shotharbor_desktop_lib=error",
                               true,
                               {{"shotharbor_desktop_lib::api::upload", Level::Debug, true},
                                {"shotharbor_desktop_lib::config", Level::Warn, false},
                                {"shotharbor_desktop_lib::config", Level::Error, true}}},
                    FilterCase{"no_bare_level_means_others_off",
                               "shotharbor_desktop_lib=debug",
                               true,
                               {{API, Level::Debug, true}, {"Gtk", Level::Error, false}}},
                    FilterCase{"off", "off", true, {{API, Level::Error, false}}},
                    FilterCase{"unknown_level", "verbose", false, {}},
                    FilterCase{"unknown_module_level", "info,shotharbor_desktop_lib=loud", false, {}},
                    FilterCase{"directive_without_module", "info,=debug", false, {}},
                    FilterCase{"empty", "", false, {}}, FilterCase{"only_commas", " , ,", false, {}}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

struct EnvFilterCase {
  const char* name;
  const char* value;  // nullptr: unset
  const char* expected;
};

class DefaultEnvFilter : public testing::TestWithParam<EnvFilterCase> {};

TEST_P(DefaultEnvFilter, TakesTheVariableOnlyWhenItParses) {
  const EnvFilterCase& c = GetParam();
  const char* old = std::getenv("SPDLOG_LEVEL");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (c.value) {
    ::setenv("SPDLOG_LEVEL", c.value, 1);
  } else {
    ::unsetenv("SPDLOG_LEVEL");
  }
  const EnvFilter filter = logging::default_env_filter();
  if (saved) {
    ::setenv("SPDLOG_LEVEL", saved->c_str(), 1);
  } else {
    ::unsetenv("SPDLOG_LEVEL");
  }
  EXPECT_EQ(filter, *EnvFilter::parse(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Env, DefaultEnvFilter,
                         testing::Values(EnvFilterCase{"unset", nullptr, "info,shotharbor_desktop_lib=info"},
                                         EnvFilterCase{"valid", "debug,Gtk=error", "debug,Gtk=error"},
                                         EnvFilterCase{"unparsable", "debug,,=!", "info,shotharbor_desktop_lib=info"},
                                         EnvFilterCase{"empty", "", "info,shotharbor_desktop_lib=info"}),
                         [](const testing::TestParamInfo<EnvFilterCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- writer

// A pipe nobody reads stalls the writer thread on its first large write; the
// queue then fills and further lines are dropped without waiting.
TEST(BoundedLineWriter, DropsWhenFullAndKeepsWhatItAccepted) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr std::size_t capacity = 4;
  constexpr int pushed = 50;
  auto writer = std::make_unique<logging::BoundedLineWriter>(fds[1], capacity, true);

  std::vector<std::string> lines;
  int accepted = 0;
  bool refused_once = false;
  for (int i = 0; i < pushed; ++i) {
    std::string line = std::to_string(i) + ":" + std::string(100'000, static_cast<char>('a' + i % 26)) + "\n";
    const bool ok = writer->try_push(line);
    if (ok) {
      // Once the writer is stuck nothing more can get in.
      EXPECT_FALSE(refused_once) << "line " << i << " accepted after a refusal";
      lines.push_back(std::move(line));
      ++accepted;
    } else {
      refused_once = true;
    }
    if (i == 0) {
      // The writer has taken the first line once its bytes reach the pipe,
      // and stays stuck on it: the queue is then all that is left to fill.
      pollfd readable{fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 10'000), 1) << "the writer never started on the first line";
    }
  }
  EXPECT_GE(accepted, static_cast<int>(capacity));
  EXPECT_LT(accepted, pushed);
  EXPECT_EQ(writer->dropped(), static_cast<std::uint64_t>(pushed - accepted));

  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  writer.reset();  // writes what was accepted, then closes the pipe
  reader.join();
  ::close(fds[0]);

  std::string expected;
  for (const auto& l : lines) expected += l;
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "accepted lines were lost or reordered";
}

// ---------------------------------------------------------------- whole process

// init runs once per process, and the log folder is fixed at first use, so
// each of these runs in a freshly started copy of this test program (a death
// test in the "threadsafe" style) with HOME and XDG_STATE_HOME in a temporary
// folder; the parent then reads what the child left in the log folder.

const char* const TIME = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z";
constexpr const char* ROOT_VARIABLE = "SHOTHARBOR_TEST_LOG_ROOT";

class ChildLogs {
 public:
  // The parent makes the folder and names it in the environment; the child,
  // which runs the test from its start again, finds it there.
  ChildLogs() {
    // Both sides need the style: the child runs the statement itself only under it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(ROOT_VARIABLE)) {
      root_ = inherited;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "shotharbor-logging-child-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    owner_ = true;
    ::setenv(ROOT_VARIABLE, root_.c_str(), 1);
  }
  ~ChildLogs() {
    if (!owner_) return;
    ::unsetenv(ROOT_VARIABLE);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }
  fs::path log_dir() const { return root_ / "state" / shotharbor::build::APP_ID / "logs"; }
  fs::path main_log() const { return log_dir() / "shotharbor.log"; }
  fs::path panic_log() const { return log_dir() / "panics.log"; }

  // In the child: point the log folder here, then start logging.
  void init_in_child(const char* filter) const {
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    if (filter) {
      ::setenv("SPDLOG_LEVEL", filter, 1);
    } else {
      ::unsetenv("SPDLOG_LEVEL");
    }
    // Never let a test write into another log folder.
    if (logging::LOG_DIR.get() != log_dir()) std::_Exit(3);
    logging::init();
  }

 private:
  fs::path root_;
  bool owner_ = false;
};

struct FilterRun {
  const char* name;
  const char* filter;
  bool debug_expected;
};

class LoggingProcess : public testing::TestWithParam<FilterRun> {};

TEST_P(LoggingProcess, WritesStartLineAndFilteredEvents) {
  const FilterRun& run = GetParam();
  ChildLogs logs;
  EXPECT_EXIT(
      {
        logs.init_in_child(run.filter);
        logging::debug("shotharbor_desktop_lib::test", "debug probe", {{"n", 1}});
        logging::info("shotharbor_desktop_lib::test", "info probe",
                      {{"path", "/tmp/a b"}, {"count", 3}, {"ok", true}, {"note", "two\nlines"}});
        g_log("GLib-Probe", G_LOG_LEVEL_WARNING, "glib probe %d", 7);
        logging::flush(std::chrono::seconds(10));
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");

  const std::string content = read_file(logs.main_log());
  const auto lines = lines_of(content);
  ASSERT_FALSE(lines.empty());
  const std::string start =
      std::string("^") + TIME + " INFO shotharbor_desktop: ShotHarbor desktop starting version=0\\.2\\.1$";
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex(start))) << lines.front();
  EXPECT_EQ(count_matching(lines, std::string("^") + TIME +
                                      " INFO shotharbor_desktop_lib::logging: ShotHarbor desktop starting "
                                      "version=0\\.2\\.1$"),
            1u)
      << content;
  EXPECT_EQ(count_matching(lines, std::string("^") + TIME +
                                      " INFO shotharbor_desktop_lib::test: info probe path=\"/tmp/a b\" count=3 "
                                      "ok=true note=\"two\\\\nlines\"$"),
            1u)
      << content;
  EXPECT_EQ(count_matching(lines, std::string("^") + TIME + " WARN GLib-Probe: glib probe 7$"), 1u) << content;
  EXPECT_EQ(count_matching(lines, " DEBUG shotharbor_desktop_lib::test: debug probe n=1$"),
            run.debug_expected ? 1u : 0u)
      << content;
  EXPECT_EQ(content.find('\x1b'), std::string::npos) << "colour codes in the log";
  EXPECT_EQ(content.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Filters, LoggingProcess,
                         testing::Values(FilterRun{"debug", "debug", true},
                                         FilterRun{"unparsable", "debug,this is not a filter", false},
                                         FilterRun{"unset", nullptr, false}),
                         [](const testing::TestParamInfo<FilterRun>& info) { return std::string(info.param.name); });

TEST(LoggingProcess, AppendsToAnExistingLog) {
  ChildLogs logs;
  fs::create_directories(logs.log_dir());
  write_file(logs.main_log(), "earlier line\n");
  EXPECT_EXIT(
      {
        logs.init_in_child(nullptr);
        logging::flush(std::chrono::seconds(10));
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  const auto lines = lines_of(read_file(logs.main_log()));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
}

TEST(LoggingProcess, JsErrorsAreRedactedAndStackIsOptional) {
  ChildLogs logs;
  EXPECT_EXIT(
      {
        logs.init_in_child(nullptr);
        const std::string home = (logs.root() / "home").string();
        logging::log_js_error("failed in " + home + "/app.js", std::nullopt);
        logging::log_js_error("request failed", "Error: Bearer abcdefgh\n    at send (" + home + "/x.js:1)");
        logging::flush(std::chrono::seconds(10));
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");

  const auto lines = lines_of(read_file(logs.main_log()));
  EXPECT_EQ(count_matching(lines,
                           " ERROR shotharbor_desktop_lib::logging: js error source=react "
                           "message=\"failed in ~/app\\.js\"$"),
            1u);
  EXPECT_EQ(count_matching(lines,
                           " ERROR shotharbor_desktop_lib::logging: js error source=react "
                           "message=\"request failed\" stack=\"Error: Bearer \\[REDACTED\\]\"$"),
            1u);
}

// A log folder that cannot be made, or is there but refused (a link), sends
// the log to standard output, with the reason on standard error; nothing is
// written where a link leads.
struct UnusableFolder {
  const char* name;
  void (*prepare)(const ChildLogs& logs);  // runs again in the child: must not fail there
  const char* stderr_pattern;
};

class UnusableLogFolder : public testing::TestWithParam<UnusableFolder> {};

TEST_P(UnusableLogFolder, FallsBackToStandardOutput) {
  ChildLogs logs;
  GetParam().prepare(logs);
  const fs::path out = logs.root() / "stdout.txt";
  EXPECT_EXIT(
      {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        logs.init_in_child(nullptr);
        logging::flush(std::chrono::seconds(10));
        std::exit(0);
      },
      testing::ExitedWithCode(0), GetParam().stderr_pattern);

  EXPECT_EQ(count_matching(lines_of(read_file(out)),
                           " INFO shotharbor_desktop_lib::logging: ShotHarbor desktop starting version=0\\.2\\.1$"),
            1u);
  EXPECT_TRUE(fs::is_empty(logs.root() / "elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(
    LoggingProcess, UnusableLogFolder,
    testing::Values(
        UnusableFolder{"state_folder_is_a_file",
                       [](const ChildLogs& logs) {
                         fs::create_directories(logs.root() / "elsewhere");
                         write_file(logs.root() / "state", "not a folder");
                       },
                       "\\[ShotHarbor\\] Could not open log file .*shotharbor\\.log: Not a directory \\(os error 20\\)"},
        UnusableFolder{"log_folder_is_a_link",
                       [](const ChildLogs& logs) {
                         fs::create_directories(logs.root() / "elsewhere");
                         fs::create_directories(logs.log_dir().parent_path());
                         std::error_code made_by_the_parent;
                         fs::create_directory_symlink(logs.root() / "elsewhere", logs.log_dir(), made_by_the_parent);
                       },
                       "\\[ShotHarbor\\] Could not open log file .*shotharbor\\.log: .*symbolic link"}),
    [](const testing::TestParamInfo<UnusableFolder>& info) { return std::string(info.param.name); });

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(LoggingProcess, FoldersItMakesArePrivateWhateverTheUmask) {
  ChildLogs logs;
  EXPECT_EXIT(
      {
        ::umask(022);
        logs.init_in_child(nullptr);
        logging::flush(std::chrono::seconds(10));
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(mode_of(logs.log_dir()), 0700u);
  EXPECT_EQ(mode_of(logs.log_dir().parent_path()), 0700u);
  EXPECT_EQ(mode_of(logs.main_log()), 0600u);
}

// ---------------------------------------------------------------- panics

void panic_on_worker_thread() {
  std::thread([] {
    try {
      throw std::runtime_error("worker broke");
    } catch (...) {
      logging::record_panic(logging::describe_current_exception());
    }
  }).join();
  logging::flush(std::chrono::seconds(10));
  std::exit(0);
}

void exception_escapes_thread() {
  std::thread([] { throw std::runtime_error("escaped"); }).join();
}

void raise_segv() { std::raise(SIGSEGV); }

void call_abort() { std::abort(); }

struct PanicCase {
  const char* name;
  void (*body)();
  int signal;  // 0: the process goes on and exits normally
  const char* stderr_pattern;
  const char* text_pattern;  // the panic's text in both logs
  bool event_expected;
};

class Panics : public testing::TestWithParam<PanicCase> {};

TEST_P(Panics, LeaveOneRecordInEachLog) {
  const PanicCase& c = GetParam();
  ChildLogs logs;
  const int sig = c.signal;
  EXPECT_EXIT(
      {
        logs.init_in_child(nullptr);
        c.body();
      },
      [sig](int status) {
        return sig == 0 ? (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                        : (WIFSIGNALED(status) && WTERMSIG(status) == sig);
      },
      c.stderr_pattern);

  const std::string panics = read_file(logs.panic_log());
  const auto panic_lines = lines_of(panics);
  EXPECT_EQ(count_matching(panic_lines, std::string("^") + TIME + " panic: "), 1u) << panics;
  EXPECT_EQ(count_matching(panic_lines, std::string("^") + TIME + " panic: " + c.text_pattern), 1u) << panics;
  EXPECT_GE(panic_lines.size(), 2u) << "no backtrace: " << panics;

  const auto main_lines = lines_of(read_file(logs.main_log()));
  EXPECT_EQ(count_matching(main_lines, " ERROR shotharbor_desktop: panic: "), 1u);
  EXPECT_EQ(count_matching(main_lines, std::string("^") + TIME + " ERROR shotharbor_desktop: panic: " + c.text_pattern),
            1u);
  if (c.event_expected) {
    EXPECT_EQ(count_matching(main_lines,
                             " ERROR shotharbor_desktop_lib::logging: panic panic=\"" + std::string(c.text_pattern)),
              1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Panics,
    testing::Values(PanicCase{"record_panic_on_worker_thread", panic_on_worker_thread, 0,
                              "panic: std::runtime_error: worker broke at .*logging_test\\.cpp",
                              "std::runtime_error: worker broke at .*logging_test\\.cpp:[0-9]+", true},
                    PanicCase{"terminate", exception_escapes_thread, SIGABRT,
                              "terminate called after throwing an instance of 'std::runtime_error'",
                              "uncaught exception: std::runtime_error: escaped$", false},
                    PanicCase{"segmentation_fault", raise_segv, SIGSEGV, "", "fatal signal SIGSEGV$", false},
                    PanicCase{"abort", call_abort, SIGABRT, "", "fatal signal SIGABRT$", false}),
    [](const testing::TestParamInfo<PanicCase>& info) { return std::string(info.param.name); });

}  // namespace
