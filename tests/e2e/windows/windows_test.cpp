// Window commands, detached tab windows, tab drops between windows, the folder picker and the
// window surface of the real shell, against the test platform on the numeric development origin
// (http://127.0.0.1:5173). The pointer and the native dialogs are driven with xdotool.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/support/e2e.hpp"
#include "e2e/windows/window_tools.hpp"

namespace e2e {
namespace {

constexpr const char* kMain = kMainPage;
constexpr const char* kSlug = "acme";

// The harness's label of a detached page: its path.
std::string page_label(const std::string& tab_path) { return std::string("/") + kSlug + tab_path; }

// Pages of any window, addressed by the harness's label.
class WindowsE2E : public DevelopmentOriginTest {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    shell_ = DevelopmentOriginTest::start(options(std::move(env)));
    ASSERT_FALSE(HasFailure());
  }

  // The page's report of one snippet: {ok, value | error}.
  Json attempt(const std::string& label, const std::string& js, Duration limit = 30s) {
    auto r = platform_->eval(label, js, limit);
    if (!r) {
      ADD_FAILURE() << "no answer from page " << label << " to: " << js << "\nshell stderr:\n"
                    << shell_->stderr_text();
      return Json{{"ok", false}, {"error", "no answer"}};
    }
    return *r;
  }
  // A snippet's value; a rejection fails the test.
  Json page(const std::string& label, const std::string& js, Duration limit = 30s) {
    Json r = attempt(label, js, limit);
    EXPECT_TRUE(r.value("ok", false)) << label << ": " << js << " -> " << r.dump();
    return r.value("value", Json());
  }
  Json invoke(const std::string& label, const std::string& command,
              const Json& args = Json::object()) {
    return page(label,
                "return await shell.invoke(" + Json(command).dump() + ", " + args.dump() + ");");
  }
  // The rejection text of a command that must fail.
  std::string refusal(const std::string& label, const std::string& command, const Json& args) {
    Json r = attempt(
        label, "return await shell.invoke(" + Json(command).dump() + ", " + args.dump() + ");");
    EXPECT_FALSE(r.value("ok", true)) << command << " answered " << r.dump();
    return r.value("error", "");
  }

  // Opens a detached window from the main page and waits for its page.
  std::string detach(const std::string& tab_path, const std::string& title = "Tab") {
    Json label = invoke(kMain, "desktop_detach_tab",
                        {{"orgSlug", kSlug}, {"path", tab_path}, {"title", title}});
    EXPECT_TRUE(label.is_string()) << label.dump();
    EXPECT_TRUE(platform_->wait_ready(page_label(tab_path), 60s))
        << "the detached page " << tab_path << " did not load";
    return label.is_string() ? label.get<std::string>() : "";
  }

  // A close request from a tab window's own page: the page goes with its window, so the call's
  // answer cannot be relied on to come back; the caller watches the window list instead.
  void close_from_page(const std::string& label) {
    (void)platform_->eval(
        label, "setTimeout(() => shell.invoke('desktop_window_close'), 0); return null;", 10s);
  }

  std::set<std::string> window_labels() {
    Json all = page(kMain, "return (await shell.window.getAll()).map(w => w.label);");
    std::set<std::string> out;
    for (const auto& l : all) out.insert(l.get<std::string>());
    return out;
  }

  // An open tab window as the tests follow it: its tab path and its page's address.
  struct TabWindow {
    std::string tab_path;
    std::string href;
  };
  using TabWindows = std::map<std::string, TabWindow>;  // by window label

  // Opens a detached window at `tab_path`, adds it to `open` and answers its label.
  std::string detach_into(TabWindows& open, const std::string& tab_path, const std::string& title) {
    const std::string label = detach(tab_path, title);
    auto ready = platform_->wait_ready(page_label(tab_path));
    if (!label.empty() && ready) open[label] = TabWindow{tab_path, (*ready)["href"]};
    return label;
  }

  // Window `label` closes itself from its own page and, as soon as the shell no longer lists
  // it, the main page detaches `tab_path`. Both run inside the pages, so nothing of the harness
  // lies between the close and the detach. The detach's outcome: {ok, value | error}.
  Json close_then_detach(const std::string& label, const std::string& page_name,
                         const std::string& tab_path) {
    page(page_name,
         "await shell.event.listen('test:close-yourself', "
         "() => shell.invoke('desktop_window_close'));");
    const Json args = {{"orgSlug", kSlug}, {"path", tab_path}, {"title", "Again"}};
    return attempt(kMain,
                   "const target = " + Json(label).dump() + ", args = " + args.dump() + ";" +
                       R"(
        await shell.event.emitTo(target, 'test:close-yourself');
        const since = performance.now();
        while ((await shell.window.getAll()).some(w => w.label === target))
          if (performance.now() - since > 30000) throw 'still listed 30 s after closing itself';
        return await shell.invoke('desktop_detach_tab', args);)",
                   60s);
  }

