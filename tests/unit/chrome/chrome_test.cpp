/*
 * Unit tests for the window chrome layer, run against a fake shell app and window that record
 * calls, take injected failures by operation name and simulate a main thread. They pin the hex
 * colour parser, how ChromeState::apply moves a window between a vibrant effect and an opaque
 * background while remembering the colour, how environment variables force an opaque surface, the
 * error prefixes of the desktop_* commands, the key order of the shell info object, and how
 * prepare_window_for hands its work to the main thread. Each fixture test starts with a fresh app
 * holding one window labelled "main" and an empty ChromeState.
 */
#include "chrome/chrome.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "fake_shell/fake_shell.hpp"
#include "support/scratch/scratch.hpp"

using namespace chrome;
using window_shell::Color;

namespace {

using scratch::ScopedEnv;

// Field order matters: win is built from app, so app must be declared first. no_disable passes a
// null value so QUORB_DISABLE_TRANSPARENCY stays out of each test's environment, and a value set
// outside the test cannot force opaque mode.
struct ChromeFixture : ::testing::Test {
  fake::FakeApp app;
  std::shared_ptr<fake::FakeWindow> win = app.add_window("main");
  ChromeState state;
  ScopedEnv no_disable{"QUORB_DISABLE_TRANSPARENCY", nullptr};
};

}  // namespace

TEST(ParseHexColor, Table) {
  struct Case {
    const char* text;
    std::optional<Color> want;
  };
  // The table shows the accepted form: blanks around the text are trimmed, any number of leading
  // '#' signs are dropped, either case is read, and six or eight digits are needed, with alpha 255
  // when only six are given. For "1e90ff80" the pairs 1e, 90, ff and 80 give 30, 144, 255 and 128.
  // "+1+2+3" passing while "1e+-ff" fails shows that each two-character pair is read as a number
  // that may carry a plus sign.
  const Case cases[] = {
      {"#1e90ff", Color{30, 144, 255, 255}},
      {"##1e90ff", Color{30, 144, 255, 255}},
      {"  ##1e90ff \t", Color{30, 144, 255, 255}},
      {"1e90ff80", Color{30, 144, 255, 128}},
      {"#1E90FF", Color{30, 144, 255, 255}},
      {"+1+2+3", Color{1, 2, 3, 255}},
      {"# 1e90ff", std::nullopt},  // the blank stays after the number signs go
      {"#1e90f", std::nullopt},
      {"#1e90ff8", std::nullopt},
      {"#1e90fg", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"1e90\xc3\xa9", std::nullopt},  // non-ASCII (6 bytes, 5 characters)
      {"\u00e91e90f", std::nullopt},   // non-ASCII first
      {"1e+-ff", std::nullopt},
  };
  // Streaming the input text into the failure message identifies which row failed.
  for (const auto& c : cases) EXPECT_EQ(parse_hex_color(c.text), c.want) << c.text;
}

// Vibrant installs an effect with material 21, blending mode 0 and state 1 beneath all subviews,
// and makes both the window and the webview background fully transparent. The colour passed in is
// stored but not painted; a later switch to Opaque with no colour removes the effect and paints
// the stored colour on both backgrounds.
TEST_F(ChromeFixture, VibrantAddsTheEffectAndMakesBothBackgroundsTransparent) {
  auto r = state.apply(*win, SurfaceMode::Vibrant, Color{1, 2, 3, 255});
  ASSERT_TRUE(r);
  // apply's success value is itself a truth value, and both it and the outer success must hold.
  EXPECT_TRUE(*r);
  ASSERT_TRUE(win->visual_effect);
  EXPECT_EQ(win->visual_effect->material, 21);
  EXPECT_EQ(win->visual_effect->blending_mode, 0);
  EXPECT_EQ(win->visual_effect->state, 1);
  EXPECT_TRUE(win->visual_effect->below_all_subviews);
  EXPECT_EQ(win->window_background, (Color{0, 0, 0, 0}));
  EXPECT_EQ(win->webview_background, (Color{0, 0, 0, 0}));
  // The colour is stored for a later opaque surface.
  EXPECT_EQ(state.snapshot().background, (Color{1, 2, 3, 255}));
  // Passing std::nullopt keeps the stored colour rather than clearing it.
  ASSERT_TRUE(state.apply(*win, SurfaceMode::Opaque, std::nullopt));
  EXPECT_FALSE(win->visual_effect);
  EXPECT_EQ(win->window_background, (Color{1, 2, 3, 255}));
  EXPECT_EQ(win->webview_background, (Color{1, 2, 3, 255}));
}

