// The resolved access table and the declarations it comes from.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "built_context.hpp"
#include "expected_keys.hpp"
#include "manifest/app_context.hpp"
#include "manifest/gate.hpp"

namespace {

using manifest::AccessTable;
using manifest::AppContext;
using manifest::GrantEntry;
using namespace manifest_test;

// Both accessors return the shared once-per-program build. If building failed, table() yields an
// empty table, so these tests fail on their counts instead of dereferencing nothing.
const AppContext& context() { return built_context(); }
const AccessTable& table() { return built_table(); }

// An entry as text: "local" or the remote pattern, then the window and web-view patterns.
std::string describe(const GrantEntry& entry) {
  // An entry without a remote pattern counts as local. For example, a local entry for windows main
  // and tab-* with no web views prints "local windows: main tab-* webviews:".
  std::string out = entry.is_local() ? "local" : entry.remote->text();
  out += " windows:";
  for (const auto& p : entry.windows) out += " " + p.text();
  out += " webviews:";
  for (const auto& p : entry.webviews) out += " " + p.text();
  // A scope adds a " scope" suffix, so a scoped entry can never equal the standard strings below,
  // which have none.
  if (entry.scope) out += " scope";
  return out;
}

TEST(AccessTable, HoldsExactlyTheListedKeys) {
  std::set<std::string> keys;
  for (const auto& [key, entries] : table().allowed) keys.insert(key);
  EXPECT_EQ(keys, all_keys());
  // 140 is the 118 plugin keys plus the 22 own commands. The fixed numbers also catch a change
  // made to the hand-written lists alone.
  EXPECT_EQ(keys.size(), 140u);

  std::set<std::string> own;
  for (const auto& key : keys) {
    // Own commands are exactly the keys without the "plugin:" prefix.
    if (!key.starts_with("plugin:")) own.insert(key);
  }
  EXPECT_EQ(own, std::set<std::string>(kOwnCommands.begin(), kOwnCommands.end()));
  EXPECT_EQ(own.size(), 22u);
  EXPECT_EQ(keys.size() - own.size(), 118u);
}

TEST(AccessTable, KeysAreInByteOrder) {
  std::vector<std::string> keys;
  for (const auto& [key, entries] : table().allowed) keys.push_back(key);
  // std::ranges::is_sorted uses std::string's operator<, a char-by-char comparison, so the table
  // must iterate its keys in that order.
  EXPECT_TRUE(std::ranges::is_sorted(keys));
}

TEST(AccessTable, EveryKeyCarriesTheStandardOrTheLocalOnlyGrant) {
  const std::string windows = " windows: main tab-* webviews:";
  // The five entries come in this order: one local entry from each of the two capabilities, since
  // both are local, then the three remote URLs of remote-platform. The comparison is on vectors,
  // so entry order matters.
  const std::vector<std::string> standard = {
      "local" + windows,
      "local" + windows,
      std::string(VELMORA_PLATFORM_URL) + "/*" + windows,
      "http://localhost:5173" + windows,
      "http://127.0.0.1:5173" + windows,
  };
  // A key granted only by "default" carries that capability's single local entry. The capability
  // test shows that "default" grants hide, show, set_focus and start_dragging one by one, while
  // remote-platform grants only start_dragging, so three keys end up here.
  const std::vector<std::string> local_only = {"local" + windows};
  std::set<std::string> local_only_keys;
  for (const auto& [key, entries] : table().allowed) {
    std::vector<std::string> got;
    for (const auto& entry : entries) got.push_back(describe(entry));
    // Every key must match one of the two shapes exactly; the key is streamed into the failure so
    // the message names it.
    if (got == local_only) {
      local_only_keys.insert(key);
    } else {
      EXPECT_EQ(got, standard) << key;
    }
  }
  EXPECT_EQ(local_only_keys, kLocalOnly);
}

TEST(AccessTable, DeniesNothingAndChecksOwnCommands) {
  // No capability references a "deny-" permission (see the capability test), so nothing is denied.
  // own_command_check being true means own commands go through the table as well.
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().command_scopes.empty());
  EXPECT_TRUE(table().own_command_check);
}

TEST(AccessTable, OpenerGlobalScopeHoldsTheFourAddressesOncePerCapability) {
  // Only the opener plugin contributes a global scope; its source is the "allow-default-urls"
  // permission, the only scope-only permission in the identifier test.
  ASSERT_EQ(table().global_scopes.size(), 1u);
  auto opener = table().global_scopes.find("opener");
  ASSERT_NE(opener, table().global_scopes.end());
  const std::vector<std::string> four = {"mailto:*", "tel:*", "http://*", "https://*"};
  std::vector<util::Json> expected;
  // The four addresses appear twice, one copy for each of the two capabilities, so the expected
  // list has 8 values and repeated copies are kept rather than merged.
  for (int capability = 0; capability < 2; ++capability) {
    for (const auto& url : four) expected.push_back(util::Json{{"url", url}});
  }
  EXPECT_EQ(opener->second.allow, expected);
  EXPECT_TRUE(opener->second.deny.empty());

  std::vector<std::string> urls = four;
  urls.insert(urls.end(), four.begin(), four.end());
  // opener_allow is the same eight URLs as plain strings, in the same order as the scope values.
  EXPECT_EQ(context().opener_allow, urls);
}

