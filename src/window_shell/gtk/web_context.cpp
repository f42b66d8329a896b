// The web context of every shell web view: the page's web data (cookies, local storage,
// IndexedDB, the cache) kept across runs in the application's own data and cache folders, in
// WebKit's own stored form. The folders and WebKit's files in them are owner-only: WebKit's
// network process, which writes them, runs with an owner-only umask, and what earlier versions
// left with wider bits is narrowed.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "window_shell/gtk/internal.hpp"

namespace window_shell::gtk {

namespace {

WebKitWebContext* g_context = nullptr;
std::vector<fs::path> g_web_data_dirs;

// $`variable` when it is absolute, else `fallback` below the home folder; then the application's
// own folder in it.
Result<fs::path> xdg_app_dir(const char* variable, const char* fallback,
                             const std::string& identifier) {
  if (auto xdg = util::env_var(variable); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / identifier;
  auto home = util::home_dir();
  if (!home) return std::unexpected(home.error());
  return fs::path(*home) / fallback / identifier;
}

// SQLite gives its journal the bits of the database file, so an owner-only file made before
// WebKit opens it keeps the cookie store's companions owner-only too.
void touch_owner_only(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

bool holds_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return true;
  if (!GTK_IS_CONTAINER(widget)) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  bool found = false;
  for (GList* c = children; c && !found; c = c->next) found = holds_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// Whether WebKit's network process, a running child of ours by the name it gives itself, is
// still there (an exited one that nobody reaped yet counts as gone).
bool network_process_running() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((entry.path() / "stat").c_str(), "re");
    if (!f) continue;
    char buffer[512];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    const std::string stat(buffer, n);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
      continue;
    const char state = stat[close + 2];
    if (stat.compare(open + 1, 13, "WebKitNetwork") == 0 && state != 'Z' && state != 'X' &&
        std::atoi(stat.c_str() + close + 4) == ::getpid())
      return true;
  }
  return false;
}

void log_web_data(const std::string& text) { util::log_line("web data: " + text); }

}  // namespace

Status set_up_web_context(const std::string& identifier) {
  if (g_context) return {};
  auto data = xdg_app_dir("XDG_DATA_HOME", ".local/share", identifier);
  auto cache = xdg_app_dir("XDG_CACHE_HOME", ".cache", identifier);
  if (!data || !cache) {
    // Without a home there is nowhere to keep anything: the page still works, for this run.
    log_web_data((data ? cache.error() : data.error()) + "; web data is kept for this run only");
    WebKitWebsiteDataManager* ephemeral = webkit_website_data_manager_new_ephemeral();
    g_context = webkit_web_context_new_with_website_data_manager(ephemeral);
    g_object_unref(ephemeral);
  } else {
    for (const fs::path& dir : {*data, *cache})
      if (auto made = util::make_private_dir(dir); !made)
        return std::unexpected("web data: " + made.error());
    g_web_data_dirs = {*data, *cache};
    // WebKit's network process writes the web data with the bits of its umask (0644, 0755), at
    // any time of the run and at its end, when the shell lets go of it or dies: it writes what
    // it still holds then. Bits narrowed afterwards would always miss some (the shell may not
    // outlive it). So it starts owner-only: the process inherits the umask, and WebKit starts
    // it right here, on this thread, when the persistent cookie storage is set. The user's umask
    // is back before anything else starts a child (web processes, the runner, the browser);
    // files other threads might make meanwhile only come out narrower.
    const mode_t user_umask = ::umask(077);
    auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data->c_str(),
                     "base-cache-directory", cache->c_str(), nullptr));
    g_context = webkit_web_context_new_with_website_data_manager(manager);
    const fs::path cookies = *data / "cookies.sqlite";
    touch_owner_only(cookies);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    ::umask(user_umask);
    g_object_unref(manager);
    // What earlier versions left, off the start-up path.
    std::thread([dirs = g_web_data_dirs] {
      for (const fs::path& dir : dirs) util::narrow_tree(dir);
    }).detach();
  }
  webkit_web_context_set_spell_checking_enabled(g_context, FALSE);
  return {};
}

WebKitWebContext* web_context() { return g_context; }

void close_web_context(std::chrono::milliseconds limit) {
  if (!g_context) return;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next)
    if (holds_web_view(GTK_WIDGET(t->data))) gtk_widget_destroy(GTK_WIDGET(t->data));
  g_list_free(toplevels);
  g_object_unref(g_context);
  g_context = nullptr;
  // Nothing holds the network process once the views and the context are gone, but WebKit lets
  // go of it in tasks of the main loop: only then does its connection close, and the process,
  // seeing it close, writes out the cookies and local storage it still holds and ends. So the
  // loop runs until the process has gone (some tens of milliseconds): then the web data is on
  // disk for the next start. A tick wakes the loop to look, since the process's end may bring
  // the main loop nothing of its own.
  GSource* tick = g_timeout_source_new(5);
  g_source_set_callback(
      tick, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (network_process_running() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  // Only a network process that WebKit started again after the first one crashed has the
  // user's umask; what it made so far is narrowed here, the rest at the next start.
  for (const fs::path& dir : g_web_data_dirs) util::narrow_tree(dir);
}

}  // namespace window_shell::gtk
