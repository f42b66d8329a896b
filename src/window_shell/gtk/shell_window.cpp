// One shell window: a GtkWindow holding a WebKitWebView with its own user content manager, the
// page bridge's relay and the page scripts, and for the overlay title-bar style the window
// buttons over the page and resize grips along the edges.
#include <gdk/gdkx.h>
// Xlib's macros would clash with our names.
#undef Status
#undef None
#undef Bool
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "util/log.hpp"
#include "window_shell/gtk/internal.hpp"

namespace window_shell::gtk {

namespace {

GdkRGBA to_rgba(Color c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

std::int32_t physical(double logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}
std::uint32_t physical_size(double logical, double scale) {
  return static_cast<std::uint32_t>(std::max(0L, std::lround(logical * scale)));
}

std::string script_string(const std::string& text) {
  return Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The boxed reply of one page call and the JavaScript context to build the answer in. Answers
// may come from any thread; WebKit objects are only touched on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  void release() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

bridge::Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto* raw =
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  std::shared_ptr<PendingReply> pending(raw, [](PendingReply* p) {
    if (main_thread().is_main()) {
      p->release();
      delete p;
    } else if (!main_thread().post([p] {
                 p->release();
                 delete p;
               })) {
      // The loop is gone and the process is ending; WebKit objects must not be freed here.
    }
  });
  return [pending](std::string answer) {
    auto send = [pending, answer = std::move(answer)] {
      JSCValue* value = jsc_value_new_string(pending->context, answer.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    };
    if (main_thread().is_main())
      send();
    else
      (void)main_thread().post(std::move(send));
  };
}

// WebKit's older renderer repaints only what the page invalidates, and a page background that
// turns more transparent invalidates nothing: the old opaque pixels would stay until the next
// resize. A view one pixel narrower for a moment makes the page repaint all of it, twice.
bool uses_older_renderer() {
  const char* v = g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  return v && *v && std::string_view(v) != "0";
}
void repaint_fully(WebKitWebView* view) {
  gtk_widget_set_margin_end(GTK_WIDGET(view), gtk_widget_get_margin_end(GTK_WIDGET(view)) + 1);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      +[](gpointer v) -> gboolean {
        GtkWidget* w = GTK_WIDGET(v);
        gtk_widget_set_margin_end(w, std::max(0, gtk_widget_get_margin_end(w) - 1));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(view), g_object_unref);
}

// Windows whose pages share a web process: a new view of the same origin as a live one is made
// as its related view (one web process for all of them), keeping a user content manager of its
// own so the bridge still tells the windows apart. Main thread only.
std::vector<WebKitWebView*>& live_views() {
  static std::vector<WebKitWebView*> views;
  return views;
}

bool same_origin(const char* a, const char* b) {
  if (!a || !b) return false;
  GUri* x = g_uri_parse(a, G_URI_FLAGS_NONE, nullptr);
  GUri* y = g_uri_parse(b, G_URI_FLAGS_NONE, nullptr);
  bool same =
      x && y && g_strcmp0(g_uri_get_scheme(x), g_uri_get_scheme(y)) == 0 && g_uri_get_host(x) &&
      g_ascii_strcasecmp(g_uri_get_host(x), g_uri_get_host(y) ? g_uri_get_host(y) : "") == 0 &&
      g_uri_get_port(x) == g_uri_get_port(y);
  if (x) g_uri_unref(x);
  if (y) g_uri_unref(y);
  return same;
}

WebKitWebView* view_to_share(const std::string& url) {
  for (WebKitWebView* view : live_views())
    if (same_origin(webkit_web_view_get_uri(view), url.c_str())) return view;
  return nullptr;
}

// A page whose web process keeps ending is not reloaded in a tight loop of new web processes,
// each ending the same way: the first end in a while reloads at once, every further one within
// kCrashStreak of the one before waits twice as long as the last pause, up to kLongestPause.
constexpr auto kCrashStreak = std::chrono::seconds(30);
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(8);

struct GripSpec {
  GdkWindowEdge edge;
  GtkAlign halign, valign;
  int width, height;
  const char* cursor;
};

// How long a minimise or maximise request may take a window manager to confirm.
constexpr gint64 kRequestAllowanceUs = 500 * 1000;
// What a window manager announces when it acts on those requests.
constexpr const char* kIconifyHint = "_NET_WM_STATE_HIDDEN";
constexpr const char* kMaximizeHint = "_NET_WM_STATE_MAXIMIZED_VERT";

constexpr int kGrip = 6;
constexpr int kCorner = 12;
// Edges first, corners last so the corners lie on top where they overlap.
constexpr GripSpec kGrips[] = {
    {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kGrip, "n-resize"},
    {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kGrip, "s-resize"},
    {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, kGrip, -1, "w-resize"},
    {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, kGrip, -1, "e-resize"},
    {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, kCorner, kCorner, "nw-resize"},
    {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, kCorner, kCorner, "ne-resize"},
    {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, kCorner, kCorner, "sw-resize"},
    {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, kCorner, kCorner, "se-resize"},
};

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
 public:
  ShellWindow(WindowHost& host, WindowSettings settings)
      : host_(host), settings_(std::move(settings)), label_(settings_.label) {}
  ~ShellWindow() override {
    // Only reached with a live widget when the application itself goes away after its loop:
    // nothing of ours may be called back then.
    if (window_ && main_thread().is_main()) {
      if (ucm_) g_signal_handlers_disconnect_by_data(ucm_, this);
      g_signal_handlers_disconnect_by_data(view_, this);
      g_signal_handlers_disconnect_by_data(window_, this);
      for (GtkWidget* w : grips_) g_signal_handlers_disconnect_by_data(w, this);
      for (GtkWidget* w : buttons_) g_signal_handlers_disconnect_by_data(w, this);
    }
  }

  void build();

  std::string label() const override { return label_; }

  Status show() override {
    return act([&] { gtk_widget_show(window_); });
  }
  Status hide() override {
    return act([&] { gtk_widget_hide(window_); });
  }
  Status set_focus() override {
    return act([&] {
      guint32 time = GDK_CURRENT_TIME;
      GdkWindow* gw = gtk_widget_get_window(window_);
      // A real timestamp, or focus-stealing prevention may ignore the request.
      if (gw && GDK_IS_X11_WINDOW(gw)) time = gdk_x11_get_server_time(gw);
      gtk_window_present_with_time(GTK_WINDOW(window_), time);
      gtk_widget_grab_focus(GTK_WIDGET(view_));
    });
  }
  Status minimize() override {
    return act([&] {
      request(want_iconified_, true, kIconifyHint);
      gtk_window_iconify(GTK_WINDOW(window_));
    });
  }
  Status unminimize() override {
    return act([&] {
      request(want_iconified_, false, kIconifyHint);
      gtk_window_deiconify(GTK_WINDOW(window_));
    });
  }
  Status maximize() override {
    return act([&] {
      request(want_maximized_, true, kMaximizeHint);
      gtk_window_maximize(GTK_WINDOW(window_));
    });
  }
  Status unmaximize() override {
    return act([&] {
      request(want_maximized_, false, kMaximizeHint);
      gtk_window_unmaximize(GTK_WINDOW(window_));
    });
  }
  Status close() override {
    return act([&] {
      // Goes through delete-event, like the close button, so the window-event hook decides.
      gtk_window_close(GTK_WINDOW(window_));
    });
  }
  Status destroy() override {
    return act([&] {
      // The label is free from here on and may go to a new window before the widget has gone:
      // nothing of the dying page (a call, a load, a crash) may still reach the bridge under it.
      disconnect_page();
      forget();
      // The widget may be inside one of its own signal emissions (a page call): destroy it
      // from the loop instead, keeping this object alive for its last signals.
      gtk_widget_hide(window_);
      (void)main_thread().post([w = window_, keep = shared_from_this()] { gtk_widget_destroy(w); });
    });
  }

  Result<bool> is_visible() override {
    return native([&]() -> Result<bool> { return bool(gtk_widget_get_visible(window_)); });
  }
  Result<bool> is_minimized() override {
    return native(
        [&]() -> Result<bool> { return state(want_iconified_, GDK_WINDOW_STATE_ICONIFIED); });
  }
  Result<bool> is_maximized() override {
    return native(
        [&]() -> Result<bool> { return state(want_maximized_, GDK_WINDOW_STATE_MAXIMIZED); });
  }
  Result<bool> is_fullscreen() override {
    return native([&]() -> Result<bool> { return bool(state_ & GDK_WINDOW_STATE_FULLSCREEN); });
  }
  Result<bool> is_focused() override {
    return native(
        [&]() -> Result<bool> { return bool(gtk_window_is_active(GTK_WINDOW(window_))); });
  }
  Result<bool> is_resizable() override {
    return native(
        [&]() -> Result<bool> { return bool(gtk_window_get_resizable(GTK_WINDOW(window_))); });
  }
  Result<bool> is_decorated() override { return settings_.decorations; }

  Result<PhysicalPosition> outer_position() override {
    return native([&]() -> Result<PhysicalPosition> {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);  // the frame's corner
      double s = scale();
      return PhysicalPosition{physical(x, s), physical(y, s)};
    });
  }
  Result<PhysicalSize> outer_size() override {
    return native([&]() -> Result<PhysicalSize> {
      double s = scale();
      GdkWindow* gw = gtk_widget_get_window(window_);
      if (gw && gtk_widget_get_mapped(window_)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gw, &frame);
        return PhysicalSize{physical_size(frame.width, s), physical_size(frame.height, s)};
      }
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      return PhysicalSize{physical_size(w, s), physical_size(h, s)};
    });
  }
  Result<PhysicalPosition> inner_position() override {
    return native([&]() -> Result<PhysicalPosition> {
      int x = 0, y = 0;
      GdkWindow* gw = gtk_widget_get_window(window_);
      if (gw && gtk_widget_get_mapped(window_))
        gdk_window_get_origin(gw, &x, &y);
      else
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      double s = scale();
      return PhysicalPosition{physical(x, s), physical(y, s)};
    });
  }
  Result<PhysicalSize> inner_size() override {
    return native([&]() -> Result<PhysicalSize> {
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      double s = scale();
      return PhysicalSize{physical_size(w, s), physical_size(h, s)};
    });
  }
  Result<double> scale_factor() override {
    return native([&]() -> Result<double> { return scale(); });
  }
  Result<std::string> title() override {
    return native([&]() -> Result<std::string> {
      const char* t = gtk_window_get_title(GTK_WINDOW(window_));
      return std::string(t ? t : "");
    });
  }
  Result<Theme> theme() override {
    return native([&]() -> Result<Theme> {
      if (theme_) return *theme_;
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return dark ? Theme::Dark : Theme::Light;
    });
  }