  // Close-then-detach, `rounds` times right after each other, over the tab windows `open` (all
  // of tab-1 to tab-N): each freed label goes to the next window at once, whose page then
  // answers from it, and only once the closed window has left the screen. Every second round
  // the same tab is detached again at its old path, so the new page shares the closed one's
  // harness label.
  void close_then_detach_rounds(TabWindows& open, int rounds, int stride) {
    const std::set<std::string> labels = window_labels();
    const pid_t pid = shell_->pid();
    for (int r = 0; r < rounds; ++r) {
      std::vector<unsigned long> shown;
      ASSERT_TRUE(wait_until([&] {
        return (shown = visible_windows_of(pid)).size() == labels.size();
      })) << "round "
          << r << ": " << shown.size() << " windows on the screen for " << labels.size()
          << " listed";
      auto victim = std::next(open.begin(), static_cast<long>((r * stride) % open.size()));
      const std::string label = victim->first;
      const TabWindow closed = victim->second;
      const std::string tab_path = r % 2 == 1 ? closed.tab_path : "/again-" + std::to_string(r);
      Json detached = close_then_detach(label, page_label(closed.tab_path), tab_path);
      ASSERT_TRUE(detached.value("ok", false)) << "round " << r << ", closing " << label << ": "
                                               << detached.dump() << "\nshell stderr:\n"
                                               << shell_->stderr_text();
      // The lowest free number is the closed window's own.
      ASSERT_EQ(detached["value"], label) << "round " << r;
      const auto still = visible_windows_of(pid);
      EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                              [&](unsigned long id) {
                                return std::find(still.begin(), still.end(), id) != still.end();
                              }),
                static_cast<long>(shown.size()) - 1)
          << "round " << r << ": " << label
          << " was given again while its window was on the screen";
      Json answered = page(page_label(tab_path),
                           "return {label: (await shell.invoke('desktop_shell_info')).windowLabel,"
                           " href: location.href};",
                           60s);
      ASSERT_EQ(answered["label"], label) << "round " << r;
      const std::string href = answered.value("href", "");
      EXPECT_NE(href, closed.href) << "round " << r << ": the new page has a window key of its own";
      EXPECT_NE(href.find("desktopWindow=" + label + "-"), std::string::npos) << href;
      open[label] = TabWindow{tab_path, href};
    }
    EXPECT_EQ(window_labels(), labels);
  }

  // Frame of the calling window of a page, physical pixels.
  struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
    int cx() const { return x + width / 2; }
    int cy() const { return y + height / 2; }
  };
  Frame frame(const std::string& label, bool inner = false) {
    const std::string kind = inner ? "inner" : "outer";
    Json f = page(label, "const w = shell.window.getCurrent(); return {p: await w." + kind +
                             "Position(), s: await w." + kind + "Size()};");
    return Frame{f["p"].value("x", 0), f["p"].value("y", 0), f["s"].value("width", 0),
                 f["s"].value("height", 0)};
  }

  // Moves and sizes a window by its title, then waits until its page sees the new frame.
  void place(const std::string& label, const std::string& title, int x, int y, int w, int h) {
    std::optional<unsigned long> id;
    ASSERT_TRUE(wait_until([&] { return (id = window_titled(shell_->pid(), title)).has_value(); }))
        << "no window titled " << title;
    ASSERT_TRUE(move_window(*id, x, y, w, h));
    ASSERT_TRUE(wait_until([&] {
      Frame f = frame(label);
      return f.x == x && f.y == y && f.width == w && f.height == h;
    })) << title
        << " did not move";
  }

  void pointer_at(int x, int y) {
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y)}));
    ASSERT_TRUE(wait_until([&] {
      Json c = page(kMain, "return await shell.window.cursorPosition();");
      return c.value("x", -1.0) == x && c.value("y", -1.0) == y;
    }));
  }

  // Without the platform page's tour, whose cards would cover the window's middle.
  void make_page_transparent(const std::string& label) {
    page(label,
         "document.getElementById('tour').remove();"
         "document.documentElement.style.background = 'transparent';"
         "document.body.style.background = 'transparent';"
         "document.body.style.color = 'transparent';");
  }

  // Waits until the screen shows `colour` at (x, y); the last colour seen in *seen.
  bool screen_shows(int x, int y, const std::string& colour, const std::string& shot_name,
                    std::string* seen) {
    return wait_until(
        [&] {
          fs::path shot = screenshot(shot_name);
          *seen = shot.empty() ? "no screenshot" : pixel(shot, x, y);
          return *seen == colour;
        },
        30s);
  }
  // The same at the centre of the page's window.
  bool shows_colour(const std::string& label, const std::string& colour,
                    const std::string& shot_name, std::string* seen) {
    Frame f = frame(label, /*inner=*/true);
    return screen_shows(f.cx(), f.cy(), colour, shot_name, seen);
  }

  std::unique_ptr<Shell> shell_;
};

// ---------------------------------------------------------------- window commands