// This ScopedEnv overrides the fixture's for this test. "  On " still counts as set despite the
// blanks and mixed case, so the requested "vibrant" is answered "opaque" and the hex colour 10 20
// 30 is painted. Shell info then reports transparency as unsupported and the default surface as
// opaque.
TEST_F(ChromeFixture, DisabledTransparencyForcesOpaqueWhateverTheMode) {
  ScopedEnv disable{"QUORB_DISABLE_TRANSPARENCY", "  On "};
  auto r = desktop_set_window_surface(*win, state, "vibrant", false, "#102030");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "opaque");
  EXPECT_EQ(win->window_background, (Color{0x10, 0x20, 0x30, 255}));
  auto info = desktop_shell_info(*win);
  EXPECT_EQ(info["transparencySupported"], false);
  EXPECT_EQ(info["defaultSurface"], "opaque");
}

// Mode words are trimmed and compared without regard to case. "default", "auto" and the empty
// string all store SurfaceMode::Default, which is answered as "vibrant" while the stored mode
// stays Default.
TEST_F(ChromeFixture, SurfaceModeWords) {
  struct Case {
    const char* mode;
    SurfaceMode want;
    const char* answer;
  };
  const Case cases[] = {{" OPAQUE ", SurfaceMode::Opaque, "opaque"},
                        {"Vibrant", SurfaceMode::Vibrant, "vibrant"},
                        {"default", SurfaceMode::Default, "vibrant"},
                        {"auto", SurfaceMode::Default, "vibrant"},
                        {"", SurfaceMode::Default, "vibrant"}};
  for (const auto& c : cases) {
    auto r = desktop_set_window_surface(*win, state, c.mode, true, std::nullopt);
    ASSERT_TRUE(r) << c.mode;
    EXPECT_EQ(*r, c.answer) << c.mode;
    EXPECT_EQ(state.snapshot().mode, c.want) << c.mode;
  }
}

// A failed apply has already stored the requested mode and colour, so they survive the error, as
// the snapshot checks show. Errors name the failing step: "window vibrancy" for the view check and
// adding the effect, "window background" for painting. Each failure is cleared before the next is
// injected so that exactly one step fails at a time, and each later apply still runs to completion
// on the same state.
TEST_F(ChromeFixture, FailuresKeepTheStoredValuesAndTheLockUsable) {
  win->fail("check_native_view", "no view");
  auto r = state.apply(*win, SurfaceMode::Vibrant, Color{9, 9, 9, 9});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window vibrancy: no view");
  EXPECT_FALSE(win->visual_effect);
  EXPECT_EQ(state.snapshot().mode, SurfaceMode::Vibrant);
  EXPECT_EQ(state.snapshot().background, (Color{9, 9, 9, 9}));
  win->clear_failure("check_native_view");

  win->fail("add_visual_effect", "refused");
  EXPECT_EQ(state.apply(*win, SurfaceMode::Vibrant, std::nullopt).error(),
            "window vibrancy: refused");
  win->clear_failure("add_visual_effect");

  win->fail("set_webview_background_color", "gone");
  EXPECT_EQ(state.apply(*win, SurfaceMode::Opaque, std::nullopt).error(),
            "window background: gone");
  win->clear_failure("set_webview_background_color");
  // A removal failure is ignored.
  win->fail("remove_visual_effect");
  EXPECT_TRUE(state.apply(*win, SurfaceMode::Opaque, std::nullopt));
}

// While vibrant, desktop_set_theme only stores the colour and the window stays transparent. Only
// the exact lowercase "dark" selects the dark theme, so "Dark" yields light. An unparsable colour
// does not fail the call and leaves the stored red in place, which the later opaque switch paints.
TEST_F(ChromeFixture, SetThemeStoresColourWhileVibrantAndPicksTheAppearance) {
  ASSERT_TRUE(state.apply(*win, SurfaceMode::Vibrant, std::nullopt));
  ASSERT_TRUE(desktop_set_theme(*win, state, "Dark", "#ff0000"));
  EXPECT_EQ(win->theme_set, window_shell::Theme::Light);  // only "dark" byte for byte is dark
  EXPECT_EQ(win->window_background, (Color{0, 0, 0, 0}));
  EXPECT_EQ(state.snapshot().background, (Color{255, 0, 0, 255}));
  ASSERT_TRUE(desktop_set_theme(*win, state, "dark", "not a colour"));
  EXPECT_EQ(win->theme_set, window_shell::Theme::Dark);
  ASSERT_TRUE(desktop_set_window_surface(*win, state, "opaque", false, std::nullopt));
  EXPECT_EQ(win->window_background, (Color{255, 0, 0, 255}));
}