// ---------------------------------------------------------------- the declarations

const manifest::built_in::Manifest* find_manifest(std::string_view key) {
  // Linear search that returns the first manifest with this key, or nullptr; callers assert
  // non-null before using the result.
  for (const auto& m : context().manifests) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// Copies the views into owning strings so they compare against std::vector<std::string> in
// EXPECT_EQ.
std::vector<std::string> strings(manifest::built_in::Texts texts) {
  return {texts.begin(), texts.end()};
}

// Turns a command name into identifier form; for example, "open_url" becomes "open-url".
std::string dashed(std::string name) {
  std::ranges::replace(name, '_', '-');
  return name;
}

TEST(Manifests, KeysAndPermissionCounts) {
  struct Expected {
    std::string key;
    std::size_t permissions;
    std::size_t commands;
    std::size_t default_members;  // 0: no default set
  };
  // Worked counts: "__app-acl__" has 25 commands (22 own + 3 extra), each with an allow and a
  // deny, giving 50. "dialog" has 3 commands but 10 permissions, because the ask and confirm pairs
  // also name "message". "opener" has 3 pairs plus allow-default-urls, giving 7.
  const std::vector<Expected> expected = {
      {"__app-acl__", 50, 25, 0},   {"core", 0, 0, 9},
      {"core:app", 32, 16, 8},      {"core:event", 8, 4, 4},
      {"core:image", 10, 5, 5},     {"core:menu", 44, 22, 22},
      {"core:path", 16, 8, 8},      {"core:resources", 2, 1, 1},
      {"core:tray", 24, 12, 12},    {"core:webview", 36, 18, 4},
      {"core:window", 158, 79, 28}, {"dialog", 10, 3, 3},
      {"notification", 34, 17, 17}, {"opener", 7, 3, 3},
  };
  std::vector<std::string> keys;
  std::size_t total = 0;
  for (const auto& m : context().manifests) keys.push_back(std::string(m.key));
  std::vector<std::string> expected_keys;
  for (const auto& e : expected) expected_keys.push_back(e.key);
  // The expected keys are listed in byte order ('_' sorts before 'c'), so this also requires the
  // manifests to come in that order.
  ASSERT_EQ(keys, expected_keys);

  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    const auto* m = find_manifest(e.key);
    ASSERT_NE(m, nullptr);
    total += m->permissions.size();
    EXPECT_EQ(m->permissions.size(), e.permissions);
    std::set<std::string> commands;
    // Commands are gathered into a set, so a command named by both an allow and a deny, or by
    // several permissions, counts once.
    for (const auto& p : m->permissions) {
      commands.insert(p.allow.begin(), p.allow.end());
      commands.insert(p.deny.begin(), p.deny.end());
    }
    EXPECT_EQ(commands.size(), e.commands);
    // A missing default set counts as 0. "core" declares no permissions of its own yet has 9
    // default members, the other core manifests' defaults.
    EXPECT_EQ(m->default_set ? m->default_set->permissions.size() : 0u, e.default_members);
    if (m->default_set) {
      EXPECT_EQ(m->default_set->description, "");
    }
    EXPECT_TRUE(m->sets.empty());
  }
  // 50+0+32+8+10+44+16+2+24+36+158+10+34+7 = 431.
  EXPECT_EQ(total, 431u);
}

// Every permission is "allow-"/"deny-" + the one command it names, dashes for underscores;
// the dialog's ask/confirm pairs and the opener's address scope are the only exceptions.
TEST(Manifests, PermissionIdentifiersFollowTheirCommand) {
  // Maps "<manifest key> <identifier>" to the shape string that permission must produce instead of
  // the usual one.
  const std::map<std::string, std::string> exceptions = {
      {"dialog allow-ask", "allow message"},  {"dialog allow-confirm", "allow message"},
      {"dialog deny-ask", "deny message"},    {"dialog deny-confirm", "deny message"},
      {"opener allow-default-urls", "scope"},
  };
  for (const auto& m : context().manifests) {
    for (const auto& p : m.permissions) {
      const std::string name = std::string(m.key) + " " + std::string(p.identifier);
      std::string got;
      // got records the permission's shape: a single allow, a single deny, or a bare scope. Any
      // other shape leaves it empty, which then fails the space assertion below.
      if (p.allow.size() == 1 && p.deny.empty()) got = "allow " + std::string(p.allow[0]);
      if (p.deny.size() == 1 && p.allow.empty()) got = "deny " + std::string(p.deny[0]);
      if (p.allow.empty() && p.deny.empty() && p.scope) got = "scope";
      if (auto e = exceptions.find(name); e != exceptions.end()) {
        EXPECT_EQ(got, e->second) << name;
        continue;
      }
      const auto space = got.find(' ');
      ASSERT_NE(space, std::string::npos) << name;
      // For example, allow ["set_focus"] gives "allow set_focus", so the identifier must be
      // "allow-set-focus".
      EXPECT_EQ(std::string(p.identifier),
                got.substr(0, space) + "-" + dashed(got.substr(space + 1)))
          << name;
      // Only the listed exception may carry a scope.
      EXPECT_FALSE(p.scope) << name;
    }
  }
}