TEST_F(WindowsE2E, WindowCommandsActOnTheCallingWindow) {
  start();
  EXPECT_EQ(invoke(kMain, "desktop_window_toggle_maximize"), true);
  EXPECT_EQ(invoke(kMain, "desktop_window_toggle_maximize"), false);
  ASSERT_TRUE(wait_until([&] {
    return invoke(kMain, "desktop_window_state") ==
           Json{{"maximized", false}, {"fullscreen", false}};
  }));
  EXPECT_EQ(invoke(kMain, "desktop_window_toggle_maximize"), true);
  ASSERT_TRUE(wait_until([&] { return invoke(kMain, "desktop_window_is_maximized") == true; }));
  EXPECT_EQ(invoke(kMain, "desktop_window_state"),
            (Json{{"maximized", true}, {"fullscreen", false}}));

  const std::string tab = detach("/minimised");
  EXPECT_EQ(tab, "tab-1");
  EXPECT_EQ(invoke(page_label("/minimised"), "desktop_window_minimize"), nullptr);
  EXPECT_TRUE(wait_until([&] {
    return page(page_label("/minimised"),
                "return await shell.window.getCurrent().isMinimized();") == true;
  }));
  // Only the calling window changed.
  EXPECT_EQ(page(kMain, "return await shell.window.getCurrent().isMinimized();"), false);
}

// Every handle of getAll() answers for the window it names, as the X server sees that window,
// from whichever window's page it is read; and its actions act on that window only.
TEST_F(WindowsE2E, WindowHandlesAnswerAndActForTheWindowTheyName) {
  start();
  const std::map<std::string, std::string> title_of = {
      {"main", "Velmora"}, {detach("/left", "Left"), "Left"}, {detach("/right", "Right"), "Right"}};
  ASSERT_EQ(title_of.size(), 3u);
  // Apart, at no less than their least sizes.
  place(kMain, "Velmora", 0, 0, 960, 640);
  place(page_label("/left"), "Left", 300, 200, 720, 480);
  place(page_label("/right"), "Right", 540, 520, 730, 490);

  const pid_t pid = shell_->pid();
  auto x_state = [&](const std::string& label) {
    auto id = window_titled(pid, title_of.at(label));
    auto state = id ? x_window_state(*id) : std::nullopt;
    EXPECT_TRUE(state) << "no X window for " << label;
    return state.value_or(XWindowState{});
  };
  // Every handle's answers, read in one page.
  auto handles_seen_from = [&](const std::string& page_name) {
    return page(page_name, R"(
      const out = {};
      for (const w of await shell.window.getAll())
        out[w.label] = {p: await w.outerPosition(), s: await w.outerSize(),
                        ip: await w.innerPosition(), is: await w.innerSize(),
                        visible: await w.isVisible(), minimized: await w.isMinimized(),
                        title: await w.title()};
      return out;)");
  };
  for (const std::string& page_name : {std::string(kMain), page_label("/left")}) {
    const Json seen = handles_seen_from(page_name);
    for (const auto& [label, title] : title_of) {
      const XWindowState x = x_state(label);
      const Json& h = seen[label];
      EXPECT_EQ(h["p"], (Json{{"x", x.x}, {"y", x.y}})) << label << " from " << page_name;
      EXPECT_EQ(h["s"], (Json{{"width", x.width}, {"height", x.height}})) << label;
      EXPECT_EQ(h["ip"], h["p"]) << label;
      EXPECT_EQ(h["is"], h["s"]) << label;
      EXPECT_EQ(h["visible"], true) << label;
      EXPECT_EQ(h["title"], title) << label;
    }
  }

  // The main window hidden: a tab's page sees it hidden through its handle.
  EXPECT_EQ(invoke(kMain, "desktop_window_close"), nullptr);
  ASSERT_TRUE(wait_until([&] { return !window_titled(pid, "Velmora"); }));
  const Json seen = handles_seen_from(page_label("/left"));
  EXPECT_EQ(seen["main"]["visible"], false);
  EXPECT_EQ(seen["tab-1"]["visible"], true);
  EXPECT_EQ(seen["tab-2"]["visible"], true);

  // Actions from one tab's page on the other tab's handle.
  auto on_handle = [&](const std::string& label, const std::string& method) {
    return attempt(page_label("/left"),
                   "const all = await shell.window.getAll(); return await "
                   "all.find(w => w.label === " +
                       Json(label).dump() + ")." + method + "();");
  };
  const XWindowState left_before = x_state("tab-1");
  EXPECT_EQ(on_handle("tab-2", "toggleMaximize").value("ok", false), true);
  EXPECT_TRUE(wait_until([&] {
    return x_state("tab-2").has_state("_NET_WM_STATE_MAXIMIZED_VERT");
  })) << "tab-2 was not maximised";
  const XWindowState left_after = x_state("tab-1");
  EXPECT_FALSE(left_after.has_state("_NET_WM_STATE_MAXIMIZED_VERT"));
  EXPECT_EQ(std::tie(left_after.x, left_after.y, left_after.width, left_after.height),
            std::tie(left_before.x, left_before.y, left_before.width, left_before.height));

  // Minimised from its own page, seen minimised through its handle in the other tab's page.
  const std::optional<unsigned long> right = window_titled(pid, "Right");
  ASSERT_TRUE(right);
  EXPECT_EQ(invoke(page_label("/right"), "desktop_window_minimize"), nullptr);
  ASSERT_TRUE(wait_until([&] {
    return x_window_state(*right).value_or(XWindowState{}).has_state("_NET_WM_STATE_HIDDEN");
  })) << "tab-2 was not minimised";
  EXPECT_TRUE(wait_until([&] { return on_handle("tab-2", "isMinimized")["value"] == true; }));
  EXPECT_EQ(on_handle("tab-1", "isMinimized")["value"], false);

  // The development origin may not show, hide or focus a window, whichever its handle names,
  // and no page may minimise one through a handle.
  for (const char* method : {"show", "hide", "setFocus", "minimize"})
    EXPECT_EQ(on_handle("main", method)["error"],
              std::string("Command plugin:window|") +
                  (method == std::string("setFocus") ? "set_focus" : method) +
                  " not allowed by ACL")
        << method;
  EXPECT_FALSE(window_titled(pid, "Velmora"));
  // A handle kept from before its window closed names no window any more.
  page(page_label("/left"),
       "window.kept = (await shell.window.getAll()).find(w => w.label === 'tab-2'); return null;");
  close_from_page(page_label("/right"));
  ASSERT_TRUE(wait_until([&] { return !window_labels().contains("tab-2"); }));
  EXPECT_EQ(attempt(page_label("/left"), "return await window.kept.isVisible();")["error"],
            "window tab-2 not found");
}

