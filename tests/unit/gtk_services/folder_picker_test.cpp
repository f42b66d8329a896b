// The folder picker from a worker thread, answered by the test on the main loop as a user would.
#include <future>

#include "desktop.hpp"
#include "window_shell/gtk/services.hpp"

namespace gtk_services_test {
namespace {

using Choice = std::optional<fs::path>;

// The open chooser dialog (without a portal, GtkFileChooserNative shows a GTK dialog).
GtkWidget* open_chooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

struct Case {
  const char* name;
  std::function<void(GtkWidget* dialog, const fs::path& folder)> answer;
  bool expect_folder;
};

TEST(GtkFolderPicker, AnswersTheChosenFolderOrNothing) {
  REQUIRE_DISPLAY();
  TempDir temp;
  const fs::path folder = temp.path / "рабочая папка";
  fs::create_directories(folder);

  const Case cases[] = {
      {"chosen",
       [](GtkWidget* dialog, const fs::path& f) {
         EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
                   GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
         EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
         // With nothing selected, a folder chooser answers the folder it shows.
         gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), f.c_str());
         ASSERT_TRUE(iterate_until([&] {
           gchar* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
           bool there = shown && f == shown;
           g_free(shown);
           return there;
         }));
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
    auto picked = std::async(std::launch::async, [] {
      return window_shell::gtk::pick_folder("Выберите рабочую папку", post_to_main);
    });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (dialog = open_chooser()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Выберите рабочую папку");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
    c.answer(dialog, folder);
    ASSERT_TRUE(iterate_until(
        [&] { return picked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    Choice choice = picked.get();
    if (c.expect_folder) {
      ASSERT_TRUE(choice);
      EXPECT_EQ(*choice, folder);
    } else {
      EXPECT_FALSE(choice);
    }
    ASSERT_TRUE(iterate_until([&] { return open_chooser() == nullptr; }));
  }
}

TEST(GtkFolderPicker, AnswersNothingWhenTheMainThreadCannotBeReached) {
  auto choice = window_shell::gtk::pick_folder(
      "x", [](std::function<void()>) -> window_shell::Status { return std::unexpected("gone"); });
  EXPECT_FALSE(choice);
  // A dialog task dropped without running answers nothing too, rather than leaving the worker
  // waiting.
  choice =
      window_shell::gtk::pick_folder("x", [](std::function<void()> task) -> window_shell::Status {
        std::thread([dropped = std::move(task)] {}).detach();
        return {};
      });
  EXPECT_FALSE(choice);
}

}  // namespace
}  // namespace gtk_services_test
