// The built-in configuration, package information, icon and page scripts, and start-up's
// refusal of built-in values that do not parse.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "built_context.hpp"

namespace {

using manifest::TitleBarStyle;
using manifest_test::built_context;
namespace built_in = manifest::built_in;

// Taken from the build definition exactly as written; the window URL must be this string plus "/".
const std::string kPlatform = VELMORA_PLATFORM_URL;

TEST(Config, DeclaresOneHiddenTransparentMainWindow) {
  const auto& config = built_context().config;
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, kPlatform + "/");
  // The window's address and the front-end URL must be the same string.
  EXPECT_EQ(w.url, config.frontend_url);
  EXPECT_EQ(w.title, "Velmora");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 960);
  EXPECT_EQ(w.min_height, 640);
  // Maximum sizes are optional values and stay unset: no upper limit.
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Overlay);
  EXPECT_EQ(w.traffic_light_position, (std::pair<double, double>{18.0, 20.0}));
  // A fully transparent (all-zero) RGBA background goes with the transparent window.
  EXPECT_EQ(w.background_color, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(Config, ApplicationSettings) {
  const auto& config = built_context().config;
  EXPECT_EQ(config.product_name, "Velmora");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.identifier, VELMORA_APP_ID);
  // The length check pins the identifier, so a changed build definition shows up here as well as
  // in the equality above.
  EXPECT_EQ(config.identifier.size(), 18u);
  EXPECT_EQ(config.platform_url, kPlatform);
  // No development address in the configuration, even though the access table grants two
  // development origins through remote-platform.
  EXPECT_FALSE(config.dev_url);
  EXPECT_TRUE(config.with_global_bridge);
  EXPECT_FALSE(config.macos_private_api);
  EXPECT_FALSE(config.linux_app_id);
  EXPECT_EQ(config.capabilities, (std::vector<std::string>{"default", "remote-platform"}));
  EXPECT_FALSE(config.security.csp);
  EXPECT_FALSE(config.security.dev_csp);
  EXPECT_FALSE(config.security.freeze_prototype);
  EXPECT_FALSE(config.security.asset_protocol);
  EXPECT_TRUE(config.security.asset_protocol_scope.empty());
  EXPECT_EQ(config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png", "icons/icon.icns",
                                                    "icons/icon.ico"}));
  EXPECT_EQ(config.external_bin, (std::vector<std::string>{"binaries/snivo-runner-host"}));
  // plugins must be an empty JSON object, not null or an array.
  EXPECT_EQ(config.plugins, util::Json::object());
  EXPECT_TRUE(built_context().page_assets.empty());
}

TEST(Config, PackageInformation) {
  const auto& package = built_context().package;
  EXPECT_EQ(package.name, "Velmora");
  EXPECT_EQ(package.version, "0.1.0");
  // The parts are parsed from "0.1.0": 0, 1 and 0.
  EXPECT_EQ((std::array{package.major, package.minor, package.patch}), (std::array{0, 1, 0}));
  EXPECT_EQ(package.pre_release, "");
  EXPECT_EQ(package.build_metadata, "");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description,
            "QUORB Tev desktop shell: the platform UI plus a supervised host runner");
  EXPECT_EQ(package.package_name, "quorb-tev-desktop");
}