TEST_F(WindowsE2E, CloseHidesTheMainWindowAndClosesATabWindow) {
  start();
  detach("/closing");
  ASSERT_EQ(window_labels(), (std::set<std::string>{"main", "tab-1"}));
  close_from_page(page_label("/closing"));
  EXPECT_TRUE(wait_until([&] { return window_labels() == std::set<std::string>{"main"}; }));

  EXPECT_EQ(invoke(kMain, "desktop_window_close"), nullptr);
  EXPECT_TRUE(wait_until(
      [&] { return page(kMain, "return await shell.window.getCurrent().isVisible();") == false; }));
  EXPECT_TRUE(visible_windows_of(shell_->pid()).empty());
  EXPECT_TRUE(shell_->process().running());
  EXPECT_EQ(window_labels(), std::set<std::string>{"main"});
}

// ---------------------------------------------------------------- detached windows

TEST_F(WindowsE2E, DetachOpensThePlatformPageWithItsWindowKeyAndTheStoredSurface) {
  start();
  // A surface chosen in the main window is stored for windows built later.
  EXPECT_EQ(invoke(kMain, "desktop_set_window_surface",
                   {{"mode", "opaque"}, {"dark", false}, {"background", "#c03050"}}),
            "opaque");
  Json label =
      invoke(kMain, "desktop_detach_tab",
             {{"orgSlug", kSlug}, {"path", "/board?view=1#card"}, {"title", "  Build\nlog  "}});
  ASSERT_EQ(label, "tab-1");
  auto ready = platform_->wait_ready(page_label("/board"), 60s);
  ASSERT_TRUE(ready) << shell_->stderr_text();
  const std::string href = (*ready)["href"];
  EXPECT_TRUE(std::regex_match(
      href,
      std::regex(platform_->url() + "/acme/board\\?view=1&desktopWindow=tab-1-[0-9a-f]{32}#card")))
      << href;
  EXPECT_TRUE(window_titled(shell_->pid(), "Buildlog")) << "the title is sanitised";
  EXPECT_EQ(invoke(page_label("/board"), "desktop_shell_info")["windowLabel"], "tab-1");

  // The window itself is painted in the stored colour: it shows where the page is transparent.
  make_page_transparent(page_label("/board"));
  std::string seen;
  EXPECT_TRUE(shows_colour(page_label("/board"), "#C03050", "detached-stored-surface", &seen))
      << "the detached window shows " << seen;
}

TEST_F(WindowsE2E, AClosedNumberIsTheNextOneGiven) {
  start();
  EXPECT_EQ(detach("/one"), "tab-1");
  EXPECT_EQ(detach("/two"), "tab-2");
  EXPECT_EQ(detach("/three"), "tab-3");
  const std::string old_key = (*platform_->wait_ready(page_label("/two")))["href"];
  close_from_page(page_label("/two"));
  ASSERT_TRUE(wait_until([&] { return !window_labels().contains("tab-2"); }));
  EXPECT_EQ(detach("/four"), "tab-2");
  const std::string new_key = (*platform_->wait_ready(page_label("/four")))["href"];
  EXPECT_NE(new_key.substr(new_key.find("desktopWindow=") + 14),
            old_key.substr(old_key.find("desktopWindow=") + 14));
  EXPECT_EQ(window_labels(), (std::set<std::string>{"main", "tab-1", "tab-2", "tab-3"}));
}

// A tab window that closes itself gives its label up as it goes: a detach right after it is gone
// gets that label and a window whose page answers, round after round.
TEST_F(WindowsE2E, ADetachRightAfterAWindowClosedItselfGetsItsLabel) {
  start();
  TabWindows open;
  for (const char* path : {"/first", "/second", "/third"}) detach_into(open, path, "Tab");
  ASSERT_EQ(open.size(), 3u) << "the first windows did not open";
  close_then_detach_rounds(open, 30, 1);
}