  Status check_native_view() override {
    return native([&]() -> Status {
      if (!gtk_widget_get_realized(window_) || !gtk_widget_get_window(window_))
        return std::unexpected("the window has no native view");
      return {};
    });
  }
  Status add_visual_effect(const VisualEffect& effect) override {
    return native([&]() -> Status {
      // The translucent surface here is the RGBA window with transparent window and page
      // backgrounds; without an RGBA visual nothing can show through.
      if (gtk_widget_get_visual(window_) !=
          gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
        return std::unexpected("the screen has no RGBA visual");
      effect_ = effect;
      return {};
    });
  }
  Status remove_visual_effect() override {
    return act([&] { effect_.reset(); });
  }
  Status set_background_color(Color c) override {
    return act([&] {
      background_ = c;
      gtk_widget_queue_draw(window_);
    });
  }
  Status set_webview_background_color(Color c) override {
    return act([&] {
      GdkRGBA before;
      webkit_web_view_get_background_color(view_, &before);
      GdkRGBA rgba = to_rgba(c);
      webkit_web_view_set_background_color(view_, &rgba);
      if (rgba.alpha < before.alpha && uses_older_renderer()) repaint_fully(view_);
    });
  }
  Status set_theme(Theme t) override {
    return act([&] {
      // GTK 3 has no per-window dark variant; the choice is kept and marked on the window.
      theme_ = t;
      GtkStyleContext* style = gtk_widget_get_style_context(window_);
      gtk_style_context_remove_class(style, t == Theme::Dark ? "light" : "dark");
      gtk_style_context_add_class(style, t == Theme::Dark ? "dark" : "light");
    });
  }

  Status navigate(const std::string& url) override {
    return act([&] { load(url); });
  }
  Status eval(const std::string& script) override {
    if (!main_thread().is_main()) {
      // Events are pushed from workers that may hold locks: post without waiting.
      return main_thread().post([weak = weak_from_this(), script] {
        if (auto self = weak.lock(); self && self->view_) self->run_script(script);
      });
    }
    if (!view_ || forgotten_) return std::unexpected("window destroyed");
    run_script(script);
    return {};
  }
  Result<std::string> url() override {
    return native([&]() -> Result<std::string> {
      const char* u = webkit_web_view_get_uri(view_);
      return std::string(u ? u : "");
    });
  }
  Status start_dragging() override {
    return native([&]() -> Status {
      GdkDevice* pointer =
          gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
      GdkWindow* gw = gtk_widget_get_window(window_);
      if (!pointer || !gw) return std::unexpected("start dragging: no pointer");
      GdkModifierType mask{};
      gdk_device_get_state(pointer, gw, nullptr, &mask);
      // Moving needs the button that started it; the WM would otherwise keep moving on release.
      if (!(mask & GDK_BUTTON1_MASK))
        return std::unexpected("start dragging: the primary button is not pressed");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
      return {};
    });
  }

 private:
  // Runs on the main thread against a window that still exists.
  template <class F>
  std::invoke_result_t<F> native(F f) {
    using R = std::invoke_result_t<F>;
    return on_main([&]() -> R {
      if (!window_ || forgotten_) return R(std::unexpect, "window destroyed");
      return f();
    });
  }

  // An action that cannot fail once the window exists.
  template <class F>
  Status act(F f) {
    return native([&]() -> Status {
      f();
      return {};
    });
  }

  // The state is what the window manager has confirmed. Right after a request that is stale
  // until the window-state event arrives, so for the short time a request takes the requested
  // state is answered; a window manager that refuses, or none at all, leaves the window as it is.
  struct Requested {
    bool value;
    gint64 until;  // monotonic microseconds
  };
  void request(std::optional<Requested>& slot, bool value, const char* hint) {
    slot.reset();
    if (window_manager_supports(hint))
      slot = Requested{value, g_get_monotonic_time() + kRequestAllowanceUs};
  }
  bool window_manager_supports(const char* hint) const {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (!GDK_IS_X11_SCREEN(screen)) return true;
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string(hint));
  }
  bool state(const std::optional<Requested>& wanted, GdkWindowState bit) const {
    if (wanted && g_get_monotonic_time() < wanted->until) return wanted->value;
    return bool(state_ & bit);
  }
  double scale() const { return gtk_widget_get_scale_factor(window_); }

