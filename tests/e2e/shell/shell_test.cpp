// The real shell on the headless desktop, against the test platform on the numeric development
// origin (http://127.0.0.1:5173, which gets the remote grants).
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/support/e2e.hpp"
#include "support/proc/proc.hpp"

namespace e2e {
namespace {

using proc::alive;
// The runner goes at once, but its reaping may trail the shell's exit a little.
bool gone(pid_t pid) { return wait_until([&] { return !alive(pid); }, 5s); }

// Fixture whose helpers drive the shell through the page's `shell` object; the inherited `page`
// helper hands back the value the snippet returns.
class ShellE2E : public DevelopmentOriginTest {
 protected:
  // The answer of the `runner_status` command, e.g. {"state":"running","pid":...} while a runner
  // is up, or exactly {"state":"stopped"} after signing out.
  Json runner_status() { return page("return await shell.invoke('runner_status');"); }
  // Polls runner_status for up to 30s and returns false on timeout; an answer without "state"
  // reads as "" and so never matches a named state.
  bool wait_runner(const std::string& state) {
    return wait_until([&] { return runner_status().value("state", "") == state; }, 30s);
  }
};

TEST_F(ShellE2E, MainWindowShowsThePlatformPage) {
  auto shell = start(options());
  // The page reports itself once loaded: its href, and what `shell` is there ("object" here,
  // "undefined" inside a cross-origin frame).
  auto ready = platform_->wait_ready(kMainPage);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["href"], platform_->url() + "/");
  EXPECT_EQ((*ready)["shell"], "object");

  // The page's own colour, without the tour's cards.
  Json geometry = page(R"(
    document.getElementById('tour').remove();
    const w = shell.window.getCurrent();
    return {position: await w.innerPosition(), size: await w.innerSize(),
            visible: await w.isVisible()};)");
  EXPECT_EQ(geometry["visible"], true);
  // The window's centre in screen coordinates: position (100,50) and size 800x600 give (500,350);
  // a missing key counts as 0.
  const int x = geometry["position"].value("x", 0) + geometry["size"].value("width", 0) / 2;
  const int y = geometry["position"].value("y", 0) + geometry["size"].value("height", 0) / 2;

  // The page's own colour at the middle of the window, once it has been painted.
  fs::path shot;
  // Screenshots are retried until the colour shows, since an early shot may come before the first
  // paint; `shot` keeps the last one for the failure message.
  bool painted = wait_until(
      [&] {
        shot = screenshot("main-window");
        // An empty path means no screenshot was taken, so the pixel is only read from a real file.
        return !shot.empty() && pixel(shot, x, y) == "#1E6B3A";
      },
      30s);
  EXPECT_TRUE(painted) << "screenshot " << shot << " shows " << pixel(shot, x, y) << " at " << x
                       << "," << y;
}

TEST_F(ShellE2E, RunnerStatusAnswersAndRunnerStateReachesTheListeningPage) {
  // A stored token lets the shell start the runner on launch without a sign-in.
  desktop_.store_token("e2e-token");
  auto shell = start(options());
  // Listening starts before the restart, so every runner-state event from here on is recorded on
  // the page.
  listen("runner-state");
  ASSERT_TRUE(wait_runner("running")) << shell->stderr_text();
  // The first runner's pid tells the restarted runner apart from it.
  const Json first = runner_status();

  // Finds the tray item the shell registered on the test's bus, matched by the shell's pid.
  auto tray = TrayHost::find(desktop_.bus(), shell->pid());
  ASSERT_TRUE(tray);
  // The tray title and the first menu entry both carry the runner's state.
  EXPECT_EQ(tray->property("Title"), "Velmora — Раннер: работает");
  EXPECT_EQ(tray->menu().front().label, "Раннер: работает");

  // The tray's connection check restarts the runner: it stops and starts again.
  ASSERT_TRUE(tray->click("Проверить связь"));
  // The restart is over once the latest event is "running" with a pid other than the first one; a
  // missing pid reads as 0.
  ASSERT_TRUE(wait_until([&] {
    auto seen = events("runner-state");
    return !seen.empty() && seen.back().value("state", "") == "running" &&
           seen.back().value("pid", 0) != first.value("pid", 0);
  })) << "events: "
      << Json(events("runner-state")).dump();
  auto seen = events("runner-state");
  ASSERT_GE(seen.size(), 2u);
  // The event just before that last "running" must be "stopping", so the runner went through a
  // stop rather than staying up.
  EXPECT_EQ(seen[seen.size() - 2].value("state", ""), "stopping");

  // Signing out stops it for good.
  page("return await shell.invoke('desktop_logout');");
  ASSERT_TRUE(wait_until([&] {
    auto all = events("runner-state");
    return !all.empty() && all.back().value("state", "") == "stopped";
  })) << "events: "
      << Json(events("runner-state")).dump();
  // Stopped for good: the status is exactly {"state":"stopped"}, with no pid.
  EXPECT_EQ(runner_status(), Json({{"state", "stopped"}}));
  // Two runs; the capability probe is a start of its own.
  auto starts = desktop_.runner_events("start");
  std::erase_if(starts, [](const Json& e) { return e["args"] == Json{"--capabilities"}; });
  EXPECT_EQ(starts.size(), 2u);
}

TEST_F(ShellE2E, CrossOriginFrameCannotInvokeAnything) {
  // A second test platform on another port, so its pages have an origin other than the main
  // page's.
  Platform other(0, desktop_.temp().path / "other");
  auto shell = start(options());
  // The frame tries the relay's own message form on every window it can reach; an emitted
  // event would come back to the top page, which listens for it.
  listen("frame-probe");
  // The barrier is listened for up front, so its arrival can be seen later.
  listen("barrier");
  page("const f = document.createElement('iframe'); f.src = " +
       Json(other.url() + "/?label=frame").dump() + "; document.body.appendChild(f);");
  auto ready = other.wait_ready("frame");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["top"], false);
  EXPECT_EQ((*ready)["shell"], "undefined");
  // Runs in the frame labelled "frame": the request carries the relay's marker field and is posted
  // to the frame itself, its parent and the top window.
  auto tried = other.eval("frame", R"(
    const request = {cmd: 'plugin:event|emit', args: {event: 'frame-probe', payload: 1},
                     __velmoraShellRequest: 1};
    for (const target of [window, window.parent, window.top]) target.postMessage(request, '*');
    return true;)");
  // "ok" only says the script ran to its end, not that any post was acted on.
  ASSERT_TRUE(tried && tried->value("ok", false)) << (tried ? tried->dump() : "no answer");

