// The `window` and `webview` command areas: the state and actions of the window a page's handle
// names, and of the calling web view.
#include "window_shell/areas.hpp"

namespace window_shell::bridge::detail {

namespace {

// Turns a platform result into an outcome, passing the error text through unchanged.
template <class T, class F>
Outcome query(Result<T> r, F to_json) {
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

Outcome as_bool(Result<bool> r) {
  return query(std::move(r), [](bool b) { return Json(b); });
}

// A successful action answers null.
Outcome done(Status s) {
  if (!s) return std::unexpected(s.error());
  return Json();
}

Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"scaleFactor", m.scale_factor}};
}

// The rectangle is half-open: with a monitor at x 0 and width 1920, x 1919.5 is inside and x 1920
// belongs to the next monitor.
bool contains(const Monitor& m, double x, double y) {
  return x >= m.position.x && y >= m.position.y && x < m.position.x + double(m.size.width) &&
         y < m.position.y + double(m.size.height);
}

// The monitor that holds the point, as JSON, or null.
Outcome monitor_at(App& app, double x, double y) {
  // Monitors are tried in the order the app lists them, and the first that holds the point wins; a
  // point outside all of them answers null.
  auto monitors = app.monitors();
  if (!monitors) return std::unexpected(monitors.error());
  for (const Monitor& m : *monitors)
    if (contains(m, x, y)) return monitor_json(m);
  return Json();
}

Outcome current_monitor(AreaCall& c, Window& w) {
  auto pos = w.outer_position();
  if (!pos) return std::unexpected(pos.error());
  auto size = w.outer_size();
  if (!size) return std::unexpected(size.error());
  // The window's monitor is the one under the centre of its outer frame, e.g. position (100, 50)
  // and size 800×600 give the point (500, 350).
  return monitor_at(c.app, pos->x + size->width / 2.0, pos->y + size->height / 2.0);
}

Outcome toggle_maximize(AreaCall&, Window& w) {
  BRIDGE_TRY(resizable, w.is_resizable());
  // A window that cannot be resized is left as it is, and the call still succeeds with null.
  if (!*resizable) return Json();
  BRIDGE_TRY(maximized, w.is_maximized());
  // Maximised windows are restored and all others maximised, judged by the state read just before.
  return done(*maximized ? w.unmaximize() : w.maximize());
}

// The commands that act on one window.
using WindowAction = Outcome (*)(AreaCall&, Window&);
// The transparent comparator allows lookup by string view; every key here is also entered in the
// window area, where it is served by `on_named_window`.
const std::map<std::string, WindowAction, std::less<>>& window_actions() {
  static const std::map<std::string, WindowAction, std::less<>> actions{
      {"title",
       [](AreaCall&, Window& w) -> Outcome {
         return query(w.title(), [](auto t) { return Json(t); });
       }},
      {"scale_factor",
       [](AreaCall&, Window& w) -> Outcome {
         return query(w.scale_factor(), [](double s) { return Json(s); });
       }},
      {"inner_position",
       [](AreaCall&, Window& w) -> Outcome { return query(w.inner_position(), position_json); }},
      {"outer_position",
       [](AreaCall&, Window& w) -> Outcome { return query(w.outer_position(), position_json); }},
      {"inner_size",
       [](AreaCall&, Window& w) -> Outcome { return query(w.inner_size(), size_json); }},
      {"outer_size",
       [](AreaCall&, Window& w) -> Outcome { return query(w.outer_size(), size_json); }},
      {"is_fullscreen", [](AreaCall&, Window& w) -> Outcome { return as_bool(w.is_fullscreen()); }},
      {"is_minimized", [](AreaCall&, Window& w) -> Outcome { return as_bool(w.is_minimized()); }},
      {"is_maximized", [](AreaCall&, Window& w) -> Outcome { return as_bool(w.is_maximized()); }},
      {"is_focused", [](AreaCall&, Window& w) -> Outcome { return as_bool(w.is_focused()); }},
      {"is_visible", [](AreaCall&, Window& w) -> Outcome { return as_bool(w.is_visible()); }},
      {"is_decorated", [](AreaCall&, Window& w) -> Outcome { return as_bool(w.is_decorated()); }},
      {"is_resizable", [](AreaCall&, Window& w) -> Outcome { return as_bool(w.is_resizable()); }},
      {"is_maximizable", [](AreaCall&, Window& w) -> Outcome { return as_bool(w.is_resizable()); }},
      {"theme",
       [](AreaCall&, Window& w) -> Outcome {
         // Any theme other than Dark is reported as "light".
         return query(w.theme(), [](Theme t) { return Json(t == Theme::Dark ? "dark" : "light"); });
       }},
      {"current_monitor", current_monitor},
      {"internal_toggle_maximize", toggle_maximize},
      {"minimize", [](AreaCall&, Window& w) -> Outcome { return done(w.minimize()); }},
      {"show", [](AreaCall&, Window& w) -> Outcome { return done(w.show()); }},
      {"hide", [](AreaCall&, Window& w) -> Outcome { return done(w.hide()); }},
      {"set_focus", [](AreaCall&, Window& w) -> Outcome { return done(w.set_focus()); }},
      {"start_dragging", [](AreaCall&, Window& w) -> Outcome { return done(w.start_dragging()); }},
  };
  return actions;
}