  // In the relay's world, which the page cannot reach: whatever document the view shows by the
  // time the script runs, it runs against the relay's own state and built-ins.
  void run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, bridge::kRelayWorld, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // The page's messages and the view's signals no longer reach this window.
  void disconnect_page() {
    if (ucm_) g_signal_handlers_disconnect_by_data(ucm_, this);
    ucm_ = nullptr;
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  }

  // The window is gone for everybody else: listeners, the window list, the hooks.
  void forget() {
    if (forgotten_) return;
    forgotten_ = true;
    auto self = shared_from_this();
    host_.bridge().page_changed(label_);
    host_.window_destroyed(label_, this);
    WindowEvent event{WindowEvent::Kind::Destroyed, {}};
    host_.window_event(self, event);
  }

  // Every load the shell starts goes through here, so a view that has to be replaced before the
  // load committed knows where its window was sent.
  void load(const std::string& url) {
    sent_url_ = url;
    webkit_web_view_load_uri(view_, url.c_str());
  }

  void build_chrome(GtkWidget* overlay);
  void make_view(const std::string& url, const GdkRGBA& background);
  void replace_crashed_view();
  void update_grips() {
    bool show = !(state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN));
    for (GtkWidget* g : grips_) gtk_widget_set_visible(g, show);
  }