  // The test relies on an event emitted after the probes arriving after anything the probes
  // caused, so once the barrier is seen an empty frame-probe list means nothing got through.
  page("await shell.event.emit('barrier', 1);");
  ASSERT_TRUE(wait_until([&] { return !events("barrier").empty(); }));
  EXPECT_TRUE(events("frame-probe").empty());
}

TEST_F(ShellE2E, SecondLaunchBringsBackTheHiddenMainWindowAndExitsZero) {
  desktop_.store_token("e2e-token");
  auto shell = start(options());
  ASSERT_TRUE(wait_runner("running"));
  // Kept to check that the same runner survives hiding the window and the second launch.
  const auto runner_pid = static_cast<pid_t>(runner_status().value("pid", 0));

  std::vector<unsigned long> windows;
  // The list is assigned inside the predicate, so the windows of the successful poll are the ones
  // closed.
  ASSERT_TRUE(wait_until([&] { return !(windows = visible_windows_of(shell->pid())).empty(); }));
  // Each visible window is asked to close; the checks below show the shell hides it and keeps
  // running instead of exiting.
  for (auto w : windows) ASSERT_TRUE(request_close(w));
  ASSERT_TRUE(wait_until([&] { return visible_windows_of(shell->pid()).empty(); }));
  EXPECT_EQ(page("return await shell.window.getCurrent().isVisible();"), false);
  EXPECT_TRUE(shell->process().running());
  EXPECT_TRUE(alive(runner_pid));
  EXPECT_EQ(runner_status().value("state", ""), "running");

  // A second instance under the label "second", given a different platform URL on its command
  // line.
  Shell second(desktop_,
               ShellOptions{.platform_url = platform_->url(),
                            .args = {"--platform-url=http://127.0.0.1:9"},
                            .env = {}},
               "second");
  // The second instance exits with 0 on its own.
  EXPECT_EQ(second.process().wait(60s), 0) << second.stderr_text();
  ASSERT_TRUE(wait_until([&] { return !visible_windows_of(shell->pid()).empty(); }))
      << shell->stderr_text();
  EXPECT_EQ(page("return await shell.window.getCurrent().isVisible();"), true);
  // The first window still shows the first platform, so the second launch's URL did not navigate
  // it.
  EXPECT_EQ(page("return location.href;"), platform_->url() + "/");
  // Same pid: showing the window again did not restart the runner.
  EXPECT_EQ(runner_status().value("pid", 0), runner_pid);
}