// ---------------------------------------------------------------- tab drops

class DropE2E : public WindowsE2E {
 protected:
  static constexpr const char* kTarget = "/target";

  void SetUp() override {
    WindowsE2E::SetUp();
    if (IsSkipped()) return;
    start();
    ASSERT_EQ(detach(kTarget, "Drop target"), "tab-1");
    // At their minimum sizes, one below the other, with empty desktop to the right.
    place(kMain, "Velmora", 0, 0, 960, 640);
    place(page_label(kTarget), "Drop target", 300, 660, 720, 480);
    // The target page reports every offer and answers as window.dropMode says.
    page(page_label(kTarget), R"(
      window.dropMode = 'accept';
      await shell.event.listen('desktop:drop-tab', async e => {
        window.lastOffer = e.payload.requestId;
        await report('offer', {payload: e.payload});
        if (window.dropMode === 'silent') return;
        await shell.invoke('desktop_ack_drop', {requestId: e.payload.requestId,
                                                accepted: window.dropMode === 'accept'});
      });)");
  }

  // Routes a drop of a tab of the main window: {ok, value | error}.
  Json route(const std::string& tab_path = "/moved") {
    return attempt(kMain, "return await shell.invoke('desktop_route_tab_drop', " +
                              Json{{"orgSlug", kSlug},
                                   {"path", tab_path},
                                   {"title", "Moved\ttab"},
                                   {"sourceLabel", "main"}}
                                  .dump() +
                              ");");
  }

  std::vector<Json> offers() {
    std::vector<Json> out;
    for (auto& r : platform_->reports(page_label(kTarget)))
      if (r.value("kind", "") == "offer") out.push_back(r["payload"]);
    return out;
  }
};