  // Signals.
  static gboolean on_delete(GtkWidget*, GdkEvent*, ShellWindow* self);
  static void on_destroy(GtkWidget*, ShellWindow* self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, ShellWindow* self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, ShellWindow* self);
  static gboolean on_draw(GtkWidget*, cairo_t* cr, ShellWindow* self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, ShellWindow* self);
  static gboolean on_document(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, ShellWindow* self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, ShellWindow* self);
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                            ShellWindow* self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, ShellWindow* self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, ShellWindow* self);

  WindowHost& host_;
  WindowSettings settings_;
  const std::string label_;
  // Main thread only.
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Held by the view; ours only while a crashed view is replaced.
  WebKitUserContentManager* ucm_ = nullptr;
  std::vector<GtkWidget*> grips_, buttons_;
  GdkWindowState state_ = GdkWindowState(0);
  std::optional<Requested> want_iconified_, want_maximized_;
  Color background_{255, 255, 255, 255};
  std::optional<VisualEffect> effect_;
  std::optional<Theme> theme_;
  bool forgotten_ = false;
  // The address of the shell's last load that has not committed yet; empty once it has.
  std::string sent_url_;
  std::optional<std::chrono::steady_clock::time_point> last_crash_;
  std::chrono::milliseconds reload_pause_{0};
};

