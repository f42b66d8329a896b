#pragma once
// The values that the build generates from config/, icons/ and the page scripts
// (tools/manifest/generate.py writes their definition into the build tree). Static, read-only
// data; build_context() turns it into the application context and parses every address,
// version and pattern in it, so a value that does not parse stops start-up.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace manifest::built_in {

using Texts = std::span<const std::string_view>;

struct Window {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool transparent = false;
  bool visible = true;
  bool drag_drop_enabled = true;
  bool hidden_title = false;
  std::string_view title_bar_style;  // "Visible", "Transparent" or "Overlay"
  std::optional<std::pair<double, double>> traffic_light_position;
  std::optional<std::array<std::uint8_t, 4>> background_color;
};

struct Security {
  std::optional<std::string_view> csp, dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol = false;
  Texts asset_protocol_scope;
  Texts capabilities;  // the capabilities in force, by identifier, in order
};

struct Package {
  std::string_view name, version, authors, description, package_name;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;
};

// Scope values are JSON texts.
struct Scope {
  std::optional<Texts> allow, deny;
};

// ---------------------------------------------------------------- declarations

struct Permission {
  std::string_view identifier;
  Texts allow;  // command names
  Texts deny;
  std::optional<Scope> scope;
};

struct PermissionSet {
  std::string_view identifier;
  std::string_view description;
  Texts permissions;  // references: "id" in the same manifest, or "manifest-key:id"
};

struct Manifest {
  std::string_view key;
  std::optional<PermissionSet> default_set;
  std::span<const Permission> permissions;  // by identifier, in byte order
  std::span<const PermissionSet> sets;
};

struct Capability {
  std::string_view identifier;
  Texts windows, webviews;
  bool local = false;
  Texts remote_urls;
  Texts permissions;  // references; a bare identifier names one of the own manifest
};

// ---------------------------------------------------------------- the resolved table

struct Grant {
  std::optional<std::string_view> remote_pattern;  // absent: local content
  Texts windows, webviews;
  std::optional<std::uint64_t> scope;
};

struct CommandGrants {
  std::string_view key;
  std::span<const Grant> grants;
};

struct GlobalScope {
  std::string_view area;
  Texts allow, deny;
};

// ---------------------------------------------------------------- everything

struct Data {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view platform_url;  // without a trailing "/"
  std::string_view frontend_url;
  std::optional<std::string_view> dev_url;
  bool with_global_bridge = false;
  bool macos_private_api = false;
  bool linux_app_id = false;
  std::span<const Window> windows;
  Security security;
  Texts icons;
  Texts external_bin;
  std::string_view plugins;  // JSON text of the per-plugin table
  Package package;
  Icon default_window_icon;
  Texts page_scripts;  // in the order the window shell runs them

  bool own_command_check = false;
  std::span<const CommandGrants> allowed;  // in byte order of the key
  std::span<const CommandGrants> denied;
  std::span<const GlobalScope> global_scopes;

  std::span<const Manifest> manifests;  // in byte order of the key
  std::span<const Capability> capabilities;
};

// Defined by the generated source.
extern const Data kData;

}  // namespace manifest::built_in
