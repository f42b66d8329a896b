/*
 * Turns the compiled-in built_in::Data into an AppContext, failing with a message on the first
 * invalid part. Addresses are parsed and stored in serialized form, while title bar styles and the
 * package version are parsed strictly. Plugin settings must be strict JSON, and an access table is
 * built from the data and the front-end's scheme, host and port. check_access then asks that table
 * whether a command may run for a given window, webview and page.
 */
#include "manifest/app_context.hpp"

#include <charconv>

#include "manifest/gate.hpp"

namespace manifest {

namespace {

using Error = std::unexpected<std::string>;

// Copies each built-in text into an owned std::string.
std::vector<std::string> to_strings(built_in::Texts texts) { return {texts.begin(), texts.end()}; }

std::optional<std::string> to_string(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Parses and re-serializes so that later comparisons see the parser's normal form. The error names
// the setting and quotes the raw text.
std::expected<std::string, std::string> parse_address(std::string_view text,
                                                      std::string_view what) {
  auto url = util::Url::parse(text);
  if (!url) return Error(std::string(what) + " \"" + std::string(text) + "\": " + url.error());
  return url->serialize();
}

// A semantic version: three numbers without leading zeros, an optional pre-release part
// after "-" and build metadata after "+", each dot-separated identifiers of [0-9A-Za-z-].
std::expected<PackageInfo, std::string> parse_version(std::string_view text) {
  // Every failure message quotes the whole original text, for example: version "1.02.3": invalid
  // version number.
  auto fail = [&](std::string_view why) {
    return Error("version \"" + std::string(text) + "\": " + std::string(why));
  };
  // The part must be non-empty and no identifier may be empty, so "rc..1" or a trailing dot fails.
  // Leading zeros are not checked here.
  auto identifiers_ok = [](std::string_view part) {
    if (part.empty()) return false;
    std::size_t start = 0;
    for (;;) {
      const auto dot = part.find('.', start);
      const auto id = part.substr(start, dot - start);
      if (id.empty()) return false;
      for (char c : id) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
      }
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  };
  PackageInfo info;
  std::string_view rest = text;
  // Build metadata is split off first at the first "+", then the pre-release at the first "-" of
  // what remains. So "1.2.3-rc.1+build.5" gives pre-release "rc.1" and metadata "build.5", and
  // hyphens inside the metadata survive.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    info.build_metadata = rest.substr(plus + 1);
    if (!identifiers_ok(info.build_metadata)) return fail("invalid build metadata");
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    info.pre_release = rest.substr(dash + 1);
    if (!identifiers_ok(info.pre_release)) return fail("invalid pre-release part");
    rest = rest.substr(0, dash);
  }
  int* numbers[] = {&info.major, &info.minor, &info.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return fail("expected major.minor.patch");
    const std::string_view digits = rest.substr(0, dot);
    // An empty number, or one with a leading zero such as "01", is rejected; a lone "0" is
    // allowed.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) {
      return fail("invalid version number");
    }
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), *numbers[i]);
    // Catches values too large for int as well as trailing non-digit characters.
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
      return fail("invalid version number");
    }
    rest = dot < rest.size() ? rest.substr(dot + 1) : std::string_view{};
  }
  // The full original text, including the pre-release and metadata, is kept as the version string.
  info.version = text;
  return info;
}

// Only exact, case-sensitive names are accepted.
std::expected<TitleBarStyle, std::string> parse_title_bar_style(std::string_view text) {
  if (text == "Visible") return TitleBarStyle::Visible;
  if (text == "Transparent") return TitleBarStyle::Transparent;
  if (text == "Overlay") return TitleBarStyle::Overlay;
  return Error("title bar style \"" + std::string(text) + "\" is unknown");
}

// Only the url and the title bar style can fail; every other field is copied as is.
std::expected<WindowConfig, std::string> make_window(const built_in::Window& w) {
  WindowConfig window;
  window.label = w.label;
  auto url = parse_address(w.url, "window \"" + std::string(w.label) + "\" url");
  if (!url) return Error(url.error());
  window.url = std::move(*url);
  window.title = w.title;
  window.width = w.width;
  window.height = w.height;
  window.min_width = w.min_width;
  window.min_height = w.min_height;
  window.max_width = w.max_width;
  window.max_height = w.max_height;
  window.transparent = w.transparent;
  window.visible = w.visible;
  window.drag_drop_enabled = w.drag_drop_enabled;
  window.hidden_title = w.hidden_title;
  auto style = parse_title_bar_style(w.title_bar_style);
  if (!style) return Error(style.error());
  window.title_bar_style = *style;
  window.traffic_light_position = w.traffic_light_position;
  window.background_color = w.background_color;
  return window;
}