TEST(Manifests, OwnManifestDeclaresPairsButNotDesktopNotify) {
  const auto* own = find_manifest("__app-acl__");
  ASSERT_NE(own, nullptr);
  std::set<std::string> ids;
  for (const auto& p : own->permissions) ids.insert(std::string(p.identifier));
  // 22 listed commands plus three declared extras give 25 names, each with an allow and a deny: 50
  // identifiers.
  std::vector<std::string> names = kOwnCommands;
  for (const char* extra : {"desktop_login", "open_pairing_page", "pair_device"}) {
    names.push_back(extra);
  }
  std::set<std::string> expected;
  for (const auto& name : names) {
    expected.insert("allow-" + dashed(name));
    expected.insert("deny-" + dashed(name));
  }
  EXPECT_EQ(ids, expected);
  // desktop_notify is declared by no permission at all, unlike the three extras; the gate test
  // refuses it by name.
  EXPECT_FALSE(ids.contains("allow-desktop-notify"));
  // Declared, but granted by no capability: no key.
  for (const char* name : {"desktop_login", "open_pairing_page", "pair_device", "desktop_notify"}) {
    EXPECT_FALSE(table().allowed.contains(name)) << name;
  }
}

TEST(Manifests, DefaultSetsOfThePlugins) {
  // The core default set refers to the other manifests' defaults by full "core:<area>:default"
  // reference, while the plugins list bare identifiers. The comparison is in order.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"dialog", {"allow-message", "allow-save", "allow-open"}},
      {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
  };
  for (const auto& [key, members] : expected) {
    const auto* m = find_manifest(key);
    ASSERT_NE(m, nullptr) << key;
    ASSERT_TRUE(m->default_set) << key;
    EXPECT_EQ(strings(m->default_set->permissions), members) << key;
  }
  // The window default leaves out exactly the four window permissions granted one by one.
  const auto* window = find_manifest("core:window");
  ASSERT_NE(window, nullptr);
  // These 28 members cover only part of the 79 window commands. Keeping the four singles out is
  // what makes the capabilities' explicit grants decide who receives them.
  std::set<std::string> defaults(window->default_set->permissions.begin(),
                                 window->default_set->permissions.end());
  for (const char* single :
       {"allow-hide", "allow-set-focus", "allow-show", "allow-start-dragging"}) {
    EXPECT_FALSE(defaults.contains(single)) << single;
  }
}

TEST(Capabilities, TheTwoInForce) {
  ASSERT_EQ(context().capability_definitions.size(), 2u);
  const auto& def = context().capability_definitions[0];
  const auto& remote = context().capability_definitions[1];
  EXPECT_EQ(def.identifier, "default");
  EXPECT_EQ(remote.identifier, "remote-platform");
  for (const auto* c : {&def, &remote}) {
    EXPECT_EQ(strings(c->windows), (std::vector<std::string>{"main", "tab-*"}));
    EXPECT_TRUE(c->webviews.empty());
    EXPECT_TRUE(c->local);
    // No capability refers to a deny permission, which is why the resolved denied map is empty.
    for (auto ref : c->permissions) EXPECT_FALSE(ref.find("deny-") != ref.npos) << ref;
  }
  // Without remote URLs, "default" contributes only its local entry to each key.
  EXPECT_TRUE(def.remote_urls.empty());
  EXPECT_EQ(strings(remote.remote_urls),
            (std::vector<std::string>{std::string(VELMORA_PLATFORM_URL) + "/*",
                                      "http://localhost:5173", "http://127.0.0.1:5173"}));
  // Collects only the references a capability makes directly to core:window permissions, in the
  // order it lists them.
  auto singles = [](const manifest::built_in::Capability& c) {
    std::vector<std::string> out;
    for (auto ref : c.permissions) {
      if (ref.starts_with("core:window:")) out.push_back(std::string(ref));
    }
    return out;
  };
  EXPECT_EQ(singles(def),
            (std::vector<std::string>{"core:window:allow-start-dragging", "core:window:allow-show",
                                      "core:window:allow-hide", "core:window:allow-set-focus"}));
  // remote-platform grants start_dragging alone, so hide, show and set_focus reach remote origins
  // through no capability and stay local-only.
  EXPECT_EQ(singles(remote), (std::vector<std::string>{"core:window:allow-start-dragging"}));
}

}  // namespace