void ShellWindow::build() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, settings_.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(settings_.width),
                              static_cast<int>(settings_.height));
  if (settings_.min_width || settings_.min_height) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(settings_.min_width.value_or(0));
    g.min_height = static_cast<int>(settings_.min_height.value_or(0));
    gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, settings_.resizable);
  // Every window gets the RGBA visual when there is one: any window may be given the
  // translucent surface later, and a visual can only be chosen before realisation.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
    gtk_widget_set_visual(window_, rgba);
  gtk_widget_set_app_paintable(window_, TRUE);
  background_ = settings_.background_color.value_or(
      settings_.transparent ? Color{0, 0, 0, 0} : Color{255, 255, 255, 255});

  ucm_ = webkit_user_content_manager_new();
  // Calls come from the page's own world, the documents they may come from only from the
  // relay's.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, bridge::kHandlerName,
                                                                         nullptr);
  g_signal_connect(
      ucm_, (std::string("script-message-with-reply-received::") + bridge::kHandlerName).c_str(),
      G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      ucm_, bridge::kDocumentHandlerName, bridge::kRelayWorld);
  g_signal_connect(
      ucm_,
      (std::string("script-message-with-reply-received::") + bridge::kDocumentHandlerName).c_str(),
      G_CALLBACK(on_document), this);
  add_script(ucm_, bridge::relay_script(), bridge::kRelayWorld);
  add_script(ucm_,
             "Object.defineProperty(window,'__SHELL_METADATA__',{value:Object.freeze({label:" +
                 script_string(label_) + "}),configurable:true});",
             nullptr);
  for (const std::string& script : host_.page_scripts())
    if (!script.empty()) add_script(ucm_, script, nullptr);

  overlay_ = gtk_overlay_new();
  const GdkRGBA page = to_rgba(background_);
  make_view(settings_.url, page);
  // The view holds the content manager from here on; a reference of ours would keep it, and
  // every page script in it, after the window has gone.
  g_object_unref(ucm_);
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  if (settings_.title_bar_style == TitleBarStyle::Overlay) {
    // The page fills the whole window; our own buttons and edges stand in for the frame.
    gtk_window_set_decorated(win, FALSE);
    build_chrome(overlay_);
  } else {
    gtk_window_set_decorated(win, settings_.decorations);
  }
  gtk_widget_show_all(overlay_);
  update_grips();

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "draw", G_CALLBACK(on_draw), this);

  gtk_widget_realize(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  if (!settings_.url.empty()) load(settings_.url);
  if (settings_.visible) gtk_widget_show(window_);
}

// The window's view, made in its overlay with the window's own content manager: as a related
// view of a live view of `url`'s origin when there is one (one web process for all of them),
// else in a web process of its own.
void ShellWindow::make_view(const std::string& url, const GdkRGBA& background) {
  WebKitWebView* related = view_to_share(url);
  view_ = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                 "user-content-manager", ucm_, nullptr)
                                  : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                                 "user-content-manager", ucm_, nullptr));
  live_views().push_back(view_);
  webkit_web_view_set_background_color(view_, &background);
  // The overlay's main child, below the window buttons and grips.
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
}

// A view whose web process has gone. Reloaded in place it would get a web process of its own,
// and after a crash of a shared process every window would: a new view of the same page and
// content manager joins the first window that is back instead, so they share one process again.
void ShellWindow::replace_crashed_view() {
  if (!view_ || forgotten_) return;
  // The view's own address is empty once its process has gone. A load the shell sent that had
  // not committed yet is where the window was going (the configured page, before its first
  // load finished, while the history is still empty or holds the page before); otherwise the
  // history has the page the view showed.
  WebKitBackForwardListItem* current =
      webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_));
  const char* uri = current ? webkit_back_forward_list_item_get_uri(current) : nullptr;
  const std::string url = !sent_url_.empty() ? sent_url_ : uri && *uri ? uri : settings_.url;
  GdkRGBA background;
  webkit_web_view_get_background_color(view_, &background);
  const bool focused = gtk_widget_has_focus(GTK_WIDGET(view_));
  g_object_ref(ucm_);
  g_signal_handlers_disconnect_by_data(view_, this);
  std::erase(live_views(), view_);
  gtk_container_remove(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  make_view(url, background);
  g_object_unref(ucm_);
  if (focused) gtk_widget_grab_focus(GTK_WIDGET(view_));
  if (!url.empty()) load(url);
}

