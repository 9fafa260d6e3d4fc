// Scaling the status icon's artwork with GdkPixbuf.

#include "platform/status_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace shotharbor::platform {

namespace {

std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::string, std::string> resized_png(std::string_view png, int size) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
                      gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* source = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!loaded || source == nullptr) {
    if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return std::unexpected(take_error(error, "the icon could not be decoded"));
  }
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
  g_object_unref(loader);
  if (scaled == nullptr) return std::unexpected(std::string("the icon could not be scaled"));
  gchar* buffer = nullptr;
  gsize length = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(scaled, &buffer, &length, "png", &error, nullptr);
  g_object_unref(scaled);
  if (!saved) return std::unexpected(take_error(error, "the icon could not be encoded"));
  std::string bytes(buffer, length);
  g_free(buffer);
  return bytes;
}

}  // namespace shotharbor::platform