// The background is painted before the theme is applied: when painting fails the theme is never
// set, and the error carries the "window background" prefix. A theme failure instead carries
// "window theme".
TEST_F(ChromeFixture, SetThemeBackgroundFailureLeavesTheAppearance) {
  win->fail("set_background_color", "paint failed");
  auto r = desktop_set_theme(*win, state, "dark", "#000000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window background: paint failed");
  EXPECT_FALSE(win->theme_set);
  win->clear_failure("set_background_color");
  win->fail("set_theme", "no theme");
  EXPECT_EQ(desktop_set_theme(*win, state, "light", std::nullopt).error(),
            "window theme: no theme");
}

// items() on the ordered info object follows insertion order, so the vector pins the key order.
// QUORB_WINDOWS_TRANSPARENCY="yes" turns windowsTransparency on, and windowLabel echoes the window
// passed in, not "main".
TEST_F(ChromeFixture, ShellInfoKeysInOrder) {
  ScopedEnv wt{"QUORB_WINDOWS_TRANSPARENCY", "yes"};
  auto tab = app.add_window("tab-3");
  auto info = desktop_shell_info(*tab);
  std::vector<std::string> keys;
  for (auto& [k, _] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "appVersion", "transparencySupported",
                                            "windowsTransparency", "defaultSurface", "detachTabs",
                                            "windowLabel", "dragTabs"}));
  EXPECT_EQ(info["windowLabel"], "tab-3");
  EXPECT_EQ(info["windowsTransparency"], true);
  EXPECT_EQ(info["appVersion"], "0.1.0");
  EXPECT_EQ(info["defaultSurface"], "vibrant");
}

// The ChromeState must be registered with app.manage for prepare_window_for to find it; the colour
// applied to "main" beforehand is then painted on the new tab. The call comes from a worker while
// the fake main loop runs, and the empty main_thread_violations shows the window calls ran on the
// main thread.
TEST_F(ChromeFixture, PrepareWindowForRunsOnTheMainThreadFromAWorker) {
  auto shared = std::make_shared<ChromeState>();
  app.manage(shared);
  ASSERT_TRUE(shared->apply(*win, SurfaceMode::Opaque, Color{4, 5, 6, 255}));
  auto tab = app.add_window("tab-1");
  app.start_main_thread();
  window_shell::Status r;
  std::thread worker([&] { r = prepare_window_for(app, tab); });
  worker.join();
  // The loop is stopped only after the worker has joined, so the posted task runs before the loop
  // ends.
  app.stop_main_thread();
  ASSERT_TRUE(r);
  EXPECT_EQ(tab->window_background, (Color{4, 5, 6, 255}));
  EXPECT_TRUE(tab->main_thread_violations.empty());
}

// A refused post is reported as "main thread dispatch". A task that is posted but dropped without
// running closes its result channel, which the waiting caller reports as "main thread result:
// channel closed". No main loop runs here, so the test spins until discard_main drops at least one
// queued task.
TEST_F(ChromeFixture, PrepareWindowForReportsDispatchFailuresAndDroppedTasks) {
  app.manage(std::make_shared<ChromeState>());
  window_shell::Status r;
  app.fail("post_to_main", "loop gone");
  std::thread([&] { r = prepare_window_for(app, win); }).join();
  EXPECT_EQ(r.error(), "main thread dispatch: loop gone");
  app.clear_failure("post_to_main");
  // Posted but dropped unrun: the waiting caller sees the closed channel.
  std::thread t([&] { r = prepare_window_for(app, win); });
  while (app.discard_main() == 0) std::this_thread::yield();
  // The worker is joined only after the discard, since until then it waits on the channel.
  t.join();
  EXPECT_EQ(r.error(), "main thread result: channel closed");
}

