#pragma once
// For tests that use the real key store: whether a Secret Service answers on
// the session bus (desktop/tests/run-with-keyring provides one), and a lock
// that keeps test processes that ctest runs side by side from touching the one
// API-key item at the same time.

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace shotharbor::test_support {

// Nothing when a Secret Service answers, else why not. Never starts a bus or
// a service: an address must be set and the service must already own its name.
inline std::optional<std::string> secret_service_missing() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    return std::string("no session bus (DBUS_SESSION_BUS_ADDRESS is unset); run under desktop/tests/run-with-keyring");
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = std::string("session bus unreachable: ") + (error ? error->message : "?");
    g_clear_error(&error);
    return why;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string why = std::string("session bus did not answer: ") + (error ? error->message : "?");
    g_clear_error(&error);
    return why;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return std::string("no Secret Service on the session bus; run under desktop/tests/run-with-keyring");
  return std::nullopt;
}

// Held for the whole of a test that reads or writes the API-key item.
class KeyringLock {
 public:
  KeyringLock() {
    const auto path =
        std::filesystem::temp_directory_path() / ("shotharbor-keyring-tests-" + std::to_string(::getuid()));
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~KeyringLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeyringLock(const KeyringLock&) = delete;
  KeyringLock& operator=(const KeyringLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace shotharbor::test_support
