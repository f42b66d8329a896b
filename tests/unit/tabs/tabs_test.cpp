/*
 * Tests for main/tabs.hpp run against a fake application: path validation from a table, then
 * opening detached windows (slug and path checks, the URL built from the platform URL and
 * organisation slug, fixed window settings, label numbering, title cleanup and what each failure
 * leaves behind). DropFixture arranges a source window, a scaled second window and a hidden main
 * window, then routes tab drops. A cursor inside the source frame gives "inside". A visible window
 * under the cursor receives a "desktop:drop-tab" offer, which a helper thread answers through
 * desktop_ack_drop by its requestId. Otherwise a new window opens. Because an offer blocks until
 * it is answered, any test expecting "existing" starts the acknowledging thread before calling
 * route().
 */
#include "main/tabs.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "chrome/chrome.hpp"
#include "fake_shell/fake_shell.hpp"
#include "shell_state/shell.hpp"
#include "util/url.hpp"

using namespace shell;
using namespace std::chrono_literals;

// A path must start with exactly one slash and may contain no backslash anywhere. Before the query
// or fragment it may hold no colon and no "." or ".." segment, literal or percent-encoded in
// either case. "...", ".x" and "%2e%2e%2e" are plain names, and colons or dots after "?" or "#"
// are allowed.
TEST(ValidateTabPath, Table) {
  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"/", true},
      {"/projects/", true},
      {"/projects//42", true},
      {"/a/.../b", true},
      {"/a/.x", true},
      {"/search?q=../..", true},
      {"/x?time=10:30", true},
      {"/x#at:1", true},
      {"", false},
      {"projects", false},
      {"//evil.example", false},
      {"/a\\b", false},
      {"/a?q=\\", false},
      {"/a:b", false},
      {"/http://x", false},
      {"/a/./b", false},
      {"/a/../b", false},
      {"/..", false},
      {"/a/%2e%2E", false},
      {"/a/%2E.", false},
      {"/a/.%2e/b", false},
      {"/a/%2e", false},
      {"/a/%2e%2e%2e", true},
      // The URL parser drops tabs and newlines and trims the end: judged as it reads them.
      {"/.\n./x", false},
      {"/a/..\t?q", false},
      {"/a/%2\te", false},
      {"/a/.. ", false},
      {"/a/..\x01", false},
      {"/a/.. /b", true},  // an inner blank stays, percent-encoded
  };
  // The path is streamed into the failure message so a broken row names itself.
  for (const auto& c : cases) EXPECT_EQ(validate_tab_path(c.path), c.ok) << c.path;
}

namespace {

using fake::EmittedEvent;

// Polls until `done` holds; false after a generous limit.
bool wait_for(const std::function<bool()>& done) {
  // Polls once a millisecond for up to twenty seconds, well above the two-second acknowledgement
  // wait the drop tests rely on.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each test starts with a Shell whose platform URL is a bare https origin, a DropAckState, and one
// window labelled "main".
struct TabsFixture : ::testing::Test {
  fake::FakeApp app;
  void SetUp() override {
    auto s = std::make_shared<Shell>();
    s->config.platform_url = "https://app.example.com";
    app.manage(s);
    app.manage(std::make_shared<DropAckState>());
    app.add_window("main");
  }
  // Changes the managed Shell's config in place, so every later open_detached_window call reads
  // the new URL.
  void set_platform(const std::string& url) { app.state<Shell>()->config.platform_url = url; }
  std::string url_of(const std::string& label) { return app.window(label)->settings.url; }
};

}  // namespace

// Accepted slugs have 1 to 64 characters drawn from lowercase letters, digits and '-', and a lone
// "-" passes. Uppercase, '_' and '.' are refused, and the error repeats the slug verbatim.
// Accepted cases leave their windows open, so the labels go up as the loop runs.
TEST_F(TabsFixture, SlugRules) {
  struct Case {
    std::string slug;
    bool ok;
  };
  const Case cases[] = {{"-", true},
                        {std::string(64, 'a'), true},
                        {std::string(65, 'a'), false},
                        {"", false},
                        {"Acme", false},
                        {"a_b", false},
                        {"a.b", false},
                        {"acme-42", true}};
  for (const auto& c : cases) {
    auto r = open_detached_window(app, c.slug, "/", "t");
    EXPECT_EQ(r.has_value(), c.ok) << c.slug;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "invalid organization slug: " + c.slug);
    }
  }
  // The slug is checked before the path.
  EXPECT_EQ(open_detached_window(app, "A", "bad", "t").error(), "invalid organization slug: A");
  // With a valid slug, the path check is the one that reports.
  EXPECT_EQ(open_detached_window(app, "a", "bad", "t").error(), "invalid tab path: bad");
}

