/*
 * Keeps one window's surface state under a mutex and pushes it to windows. apply records the mode
 * and an optional colour, then takes one of two paths: it paints the stored background on a window
 * stripped of its visual effect, or it installs a visual effect and paints everything transparent.
 * set_background and set_dark reuse the stored mode, so a colour change keeps whatever surface was
 * last chosen. The desktop_* commands turn the page's strings into these calls and prefix window
 * errors. pick_folder turns the shell's callback-based picker into an awaitable result.
 */
#include "chrome/chrome.hpp"

#include <cstdio>

#include "util/env.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace chrome {

namespace {

// Painted over the window and the web view while a visual effect is in place, so the effect shows
// through.
constexpr Color kTransparent{0, 0, 0, 0};
constexpr const char* kDisableTransparency = "QUORB_DISABLE_TRANSPARENCY";

// Re-read on every call, so a change to the environment takes effect at the next apply,
// set_background or shell-info query.
bool transparency_disabled() { return env_flag(kDisableTransparency); }

// Accepts one ASCII hex digit in either case; anything else, including a sign, yields nothing.
std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Two characters read as an unsigned base-16 byte; "+d" (sign and one digit) is accepted too,
// as an integer parser with an optional plus sign reads it.
std::optional<std::uint8_t> hex_pair(char a, char b) {
  auto lo = hex_digit(b);
  if (!lo) return std::nullopt;
  // A plus sign in the high position keeps only the low digit, so "+f" gives 15, the same as "0f".
  if (a == '+') return *lo;
  auto hi = hex_digit(a);
  if (!hi) return std::nullopt;
  // For "1a": 1 * 16 + 10 = 26.
  return static_cast<std::uint8_t>(*hi * 16 + *lo);
}

// Paints window and web view; the first failure is the answer.
Status paint(Window& window, Color c) {
  // The window is painted before the web view; if the window fails, the web view is left
  // untouched.
  if (auto r = window.set_background_color(c); !r)
    return std::unexpected("window background: " + r.error());
  if (auto r = window.set_webview_background_color(c); !r)
    return std::unexpected("window background: " + r.error());
  return {};
}

}  // namespace

bool env_flag(std::string_view name) { return util::env_flag(name); }

std::optional<Color> parse_hex_color(std::string_view text) {
  // Whitespace is trimmed and any number of leading '#' characters are dropped, so "  ##1a2b3c "
  // is read as "1a2b3c".
  std::string trimmed = util::trim(text);
  std::string_view s = trimmed;
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  // Bytes at 0x80 and above are refused before the length check, so a multi-byte character is
  // never counted as digits.
  for (unsigned char c : s)
    if (c >= 0x80) return std::nullopt;
  if (s.size() != 6 && s.size() != 8) return std::nullopt;
  // Alpha defaults to opaque; six digits fill three channels and eight fill all four, so "#1a2b3c"
  // gives {26, 43, 60, 255}.
  std::uint8_t channel[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i < s.size() / 2; ++i) {
    auto v = hex_pair(s[2 * i], s[2 * i + 1]);
    if (!v) return std::nullopt;
    channel[i] = *v;
  }
  return Color{channel[0], channel[1], channel[2], channel[3]};
}

Result<bool> ChromeState::apply(Window& window, SurfaceMode mode, std::optional<Color> color) {
  // The mutex is also held across the window calls, so concurrent applies reach the window one at
  // a time.
  std::lock_guard lock(m_);
  // Without a colour the stored background stays, so a mode change on its own repaints with the
  // last colour set.
  if (color) state_.background = *color;
  state_.mode = mode;
  // Default is treated like Vibrant; only an explicit Opaque or the environment switch takes the
  // opaque path.
  if (mode == SurfaceMode::Opaque || transparency_disabled()) {
    (void)window.remove_visual_effect();
    if (auto r = paint(window, state_.background); !r) return std::unexpected(r.error());
    return false;
  }
  (void)window.remove_visual_effect();
  if (auto r = window.check_native_view(); !r)
    return std::unexpected("window vibrancy: " + r.error());
  if (auto r = window.add_visual_effect(window_shell::VisualEffect{}); !r)
    return std::unexpected("window vibrancy: " + r.error());
  // The transparent paint comes last, only once the effect is in place.
  if (auto r = paint(window, kTransparent); !r) return std::unexpected(r.error());
  return true;
}

Status ChromeState::set_background(Window& window, Color color) {
  {
    std::lock_guard lock(m_);
    state_.background = color;
  }
  // The colour is stored even when the window is transparent, so a later switch to opaque paints
  // it.
  bool transparent;
  {
    std::lock_guard lock(m_);
    transparent = state_.mode != SurfaceMode::Opaque && !transparency_disabled();
  }
  // On a vibrant surface the new colour is only recorded, and the window keeps its transparent
  // paint.
  return paint(window, transparent ? kTransparent : color);
}

// Reapplies the stored mode unchanged; no colour is passed, so apply keeps state_.background.
Result<bool> ChromeState::set_dark(Window& window) {
  SurfaceMode mode;
  {
    std::lock_guard lock(m_);
    mode = state_.mode;
  }
  return apply(window, mode, std::nullopt);
}

SurfaceState ChromeState::snapshot() {
  std::lock_guard lock(m_);
  return state_;
}