TEST_F(DropE2E, OverAnotherWindowTheOfferIsAcceptedRefusedOrLeftUnanswered) {
  const Frame target = frame(page_label(kTarget));
  pointer_at(target.x + 100, target.y + 50);

  Json accepted = route();
  ASSERT_TRUE(accepted.value("ok", false)) << accepted.dump();
  EXPECT_EQ(accepted["value"], (Json{{"action", "existing"}, {"label", "tab-1"}}));
  ASSERT_EQ(offers().size(), 1u);
  const Json offer = offers().front();
  EXPECT_TRUE(std::regex_match(offer.value("requestId", ""), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(offer["screenX"], target.x + 100.0);
  EXPECT_EQ(offer["screenY"], target.y + 50.0);
  EXPECT_EQ(offer["localX"], 100.0);
  EXPECT_EQ(offer["localY"], 50.0);
  EXPECT_EQ(offer["path"], "/moved");
  EXPECT_EQ(offer["title"], "Moved\ttab");
  EXPECT_EQ(offer["origin"], "main");

  page(page_label(kTarget), "window.dropMode = 'refuse';");
  EXPECT_EQ(route().value("error", ""), "drop_rejected");

  page(page_label(kTarget), "window.dropMode = 'silent';");
  EXPECT_EQ(route().value("error", ""), "drop_not_acknowledged");
  ASSERT_EQ(offers().size(), 3u);
  // The waiter has gone: a late answer finds nothing.
  EXPECT_EQ(page(page_label(kTarget),
                 "return await shell.invoke('desktop_ack_drop', {requestId: window.lastOffer, "
                 "accepted: true});"),
            false);
}

TEST_F(DropE2E, InsideTheSourceOrOverEmptyDesktop) {
  const Frame main = frame(kMain);
  pointer_at(main.cx(), main.cy());
  Json inside = route();
  EXPECT_EQ(inside["value"], (Json{{"action", "inside"}, {"label", "main"}})) << inside.dump();

  pointer_at(1150, 300);
  Json opened = route("/dropped");
  EXPECT_EQ(opened["value"], (Json{{"action", "new"}, {"label", "tab-2"}})) << opened.dump();
  EXPECT_TRUE(platform_->wait_ready(page_label("/dropped"), 60s));
  EXPECT_TRUE(window_titled(shell_->pid(), "Movedtab")) << "a new window shows the sanitised title";
  EXPECT_TRUE(offers().empty());
}

// ---------------------------------------------------------------- folder picker

TEST_F(WindowsE2E, PickFolderAnswersTheChosenFolderOrNullWhenCancelled) {
  // ASCII only: xdotool types other letters through a remapped key, which a busy X server can
  // lose; the path's text conversion is covered by the unit tests.
  const fs::path folder = desktop_.home() / "work folder";
  fs::create_directories(folder);
  start();
  // The picker holds the call until it closes; the page reports the answer when it comes.
  auto ask = [&](int round) {
    const std::string r = std::to_string(round);
    page(kMain, "shell.invoke('pick_folder').then(v => report('picked', {round: " + r +
                    ", value: v}), e => report('picked', {round: " + r + ", error: String(e)}));");
  };
  auto answered = [&](int round) {
    return platform_->wait_report(
        kMain,
        [round](const Json& r) {
          return r.value("kind", "") == "picked" && r.value("round", 0) == round;
        },
        3s);
  };
  // Types into the dialog until it answers: keys sent before it is ready for them are lost.
  auto drive = [&](int round,
                   const std::vector<std::vector<std::string>>& keys) -> std::optional<Json> {
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto found = xdotool({"search", "--onlyvisible", "--name", "Выберите рабочую папку"});
      if (found && !trimmed(*found).empty()) {
        const std::string dialog = trimmed(*found).substr(0, found->find('\n'));
        if (xdotool({"windowactivate", "--sync", dialog}))
          for (const auto& k : keys) xdotool(k);
      }
      if (auto answer = answered(round)) return answer;
    }
    return std::nullopt;
  };

  ask(1);
  // The home folder's listing first: from the recent files the typed location is not taken.
  auto chosen = drive(1, {{"key", "alt+Home"},
                          {"key", "ctrl+l"},
                          {"key", "ctrl+a"},
                          {"type", "--delay", "10", folder.string()},
                          {"key", "Return"}});
  ASSERT_TRUE(chosen) << "the picker did not answer";
  EXPECT_EQ((*chosen)["value"], folder.string()) << chosen->dump();

  ask(2);
  auto cancelled = drive(2, {{"key", "Escape"}});
  ASSERT_TRUE(cancelled) << "the cancelled picker did not answer";
  EXPECT_TRUE((*cancelled)["value"].is_null()) << cancelled->dump();
  EXPECT_FALSE(cancelled->contains("error")) << cancelled->dump();
}

// More pickers open than the blocking pool has threads, and a drop onto the bare desktop, whose
// new window is opened through that pool, is still answered at once.
TEST_F(WindowsE2E, OpenPickersLeaveTheBlockingPoolFree) {
  constexpr int kPickers = 33;
  start();
  place(kMain, "Velmora", 0, 0, 960, 640);
  page(kMain, "window.picked = []; for (let i = 0; i < " + std::to_string(kPickers) +
                  "; ++i) shell.invoke('pick_folder').then(v => window.picked.push(v), "
                  "e => window.picked.push('error: ' + e)); return null;");
  auto open_pickers = [&] {
    std::vector<std::string> ids;
    auto found = xdotool({"search", "--onlyvisible", "--name", "Выберите рабочую папку"});
    std::istringstream lines(found.value_or(""));
    for (std::string id; std::getline(lines, id);)
      if (!trimmed(id).empty()) ids.push_back(trimmed(id));
    return ids;
  };
  EXPECT_TRUE(wait_until([&] { return open_pickers().size() == std::size_t(kPickers); }, 60s))
      << open_pickers().size() << " pickers came up";

  pointer_at(1150, 300);
  Json opened = attempt(kMain,
                        "return await shell.invoke('desktop_route_tab_drop', " +
                            Json{{"orgSlug", kSlug},
                                 {"path", "/while-picking"},
                                 {"title", "Picking"},
                                 {"sourceLabel", "main"}}
                                .dump() +
                            ");",
                        30s);
  EXPECT_EQ(opened["value"], (Json{{"action", "new"}, {"label", "tab-1"}})) << opened.dump();
  EXPECT_EQ(page(kMain, "return window.picked.length;"), 0) << "a picker answered by itself";

  // Each cancelled picker answers its own call with null.
  auto answered = [&] { return page(kMain, "return window.picked.length;").get<int>(); };
  for (int attempt = 0; attempt < 4 * kPickers && answered() < kPickers; ++attempt) {
    auto ids = open_pickers();
    if (!ids.empty() && xdotool({"windowactivate", "--sync", ids.front()}))
      xdotool({"key", "Escape"});
    wait_until([&] { return open_pickers().size() < ids.size(); }, 5s);
  }
  EXPECT_EQ(page(kMain, "return window.picked;"), Json(std::vector<Json>(kPickers, nullptr)));
}

// ---------------------------------------------------------------- window surface

// With a compositor, transparent pixels show what lies behind the window.
class SurfaceE2E : public WindowsE2E {
 protected:
  void SetUp() override {
    WindowsE2E::SetUp();
    if (IsSkipped()) return;
    compositor_ = Process({"xcompmgr"}, environment({}), desktop_.temp().path / "xcompmgr.out",
                          desktop_.temp().path / "xcompmgr.err");
    ASSERT_TRUE(compositor_.running());
  }
  Process compositor_;
};

// A window that was opaque and turns vibrant must be repainted with its new transparency, not keep
// its old pixels until something resizes it.
TEST_F(SurfaceE2E, OpaqueShowsThePageColourAndVibrantShowsWhatLiesBehind) {
  start();
  place(kMain, "Velmora", 0, 0, 1000, 800);
  make_page_transparent(kMain);
  EXPECT_EQ(invoke(kMain, "desktop_set_window_surface",
                   {{"mode", "opaque"}, {"dark", false}, {"background", "#3050c0"}}),
            "opaque");
  std::string seen;
  EXPECT_TRUE(shows_colour(kMain, "#3050C0", "surface-opaque", &seen))
      << "the opaque window shows " << seen;

  // A window half over the main one and half over the bare desktop: once vibrant, it lets both
  // through, where an opaque one would show the stored colour all over.
  fs::path bare = screenshot("surface-bare-desktop");
  ASSERT_FALSE(bare.empty());
  const std::string desktop_colour = pixel(bare, 1100, 700);
  ASSERT_NE(desktop_colour, "#3050C0");
  detach("/glass", "Glass");
  place(page_label("/glass"), "Glass", 700, 450, 720, 500);
  make_page_transparent(page_label("/glass"));
  EXPECT_TRUE(screen_shows(1100, 700, "#3050C0", "surface-glass-opaque", &seen))
      << "the glass window comes up with the stored opaque surface, but shows " << seen;
  EXPECT_EQ(invoke(page_label("/glass"), "desktop_set_window_surface",
                   {{"mode", "vibrant"}, {"dark", true}}),
            "vibrant");
  EXPECT_TRUE(screen_shows(1100, 700, desktop_colour, "surface-vibrant", &seen))
      << "over the desktop the vibrant window shows " << seen;
  EXPECT_TRUE(screen_shows(850, 600, "#3050C0", "surface-vibrant", &seen))
      << "over the main window the vibrant window shows " << seen;
  // The stored mode is vibrant now, but only the calling window was repainted.
  EXPECT_TRUE(screen_shows(300, 300, "#3050C0", "surface-vibrant", &seen))
      << "the main window shows " << seen;
}

// ---------------------------------------------------------------- one web process

// Windows of one origin share a web process; each view keeps its own content manager, so every
// call still reaches the bridge as its own window's, also when all pages call at once.
TEST_F(WindowsE2E, WindowsOfOneOriginShareAWebProcessAndEachCallIsItsWindows) {
  start();
  std::map<std::string, std::string> label_of_page = {{kMain, "main"}};
  for (const char* path : {"/a", "/b", "/c"}) label_of_page[page_label(path)] = detach(path);
  EXPECT_EQ(web_processes_of(shell_->pid()).size(), 1u);

  std::map<std::string, std::future<std::optional<Json>>> answers;
  for (const auto& [page_name, label] : label_of_page)
    answers[page_name] = std::async(std::launch::async, [this, name = page_name] {
      return platform_->eval(name, R"(
        const infos = await Promise.all(
            Array.from({length: 40}, () => shell.invoke('desktop_shell_info')));
        return infos.map(i => i.windowLabel);)",
                             60s);
    });
  for (auto& [page_name, answer] : answers) {
    auto r = answer.get();
    ASSERT_TRUE(r && r->value("ok", false)) << page_name << ": " << (r ? r->dump() : "no answer");
    EXPECT_EQ((*r)["value"], Json(std::vector<std::string>(40, label_of_page[page_name])))
        << page_name;
  }
}