// Windows are converted in order, and the first bad one fails the whole config.
std::expected<Config, std::string> make_config(const built_in::Data& data) {
  Config config;
  config.product_name = data.product_name;
  config.version = data.version;
  config.identifier = data.identifier;
  config.platform_url = data.platform_url;
  for (const built_in::Window& w : data.windows) {
    auto window = make_window(w);
    if (!window) return Error(window.error());
    config.windows.push_back(std::move(*window));
  }
  config.security.csp = to_string(data.security.csp);
  config.security.dev_csp = to_string(data.security.dev_csp);
  config.security.freeze_prototype = data.security.freeze_prototype;
  config.security.asset_protocol = data.security.asset_protocol;
  config.security.asset_protocol_scope = to_strings(data.security.asset_protocol_scope);
  config.capabilities = to_strings(data.security.capabilities);
  config.with_global_bridge = data.with_global_bridge;
  config.macos_private_api = data.macos_private_api;
  config.linux_app_id = data.linux_app_id;
  auto frontend = parse_address(data.frontend_url, "front-end address");
  if (!frontend) return Error(frontend.error());
  config.frontend_url = std::move(*frontend);
  config.dev_url = to_string(data.dev_url);
  config.icons = to_strings(data.icons);
  config.external_bin = to_strings(data.external_bin);
  // Plugin settings that are not valid strict JSON fail the whole context.
  auto plugins = util::parse_json_strict(data.plugins);
  if (!plugins) return Error("plugin settings: " + plugins.error());
  config.plugins = std::move(*plugins);
  return config;
}

}  // namespace

std::expected<AppContext, std::string> build_context() { return build_context(built_in::kData); }

std::expected<AppContext, std::string> build_context(const built_in::Data& data) {
  AppContext context;
  auto config = make_config(data);
  if (!config) return Error(config.error());
  context.config = std::move(*config);

  // parse_version fills the version fields first; name, authors, description and package name are
  // then set on that result.
  auto package = parse_version(data.package.version);
  if (!package) return Error("package " + package.error());
  context.package = std::move(*package);
  context.package.name = data.package.name;
  context.package.authors = data.package.authors;
  context.package.description = data.package.description;
  context.package.package_name = data.package.package_name;

  // The gate compares pages with the front-end address as the URL parser normalises it.
  const auto frontend = util::Url::parse(context.config.frontend_url);
  if (!frontend) return Error("front-end address: " + frontend.error());
  LocalContent local;
  local.frontend_scheme = frontend->scheme();
  local.frontend_host = frontend->host();
  local.frontend_port = frontend->port();
  auto table = AccessTable::build(data, std::move(local));
  if (!table) return Error("access table: " + table.error());
  context.access_table = std::make_shared<const AccessTable>(std::move(*table));
  // Collects the string url values from the opener scope's allow entries; entries without a string
  // url are skipped.
  if (auto opener = context.access_table->global_scopes.find("opener");
      opener != context.access_table->global_scopes.end()) {
    for (const util::Json& value : opener->second.allow) {
      if (value.is_object() && value.contains("url") && value["url"].is_string()) {
        context.opener_allow.push_back(value["url"].get<std::string>());
      }
    }
  }

  const built_in::Icon& icon = data.default_window_icon;
  // The icon must hold exactly 4 bytes per pixel, so 32 x 32 needs 4096 bytes. The width is
  // widened to size_t before the multiplication.
  if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return Error("default window icon: " + std::to_string(icon.rgba.size()) + " bytes for " +
                 std::to_string(icon.width) + " x " + std::to_string(icon.height) + " pixels");
  }
  context.default_window_icon = Icon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  context.page_scripts = to_strings(data.page_scripts);
  context.manifests = data.manifests;
  context.capability_definitions = data.capabilities;
  return context;
}

// Without an access table every command is refused. Otherwise the table decides, and its error is
// passed through unchanged.
std::expected<void, std::string> check_access(const AppContext& context, const std::string& command,
                                              const std::string& window_label,
                                              const std::string& webview_label,
                                              const std::string& page_url) {
  if (!context.access_table) return std::unexpected(not_allowed(command));
  auto admitted = context.access_table->check(command, window_label, webview_label, page_url);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  return {};
}

}  // namespace manifest