// The platform URL is normalised: the host is lowercased, the default port 443 is dropped,
// "/ui///" becomes "/ui", and its own query and fragment are discarded. Then "/acme" and the tab
// path are appended, with the space encoded as %20. The tab's query comes first, desktopWindow is
// appended after it, and the fragment is the tab's own.
TEST_F(TabsFixture, DetachedUrlAndWindowSettings) {
  set_platform("https://App.Example.com:443/ui///?keep=no#frag");
  auto label = open_detached_window(app, "acme", "/p/x y?tab=1#sec", "Title");
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, "tab-1");
  auto url = util::Url::parse(url_of("tab-1"));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->origin().ascii_serialization(), "https://app.example.com");
  EXPECT_EQ(url->path(), "/ui/acme/p/x%20y");
  auto pairs = url->query_pairs();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"tab", "1"}));
  EXPECT_EQ(pairs[1].first, "desktopWindow");
  EXPECT_TRUE(pairs[1].second.starts_with("tab-1-"));
  // The key is the label plus '-' plus 32 characters: "tab-1-" is 6, so 38 in all.
  EXPECT_EQ(pairs[1].second.size(), 6u + 32u);
  EXPECT_EQ(url->fragment(), "sec");

  const auto& s = app.window("tab-1")->settings;
  EXPECT_EQ(s.width, 1100);
  EXPECT_EQ(s.height, 780);
  EXPECT_EQ(s.min_width, 720);
  EXPECT_EQ(s.min_height, 480);
  // The window is built hidden and is only shown and focused afterwards, as the fake window's own
  // state shows.
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.transparent);
  EXPECT_FALSE(s.drag_drop_enabled);
  EXPECT_TRUE(s.hidden_title);
  EXPECT_EQ(s.title_bar_style, window_shell::TitleBarStyle::Overlay);
  EXPECT_EQ(s.traffic_light_position, (std::pair<double, double>{18.0, 20.0}));
  auto w = app.window("tab-1");
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);

  // With no path in the platform URL, a tab path of "/" gives "/acme/", and the window key follows
  // directly as the only query pair.
  set_platform("http://127.0.0.1:5173");
  ASSERT_TRUE(open_detached_window(app, "acme", "/", "t"));
  EXPECT_TRUE(url_of("tab-2").starts_with("http://127.0.0.1:5173/acme/?desktopWindow=tab-2-"));
}

// Each path tries to leave the organisation: an inner blank ("/a/.. /b" keeps ".. " encoded, so it
// is not a dot segment), triple dots, or dots only in the query or fragment. All of them still
// land under /ui/acme/. Destroying each window frees tab-1 for the next case.
TEST_F(TabsFixture, DetachedUrlsStayInsideTheOrganisation) {
  set_platform("https://app.example.com/ui");
  for (const char* path :
       {"/a/.. /b", "/x y/z", "/%2e%2e%2e/q", "/a?next=../../admin", "/a#../.."}) {
    auto label = open_detached_window(app, "acme", path, "t");
    ASSERT_TRUE(label) << path;
    auto url = util::Url::parse(url_of(*label));
    ASSERT_TRUE(url) << path;
    EXPECT_EQ(url->origin().ascii_serialization(), "https://app.example.com") << path;
    EXPECT_TRUE(url->path().starts_with("/ui/acme/")) << path << " -> " << url->serialize();
    ASSERT_TRUE(app.window(*label)->destroy());
  }
}

// After tab-1 to tab-3, destroying tab-2 makes the next window take "tab-2" again. Its URL still
// differs, because the desktopWindow key gets a fresh random part on every open.
TEST_F(TabsFixture, WindowKeysAreFreshAndLabelsReuseTheLowestFreeNumber) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open_detached_window(app, "a", "/", "t"));
  std::string old_key = url_of("tab-2");
  ASSERT_TRUE(app.window("tab-2")->destroy());
  EXPECT_EQ(open_detached_window(app, "a", "/", "t").value(), "tab-2");
  EXPECT_NE(url_of("tab-2"), old_key);
}

