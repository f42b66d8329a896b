#pragma once
// The application context: the built-in configuration and the permission tables, generated
// at build time from config/ and built once at start-up.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "manifest/built_in.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

namespace manifest {

enum class TitleBarStyle { Visible, Transparent, Overlay };

// The settings the declaration sets; every other window setting is the window shell's default.
struct WindowConfig {
  std::string label;
  std::string url;  // the page address, parsed form serialised
  std::string title;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool transparent = false;
  bool visible = true;
  bool drag_drop_enabled = true;
  bool hidden_title = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<std::pair<double, double>> traffic_light_position;
  std::optional<std::array<std::uint8_t, 4>> background_color;  // r, g, b, a
};

struct SecurityConfig {
  std::optional<std::string> csp, dev_csp;  // none
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
};

struct PackageInfo {
  std::string name;
  std::string version;  // "0.1.0"
  int major = 0, minor = 0, patch = 0;
  std::string pre_release, build_metadata;  // empty when absent
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

class AccessTable;  // manifest/gate.hpp: the resolved command access table and the gate

struct Config {
  std::string product_name;            // "Velmora"
  std::string version;                 // "0.1.0"
  std::string identifier;              // the application identifier (deployment setting)
  std::string platform_url;            // the built-in platform URL, no trailing "/"
  std::string frontend_url;            // platform_url + "/", parsed and serialised
  std::optional<std::string> dev_url;  // none
  bool with_global_bridge = false;     // the page-bridge global object and the page scripts
  bool macos_private_api = false;
  bool linux_app_id = false;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::vector<std::string> capabilities;  // in force, by identifier: "default", "remote-platform"
  std::vector<std::string> icons;         // packaging icon paths
  std::vector<std::string> external_bin;  // "binaries/snivo-runner-host"
  util::Json plugins = util::Json::object();  // per-plugin settings: none
};

struct AppContext {
  Config config;
  PackageInfo package;
  std::optional<Icon> default_window_icon;         // 32 x 32 RGBA, 4096 bytes
  std::map<std::string, std::string> page_assets;  // none: the front end is the remote platform UI
  std::vector<std::string> page_scripts;  // page API first, then dialog, notification, opener
  std::shared_ptr<const AccessTable> access_table;
  // The URL opener's global scope: allowed address patterns ("mailto:*", ...).
  std::vector<std::string> opener_allow;
  // The declarations the table was resolved from, held beside it; only the table decides.
  std::span<const built_in::Manifest> manifests;
  std::span<const built_in::Capability> capability_definitions;
};

// Builds the context from the generated tables. An error text names the built-in value that
// did not parse (start-up then ends with exit code 101).
std::expected<AppContext, std::string> build_context();
// The same from other built-in values (tests).
std::expected<AppContext, std::string> build_context(const built_in::Data& data);

// The gate: admits a page call or refuses it with "Command " + command + " not allowed by ACL".
// A context without a table admits nothing.
std::expected<void, std::string> check_access(const AppContext& context, const std::string& command,
                                              const std::string& window_label,
                                              const std::string& webview_label,
                                              const std::string& page_url);

}  // namespace manifest
