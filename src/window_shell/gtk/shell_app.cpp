// The GTK application: the App handle, the event loop, the declared windows, set-up, exit and
// signals, and the desktop services of gtk/services.hpp behind the App interface.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "manifest/app_context.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "window_shell/backend.hpp"
#include "window_shell/gtk/internal.hpp"
#include "window_shell/gtk/services.hpp"

namespace window_shell::gtk {

namespace {

WindowSettings declared_window(const manifest::WindowConfig& c) {
  WindowSettings s;
  s.label = c.label;
  s.url = c.url;
  s.title = c.title;
  s.width = c.width;
  s.height = c.height;
  s.min_width = c.min_width;
  s.min_height = c.min_height;
  s.transparent = c.transparent;
  s.visible = c.visible;
  s.drag_drop_enabled = c.drag_drop_enabled;
  s.hidden_title = c.hidden_title;
  s.title_bar_style = c.title_bar_style == manifest::TitleBarStyle::Overlay ? TitleBarStyle::Overlay
                      : c.title_bar_style == manifest::TitleBarStyle::Transparent
                          ? TitleBarStyle::Transparent
                          : TitleBarStyle::Visible;
  s.traffic_light_position = c.traffic_light_position;
  if (c.background_color) {
    auto [r, g, b, a] = *c.background_color;
    s.background_color = Color{r, g, b, a};
  }
  return s;
}

bool inside(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  auto p = fs::weakly_canonical(path, ec).string();
  auto d = fs::weakly_canonical(dir, ec).string();
  return !d.empty() && (p == d || p.starts_with(d + "/"));
}

bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// GLib's and GTK's own messages go through the shell's diagnostics, which never hold up the
// thread that logs (the main thread, mostly) when standard error is not being read.
GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                gpointer) {
  const char* domain = nullptr;
  for (gsize i = 0; i < n_fields; ++i)
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
      domain = static_cast<const char*>(fields[i].value);
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  gchar* text = g_log_writer_format_fields(level, fields, n_fields, FALSE);
  util::log_line(text);
  g_free(text);
  // GLib aborts after a fatal message (the web engine raises one when a web or network process
  // it starts is gone before it has reported in): no destructor or exit hook runs after it, so
  // the runner's group ends here, without a lock (the logging thread may hold any), and the
  // message is out before.
  if (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) {
    util::kill_child_process_groups();
    (void)util::flush_log(util::kExitFlushLimit);
  }
  return G_LOG_WRITER_HANDLED;
}

bool hangup_ignored() {
  struct sigaction current {};
  return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

std::function<Status(std::function<void()>)> poster() {
  return [](std::function<void()> task) { return main_thread().post(std::move(task)); };
}

class ShellApp final : public App, public Application, public WindowHost {
 public:
  ShellApp(Builder builder, manifest::AppContext context)
      : hooks_(std::move(builder.hooks)),
        plugins_(std::move(builder.plugins)),
        args_(std::move(builder.args)),
        context_(std::move(context)),
        bridge_(*this, hooks_) {
    for (auto& put : builder.initial_state) put(*this);
  }
  ~ShellApp() override {
    for (guint source : signal_sources_) g_source_remove(source);
  }

  Status start();

  // ---- Application
  App& app() override { return *this; }
  int run() override;

  // ---- App
  const manifest::AppContext& context() const override { return context_; }

  WindowPtr get_window(const std::string& label) override {
    std::lock_guard lock(windows_m_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<WindowPtr> windows() override {
    std::lock_guard lock(windows_m_);
    std::vector<WindowPtr> out;
    for (const auto& [label, w] : windows_) out.push_back(w);
    return out;
  }
  Result<WindowPtr> build_window(const WindowSettings& settings) override {
    return on_main([&]() -> Result<WindowPtr> {
      if (settings.label.empty()) return std::unexpected("a window label must not be empty");
      if (get_window(settings.label))
        return std::unexpected("a window with the label `" + settings.label + "` already exists");
      auto window = create_window(*this, settings);
      if (!window) return window;
      std::lock_guard lock(windows_m_);
      windows_.emplace(settings.label, *window);
      return window;
    });
  }
  Result<CursorPosition> cursor_position() override {
    return on_main([&]() -> Result<CursorPosition> {
      GdkDisplay* display = gdk_display_get_default();
      GdkDevice* pointer =
          display ? gdk_seat_get_pointer(gdk_display_get_default_seat(display)) : nullptr;
      if (!pointer) return std::unexpected("no pointer device");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
      double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
      return CursorPosition{x * scale, y * scale};
    });
  }
  Result<std::vector<WindowSnapshot>> window_snapshots() override {
    return on_main([&]() -> Result<std::vector<WindowSnapshot>> {
      std::vector<WindowSnapshot> out;
      for (const WindowPtr& w : windows()) out.push_back(read_snapshot(w));
      return out;
    });
  }
  Result<std::vector<Monitor>> monitors() override {
    return on_main([&]() -> Result<std::vector<Monitor>> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return std::unexpected("no display");
      std::vector<Monitor> out;
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        int s = gdk_monitor_get_scale_factor(m);
        const char* model = gdk_monitor_get_model(m);
        out.push_back(Monitor{
            model ? model : "",
            {g.x * s, g.y * s},
            {static_cast<std::uint32_t>(g.width * s), static_cast<std::uint32_t>(g.height * s)},
            double(s),
            bool(gdk_monitor_is_primary(m))});
      }
      return out;
    });
  }

  Status emit(const std::string& event, const Json& payload) override {
    return bridge_.emit(event, payload);
  }
  Status emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    return bridge_.emit_to(label, event, payload);
  }

  Result<fs::path> app_config_dir() override {
    fs::path base;
    auto xdg = util::env_var("XDG_CONFIG_HOME");
    if (xdg && fs::path(*xdg).is_absolute()) {
      base = *xdg;
    } else {
      auto home = util::home_dir();
      if (!home) return std::unexpected(home.error());
      base = fs::path(*home) / ".config";
    }
    fs::path dir = base / context_.config.identifier;
    // It holds the credentials and the device's state: no one else may list or enter it.
    if (auto made = util::make_private_dir(dir); !made) return std::unexpected(made.error());
    return dir;
  }
  Result<fs::path> resource_dir() override {
    auto exe = executable_dir();
    if (!exe) return exe;
#if defined(VELMORA_BUILD_TREE) && defined(VELMORA_SOURCE_BINARIES)
    // Run from the build tree: the runner lies in the source tree's binaries/.
    if (inside(*exe, VELMORA_BUILD_TREE)) return fs::path(VELMORA_SOURCE_BINARIES);
#endif
    return exe->parent_path() / "share" / "velmora";
  }
  Result<fs::path> home_dir() override {
    auto home = util::home_dir();
    if (!home) return std::unexpected(home.error());
    return fs::path(*home);
  }
  Result<fs::path> executable_dir() override {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("executable path: " + ec.message());
    return exe.parent_path();
  }

  bool is_main_thread() const override { return main_thread().is_main(); }
  Status post_to_main(std::function<void()> task) override {
    return main_thread().post(std::move(task));
  }

  void request_exit(int code) override {
    on_main_later([this, code] {
      if (exited_) return;
      bool prevented = false;
      RunEvent event{RunEvent::Kind::ExitRequested, code, [&prevented] { prevented = true; }};
      if (hooks_.on_run_event) hooks_.on_run_event(*this, event);
      if (!prevented) exit(code);
    });
  }
  void exit(int code) override {
    on_main_later([this, code] {
      if (exited_) return;
      exited_ = true;
      exit_code_ = code;
      RunEvent event{RunEvent::Kind::Exit, code, {}};
      if (hooks_.on_run_event) hooks_.on_run_event(*this, event);
      if (loop_) g_main_loop_quit(loop_);
    });
  }

  Status build_tray(const TraySpec& spec) override {
    return on_main([&]() -> Status {
      TraySpec guarded = spec;
      // Menu events count only once setup has returned.
      guarded.on_menu = [this, handler = spec.on_menu](const std::string& id) {
        if (ready_ && handler) handler(id);
      };
      return tray_->build(guarded);
    });
  }
  MenuItemPtr menu_item(const std::string& id) override { return tray_->item(id); }
  TrayIconPtr tray_by_id(const std::string& id) override { return tray_->tray(id); }

  Status show_notification(const Notification& n) override { return notifications_->show(n); }
  void on_notification_action(std::function<void(const NotificationAction&)> listener) override {
    notifications_->add_listener(std::move(listener));
  }
  Status open_url(const std::string& url) override { return open_with_default_handler(url); }
  Status open_path(const fs::path& path) override { return open_folder_with_default_handler(path); }
  Status pick_folder(const std::string& title,
                     std::function<void(std::optional<fs::path>)> done) override {
    if (main_thread().is_main()) {
      show_folder_picker(title, std::move(done));
      return {};
    }
    return main_thread().post(
        [title, done = std::move(done)]() mutable { show_folder_picker(title, std::move(done)); });
  }
  Status show_message_dialog(const MessageDialog& d, std::function<void(bool)> done) override {
    return on_main(
        [&]() -> Status { return gtk::show_message_dialog(nullptr, d, std::move(done)); });
  }
  Status show_file_dialog(const FileDialog& d,
                          std::function<void(std::vector<fs::path>)> done) override {
    return on_main([&]() -> Status { return gtk::show_file_dialog(d, std::move(done)); });
  }

  // ---- WindowHost
  bridge::Bridge& bridge() override { return bridge_; }
  void window_event(const WindowPtr& window, WindowEvent& event) override {
    if (hooks_.on_window_event && !exited_) hooks_.on_window_event(*this, window, event);
  }
  void window_destroyed(const std::string& label, const Window* window) override {
    std::lock_guard lock(windows_m_);
    if (auto it = windows_.find(label); it != windows_.end() && it->second.get() == window)
      windows_.erase(it);
  }
  const std::vector<std::string>& page_scripts() override { return context_.page_scripts; }

 private:
  // Runs on the main thread: now when already there, else posted without waiting.
  void on_main_later(std::function<void()> task) {
    if (main_thread().is_main())
      task();
    else
      (void)main_thread().post(std::move(task));
  }
  void first_event();
  void catch_signals();
  void fail_setup(const std::string& text) {
    util::log_line("Failed to setup app: " + text);
    exited_ = true;
    exit_code_ = 101;
    if (loop_) g_main_loop_quit(loop_);
  }

  Hooks hooks_;
  std::vector<std::string> plugins_;
  std::vector<std::string> args_;
  manifest::AppContext context_;
  bridge::Bridge bridge_;

  std::mutex windows_m_;
  std::map<std::string, WindowPtr> windows_;

  std::unique_ptr<TrayService> tray_;
  std::unique_ptr<NotificationService> notifications_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::vector<guint> signal_sources_;

  // Main thread only.
  GMainLoop* loop_ = nullptr;
  bool ready_ = false;
  bool exited_ = false;
  int exit_code_ = 0;
};

Status ShellApp::start() {
  main_thread().bind();
  static std::once_flag glib_log_once;
  std::call_once(glib_log_once, [] { g_log_set_writer_func(write_glib_log, nullptr, nullptr); });
  catch_signals();
  if (std::find(plugins_.begin(), plugins_.end(), "single-instance") != plugins_.end()) {
    auto guard = acquire_single_instance(
        context_.config.identifier, args_, [this](std::vector<std::string> args, std::string cwd) {
          if (hooks_.on_second_instance)
            hooks_.on_second_instance(*this, std::move(args), std::move(cwd));
        });
    if (!guard) return std::unexpected(guard.error());
    if (!*guard) {
      // Handed over to the running instance.
      std::fflush(stdout);
      (void)util::flush_log(util::kExitFlushLimit);
      std::exit(0);
    }
    single_instance_ = std::move(*guard);
  }
  // Without a GPU render node WebKit's default renderer rasterises each view in software into
  // buffers of its own, some 50 MiB a window; the older renderer costs a few. An explicit setting
  // of the user wins.
  if (!has_render_node()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  end_when_display_lost();
  set_up_toolkit();
  if (auto web_data = set_up_web_context(context_.config.identifier); !web_data) return web_data;
  if (const auto& icon = context_.default_window_icon;
      icon && icon->rgba.size() == std::size_t(icon->width) * icon->height * 4) {
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width),
                                  int(icon->height), int(icon->width) * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  if (hooks_.app_menu) {
    auto menu = hooks_.app_menu(*this);
    if (!menu) return std::unexpected(menu.error());
    // The application menu's Quit ends the shell without an exit request.
    if (auto installed = install_app_menu(*menu, [this] { exit(0); }); !installed) return installed;
  }
  tray_ = make_tray_service(poster(), context_.config.identifier);
  // The notification server knows the shell by its application identifier.
  notifications_ = make_notification_service(context_.config.identifier);
  return {};
}

// A log-out or kill ends the shell like the application menu's Quit: the final exit event runs
// (and with it the runner's shutdown), no exit request. So does a hang-up of the terminal or
// session that started it, unless it was started to ignore one (nohup). Caught from the start:
// a signal during start-up (the guard listening, the display and the web engine being set up)
// waits for the loop and then ends the shell the same way, with nothing left behind, rather
// than killing it at once. Ahead of the declared windows: a shell told to end before its loop
// ran ends without building them or running set-up.
void ShellApp::catch_signals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (sig == SIGHUP && hangup_ignored()) continue;
    GSource* source = g_unix_signal_source_new(sig);
    g_source_set_priority(source, G_PRIORITY_HIGH - 1);
    g_source_set_callback(
        source,
        +[](gpointer self) -> gboolean {
          static_cast<ShellApp*>(self)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    signal_sources_.push_back(g_source_attach(source, nullptr));
    g_source_unref(source);
  }
}

void ShellApp::first_event() {
  for (const manifest::WindowConfig& declared : context_.config.windows) {
    if (auto built = build_window(declared_window(declared)); !built)
      return fail_setup(built.error());
  }
  if (hooks_.setup) {
    Status done;
    try {
      done = hooks_.setup(*this);
    } catch (const std::exception& e) {  // must not unwind through the GTK main loop
      done = std::unexpected(std::string(e.what()));
    }
    if (!done) return fail_setup("error encountered during setup hook: " + done.error());
  }
  ready_ = true;
  bridge_.set_ready();
}

int ShellApp::run() {
  if (exited_) return exit_code_;
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Ahead of anything posted before the loop started: the declared windows come first.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer self) -> gboolean {
        static_cast<ShellApp*>(self)->first_event();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  if (!exited_) g_main_loop_run(loop_);
  // The process ends with _Exit, which runs no destructor: what the guard made goes now.
  single_instance_.reset();
  flush_session_bus();
  close_web_context(std::chrono::seconds(2));
  main_thread().close();
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return exit_code_;
}

}  // namespace

}  // namespace window_shell::gtk

namespace window_shell {

Result<std::unique_ptr<Application>> build(Builder builder, manifest::AppContext context) {
  auto app = std::make_unique<gtk::ShellApp>(std::move(builder), std::move(context));
  if (auto started = app->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace window_shell