TEST_F(ShellE2E, TrayQuitStopsALifelineRunnerGracefullyAndExitsZero) {
  desktop_.store_token("e2e-token");
  // With "honour" the fake runner exits when its stdin closes, logging one "stdin-eof" and then
  // one "exit".
  auto shell = start(options({{"FAKE_RUNNER_LIFELINE", "honour"}}));
  ASSERT_TRUE(wait_runner("running"));
  auto tray = TrayHost::find(desktop_.bus(), shell->pid());
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->click("Выход"));
  EXPECT_EQ(shell->process().wait(60s), 0) << shell->stderr_text();
  EXPECT_NE(shell->stderr_text().find("runner stopped gracefully (exit status: 0)"),
            std::string::npos)
      << shell->stderr_text();
  EXPECT_EQ(desktop_.runner_events("stdin-eof").size(), 1u);
  EXPECT_EQ(desktop_.runner_events("exit").size(), 1u);
}

TEST_F(ShellE2E, SecondQuitWhileTheRunnerStopsExitsAtOnce) {
  desktop_.store_token("e2e-token");
  // The runner would take far longer to stop than the second quit takes to arrive.
  auto shell = start(options({{"FAKE_RUNNER_LIFELINE", "delay:5000"}}));
  ASSERT_TRUE(wait_runner("running"));
  const auto runner_pid = static_cast<pid_t>(runner_status().value("pid", 0));
  auto tray = TrayHost::find(desktop_.bus(), shell->pid());
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->click("Выход"));
  // Waiting for "stdin-eof" makes the second quit land while the runner is still stopping.
  ASSERT_TRUE(wait_until([&] { return !desktop_.runner_events("stdin-eof").empty(); }))
      << shell->stderr_text();
  ASSERT_TRUE(tray->click("Выход"));
  EXPECT_EQ(shell->process().wait(60s), 0) << shell->stderr_text();
  // Killed by the final exit event, not stopped by itself.
  EXPECT_EQ(shell->stderr_text().find("runner stopped gracefully"), std::string::npos)
      << shell->stderr_text();
  // No "exit" logged by the runner, yet its process goes away: it was killed, and `gone` allows up
  // to 5s for it to be reaped.
  EXPECT_TRUE(desktop_.runner_events("exit").empty());
  EXPECT_TRUE(gone(runner_pid));
}

TEST_F(ShellE2E, ApplicationMenuQuitKillsTheRunnerAtOnce) {
  desktop_.store_token("e2e-token");
  auto shell = start(options({{"FAKE_RUNNER_LIFELINE", "honour"}}));
  ASSERT_TRUE(wait_runner("running"));
  const auto runner_pid = static_cast<pid_t>(runner_status().value("pid", 0));
  // Quit from the application menu on the bus: unlike the tray's quit, the runner's stdin is not
  // closed first and the runner is killed, even with "honour".
  ASSERT_TRUE(activate_app_menu(desktop_.bus(), shell->pid(), "quit"));
  EXPECT_EQ(shell->process().wait(60s), 0) << shell->stderr_text();
  EXPECT_TRUE(desktop_.runner_events("stdin-eof").empty());
  EXPECT_TRUE(desktop_.runner_events("exit").empty());
  EXPECT_TRUE(gone(runner_pid));
}

// dunst on the test's bus plays the notification centre; `dunstctl action 0` is the click.
class NotificationE2E : public ShellE2E {
 protected:
  void SetUp() override {
    ShellE2E::SetUp();
    // The base SetUp can skip the test; dunst is then not started.
    if (IsSkipped()) return;
    desktop_.bus().start_dunst(desktop_.temp().path / "dunst.log");
  }
  // Runs dunstctl against the test's bus, with its output in dunstctl.out; a wait that gives no
  // status (e.g. a timeout) yields -1.
  int dunstctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"dunstctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, environment({{"DBUS_SESSION_BUS_ADDRESS", desktop_.bus().address()}}),
              desktop_.temp().path / "dunstctl.out", desktop_.temp().path / "dunstctl.err");
    return p.wait(30s).value_or(-1);
  }
  // The number of notifications on screen, parsed from dunstctl.out; -1 if the command failed, and
  // atoi reads text without a number as 0.
  int displayed() {
    if (dunstctl({"count", "displayed"}) != 0) return -1;
    return std::atoi(read_file(desktop_.temp().path / "dunstctl.out").c_str());
  }
  // Shows one notification from the page, clicks its body and closes it.
  void show_and_click(const std::string& options_js) {
    // Waits for exactly one notification, clicks it with action 0, closes all and waits for zero,
    // so each call starts from an empty screen.
    page("await shell.notification.sendNotification(" + options_js + ");");
    ASSERT_TRUE(wait_until([&] { return displayed() == 1; })) << options_js;
    ASSERT_EQ(dunstctl({"action", "0"}), 0);
    ASSERT_EQ(dunstctl({"close-all"}), 0);
    ASSERT_TRUE(wait_until([&] { return displayed() == 0; }));
  }
};