// The icon is a rounded violet square with a white "V": a wrong filter or channel order in the
// build's decoder shows up in these pixels.
TEST(Config, DefaultWindowIconIsTheDecoded32x32Png) {
  // ASSERT stops the test before an empty optional is dereferenced below.
  ASSERT_TRUE(built_context().default_window_icon);
  const auto& icon = *built_context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 RGBA bytes = 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto pixel = [&](int x, int y) {
    // Row-major RGBA offset. For example, (16, 21) gives (21·32 + 16)·4 = 2752.
    const auto* p = &icon.rgba[static_cast<std::size_t>(y * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // The rounded corners must be fully transparent (alpha 0).
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(pixel(x, y)[3], 0) << "corner " << x << "," << y;
  }
  for (auto [x, y] : {std::pair{16, 4}, {4, 16}, {27, 16}, {16, 28}}) {
    const auto p = pixel(x, y);
    EXPECT_GE(p[3], 240) << x << "," << y;
    // Blue must exceed green by more than 60. A decoder that swapped channel order would move the
    // strong channel and fail this.
    EXPECT_GT(p[2], p[1] + 60) << "violet at " << x << "," << y;
  }
  const auto stroke = pixel(16, 21);  // the foot of the "V"
  // All three colour channels above 200: near-white stroke.
  EXPECT_GT(stroke[0], 200);
  EXPECT_GT(stroke[1], 200);
  EXPECT_GT(stroke[2], 200);
}

TEST(Config, PageScriptsAreEmbeddedInOrder) {
  // The embedded scripts must be in this order and equal these files byte for byte.
  const std::vector<std::string> files = {"page_api.js", "dialog.js", "notification.js",
                                          "opener.js"};
  const auto& scripts = built_context().page_scripts;
  ASSERT_EQ(scripts.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Read in binary so line endings are compared untranslated. A missing file gives an empty
    // string, so the comparison fails unless the script is also empty.
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/src/window_shell/js/" + files[i],
                     std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    EXPECT_EQ(scripts[i], content.str()) << files[i];
  }
}

// ---------------------------------------------------------------- fatal built-in values

const built_in::Grant kBadRemote[] = {{std::string_view("https://[::1]/*"), {}, {}, std::nullopt}};
// A label pattern with a bracket class, which the build must reject.
constexpr std::string_view kBadWindows[] = {"tab-[0-9]"};
const built_in::Grant kBadLabel[] = {{std::nullopt, kBadWindows, {}, std::nullopt}};
// Both tables put the bad grant under runner_status, replacing every built-in grant.
const built_in::CommandGrants kBadRemoteKey[] = {{"runner_status", kBadRemote}};
const built_in::CommandGrants kBadLabelKey[] = {{"runner_status", kBadLabel}};

TEST(Config, ABuiltInValueThatDoesNotParseFailsTheBuild) {
  struct Case {
    std::string name;
    // change edits the copied data or its single window; named is text the build error must
    // contain.
    void (*change)(built_in::Data&, built_in::Window&);
    std::string named;  // the error names the value
  };
  const std::vector<Case> cases = {
      {"front-end address", [](built_in::Data& d, built_in::Window&) { d.frontend_url = "app/"; },
       "\"app/\""},
      {"front-end without host",
       [](built_in::Data& d, built_in::Window&) { d.frontend_url = "https:///"; }, "https:///"},
      {"window address", [](built_in::Data&, built_in::Window& w) { w.url = "::/"; }, "\"::/\""},
      {"version", [](built_in::Data& d, built_in::Window&) { d.package.version = "0.1"; }, "0.1"},
      {"version with a leading zero",
       [](built_in::Data& d, built_in::Window&) { d.package.version = "0.01.0"; }, "0.01.0"},
      {"version with an empty pre-release",
       [](built_in::Data& d, built_in::Window&) { d.package.version = "0.1.0-"; }, "0.1.0-"},
      {"remote pattern", [](built_in::Data& d, built_in::Window&) { d.allowed = kBadRemoteKey; },
       "https://[::1]/*"},
      {"window pattern", [](built_in::Data& d, built_in::Window&) { d.allowed = kBadLabelKey; },
       "tab-[0-9]"},
  };
  for (const Case& c : cases) {
    // data.windows is a span over the built-in windows, so the window is copied out first,
    // changed, and then the span is repointed at the copy; edits to the original could not reach
    // it.
    built_in::Data data = built_in::kData;
    built_in::Window window = data.windows[0];
    c.change(data, window);
    data.windows = std::span(&window, 1);
    auto context = manifest::build_context(data);
    // Each change must make the whole build fail, and the error must name the offending value;
    // some are matched with their quotes.
    ASSERT_FALSE(context) << c.name;
    EXPECT_NE(context.error().find(c.named), std::string::npos)
        << c.name << ": " << context.error();
  }
}

// Text after '-' and before '+' is the pre-release, and text after '+' is the build metadata. The
// minor part 10 checks that a part of more than one digit is parsed.
TEST(Config, SemanticVersionsWithTheirParts) {
  built_in::Data data = built_in::kData;
  data.package.version = "2.10.3-rc.1+build.7";
  auto context = manifest::build_context(data);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ((std::array{context->package.major, context->package.minor, context->package.patch}),
            (std::array{2, 10, 3}));
  EXPECT_EQ(context->package.pre_release, "rc.1");
  EXPECT_EQ(context->package.build_metadata, "build.7");
}

}  // namespace