Status prepare_window_for(window_shell::App& app, const window_shell::WindowPtr& window) {
  return window_shell::run_on_main_and_wait(app, [&app, window]() -> Status {
    auto state = app.state<ChromeState>();
    // A missing ChromeState counts as success and leaves the window as the shell made it.
    if (!state) return {};
    if (auto r = state->set_dark(*window); !r) return std::unexpected(r.error());
    return {};
  });
}

void prepare_window(window_shell::App& app) {
  auto main = app.get_window("main");
  // With no window labelled "main" there is nothing to prepare and nothing is logged.
  if (!main) return;
  if (auto r = prepare_window_for(app, main); !r) util::log_line("window surface: " + r.error());
}

Status desktop_set_theme(Window& window, ChromeState& state, const std::string& theme,
                         const std::optional<std::string>& background) {
  // Any theme other than exactly "dark", case and spacing included, selects Light.
  bool dark = theme == "dark";
  if (background) {
    // A background that does not parse is ignored without error; a valid one is stored and painted
    // before the surface is reapplied.
    if (auto color = parse_hex_color(*background)) {
      if (auto r = state.set_background(window, *color); !r) return r;
    }
  }
  (void)state.set_dark(window);
  if (auto r = window.set_theme(dark ? window_shell::Theme::Dark : window_shell::Theme::Light); !r)
    return std::unexpected("window theme: " + r.error());
  return {};
}

Result<std::string> desktop_set_window_surface(Window& window, ChromeState& state,
                                               const std::string& mode, bool /*dark*/,
                                               const std::optional<std::string>& background) {
  std::optional<Color> color;
  // A colour that does not parse becomes nothing, so apply keeps the stored background.
  if (background) color = parse_hex_color(*background);
  std::string m = util::ascii_lower(util::trim(mode));
  // After trimming and lower-casing, " Vibrant " selects Vibrant; any unrecognised word selects
  // Default, which apply renders vibrant unless transparency is switched off.
  SurfaceMode surface = m == "opaque"    ? SurfaceMode::Opaque
                        : m == "vibrant" ? SurfaceMode::Vibrant
                                         : SurfaceMode::Default;
  auto r = state.apply(window, surface, color);
  if (!r) return std::unexpected(r.error());
  // The answer reports what the window became, not what was asked: a request for "vibrant" with
  // the switch set answers "opaque".
  return std::string(*r ? "vibrant" : "opaque");
}

util::Json desktop_shell_info(Window& window) {
  bool disabled = transparency_disabled();
  util::Json info = util::Json::object();
#if defined(__APPLE__)
  info["os"] = "macos";
#else
  info["os"] = "linux";
#endif
#if defined(__aarch64__)
  info["arch"] = "aarch64";
#elif defined(__x86_64__)
  info["arch"] = "x86_64";
#else
  info["arch"] = "unknown";
#endif
  info["appVersion"] = "0.1.0";
  info["transparencySupported"] = !disabled;
  info["windowsTransparency"] = env_flag("QUORB_WINDOWS_TRANSPARENCY");
  // Matches apply: with the switch off, Default renders vibrant.
  info["defaultSurface"] = disabled ? "opaque" : "vibrant";
  info["detachTabs"] = true;
  info["windowLabel"] = window.label();
  info["dragTabs"] = true;
  return info;
}

// ---------------------------------------------------------------- window commands

Status desktop_window_close(Window& window) {
  if (auto r = window.close(); !r) return std::unexpected("window close: " + r.error());
  return {};
}

Status desktop_window_minimize(Window& window) {
  if (auto r = window.minimize(); !r) return std::unexpected("window minimize: " + r.error());
  return {};
}

Result<bool> desktop_window_is_maximized(Window& window) {
  auto r = window.is_maximized();
  if (!r) return std::unexpected("window maximize state: " + r.error());
  return *r;
}

// The result is the state after the toggle, so true means the window was just maximized.
Result<bool> desktop_window_toggle_maximize(Window& window) {
  auto maximized = desktop_window_is_maximized(window);
  if (!maximized) return maximized;
  if (*maximized) {
    if (auto r = window.unmaximize(); !r) return std::unexpected("window unmaximize: " + r.error());
    return false;
  }
  if (auto r = window.maximize(); !r) return std::unexpected("window maximize: " + r.error());
  return true;
}

Result<util::Json> desktop_window_state(Window& window) {
  auto maximized = desktop_window_is_maximized(window);
  if (!maximized) return std::unexpected(maximized.error());
  auto fullscreen = window.is_fullscreen();
  if (!fullscreen) return std::unexpected("window fullscreen state: " + fullscreen.error());
  util::Json state = util::Json::object();
  state["maximized"] = *maximized;
  state["fullscreen"] = *fullscreen;
  return state;
}

runtime::Task<std::optional<std::string>> pick_folder(window_shell::App& app) {
  using Choice = std::optional<std::filesystem::path>;
  auto [tx, rx] = runtime::oneshot<Choice>();
  // A picker that is never shown or never answers drops the sender: the wait ends closed.
  auto sender = std::make_shared<runtime::Sender<Choice>>(std::move(tx));
  (void)app.pick_folder("Выберите рабочую папку",
                        [sender](Choice chosen) { (void)sender->send(std::move(chosen)); });
  // Dropping the local copy leaves the callback's copy as the only sender, so the wait ends closed
  // if the shell discards the callback without calling it.
  sender.reset();
  auto chosen = co_await rx.recv();
  // A closed channel and a cancelled picker (an empty choice) both answer nothing.
  if (!chosen || !*chosen) co_return std::nullopt;
  co_return util::lossy_utf8((*chosen)->native());
}

}  // namespace chrome