// A crash of the shared web process takes every window it served; each reloads its own page
// (its own address, window key included), answers from its own window again, and they share one
// web process again, crash after crash.
TEST_F(WindowsE2E, AWebProcessCrashReloadsEveryWindowItServed) {
  start();
  std::map<std::string, std::string> label_of_page = {{kMain, "main"}};
  for (const char* path : {"/a", "/b"}) label_of_page[page_label(path)] = detach(path);
  std::map<std::string, std::string> href_of_page;
  for (const auto& [page_name, label] : label_of_page)
    href_of_page[page_name] = (*platform_->wait_ready(page_name))["href"];

  for (int crash = 1; crash <= 2; ++crash) {
    platform_->get("/__reset");
    const auto crashed = web_processes_of(shell_->pid());
    ASSERT_EQ(crashed.size(), 1u) << "crash " << crash;
    // Killed, as a crash ends it (a SIGSEGV sent from outside is caught by the engine itself).
    ::kill(crashed.front(), SIGKILL);
    for (const auto& [page_name, label] : label_of_page) {
      auto ready = platform_->wait_ready(page_name, 60s);
      ASSERT_TRUE(ready) << page_name << " did not come back after crash " << crash << ":\n"
                         << shell_->stderr_text();
      EXPECT_EQ((*ready)["href"], href_of_page[page_name]);
      EXPECT_EQ(invoke(page_name, "desktop_shell_info")["windowLabel"], label);
    }
    EXPECT_TRUE(wait_until([&] { return web_processes_of(shell_->pid()).size() == 1; }))
        << "crash " << crash << ": the windows no longer share one web process ("
        << web_processes_of(shell_->pid()).size() << ")";
  }
  EXPECT_NE(shell_->stderr_text().find("crashed; reloading the page"), std::string::npos)
      << shell_->stderr_text();
  EXPECT_EQ(window_labels(), (std::set<std::string>{"main", "tab-1", "tab-2"}));
}

