// The native folder picker: GtkFileChooserNative in SELECT_FOLDER mode, opened on the main
// thread while the calling worker waits for the answer.
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

#include "window_shell/gtk/services.hpp"

namespace window_shell::gtk {

namespace {

using Choice = std::optional<fs::path>;

// The waiting worker's side of the answer.
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Choice choice;
};

// Hands the choice over exactly once; destroyed unused (the dialog task dropped unrun, or the
// dialog gone without a response) it answers "nothing", so the worker never waits forever.
class Reply {
 public:
  explicit Reply(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { send(std::nullopt); }
  void send(Choice choice) {
    std::lock_guard lock(answer_->m);
    if (answer_->done) return;
    answer_->choice = std::move(choice);
    answer_->done = true;
    answer_->cv.notify_all();
  }

 private:
  std::shared_ptr<Answer> answer_;
};
using ReplyPtr = std::shared_ptr<Reply>;

GtkFileChooserNative* new_dialog(const std::string& title) {
  // Nothing else is set: no parent, no starting folder, no filters, one folder only.
  return gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                     nullptr, nullptr);
}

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
  (*static_cast<ReplyPtr*>(data))->send(chosen(GTK_FILE_CHOOSER_NATIVE(dialog), response));
  g_object_unref(dialog);  // the reference taken at creation; the reply goes with it
}

void open_dialog(const std::string& title, ReplyPtr reply) {
  GtkFileChooserNative* dialog = new_dialog(title);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), new ReplyPtr(std::move(reply)),
      [](gpointer data, GClosure*) { delete static_cast<ReplyPtr*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

std::optional<fs::path> pick_folder(const std::string& title,
                                    std::function<Status(std::function<void()>)> post) {
  // Called on the main thread after all, it runs the dialog modally instead of waiting for a
  // loop that could not turn.
  if (g_main_context_is_owner(g_main_context_default())) {
    GtkFileChooserNative* dialog = new_dialog(title);
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    Choice result = chosen(dialog, response);
    g_object_unref(dialog);
    return result;
  }

  auto answer = std::make_shared<Answer>();
  auto reply = std::make_shared<Reply>(answer);
  if (!post([title, reply]() mutable { open_dialog(title, std::move(reply)); }))
    return std::nullopt;
  reply.reset();
  std::unique_lock lock(answer->m);
  answer->cv.wait(lock, [&] { return answer->done; });
  return std::move(answer->choice);
}

}  // namespace window_shell::gtk
