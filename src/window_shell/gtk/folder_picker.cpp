// The native folder picker: GtkFileChooserNative in SELECT_FOLDER mode, shown without a nested
// loop; the answer goes to the caller's callback from the dialog's response.
#include <gtk/gtk.h>

#include "window_shell/gtk/services.hpp"

namespace window_shell::gtk {

namespace {

using Choice = std::optional<fs::path>;
using Done = std::function<void(Choice)>;

// A chosen folder that is not a local file (a URI the dialog could not map) is no folder.
Choice chosen(GtkFileChooserNative* dialog, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
  if (!file) return std::nullopt;
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (!path) return std::nullopt;
  fs::path result(path);
  g_free(path);
  return result;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Once: a second response would find the callback gone.
  if (auto done = std::exchange(*static_cast<Done*>(data), nullptr))
    done(chosen(GTK_FILE_CHOOSER_NATIVE(dialog), response));
  g_object_unref(dialog);  // the reference taken at creation; the callback goes with it
}

}  // namespace

void show_folder_picker(const std::string& title, std::function<void(Choice)> done) {
  // Nothing else is set: no parent, no starting folder, no filters, one folder only.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), new Done(std::move(done)),
      [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace window_shell::gtk