// A handle sends the label of its window, so a command acts on the window the handle names
// (the gate has already decided by the calling window); without a label, on the calling window.
// A label of no window is an error, never the caller's state.
Outcome on_named_window(AreaCall& c) {
  BRIDGE_TRY(label, c.args.optional_text("label"));
  // With no label, the target is the calling window, which the router has already checked to
  // exist.
  WindowPtr target = *label ? c.app.get_window(**label) : c.window;
  // Only a given label can reach this line, so dereferencing it is sound.
  if (!target) return std::unexpected("window " + **label + " not found");
  // The lookup cannot miss, because this function is registered only under names taken from
  // `window_actions`.
  return window_actions().find(c.command)->second(c, *target);
}

Outcome unsupported(AreaCall& c) {
  return std::unexpected(c.command + " is not available on this platform");
}

}  // namespace

const Area& window_area() {
  // The table is built once on first use: the fixed entries first, then each per-window action.
  static const Area area = [] {
    Area a{
        {"get_all_windows",
         [](AreaCall& c) -> Outcome {
           Json labels = Json::array();
           // Labels come in the order the app lists its windows.
           for (const WindowPtr& w : c.app.windows()) labels.push_back(w->label());
           return labels;
         }},
        // Every window of this shell can be minimised and closed and none is kept on top.
        {"is_minimizable", [](AreaCall&) -> Outcome { return Json(true); }},
        {"is_closable", [](AreaCall&) -> Outcome { return Json(true); }},
        {"is_enabled", [](AreaCall&) -> Outcome { return Json(true); }},
        {"is_always_on_top", [](AreaCall&) -> Outcome { return Json(false); }},
        {"cursor_position",
         [](AreaCall& c) -> Outcome {
           // Cursor coordinates pass through as given by the app.
           return query(c.app.cursor_position(), [](CursorPosition p) {
             return Json{{"x", p.x}, {"y", p.y}};
           });
         }},
        {"primary_monitor",
         [](AreaCall& c) -> Outcome {
           BRIDGE_TRY(monitors, c.app.monitors());
           // The first monitor marked primary is returned, otherwise the first one listed, and
           // null when there are none.
           for (const Monitor& m : *monitors)
             if (m.primary) return monitor_json(m);
           return monitors->empty() ? Json() : monitor_json(monitors->front());
         }},
        {"available_monitors",
         [](AreaCall& c) -> Outcome {
           BRIDGE_TRY(monitors, c.app.monitors());
           Json out = Json::array();
           for (const Monitor& m : *monitors) out.push_back(monitor_json(m));
           return out;
         }},
        {"monitor_from_point",
         [](AreaCall& c) -> Outcome {
           // Both coordinates must be finite numbers; the point is then matched as for
           // `current_monitor`.
           BRIDGE_TRY(x, c.args.number("x"));
           BRIDGE_TRY(y, c.args.number("y"));
           return monitor_at(c.app, *x, *y);
         }},
        {"activity_name", unsupported},
        {"scene_identifier", unsupported},
    };
    // `emplace` leaves an existing key alone, so a fixed entry with the same name would win over
    // the per-window action.
    for (const auto& [name, action] : window_actions()) a.emplace(name, on_named_window);
    return a;
  }();
  return area;
}

const Area& webview_area() {
  static const Area area{
      {"get_all_webviews",
       [](AreaCall& c) -> Outcome {
         Json views = Json::array();
         // One web view per window, labelled like its window.
         for (const WindowPtr& w : c.app.windows())
           views.push_back(Json{{"label", w->label()}, {"windowLabel", w->label()}});
         return views;
       }},
      // The web view fills its window, so it sits at the window's client origin.
      {"webview_position",
       [](AreaCall&) -> Outcome {
         // The position is always (0, 0) in the window's client area.
         return position_json({0, 0});
       }},
      {"webview_size",
       [](AreaCall& c) -> Outcome { return query(c.window->inner_size(), size_json); }},
      {"internal_toggle_devtools", unsupported},
  };
  return area;
}

}  // namespace window_shell::bridge::detail
