#pragma once
// The application context: the built-in configuration and the permission tables, generated
// at build time from config/ and built once at start-up.
#include <cstdint>
#include <expected>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/url.hpp"

namespace manifest {

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowConfig {
  std::string label;
  std::string url;  // the page address, parsed form serialised
  std::string title;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height;
  bool transparent = false;
  bool visible = true;
  bool drag_drop_enabled = true;
  bool hidden_title = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<std::pair<double, double>> traffic_light_position;
  std::optional<std::array<std::uint8_t, 4>> background_color;  // r, g, b, a
};

struct PackageInfo {
  std::string name;
  std::string version;  // "0.1.0"
  int major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// ---------------------------------------------------------------- the access table

class AccessTable;  // manifest/gate.hpp: the resolved command access table and the gate

struct Config {
  std::string product_name;  // "Velmora"
  std::string version;       // "0.1.0"
  std::string identifier;    // the application identifier (deployment setting)
  std::string platform_url;  // the built-in platform URL, no trailing "/"
  std::string frontend_url;  // platform_url + "/", parsed and serialised
  std::vector<WindowConfig> windows;
  std::vector<std::string> capabilities;  // "default", "remote-platform"
  std::vector<std::string> icons;         // packaging icon paths
  std::vector<std::string> external_bin;  // "binaries/snivo-runner-host"
};

struct AppContext {
  Config config;
  PackageInfo package;
  std::optional<Icon> default_window_icon;  // 32 x 32 RGBA, 4096 bytes
  std::vector<std::string> page_scripts;    // page API first, then dialog, notification, opener
  std::shared_ptr<const AccessTable> access_table;
  // The URL opener's global scope: allowed address patterns ("mailto:*", ...).
  std::vector<std::string> opener_allow;
};

// Builds the context from the generated tables. An error text names the built-in value that
// did not parse (start-up then ends with exit code 101).
std::expected<AppContext, std::string> build_context();

// The gate: admits a page call or refuses it with "Command " + command + " not allowed by ACL".
std::expected<void, std::string> check_access(const AppContext& context, const std::string& command,
                                              const std::string& window_label,
                                              const std::string& webview_label,
                                              const std::string& page_url);

}  // namespace manifest