// Labels run from tab-1 to tab-99, and the hundredth open is refused. Freeing tab-50 makes it the
// lowest free number, so the next open reuses it.
TEST_F(TabsFixture, NinetyNineDetachedWindowsAtMost) {
  for (int i = 1; i <= 99; ++i)
    ASSERT_EQ(open_detached_window(app, "a", "/", "t").value(), "tab-" + std::to_string(i));
  EXPECT_EQ(open_detached_window(app, "a", "/", "t").error(), "too many detached windows (max 99)");
  ASSERT_TRUE(app.window("tab-50")->destroy());
  EXPECT_EQ(open_detached_window(app, "a", "/", "t").value(), "tab-50");
}

// Control characters are removed without putting a space in their place, surrounding whitespace is
// trimmed, and a title left empty gets a fixed default. Titles are cut to 120 characters before
// trimming: 119 'x' + " y" cuts to 119 'x' + " ", then trims to 119. Non-ASCII letters survive.
TEST_F(TabsFixture, TitleSanitising) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {" \t\x01\x7f \xc2\x85 ", "Velmora"},
      {"Left\nRight", "LeftRight"},
      {std::string(200, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + " y", std::string(119, 'x')},
      {"  Отчёт  ", "Отчёт"},
  };
  for (const auto& c : cases) {
    auto label = open_detached_window(app, "a", "/", c.raw);
    ASSERT_TRUE(label);
    EXPECT_EQ(app.window(*label)->settings.title, c.want);
    ASSERT_TRUE(app.window(*label)->destroy());
  }
}

// A failed build yields "detached window: " plus the cause and leaves no tab-1 behind.
TEST_F(TabsFixture, FailuresAndWhatTheyLeaveBehind) {
  app.fail("build_window", "label taken");
  EXPECT_EQ(open_detached_window(app, "a", "/", "t").error(), "detached window: label taken");
  app.clear_failure("build_window");
  EXPECT_FALSE(app.window("tab-1"));

  // A failed surface preparation closes the new window again.
  app.manage(std::make_shared<chrome::ChromeState>());
  // built_window_failures applies to windows built after it is set. Managing ChromeState makes
  // surface preparation run, and its failure closes the new window again.
  app.built_window_failures = {{"check_native_view", "no view"}};
  EXPECT_EQ(open_detached_window(app, "a", "/", "t").error(), "window vibrancy: no view");
  EXPECT_FALSE(app.window("tab-1"));

  // A failed show leaves the window, hidden; a failed focus leaves it shown.
  app.built_window_failures = {{"show", "no"}};
  EXPECT_EQ(open_detached_window(app, "a", "/", "t").error(), "detached window show: no");
  ASSERT_TRUE(app.window("tab-1"));
  EXPECT_FALSE(app.window("tab-1")->visible);
  app.built_window_failures = {{"set_focus", "no"}};
  // The hidden tab-1 from the failed show still exists, so this open takes tab-2.
  EXPECT_EQ(open_detached_window(app, "a", "/", "t").error(), "detached window focus: no");
  ASSERT_TRUE(app.window("tab-2"));
  EXPECT_TRUE(app.window("tab-2")->visible);
  app.built_window_failures.clear();

  set_platform("not a url");
  // A platform URL that does not parse fails with the "platform url: " prefix.
  EXPECT_TRUE(open_detached_window(app, "a", "/", "t").error().starts_with("platform url: "));
}

// A surface stored through desktop_set_window_surface on any window is applied to each new
// detached window. Here "opaque" with #112233 gives that colour at alpha 255 and no visual effect,
// while the untouched main window keeps no background.
TEST_F(TabsFixture, NewWindowsComeUpWithTheStoredSurface) {
  auto state = std::make_shared<chrome::ChromeState>();
  app.manage(state);
  auto tab = app.add_window("tab-7");
  ASSERT_TRUE(chrome::desktop_set_window_surface(*tab, *state, "opaque", false, "#112233"));
  auto label = open_detached_window(app, "a", "/", "t");
  ASSERT_TRUE(label);
  auto w = app.window(*label);
  EXPECT_EQ(w->window_background, (window_shell::Color{0x11, 0x22, 0x33, 255}));
  EXPECT_FALSE(w->visual_effect);
  // Other windows keep their surface.
  EXPECT_FALSE(app.window("main")->window_background);
}