void ShellWindow::build_chrome(GtkWidget* overlay) {
  auto [x, y] = settings_.traffic_light_position.value_or(std::pair{18.0, 20.0});
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_style_context_add_class(gtk_widget_get_style_context(box), "velmora-window-buttons");
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  gtk_widget_set_margin_start(box, static_cast<int>(x));
  gtk_widget_set_margin_top(box, static_cast<int>(y));
  struct ButtonSpec {
    const char* style;
    const char* tooltip;
    void (*action)(ShellWindow*);
  };
  static constexpr ButtonSpec buttons[] = {
      {"velmora-close", "Close", [](ShellWindow* w) { (void)w->close(); }},
      {"velmora-minimize", "Minimize", [](ShellWindow* w) { (void)w->minimize(); }},
      {"velmora-maximize", "Zoom",
       [](ShellWindow* w) {
         auto maximized = w->is_maximized();
         if (maximized) (void)(*maximized ? w->unmaximize() : w->maximize());
       }},
  };
  for (const ButtonSpec& spec : buttons) {
    GtkWidget* b = gtk_button_new();
    gtk_widget_set_can_focus(b, FALSE);
    gtk_widget_set_tooltip_text(b, spec.tooltip);
    gtk_style_context_add_class(gtk_widget_get_style_context(b), spec.style);
    g_object_set_data(G_OBJECT(b), "velmora-action", reinterpret_cast<gpointer>(spec.action));
    g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton* button, ShellWindow* self) {
                       auto action = reinterpret_cast<void (*)(ShellWindow*)>(
                           g_object_get_data(G_OBJECT(button), "velmora-action"));
                       action(self);
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
    buttons_.push_back(b);
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);

  if (!settings_.resizable) return;
  for (const GripSpec& spec : kGrips) {
    GtkWidget* grip = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(grip), FALSE);
    gtk_event_box_set_above_child(GTK_EVENT_BOX(grip), TRUE);
    gtk_widget_set_halign(grip, spec.halign);
    gtk_widget_set_valign(grip, spec.valign);
    gtk_widget_set_size_request(grip, spec.width, spec.height);
    gtk_widget_add_events(grip, GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK);
    g_object_set_data(G_OBJECT(grip), "velmora-grip", const_cast<GripSpec*>(&spec));
    g_signal_connect(
        grip, "enter-notify-event",
        G_CALLBACK(+[](GtkWidget* w, GdkEventCrossing* e, gpointer) -> gboolean {
          auto* s = static_cast<GripSpec*>(g_object_get_data(G_OBJECT(w), "velmora-grip"));
          GdkCursor* c = gdk_cursor_new_from_name(gtk_widget_get_display(w), s->cursor);
          gdk_window_set_cursor(e->window, c);
          if (c) g_object_unref(c);
          return FALSE;
        }),
        nullptr);
    g_signal_connect(
        grip, "button-press-event",
        G_CALLBACK(+[](GtkWidget* w, GdkEventButton* e, ShellWindow* self) -> gboolean {
          if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
          auto* s = static_cast<GripSpec*>(g_object_get_data(G_OBJECT(w), "velmora-grip"));
          gtk_window_begin_resize_drag(GTK_WINDOW(self->window_), s->edge, 1,
                                       static_cast<int>(e->x_root), static_cast<int>(e->y_root),
                                       e->time);
          return TRUE;
        }),
        this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), grip);
    grips_.push_back(grip);
  }
}

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, ShellWindow* self) {
  auto keep = self->shared_from_this();
  bool prevented = false;
  WindowEvent event{WindowEvent::Kind::CloseRequested, [&prevented] { prevented = true; }};
  self->host_.window_event(keep, event);
  return prevented ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

void ShellWindow::on_destroy(GtkWidget*, ShellWindow* self) {
  auto keep = self->shared_from_this();
  self->disconnect_page();
  std::erase(live_views(), self->view_);
  self->window_ = nullptr;
  self->overlay_ = nullptr;
  self->view_ = nullptr;
  self->grips_.clear();
  self->buttons_.clear();
  self->forget();
}

gboolean ShellWindow::on_state(GtkWidget*, GdkEventWindowState* e, ShellWindow* self) {
  self->state_ = e->new_window_state;
  auto settle = [e](std::optional<Requested>& wanted, GdkWindowState bit) {
    if ((e->changed_mask & bit) || (wanted && bool(e->new_window_state & bit) == wanted->value))
      wanted.reset();
  };
  settle(self->want_iconified_, GDK_WINDOW_STATE_ICONIFIED);
  settle(self->want_maximized_, GDK_WINDOW_STATE_MAXIMIZED);
  self->update_grips();
  return FALSE;
}

gboolean ShellWindow::on_focus_in(GtkWidget*, GdkEvent*, ShellWindow* self) {
  auto keep = self->shared_from_this();
  WindowEvent event{WindowEvent::Kind::Focused, {}};
  self->host_.window_event(keep, event);
  return FALSE;
}

gboolean ShellWindow::on_draw(GtkWidget*, cairo_t* cr, ShellWindow* self) {
  GdkRGBA c = to_rgba(self->background_);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;  // the children draw on top
}

gboolean ShellWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, ShellWindow* self) {
  bridge::Reply answer = make_reply(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    answer(bridge::encode_answer(std::unexpected(std::string("invalid message: not a string"))));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  self->host_.bridge().handle(self->label_, text ? text : "", std::move(answer));
  g_free(text);
  return TRUE;
}

gboolean ShellWindow::on_document(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, ShellWindow* self) {
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    self->host_.bridge().add_document(self->label_, text ? text : "");
    g_free(text);
  }
  JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
  return TRUE;
}

void ShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, ShellWindow* self) {
  // A new document: listeners of the old one must not receive its events.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  self->sent_url_.clear();
  self->host_.bridge().page_changed(self->label_);
}

void ShellWindow::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                ShellWindow* self) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "exceeded its memory limit"
                        : "was terminated";
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  const bool again = self->last_crash_ && now - *self->last_crash_ < kCrashStreak;
  self->last_crash_ = now;
  const milliseconds pause = self->reload_pause_ =
      !again ? milliseconds(0)
      : self->reload_pause_.count() == 0
          ? milliseconds(kFirstPause)
          : std::min<milliseconds>(self->reload_pause_ * 2, kLongestPause);
  util::log_line("web process of window " + self->label_ + " " + why + "; reloading the page" +
                 (pause.count() ? " in " + std::to_string(pause.count()) + " ms" : ""));
  self->host_.bridge().page_changed(self->label_);
  // No later window may join the process that has gone.
  std::erase(live_views(), self->view_);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(pause.count()),
      +[](gpointer data) -> gboolean {
        if (auto w = static_cast<std::weak_ptr<ShellWindow>*>(data)->lock())
          w->replace_crashed_view();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<ShellWindow>(self->weak_from_this()),
      +[](gpointer data) { delete static_cast<std::weak_ptr<ShellWindow>*>(data); });
}

gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, ShellWindow* self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool by_user = webkit_navigation_action_is_user_gesture(action);
  webkit_policy_decision_ignore(decision);
  // Only what the user sent to a new window goes to the system browser, never a popup.
  if (by_user && uri) {
    if (auto opened = self->host_.bridge().open_external(uri); !opened)
      util::log_line("opener: " + opened.error());
  }
  return TRUE;
}

gboolean ShellWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                       ShellWindow* self) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && !confirm) return FALSE;  // WebKit's own for the rest
  const char* title = gtk_window_get_title(GTK_WINDOW(self->window_));
  MessageDialog d{title ? title : "", webkit_script_dialog_get_message(dialog),
                  MessageDialog::Kind::Info,
                  confirm ? MessageDialog::Buttons::OkCancel : MessageDialog::Buttons::Ok};
  webkit_script_dialog_ref(dialog);
  auto shown = show_message_dialog(self->window_, d, [dialog, confirm](bool ok) {
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, ok);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  if (!shown) {
    webkit_script_dialog_unref(dialog);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void add_script(WebKitUserContentManager* ucm, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

Result<WindowPtr> create_window(WindowHost& host, const WindowSettings& settings) {
  auto window = std::make_shared<ShellWindow>(host, settings);
  window->build();
  return window;
}

}  // namespace window_shell::gtk
