// The folder picker on the main loop, answered by the test as a user would.
#include "desktop.hpp"
#include "window_shell/gtk/services.hpp"

namespace gtk_services_test {
namespace {

using Choice = std::optional<fs::path>;

// The open chooser dialogs (without a portal, GtkFileChooserNative shows a GTK dialog).
std::vector<GtkWidget*> open_choosers() {
  // The returned list does not reference its windows, so only the list is freed; hidden choosers
  // are left out.
  std::vector<GtkWidget*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found.push_back(GTK_WIDGET(l->data));
  g_list_free(all);
  return found;
}

// What one picker's callback was given, and how often.
struct Answer {
  // Counting calls makes a second answer from one picker show up as 2 instead of being lost.
  int calls = 0;
  Choice choice;
};

void show(const char* title, Answer& answer) {
  // The callback holds the Answer by reference. Each test waits for the call before its Answer
  // goes out of scope.
  window_shell::gtk::show_folder_picker(title, [&answer](Choice c) {
    ++answer.calls;
    answer.choice = std::move(c);
  });
}

// Makes the dialog show `folder`: with nothing selected, a folder chooser answers the folder it
// shows.
bool show_folder(GtkWidget* dialog, const fs::path& folder) {
  // The folder change is applied asynchronously, so the shown folder is polled until it equals the
  // requested path.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
  return iterate_until([&] {
    gchar* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    // The chooser reports null until it has a current folder.
    bool there = shown && folder == shown;
    g_free(shown);
    return there;
  });
}

// answer acts on the open dialog as a user would; expect_folder says whether the callback must
// receive the folder or nothing.
struct Case {
  const char* name;
  std::function<void(GtkWidget* dialog, const fs::path& folder)> answer;
  bool expect_folder;
};

TEST(GtkFolderPicker, AnswersTheChosenFolderOrNothing) {
  REQUIRE_DISPLAY();
  TempDir temp;
  // A non-ASCII name checks that the path reaches the callback byte for byte.
  const fs::path folder = temp.path / "рабочая папка";
  fs::create_directories(folder);

  const Case cases[] = {
      {"chosen",
       [](GtkWidget* dialog, const fs::path& f) {
         EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
                   GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
         EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
         ASSERT_TRUE(show_folder(dialog, f));
         gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
       },
       true},
      {"cancelled",
       [](GtkWidget* dialog, const fs::path&) {
         gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
       },
       false},
      {"window closed",
       [](GtkWidget* dialog, const fs::path&) {
         gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    show("Выберите рабочую папку", answer);
    std::vector<GtkWidget*> open;
    // The assignment inside the lambda keeps the dialog that was found. Exactly one is expected
    // because the previous case waited for its dialog to close.
    ASSERT_TRUE(iterate_until([&] { return (open = open_choosers()).size() == 1; }));
    GtkWidget* dialog = open.front();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Выберите рабочую папку");
    // The picker has no parent window.
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
    EXPECT_EQ(answer.calls, 0) << "answered before the user did";
    c.answer(dialog, folder);
    // A response only queues the answer; the callback runs once the main loop turns.
    ASSERT_TRUE(iterate_until([&] { return answer.calls > 0; }));
    EXPECT_EQ(answer.calls, 1);
    if (c.expect_folder) {
      ASSERT_TRUE(answer.choice);
      EXPECT_EQ(*answer.choice, folder);
    } else {
      EXPECT_FALSE(answer.choice);
    }
    // Waiting for the dialog to close keeps the next case's count of open choosers at one.
    ASSERT_TRUE(iterate_until([&] { return open_choosers().empty(); }));
  }
}

TEST(GtkFolderPicker, SeveralOpenAtOnceAnswerEachItsOwnCaller) {
  REQUIRE_DISPLAY();
  TempDir temp;
  Answer answers[4];
  const char* titles[] = {"a", "b", "c", "d"};
  // All four pickers are open at once; each callback must receive only its own dialog's result, so
  // only "c", at index 2, gets temp.path.
  for (int i = 0; i < 4; ++i) show(titles[i], answers[i]);
  ASSERT_TRUE(iterate_until([&] { return open_choosers().size() == 4; }));
  // Closed out of order: "c" chooses, the others are cancelled.
  for (const char* title : {"c", "a", "d", "b"}) {
    // The list is read again for each title because dialogs that were answered close.
    for (GtkWidget* dialog : open_choosers()) {
      if (std::string(gtk_window_get_title(GTK_WINDOW(dialog))) != title) continue;
      if (std::string(title) == "c") {
        ASSERT_TRUE(show_folder(dialog, temp.path));
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      } else {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      }
    }
  }
  ASSERT_TRUE(iterate_until([&] {
    return std::all_of(std::begin(answers), std::end(answers),
                       [](const Answer& a) { return a.calls > 0; });
  }));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(titles[i]);
    EXPECT_EQ(answers[i].calls, 1);
    EXPECT_EQ(answers[i].choice, i == 2 ? Choice(temp.path) : std::nullopt);
  }
  EXPECT_TRUE(iterate_until([&] { return open_choosers().empty(); }));
}

}  // namespace
}  // namespace gtk_services_test