TEST_F(ChromeFixture, PrepareWindowWithoutStateOrMainWindowDoesNothing) {
  // Without a managed ChromeState, prepare_window_for succeeds and makes no window calls at all.
  EXPECT_TRUE(prepare_window_for(app, win));  // no ChromeState registered: success
  EXPECT_TRUE(win->calls.empty());
  fake::FakeApp empty;
  // prepare_window on an app with no "main" window returns without effect.
  prepare_window(empty);  // no "main": nothing happens
}

TEST_F(ChromeFixture, WindowCommandsAndTheirErrors) {
  // toggle_maximize answers the new maximized state: true after the first call, false after the
  // second.
  EXPECT_EQ(desktop_window_toggle_maximize(*win).value(), true);
  EXPECT_EQ(desktop_window_toggle_maximize(*win).value(), false);
  win->fullscreen = true;
  auto st = desktop_window_state(*win);
  ASSERT_TRUE(st);
  // json_compact writes the state object with no blanks, keys in the order maximized then
  // fullscreen.
  EXPECT_EQ(util::json_compact(*st), R"({"maximized":false,"fullscreen":true})");

  struct Case {
    const char* op;
    std::function<std::string()> call;
    const char* want;
  };
  // Each case fails one fake operation and expects its own prefix; desktop_window_state reports a
  // failed fullscreen query as "window fullscreen state".
  const Case cases[] = {
      {"close", [&] { return desktop_window_close(*win).error(); }, "window close: x"},
      {"minimize", [&] { return desktop_window_minimize(*win).error(); }, "window minimize: x"},
      {"is_maximized", [&] { return desktop_window_is_maximized(*win).error(); },
       "window maximize state: x"},
      {"is_fullscreen", [&] { return desktop_window_state(*win).error(); },
       "window fullscreen state: x"},
      {"maximize", [&] { return desktop_window_toggle_maximize(*win).error(); },
       "window maximize: x"},
  };
  for (const auto& c : cases) {
    win->fail(c.op, "x");
    EXPECT_EQ(c.call(), c.want) << c.op;
    win->clear_failure(c.op);
  }
  // With the window maximized, the toggle takes the unmaximize path and reports that prefix
  // instead.
  win->maximized = true;
  win->fail("unmaximize", "x");
  EXPECT_EQ(desktop_window_toggle_maximize(*win).error(), "window unmaximize: x");
}

// desktop_window_close goes through on_window_event: when the hook calls prevent_close for "main",
// close still succeeds but the window remains, while "tab-1" is left alone by the hook and is
// removed.
TEST_F(ChromeFixture, CloseGoesThroughTheWindowEventHook) {
  bool asked = false;
  app.on_window_event = [&](window_shell::App&, const window_shell::WindowPtr& w,
                            window_shell::WindowEvent& ev) {
    asked = true;
    if (w->label() == "main") ev.prevent_close();
  };
  ASSERT_TRUE(desktop_window_close(*win));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(app.window("main"));
  auto tab = app.add_window("tab-1");
  ASSERT_TRUE(desktop_window_close(*tab));
  EXPECT_FALSE(app.window("tab-1"));
}

// pick_folder is awaited through runtime::block_on on another thread. For each case the test polls
// with up to 20000 one-millisecond sleeps until the picker opens, checks that the call is still
// pending 50 ms later, then closes the picker. A chosen path comes back as a string with the
// invalid byte replaced, so the answer is valid UTF-8; a cancel comes back as nullopt.
TEST_F(ChromeFixture, PickFolderAnswersThePathOrNothing) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> choice;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"chosen, not UTF-8", std::filesystem::path("/tmp/work \xff"), "/tmp/work \xef\xbf\xbd"},
      {"cancelled", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto picked =
        std::async(std::launch::async, [&] { return runtime::block_on(pick_folder(app)); });
    // Open until closed: the call waits for the user, however long.
    for (int i = 0; i < 20000 && app.open_pickers() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(app.open_pickers(), 1u) << c.name;
    EXPECT_EQ(picked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(app.close_picker(c.choice));
    EXPECT_EQ(picked.get(), c.answer) << c.name;
  }
  // Both pickers opened above recorded the same title.
  EXPECT_EQ(app.picker_titles, (std::vector<std::string>(2, "Выберите рабочую папку")));
  // A picker that cannot be shown answers nothing rather than an error.
  app.fail("pick_folder", "the event loop has ended");
  EXPECT_EQ(runtime::block_on(pick_folder(app)), std::nullopt);
}
