// Native message and file dialogs that never block the loop, and the toolkit set-up shared by
// every window.
#include <gtk/gtk.h>

#include "window_shell/gtk/internal.hpp"

namespace window_shell::gtk {

namespace {

// `done` runs exactly once: on the answer, or with "no" when the dialog goes away unanswered
// (its parent window closed).
struct MessageState {
  std::function<void(bool)> done;
  // Swaps the callback out before calling it, so whichever of the response and destroy handlers
  // runs second finds it empty and does nothing; that is what keeps done to one call.
  void finish(bool ok) {
    if (auto d = std::exchange(done, nullptr)) d(ok);
  }
};

// Info, and any value the switch does not name, falls through to GTK_MESSAGE_INFO.
GtkMessageType message_type(MessageDialog::Kind kind) {
  switch (kind) {
    case MessageDialog::Kind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageDialog::Kind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageDialog::Kind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// Ok, and any value the switch does not name, falls through to a single OK button.
GtkButtonsType buttons_type(MessageDialog::Buttons buttons) {
  switch (buttons) {
    case MessageDialog::Buttons::OkCancel:
      return GTK_BUTTONS_OK_CANCEL;
    case MessageDialog::Buttons::YesNo:
      return GTK_BUTTONS_YES_NO;
    case MessageDialog::Buttons::Ok:
      break;
  }
  return GTK_BUTTONS_OK;
}

// Draws the window-button classes as 12px dots: a 6px radius on a 12px box makes a circle. It is
// applied to the whole screen by set_up_toolkit.
constexpr const char* kChromeCss = R"CSS(
.velmora-window-buttons button {
  min-width: 12px; min-height: 12px; padding: 0; border: none; border-radius: 6px;
  box-shadow: none; background-image: none; outline: none;
}
.velmora-window-buttons button.velmora-close { background-color: #ff5f57; }
.velmora-window-buttons button.velmora-minimize { background-color: #febc2e; }
.velmora-window-buttons button.velmora-maximize { background-color: #28c840; }
.velmora-window-buttons button:hover { opacity: 0.8; }
)CSS";

}  // namespace

// Returns as soon as the dialog is shown; the answer arrives later through done on the main loop.
// Only OK or Yes gives true, while Cancel, No, Escape or closing the box gives false.
Status show_message_dialog(GtkWidget* parent, const MessageDialog& d,
                           std::function<void(bool)> done) {
  GtkWindow* transient = parent ? GTK_WINDOW(parent) : nullptr;
  // With DESTROY_WITH_PARENT, closing the parent destroys the dialog too, so its destroy handler
  // still answers done with false.
  GtkWidget* dialog = gtk_message_dialog_new(
      transient, GtkDialogFlags(GTK_DIALOG_DESTROY_WITH_PARENT), message_type(d.kind),
      buttons_type(d.buttons), "%s", d.message.c_str());
  if (!dialog) return std::unexpected("message dialog: cannot be created");
  if (!d.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  // Without a parent there is nothing to block, so the dialog is modal only when it is transient
  // for a window.
  gtk_window_set_modal(GTK_WINDOW(dialog), transient != nullptr);
  // Enter accepts, as in a browser's own boxes.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), d.buttons == MessageDialog::Buttons::YesNo
                                                          ? GTK_RESPONSE_YES
                                                          : GTK_RESPONSE_OK);
  // Both handlers share this one state. Only the destroy connection carries a free function, so it
  // is deleted exactly once, when that handler is released with the dialog.
  auto* state = new MessageState{std::move(done)};
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog* dlg, int response, MessageState* s) {
                     s->finish(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     // Destroying the dialog fires its destroy signal, whose finish(false) is then
                     // a no-op because done is already spent.
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                   }),
                   state);
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, MessageState* s) { s->finish(false); }), state,
      [](gpointer s, GClosure*) { delete static_cast<MessageState*>(s); }, GConnectFlags(0));
  gtk_widget_show(dialog);
  return {};
}

// Save takes precedence over directory when both are set. On cancel, done receives an empty list.
Status show_file_dialog(const FileDialog& d, std::function<void(std::vector<fs::path>)> done) {
  GtkFileChooserAction action = d.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      d.title.empty() ? nullptr : d.title.c_str(), nullptr, action, nullptr, nullptr);
  if (!chooser) return std::unexpected("file dialog: cannot be created");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // Picking several files only makes sense when opening, so a save dialog always picks one.
  gtk_file_chooser_set_select_multiple(fc, !d.save && d.multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  // An existing directory becomes the starting folder. For saving, a file path is split into a
  // folder and a suggested name; for opening, that file is preselected.
  if (d.default_path) {
    std::error_code ec;
    if (fs::is_directory(*d.default_path, ec)) {
      gtk_file_chooser_set_current_folder(fc, d.default_path->c_str());
    } else if (d.save) {
      if (d.default_path->has_parent_path())
        gtk_file_chooser_set_current_folder(fc, d.default_path->parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, d.default_path->filename().c_str());
    } else {
      gtk_file_chooser_set_filename(fc, d.default_path->c_str());
    }
  }
  for (const auto& [name, extensions] : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const std::string& ext : extensions)
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  using Done = std::function<void(std::vector<fs::path>)>;
  // The heap copy of done is deleted by the handler's free function when the chooser lets go of
  // its handlers.
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, int response, Done* finish) {
        std::vector<fs::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
          for (GSList* f = files; f; f = f->next) {
            // Only real file-system paths count; other locations are left out.
            if (char* path = g_file_get_path(G_FILE(f->data))) {
              chosen.emplace_back(path);
              g_free(path);
            }
          }
          g_slist_free_full(files, g_object_unref);
        }
        (*finish)(std::move(chosen));
        g_object_unref(native);  // the reference taken when shown
      }),
      new Done(std::move(done)), [](gpointer f, GClosure*) { delete static_cast<Done*>(f); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return {};
}

// Needs the default screen, so it must run after the display is open. The screen keeps its own
// reference to the provider, which is why the local one can be dropped.
void set_up_toolkit() {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kChromeCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace window_shell::gtk
