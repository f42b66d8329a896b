// Decisions of the gate on the built-in table: which pages, windows and names get through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "built_context.hpp"
#include "expected_keys.hpp"
#include "util/url.hpp"

namespace {

using manifest::AccessTable;
using namespace manifest_test;

// Taken exactly as written; the pages built from it are what the gate must admit as local.
const std::string kPlatform = VELMORA_PLATFORM_URL;

// Returns the parsed host, or an empty string if parsing fails, in which case the host-based pages
// below lose their meaning.
std::string platform_host() {
  auto url = util::Url::parse(kPlatform);
  return url ? url->host() : "";
}

// Uppercases only ASCII a–z; every other byte is left as it is.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

bool admitted(const std::string& command, const std::string& window, const std::string& url) {
  // The same label is passed as both window and web-view label; admission is a value in the
  // returned expected.
  return manifest::check_access(built_context(), command, window, window, url).has_value();
}

// All: every key is admitted. AllButLocalOnly: every key except kLocalOnly. None: nothing.
enum class Grants { All, AllButLocalOnly, None };

struct Page {
  std::string url;
  Grants grants;
};

std::vector<Page> pages() {
  const std::string host = platform_host();
  return {
      // The platform UI and the window shell's own content address are local content.
      {kPlatform + "/", Grants::All},
      {kPlatform + "/workspace/42?tab=runs#top", Grants::All},
      {"https://" + host + ":443/settings", Grants::All},
      {"HTTPS://" + upper(host) + "/", Grants::All},
      {"velmora://localhost/index.html", Grants::All},
      // The two development origins, at any path, query and fragment.
      {"http://localhost:5173", Grants::AllButLocalOnly},
      {"http://localhost:5173/any/path?x=1&y=2#frag", Grants::AllButLocalOnly},
      {"http://LOCALHOST:5173/", Grants::AllButLocalOnly},
      {"http://127.0.0.1:5173/app", Grants::AllButLocalOnly},
      // Everything else.
      {"http://" + host + "/", Grants::None},
      {"https://" + host + ":8443/", Grants::None},
      {"https://" + host + ".evil.example/", Grants::None},
      {"https://evil.example/?next=" + kPlatform, Grants::None},
      {"https://evil.example/" + host, Grants::None},
      {"http://localhost:5174/", Grants::None},
      {"http://localhost/", Grants::None},
      {"https://localhost:5173/", Grants::None},
      {"ws://localhost:5173/", Grants::None},
      {"http://127.0.0.2:5173/", Grants::None},
      {"http://[::1]:5173/", Grants::None},
      {"velmora://elsewhere/index.html", Grants::None},
      // Near misses of the window shell's own content address: only that origin, no port.
      {"velmora://localhost:1234/x", Grants::None},
      {"velmora://localhost:80/", Grants::None},
      {"velmora://localhost:/", Grants::All},
      {"velmora://localhost.evil.example/", Grants::None},
      {"velmora://localhostx/", Grants::None},
      {"velmora://LOCALHOST/", Grants::None},
      {"velmora:localhost", Grants::None},
      {"velmora:///localhost/", Grants::None},
      {"velmoras://localhost/", Grants::None},
      {"file:///home/user/index.html", Grants::None},
      {"about:blank", Grants::None},
      {"not a url", Grants::None},
      {"", Grants::None},
  };
}

// Each page is checked against 140 keys in 2 windows, 280 decisions. Mismatches are gathered so
// one failure reports their count and the first one.
TEST(Gate, EachOriginGetsItsGrantInEveryAdmittedWindow) {
  const auto keys = all_keys();
  for (const Page& page : pages()) {
    std::vector<std::string> wrong;
    for (const char* window : {"main", "tab-7"}) {
      for (const std::string& key : keys) {
        // For example, a development page asking for "plugin:window|show" must be refused because
        // that key is local-only.
        const bool want = page.grants == Grants::All ||
                          (page.grants == Grants::AllButLocalOnly && !kLocalOnly.contains(key));
        if (admitted(key, window, page.url) != want)
          wrong.push_back(std::string(window) + " " + key);
      }
    }
    EXPECT_TRUE(wrong.empty()) << page.url << ": " << wrong.size() << " wrong, first "
                               << (wrong.empty() ? "" : wrong.front());
  }
}

TEST(Gate, RefusesNamesOutsideTheTableWithTheGateText) {
  // Case variants, a trailing space, ungranted plugin commands, the manifest-key form
  // "plugin:core:window|show" and the empty name must all be refused; only exact table keys pass.
  const std::vector<std::string> names = {
      "desktop_notify",
      "desktop_login",
      "open_pairing_page",
      "pair_device",
      "DESKTOP_SESSION",
      "Desktop_session",
      "runner_status ",
      "plugin:window|close",
      "plugin:window|set_title",
      "plugin:app|exit",
      "plugin:webview|create_webview",
      "plugin:core:window|show",
      "plugin:dialog|ask",
      "plugin:opener|open_path",
      "",
  };
  for (const std::string& name : names) {
    auto result = manifest::check_access(built_context(), name, "main", "main", kPlatform + "/");
    ASSERT_FALSE(result) << name;
    // The refusal text is exact and embeds the name as given, empty included.
    EXPECT_EQ(result.error(), "Command " + name + " not allowed by ACL");
  }
}

TEST(Gate, OnlyMainAndTabWindowsAreAdmitted) {
  struct Case {
    std::string window;
    bool admitted;
  };
  // "tab-*" matches any suffix, even an empty one or a non-digit, but matching is case-sensitive
  // and must cover the whole label.
  const std::vector<Case> cases = {
      {"main", true},   {"tab-1", true},  {"tab-99", true}, {"tab-", true},   {"tab-x", true},
      {"Tab-1", false}, {"TAB-1", false}, {"Main", false},  {"main ", false}, {"mainx", false},
      {"xmain", false}, {"tab", false},   {"tab_1", false}, {"", false},      {"settings", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admitted("runner_status", c.window, kPlatform + "/"), c.admitted) << c.window;
    EXPECT_EQ(admitted("plugin:event|listen", c.window, "http://localhost:5173/"), c.admitted)
        << c.window;
  }
  // The table names no web-view patterns, so a web view's label cannot stand in for its window's.
  EXPECT_FALSE(manifest::check_access(built_context(), "runner_status", "settings", "main",
                                      kPlatform + "/"));
}

TEST(Gate, AdmissionReportsTheMatchingEntries) {
  struct Case {
    std::string url;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {kPlatform + "/x", {"local", "local"}},
      {"http://localhost:5173/x", {"http://localhost:5173"}},
      {"http://127.0.0.1:5173/x", {"http://127.0.0.1:5173"}},
  };
  for (const Case& c : cases) {
    // check returns pointers to the entries that matched. The platform page matches the two local
    // entries, not the remote platform pattern, and each development origin matches only its own
    // entry.
    auto kept = built_table().check("plugin:window|start_dragging", "main", "main", c.url);
    ASSERT_TRUE(kept) << c.url;
    std::vector<std::string> got;
    for (const auto* entry : *kept)
      got.push_back(entry->is_local() ? "local" : entry->remote->text());
    EXPECT_EQ(got, c.entries) << c.url;
  }
}

TEST(Gate, DeniedEntriesRefuseTheirOriginWhateverTheLabels) {
  AccessTable table = built_table();
  manifest::GrantEntry deny;
  deny.remote = built_table().allowed.at("runner_status").back().remote;  // the numeric origin
  deny.windows = {*manifest::LabelPattern::parse("nowhere")};
  table.denied["runner_status"].push_back(deny);
  // The deny entry names only the window pattern "nowhere", yet it refuses "main": denial here
  // goes by origin, whatever the labels. Other origins are unaffected.
  EXPECT_FALSE(table.check("runner_status", "main", "main", "http://127.0.0.1:5173/"));
  EXPECT_TRUE(table.check("runner_status", "main", "main", "http://localhost:5173/"));
  EXPECT_TRUE(table.check("runner_status", "main", "main", kPlatform + "/"));
}

TEST(Gate, WithoutTheOwnCommandCheckLocalPagesCallOwnCommandsUnchecked) {
  AccessTable table = built_table();
  table.own_command_check = false;
  // With the check off, a local page calls an own command, even one missing from the table, from a
  // window no pattern admits.
  EXPECT_TRUE(table.check("desktop_notify", "settings", "settings", kPlatform + "/"));
  // The off switch covers local pages only; a development origin is still refused.
  EXPECT_FALSE(table.check("desktop_notify", "main", "main", "http://localhost:5173/"));
  // Plugin commands are still checked against the table.
  EXPECT_FALSE(table.check("plugin:window|close", "main", "main", kPlatform + "/"));
}

TEST(Gate, AContextWithoutATableAdmitsNothing) {
  // A default AppContext has no access table and gives the same refusal text as an unknown name.
  auto result = manifest::check_access(manifest::AppContext{}, "runner_status", "main", "main",
                                       kPlatform + "/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Command runner_status not allowed by ACL");
}

// The configured platform URL is taken as written; the pages it admits are read through the URL
// parser, so another spelling of the same origin (letter case, the default port, leading zeros)
// admits exactly the same pages, which is why configuring accepts those spellings.
TEST(Gate, APlatformUrlSpelledAnotherWayAdmitsTheSamePages) {
  struct Case {
    std::string written, admitted, refused;
  };
  // In the last case, ":08443" is read as port 8443, so a page on the default port 443 is a
  // different origin and is refused.
  const std::vector<Case> cases = {
      {"https://Platform.EXAMPLE", "https://platform.example/org/x?y=1",
       "https://platform.example:8443/"},
      {"https://platform.example:443", "https://PLATFORM.example:443/org",
       "https://platform.example:8443/"},
      {"https://platform.example:08443", "https://platform.example:8443/org",
       "https://platform.example/"},
  };
  // The window URL and the front-end URL are kept equal to the written address plus "/", as in the
  // built-in configuration.
  for (const Case& c : cases) {
    const std::string frontend = c.written + "/";
    manifest::built_in::Data data = manifest::built_in::kData;
    manifest::built_in::Window window = data.windows[0];
    window.url = frontend;
    data.windows = std::span(&window, 1);
    data.platform_url = c.written;
    data.frontend_url = frontend;
    auto context = manifest::build_context(data);
    ASSERT_TRUE(context) << c.written << ": " << context.error();
    EXPECT_TRUE(manifest::check_access(*context, "runner_status", "main", "main", c.admitted))
        << c.written << " " << c.admitted;
    // "plugin:window|show" is local-only, so admitting it shows the page counts as local content,
    // not as a remote match.
    EXPECT_TRUE(
        manifest::check_access(*context, "plugin:window|show", "tab-1", "tab-1", c.admitted))
        << c.written << " " << c.admitted;
    EXPECT_FALSE(manifest::check_access(*context, "runner_status", "main", "main", c.refused))
        << c.written << " " << c.refused;
  }
}

}  // namespace
