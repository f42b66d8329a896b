// The URL opener: GIO's launch of the desktop's default handler, the way a GTK application
// opens a link. xdg-open is not used: on a desktop it does not recognise it runs the browser
// in the foreground and returns only when the user quits the browser.
#include <gio/gio.h>

#include <string>

#include "window_shell/gtk/services.hpp"

namespace window_shell::gtk {

namespace {

// Where nothing is registered for an address, GIO's text reads "Operation not supported"; a
// user of a bare window manager needs to know what is missing.
std::string launch_failure(const std::string& uri, std::string text) {
  char* scheme = g_uri_parse_scheme(uri.c_str());
  if (!scheme) return text;
  const std::string name = scheme;
  g_free(scheme);
  if (name == "file") return text;  // a folder's handler goes by its content type
  if (GAppInfo* handler = g_app_info_get_default_for_uri_scheme(name.c_str())) {
    g_object_unref(handler);
    return text;
  }
  return "no application is set to open " + name + " addresses (" + text + ")";
}

}  // namespace

Status open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  // Returns once the handler's program has been started (or asked to start over D-Bus, or
  // through the desktop portal inside a sandbox); the program is nobody's child to wait for.
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error && error->message ? error->message : "no handler could be started";
  g_clear_error(&error);
  return std::unexpected(launch_failure(uri, std::move(text)));
}

Status open_folder_with_default_handler(const fs::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  if (!uri) return std::unexpected("no address for " + folder.string());
  auto opened = open_with_default_handler(uri);
  g_free(uri);
  return opened;
}

}  // namespace window_shell::gtk
