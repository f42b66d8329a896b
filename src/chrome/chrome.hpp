#pragma once
// Window chrome: the surface behind the page (vibrant or opaque), its background colour, the
// light/dark appearance, the shell information, and the window-state commands.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "window_shell/window_shell.hpp"

namespace chrome {

using window_shell::Color;
using window_shell::Result;
using window_shell::Status;
using window_shell::Window;

enum class SurfaceMode : std::uint8_t { Default = 0, Opaque = 1, Vibrant = 2 };

struct SurfaceState {
  SurfaceMode mode = SurfaceMode::Default;
  Color background{255, 255, 255, 255};
};

class ChromeState {
 public:
  // true: the window ended up vibrant; false: opaque.
  Result<bool> apply(Window& window, SurfaceMode mode, std::optional<Color> color);
  Status set_background(Window& window, Color color);
  Result<bool> set_dark(Window& window);
  SurfaceState snapshot();

 private:
  std::mutex m_;
  SurfaceState state_;
};

// True when the variable, trimmed and ASCII-lower-cased, is "1", "true", "yes" or "on"; read at
// every use.
bool env_flag(std::string_view name);
std::optional<Color> parse_hex_color(std::string_view text);

// Applies the stored surface to one window on the main thread and waits for it.
Status prepare_window_for(window_shell::App& app, const window_shell::WindowPtr& window);
// prepare_window_for on "main"; its error goes to standard error as "window surface: ...".
void prepare_window(window_shell::App& app);

// Commands acting on the calling window.
Status desktop_set_theme(Window& window, ChromeState& state, const std::string& theme,
                         const std::optional<std::string>& background);
Result<std::string> desktop_set_window_surface(Window& window, ChromeState& state,
                                               const std::string& mode, bool dark,
                                               const std::optional<std::string>& background);
util::Json desktop_shell_info(Window& window);
Status desktop_window_close(Window& window);
Status desktop_window_minimize(Window& window);
Result<bool> desktop_window_is_maximized(Window& window);
Result<bool> desktop_window_toggle_maximize(Window& window);
Result<util::Json> desktop_window_state(Window& window);
// Completes when the picker closes, holding no thread meanwhile; nothing when cancelled.
runtime::Task<std::optional<std::string>> pick_folder(window_shell::App& app);

}  // namespace chrome