TEST_F(NotificationE2E, ClickDeliversTheLinkOfNotificationsThatCarryOne) {
  auto shell = start(options());
  listen("desktop://notification-clicked");
  // Calling the shell's notify command directly is refused by the ACL; the page sends
  // notifications through the notification plugin.
  auto refused = platform_->eval(
      kMainPage, "return await shell.invoke('desktop_notify', {title: 't', body: 'b'});");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "Command desktop_notify not allowed by ACL");

  // Three notifications: without extra data, with a number as quorb_url, and with a string
  // quorb_url.
  show_and_click("{title: 'plain', body: 'no link'}");
  show_and_click("{title: 'number', body: 'b', extra: {quorb_url: 7}}");
  show_and_click("{title: 'link', body: 'b', extra: {quorb_url: ' https://x.test/p?q=1'}}");
  ASSERT_TRUE(wait_until([&] { return !events("desktop://notification-clicked").empty(); }))
      << shell->stderr_text();
  // A barrier: an event sent after the clicks arrives after anything they caused.
  listen("barrier");
  page("await shell.event.emit('barrier', 1);");
  ASSERT_TRUE(wait_until([&] { return !events("barrier").empty(); }));
  // Only the string link gives a click event, delivered unchanged with its leading space.
  EXPECT_EQ(events("desktop://notification-clicked"), std::vector<Json>{" https://x.test/p?q=1"});
}

// Pages of an origin that is neither the built-in platform nor a development origin.
TEST(ShellE2EForeignOrigin, UnrelatedOriginIsRefusedEveryCall) {
  REQUIRE_DESKTOP();
  Desktop desktop;
  Platform foreign(0, desktop.temp().path / "platform");
  // The shell is pointed straight at the foreign platform's URL.
  Shell shell(desktop, ShellOptions{.platform_url = foreign.url(), .args = {}, .env = {}});
  ASSERT_TRUE(foreign.wait_ready(kMainPage, 60s)) << shell.stderr_text();
  struct Case {
    std::string call, command;
  };
  const Case cases[] = {
      {"shell.invoke('runner_status')", "runner_status"},
      {"shell.invoke('desktop_shell_info')", "desktop_shell_info"},
      {"shell.event.listen('runner-state', () => {})", "plugin:event|listen"},
      {"shell.window.getCurrent().isVisible()", "plugin:window|is_visible"},
      {"shell.invoke('plugin:window|show')", "plugin:window|show"},
  };
  // Every call must reject with the ACL text as a string; plugin calls are named by their plugin
  // command, e.g. event.listen is "plugin:event|listen".
  for (const auto& c : cases) {
    auto r = foreign.eval(kMainPage, "return await " + c.call + ";");
    ASSERT_TRUE(r) << c.call;
    EXPECT_EQ((*r)["ok"], false) << c.call;
    EXPECT_EQ((*r)["error"], "Command " + c.command + " not allowed by ACL") << c.call;
    EXPECT_EQ((*r)["errorType"], "string") << c.call;
  }
}

TEST(ShellE2EStartUp, FailuresEndWithExitCode101AndTheirText) {
  REQUIRE_DESKTOP();
  struct Case {
    std::string url, text;
  };
  // A scheme other than http(s), and a URL whose bracketed host is not closed; the second case
  // matches only the text's prefix.
  const Case cases[] = {
      {"ftp://files.example", "platform url must be http(s), got ftp"},
      {"http://[::1", "platform url: "},
  };
  for (const auto& c : cases) {
    Desktop desktop;
    Shell shell(desktop, ShellOptions{.platform_url = c.url, .args = {}, .env = {}});
    // Each bad URL must end the shell with exit code 101 and name its failure on stderr.
    EXPECT_EQ(shell.process().wait(60s), 101) << c.url;
    EXPECT_NE(shell.stderr_text().find(c.text), std::string::npos) << c.url << ":\n"
                                                                   << shell.stderr_text();
  }
}

}  // namespace
}  // namespace e2e