// ---------------------------------------------------------------- drop routing

namespace {

// Physical geometry: tab-1 covers [0,100) on both axes, and tab-2 starts at (1600,800) with size
// 1200x900 at scale 2. So a cursor at (2000,1000) lies inside tab-2 only.
struct DropFixture : TabsFixture {
  std::shared_ptr<fake::FakeWindow> source, other;
  void SetUp() override {
    TabsFixture::SetUp();
    source = app.add_window("tab-1");
    source->position = {0, 0};
    source->size = {100, 100};
    other = app.add_window("tab-2");
    other->position = {1600, 800};
    other->size = {1200, 900};
    other->scale = 2;
    auto main = app.window("main");
    // Main covers the whole desktop, so without this line every drop would land on it.
    main->visible = false;  // a hidden main window is never a target
    main->position = {0, 0};
    main->size = {5000, 5000};
    // Paired with stop_main_thread in TearDown, since opening a window here blocks on that thread.
    app.start_main_thread();  // a new window is prepared on the main thread
  }
  void TearDown() override { app.stop_main_thread(); }
  // Runs the async route to completion with a raw title that still contains a newline, dragging
  // from tab-1.
  window_shell::Result<util::Json> route() {
    return runtime::block_on(desktop_route_tab_drop(app, "acme", "/p", "Raw\ntitle", "tab-1"));
  }
  // Answers the next drop offer once it has been emitted.
  std::thread acknowledge(bool accepted) {
    return std::thread([this, accepted] {
      std::vector<EmittedEvent> ev;
      ASSERT_TRUE(wait_for([&] { return !(ev = app.events_named("desktop:drop-tab")).empty(); }))
          << "no drop offer was emitted";
      EXPECT_TRUE(desktop_ack_drop(app, ev.back().payload["requestId"], accepted));
    });
  }
};

}  // namespace

// The frame includes its left and top edges but not its right and bottom: 99.9 is inside and 100
// is outside. An "inside" result emits no event at all.
TEST_F(DropFixture, InsideTheSourceFrameLeftTopInRightBottomOut) {
  struct Case {
    double x, y;
    bool inside;
  };
  const Case cases[] = {{0, 0, true}, {99.9, 99.9, true}, {100, 50, false}, {50, 100, false}};
  for (const auto& c : cases) {
    app.cursor = {c.x, c.y};
    app.clear_events();
    auto r = route();
    if (c.inside) {
      ASSERT_TRUE(r) << c.x;
      EXPECT_EQ(util::json_compact(*r), R"({"action":"inside","label":"tab-1"})");
      EXPECT_TRUE(app.events().empty());
    } else {
      // Outside the source and over no visible window: a new window opens.
      ASSERT_TRUE(r) << c.x;
      EXPECT_EQ((*r)["action"], "new");
      ASSERT_TRUE(app.window((*r)["label"])->destroy());
    }
  }
}

// The offer carries coordinates divided by tab-2's scale of 2. The screen point is 2000/2 = 1000
// and 1000/2 = 500. Local is 1000 - 1600/2 = 200 and 500 - 800/2 = 100. The key order is fixed,
// and the title is passed raw, not sanitised.
TEST_F(DropFixture, OfferToTheWindowUnderTheCursorWithScaledCoordinates) {
  app.cursor = {2000, 1000};
  auto acker = acknowledge(true);
  auto r = route();
  acker.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(util::json_compact(*r), R"({"action":"existing","label":"tab-2"})");
  auto ev = app.events_named("desktop:drop-tab");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "tab-2");
  const auto& p = ev[0].payload;
  std::vector<std::string> keys;
  for (auto& [k, _] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "screenX", "screenY", "localX", "localY",
                                            "path", "title", "origin"}));
  EXPECT_EQ(p["screenX"], 1000.0);
  EXPECT_EQ(p["screenY"], 500.0);
  EXPECT_EQ(p["localX"], 200.0);
  EXPECT_EQ(p["localY"], 100.0);
  EXPECT_EQ(p["title"], "Raw\ntitle");
  EXPECT_EQ(p["origin"], "tab-1");
  // The entry is gone: a late acknowledgement finds nothing.
  EXPECT_FALSE(desktop_ack_drop(app, p["requestId"], true));
}

