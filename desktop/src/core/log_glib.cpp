#include "core/log_common.hpp"
#include "core/logging.hpp"

#include <glib.h>

#include <cstring>

namespace shotharbor::logging {

namespace {

// GTK, GIO, WebKit and libsecret log through GLib; their records join ours,
// under their log domain as the module.
GLogWriterOutput forward_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view message;
  std::string_view domain = "glib";
  for (gsize i = 0; i < n_fields; ++i) {
    const GLogField& f = fields[i];
    if (f.value == nullptr) continue;
    const auto* value = static_cast<const char*>(f.value);
    const std::string_view text =
        f.length < 0 ? std::string_view(value) : std::string_view(value, static_cast<std::size_t>(f.length));
    if (std::strcmp(f.key, "MESSAGE") == 0) {
      message = text;
    } else if (std::strcmp(f.key, "GLIB_DOMAIN") == 0 && !text.empty()) {
      domain = text;
    }
  }
  Level level = Level::Info;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    level = Level::Error;
  } else if (flags & G_LOG_LEVEL_WARNING) {
    level = Level::Warn;
  } else if (flags & G_LOG_LEVEL_DEBUG) {
    level = Level::Debug;
  }
  event(level, domain, message, {});
  // GLib aborts right after a fatal record; let the writer get it to disk first.
  if (flags & G_LOG_FLAG_FATAL) {
    flush(std::chrono::milliseconds(500));
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void detail::forward_glib_records() { g_log_set_writer_func(forward_glib_record, nullptr, nullptr); }

}  // namespace shotharbor::logging