// The main window's web process ends while the configured platform's first page is still on its
// way (its answer held back, so the load cannot finish): the new view loads the page the window
// was sent to, not the built-in address it was made with.
TEST_F(WindowsE2E, AWebProcessThatEndsBeforeTheFirstLoadReloadsTheConfiguredPage) {
  platform_->get("/__test/hold?path=/");
  shell_ = std::make_unique<Shell>(desktop_, options());
  // The page was asked for, so the web process is well past its first moments.
  ASSERT_TRUE(
      wait_until([&] { return platform_->get("/__test/held?path=/")["arrived"] == 1; }, 60s))
      << shell_->stderr_text();
  const auto processes = web_processes_of(shell_->pid());
  ASSERT_FALSE(processes.empty());
  for (pid_t pid : processes) ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    return shell_->stderr_text().find("crashed; reloading the page") != std::string::npos;
  })) << shell_->stderr_text();
  platform_->get("/__test/release?path=/");

  auto ready = platform_->wait_ready(kMain, 60s);
  ASSERT_TRUE(ready) << "the main page did not load after the crash:\n" << shell_->stderr_text();
  EXPECT_EQ((*ready)["href"], platform_->url() + "/");
  EXPECT_EQ(invoke(kMain, "desktop_shell_info")["windowLabel"], "main");
  EXPECT_TRUE(shell_->process().running());
  EXPECT_TRUE(window_titled(shell_->pid(), "Velmora")) << "the main window is not shown";
}

// A page whose web process keeps ending comes back each time, the first time at once and then
// only after a pause that grows, not in a tight loop of new web processes.
TEST_F(WindowsE2E, APageWhoseWebProcessKeepsEndingIsReloadedAfterAGrowingPause) {
  start();
  std::vector<std::chrono::steady_clock::duration> back_after;
  for (int round = 0; round < 3; ++round) {
    platform_->get("/__reset");
    const auto processes = web_processes_of(shell_->pid());
    ASSERT_FALSE(processes.empty());
    const auto killed = std::chrono::steady_clock::now();
    for (pid_t pid : processes) ::kill(pid, SIGKILL);
    ASSERT_TRUE(platform_->wait_ready(kMain, 60s)) << round << ":\n" << shell_->stderr_text();
    back_after.push_back(std::chrono::steady_clock::now() - killed);
  }
  EXPECT_GE(back_after[1], 1s);
  EXPECT_GE(back_after[2], 2s);
  const std::string log = shell_->stderr_text();
  for (const char* line : {"web process of window main crashed; reloading the page\n",
                           "reloading the page in 1000 ms\n", "reloading the page in 2000 ms\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

// ---------------------------------------------------------------- limits

TEST_F(WindowsE2E, NinetyNineDetachedWindowsAtOnce) {
  start();
  const long pss_before = tree_pss_kib(shell_->pid());
  const auto opening = std::chrono::steady_clock::now();
  // One after the other, each page up and answering from its own window before the next opens.
  TabWindows open;
  for (int n = 1; n <= 99; ++n) {
    const std::string path = "/n" + std::to_string(n);
    ASSERT_EQ(detach_into(open, path, "n" + std::to_string(n)), "tab-" + std::to_string(n));
    ASSERT_EQ(
        page(page_label(path), "return (await shell.invoke('desktop_shell_info')).windowLabel;"),
        "tab-" + std::to_string(n));
  }
  const auto loaded_at = std::chrono::steady_clock::now();
  const auto refused = [&] {
    EXPECT_EQ(refusal(kMain, "desktop_detach_tab",
                      {{"orgSlug", kSlug}, {"path", "/n100"}, {"title", "n100"}}),
              "too many detached windows (max 99)");
  };
  refused();
  EXPECT_EQ(window_labels().size(), 100u);
  const long pss_open = tree_pss_kib(shell_->pid());

  // With every number in use, each one freed is the one the next window gets.
  close_then_detach_rounds(open, 20, 7);
  refused();
  const auto cycled_at = std::chrono::steady_clock::now();

  // Closed by their close buttons' request, they all go.
  for (auto id : visible_windows_of(shell_->pid())) {
    auto name = xdotool({"getwindowname", std::to_string(id)});
    if (name && trimmed(*name) != "Velmora") request_close(id);
  }
  ASSERT_TRUE(wait_until([&] { return window_labels() == std::set<std::string>{"main"}; }, 120s));
  const auto closed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(detach("/again"), "tab-1");

  using ms = std::chrono::milliseconds;
  auto span = [](auto a, auto b) { return std::chrono::duration_cast<ms>(b - a).count(); };
  const std::string figures =
      "99 detached windows: opened one by one, each page loaded, in " +
      std::to_string(span(opening, loaded_at)) + " ms, 20 closed and opened again in " +
      std::to_string(span(loaded_at, cycled_at)) + " ms, all closed in " +
      std::to_string(span(cycled_at, closed_at)) + " ms; process-tree PSS " +
      std::to_string(pss_before / 1024) + " MiB with the main window, " +
      std::to_string(pss_open / 1024) + " MiB with 99 more, " +
      std::to_string(tree_pss_kib(shell_->pid()) / 1024) + " MiB after closing them";
  RecordProperty("figures", figures);
  std::printf("%s\n", figures.c_str());
  std::ofstream(output_dir() / "ninety-nine-windows.txt") << figures << "\n";
}

}  // namespace
}  // namespace e2e