// A refusal resolves as "drop_rejected". An offer nobody answers times out as
// "drop_not_acknowledged", and its entry is removed either way.
TEST_F(DropFixture, RefusedAndUnansweredOffers) {
  app.cursor = {2000, 1000};
  auto acker = acknowledge(false);
  auto refused = route();
  acker.join();
  EXPECT_EQ(refused.error(), "drop_rejected");

  app.clear_events();
  auto silent = route();  // nobody answers: two seconds
  EXPECT_EQ(silent.error(), "drop_not_acknowledged");
  auto ev = app.events_named("desktop:drop-tab");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(desktop_ack_drop(app, ev[0].payload["requestId"], true));
}

// Each arrangement stops tab-2 from being a target, so the drop opens a new window. That window is
// then destroyed and tab-2 is restored before the next case.
TEST_F(DropFixture, TargetSearchSkipsHiddenMinimisedAndUnreadableWindows) {
  app.cursor = {2000, 1000};
  struct Case {
    std::function<void()> arrange;
    const char* why;
  };
  const Case cases[] = {
      {[&] { other->visible = false; }, "hidden"},
      {[&] { other->minimized = true; }, "minimised"},
      {[&] { other->fail("is_visible"); }, "visibility unreadable"},
      {[&] { other->fail("scale_factor"); }, "scale unreadable"},
      {[&] { other->fail("outer_size"); }, "size unreadable"},
      {[&] { other->scale = 0; }, "scale zero"},
      {[&] { other->scale = std::numeric_limits<double>::quiet_NaN(); }, "scale not a number"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = route();
    ASSERT_TRUE(r) << c.why;
    EXPECT_EQ((*r)["action"], "new") << c.why;
    ASSERT_TRUE(app.window((*r)["label"])->destroy());
    other->visible = true;
    other->minimized = false;
    other->scale = 2;
    for (auto op : {"is_visible", "scale_factor", "outer_size"}) other->clear_failure(op);
  }
  // An unreadable minimised state counts as not minimised.
  other->fail("is_minimized");
  auto acker = acknowledge(true);
  auto r = route();
  acker.join();
  EXPECT_EQ((*r)["action"], "existing");
}

// However many windows exist, a route makes exactly two main-thread waits: one for the cursor and
// one snapshot of every window.
TEST_F(DropFixture, EveryWindowIsReadInOneTripToTheMainThread) {
  // A desktop full of windows, none of them under the cursor but the target.
  for (int n = 3; n <= 40; ++n) {
    // Windows are hidden when n is a multiple of 3 and minimised when it is a multiple of 5. They
    // sit at x 3030 to 3400, away from both cursors.
    auto w = app.add_window("tab-" + std::to_string(n), /*visible=*/n % 3 != 0);
    w->position = {3000 + 10 * n, 0};
    w->size = {5, 5};
    w->minimized = n % 5 == 0;
  }
  struct Case {
    window_shell::CursorPosition cursor;
    const char* action;
  };
  const Case cases[] = {{{2000, 1000}, "existing"}, {{50, 50}, "inside"}};
  for (const auto& c : cases) {
    app.cursor = c.cursor;
    app.clear_main_thread_waits();
    std::thread acker;
    if (std::string(c.action) == "existing") acker = acknowledge(true);
    auto r = route();
    if (acker.joinable()) acker.join();
    ASSERT_TRUE(r) << c.action;
    EXPECT_EQ((*r)["action"], c.action);
    EXPECT_EQ(app.main_thread_waits(),
              (std::vector<std::string>{"cursor_position", "window_snapshots"}))
        << c.action;
  }
  // A trip that fails reads nothing: no window is a target, the source's frame included.
  app.fail("window_snapshots", "the event loop has ended");
  app.cursor = {50, 50};
  auto r = route();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["action"], "new");
}

// Each failure carries its own message: an unknown source label, a bad slug or path, or a prefixed
// cursor or emit failure.
TEST_F(DropFixture, ErrorsOfTheRoute) {
  EXPECT_EQ(runtime::block_on(desktop_route_tab_drop(app, "acme", "/p", "t", "tab-9")).error(),
            "unknown source window: tab-9");
  EXPECT_EQ(runtime::block_on(desktop_route_tab_drop(app, "ACME", "/p", "t", "tab-1")).error(),
            "invalid organization slug: ACME");
  EXPECT_EQ(runtime::block_on(desktop_route_tab_drop(app, "acme", "/a/../b", "t", "tab-1")).error(),
            "invalid tab path: /a/../b");
  app.fail("cursor_position", "no pointer");
  EXPECT_EQ(route().error(), "cursor position: no pointer");
  app.clear_failure("cursor_position");

  app.cursor = {2000, 1000};
  app.fail("emit_to", "page gone");
  EXPECT_EQ(route().error(), "drop emit: page gone");
  app.clear_failure("emit_to");

  // Over no window with every detached number in use: the limit's text, unchanged.
  app.cursor = {9000, 9000};
  // With tab-1 and tab-2 already present, this fills every number up to 99, and (9000,9000) lies
  // over no window.
  for (int n = 3; n <= 99; ++n) app.add_window("tab-" + std::to_string(n));
  EXPECT_EQ(route().error(), "too many detached windows (max 99)");
}

// Two offers are in flight at once with distinct requestIds, and each answer reaches only its own
// waiter.
TEST_F(DropFixture, ConcurrentOffersAreAnsweredByTheirOwnRequestIds) {
  app.cursor = {2000, 1000};
  auto first = std::async(std::launch::async, [this] { return route(); });
  auto second = std::async(std::launch::async, [this] { return route(); });
  std::vector<EmittedEvent> offers;
  ASSERT_TRUE(
      wait_for([&] { return (offers = app.events_named("desktop:drop-tab")).size() == 2; }));
  // Refuse the first offer and accept the second; which call made which is not known, so the
  // answers must be one of each.
  EXPECT_TRUE(desktop_ack_drop(app, offers[0].payload["requestId"], false));
  EXPECT_TRUE(desktop_ack_drop(app, offers[1].payload["requestId"], true));
  auto a = first.get(), b = second.get();
  ASSERT_NE(a.has_value(), b.has_value());
  const auto& accepted = a ? a : b;
  const auto& refused = a ? b : a;
  EXPECT_EQ((*accepted)["action"], "existing");
  EXPECT_EQ(refused.error(), "drop_rejected");
}

// Registering an id a second time replaces the sender and closes the first receiver. remove hands
// the live sender out once, and a second remove finds nothing.
TEST(DropAckState, ReplacingAnEntryClosesTheOldWaiter) {
  DropAckState acks;
  auto [tx1, rx1] = runtime::oneshot<bool>();
  auto [tx2, rx2] = runtime::oneshot<bool>();
  ASSERT_TRUE(acks.register_drop("id", std::move(tx1)));
  ASSERT_TRUE(acks.register_drop("id", std::move(tx2)));
  EXPECT_EQ(rx1.try_recv()->error(), runtime::RecvError::Closed);
  auto s = acks.remove("id");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->send(true));
  EXPECT_EQ(rx2.try_recv()->value(), true);
  EXPECT_FALSE(acks.remove("id"));
}

// A known label gets a "desktop:claim-tab" event with sourceWindowKey and tabId. An unknown label
// returns false without emitting, and an emit failure is prefixed "claim tab emit: ".
TEST_F(TabsFixture, ClaimTab) {
  auto tab = app.add_window("tab-4");
  EXPECT_EQ(desktop_claim_tab(app, "tab-4", "tab-4-key", "t1").value(), true);
  auto ev = app.events_named("desktop:claim-tab");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "tab-4");
  EXPECT_EQ(util::json_compact(ev[0].payload), R"({"sourceWindowKey":"tab-4-key","tabId":"t1"})");
  EXPECT_EQ(desktop_claim_tab(app, "tab-9", "k", "t").value(), false);
  EXPECT_EQ(app.events_named("desktop:claim-tab").size(), 1u);
  app.fail("emit_to", "x");
  EXPECT_EQ(desktop_claim_tab(app, "tab-4", "k", "t").error(), "claim tab emit: x");
}
