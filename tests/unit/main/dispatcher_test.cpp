/*
 * Exercises the shell's command dispatch. `command_names` is checked as a set, and `take_args` is
 * checked against a table of argument specs and exact error texts. `invoke_handler` runs against a
 * fake app whose respond callback stores every answer in a shared `Answers`. Synchronous commands
 * answer before `invoke_handler` returns, while asynchronous ones answer later from their task.
 * The picker test shows that open folder dialogs leave the blocking pool free.
 */
#include "main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

#include "chrome/chrome.hpp"
#include "fake_shell/fake_shell.hpp"
#include "main/tabs.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

using shell::ArgKind;
using shell::ArgSpec;
using util::Json;
using window_shell::Result;

namespace {

// One page call and what it was answered.
struct Answers {
  // Guards `got`, because answers from asynchronous commands are pushed from other threads.
  std::mutex m;
  std::vector<Result<Json>> got;
  std::size_t count() {
    std::lock_guard lock(m);
    return got.size();
  }
  // `at(0)` throws when nothing has been answered yet, so callers check `count` first or use
  // `await_answer`.
  Result<Json> first() {
    std::lock_guard lock(m);
    return got.at(0);
  }
};

// Each respond closure keeps its own copy of the `answers` pointer, so an answer arriving late
// still has somewhere to go even after the fixture is gone.
struct DispatchFixture : ::testing::Test {
  fake::FakeApp app;
  std::shared_ptr<fake::FakeWindow> main_window = app.add_window("main");
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();

  // Only chrome and drop-ack state are registered. `MissingStateIsReportedNotCrashed` depends on
  // the runner's state being absent.
  void SetUp() override {
    app.manage(std::make_shared<chrome::ChromeState>());
    app.manage(std::make_shared<shell::DropAckState>());
  }
  bool call(const std::string& command, Json args = Json::object()) {
    window_shell::Invoke invoke;
    invoke.command = command;
    invoke.args = std::move(args);
    invoke.window = main_window;
    invoke.webview_label = "main";
    invoke.respond = [a = answers](Result<Json> r) {
      std::lock_guard lock(a->m);
      a->got.push_back(std::move(r));
    };
    // Returns whether the name was handled at all. Unknown names return false and never call
    // `respond`.
    return shell::invoke_handler(app, std::move(invoke));
  }
  Result<Json> await_answer() {
    EXPECT_TRUE(test::wait_until([&] { return answers->count() > 0; }));
    // Returns an error instead of calling `first`, which would throw on an empty list.
    if (answers->count() == 0) return std::unexpected(std::string("no answer"));
    return answers->first();
  }
};

}  // namespace

TEST(CommandTable, HoldsTheShellCommands) {
  const std::set<std::string_view> expected{
      "pick_folder",
      "runner_status",
      "desktop_logout",
      "desktop_notify",
      "desktop_session",
      "desktop_ack_drop",
      "disconnect_device",
      "desktop_set_theme",
      "desktop_claim_tab",
      "desktop_login_wait",
      "desktop_shell_info",
      "desktop_detach_tab",
      "desktop_login_start",
      "desktop_device_info",
      "desktop_cancel_login",
      "desktop_save_session",
      "desktop_window_state",
      "desktop_window_close",
      "desktop_route_tab_drop",
      "desktop_window_minimize",
      "desktop_set_window_surface",
      "desktop_window_is_maximized",
      "desktop_window_toggle_maximize",
  };
  auto names = shell::command_names();
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), expected);
  // Comparing sizes catches a name listed twice, which the set comparison above would hide.
  EXPECT_EQ(names.size(), expected.size()) << "a name appears twice";
}

// Each case names a spec table, a command and JSON arguments, then either the values expected in
// table order or the exact refusal text. Errors name the first failing key in table order.
TEST(TakeArgs, PageBridgeRules) {
  const std::vector<ArgSpec> drop{{"requestId", ArgKind::Text}, {"accepted", ArgKind::Boolean}};
  const std::vector<ArgSpec> theme{{"theme", ArgKind::Text}, {"background", ArgKind::OptionalText}};
  using V = std::vector<shell::ArgValue>;
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    const std::vector<ArgSpec>* specs;
    const char* command;
    const char* args;   // JSON text
    V values;           // when accepted
    std::string error;  // when refused
  };
  const std::vector<ArgSpec> none;
  const std::vector<Case> cases{
      {"all present", &drop, "desktop_ack_drop", R"({"requestId":"r1","accepted":true})",
       V{std::string("r1"), true}, ""},
      {"extra keys ignored", &drop, "desktop_ack_drop",
       R"({"requestId":"r1","accepted":false,"x":5})", V{std::string("r1"), false}, ""},
      {"texts passed untrimmed", &theme, "desktop_set_theme", R"({"theme":" dark "})",
       V{std::string(" dark "), Opt()}, ""},
      {"optional null is no value", &theme, "desktop_set_theme",
       R"({"theme":"dark","background":null})", V{std::string("dark"), Opt()}, ""},
      {"optional present", &theme, "desktop_set_theme", R"({"theme":"dark","background":"#fff"})",
       V{std::string("dark"), Opt("#fff")}, ""},
      {"no arguments accept an empty object", &none, "desktop_session", "{}", V{}, ""},
      {"no arguments accept anything", &none, "desktop_session", R"({"x":1})", V{}, ""},
      {"missing required key", &drop, "desktop_ack_drop", R"({"requestId":"r1"})", V{},
       "invalid args `accepted` for command `desktop_ack_drop`: command desktop_ack_drop missing "
       "required key accepted"},
      {"boolean given as string", &drop, "desktop_ack_drop",
       R"({"requestId":"r1","accepted":"true"})", V{},
       "invalid args `accepted` for command `desktop_ack_drop`: invalid type: string \"true\", "
       "expected a "
       "boolean"},
      {"null for a required text", &drop, "desktop_ack_drop",
       R"({"requestId":null,"accepted":true})", V{},
       "invalid args `requestId` for command `desktop_ack_drop`: invalid type: null, expected a "
       "string"},
      {"number for an optional text", &theme, "desktop_set_theme",
       R"({"theme":"dark","background":5})", V{},
       "invalid args `background` for command `desktop_set_theme`: invalid type: integer `5`, "
       "expected a "
       "string"},
      {"first failure in table order", &drop, "desktop_ack_drop", "{}", V{},
       "invalid args `requestId` for command `desktop_ack_drop`: command desktop_ack_drop missing "
       "required key requestId"},
      {"key names are case-sensitive", &drop, "desktop_ack_drop",
       R"({"requestid":"r1","accepted":true})", V{},
       "invalid args `requestId` for command `desktop_ack_drop`: command desktop_ack_drop missing "
       "required key requestId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = shell::take_args(c.command, Json::parse(c.args), *c.specs);
    // An empty expected error marks a case that must be accepted.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.values);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Names are matched exactly: a different case, surrounding spaces, a prefix, the empty name and
// plugin-style names are all left unhandled.
TEST_F(DispatchFixture, OtherNamesAreNotHandled) {
  for (const char* name : {"Desktop_session", "desktop_session ", " desktop_session",
                           "DESKTOP_SESSION", "desktop", "", "plugin:event|listen"}) {
    EXPECT_FALSE(call(name)) << name;
  }
  EXPECT_EQ(answers->count(), 0u);
}

TEST_F(DispatchFixture, SyncCommandsAreAnsweredBeforeReturn) {
  // The unknown argument is ignored, and the answer is null once the window is minimised.
  ASSERT_TRUE(call("desktop_window_minimize", {{"unused", true}}));
  ASSERT_EQ(answers->count(), 1u);
  EXPECT_EQ(answers->first(), Json(nullptr));
  EXPECT_TRUE(main_window->minimized);

  answers->got.clear();
  ASSERT_TRUE(call("desktop_window_toggle_maximize"));
  ASSERT_EQ(answers->count(), 1u);
  EXPECT_EQ(answers->first(), Json(true));
}

// The window's call log does not grow, which shows the body never ran after the argument check
// refused the call.
TEST_F(DispatchFixture, SyncArgumentFailureSkipsTheBody) {
  auto calls_before = main_window->calls.size();
  ASSERT_TRUE(call("desktop_set_window_surface", {{"mode", "vibrant"}}));
  ASSERT_EQ(answers->count(), 1u);
  EXPECT_EQ(answers->first().error(),
            "invalid args `dark` for command `desktop_set_window_surface`: command "
            "desktop_set_window_surface missing required key dark");
  EXPECT_EQ(main_window->calls.size(), calls_before);

  answers->got.clear();
  ASSERT_TRUE(call("desktop_set_window_surface", {{"mode", "opaque"}, {"dark", false}}));
  ASSERT_EQ(answers->count(), 1u);
  // With both keys present, the answer echoes the requested mode.
  EXPECT_EQ(answers->first(), Json("opaque"));
}

TEST_F(DispatchFixture, BodyErrorsAreRejectionsUnchanged) {
  main_window->fail("minimize", "no window manager");
  ASSERT_TRUE(call("desktop_window_minimize"));
  ASSERT_EQ(answers->count(), 1u);
  ASSERT_FALSE(answers->first().has_value());
  // The body's error text is passed through inside the rejection.
  EXPECT_NE(answers->first().error().find("no window manager"), std::string::npos);
}

TEST_F(DispatchFixture, AsyncArgumentFailureIsAnsweredByTheTask) {
  // The task takes the arguments, so the rejection comes from it, exactly once.
  ASSERT_TRUE(
      call("desktop_route_tab_drop", {{"orgSlug", "acme"}, {"path", "/p"}, {"title", "T"}}));
  // The answer arrives asynchronously, so it is awaited rather than counted straight after the
  // call.
  auto got = await_answer();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "invalid args `sourceLabel` for command `desktop_route_tab_drop`: command "
            "desktop_route_tab_drop missing required key sourceLabel");
  EXPECT_EQ(answers->count(), 1u);
}

TEST_F(DispatchFixture, OpenFolderPickersHoldNoThreadOfTheBlockingPool) {
  // More pickers than the blocking pool has threads, all left open.
  constexpr std::size_t kPickers = 40;
  // Each call must be handled and left pending; the argument is ignored.
  for (std::size_t i = 0; i < kPickers; ++i) ASSERT_TRUE(call("pick_folder", {{"ignored", 1}}));
  EXPECT_TRUE(test::wait_until([&] { return app.open_pickers() == kPickers; }))
      << app.open_pickers() << " pickers came up";

  // A job of the pool, as the token exchange and the runner's capability probe are, still runs.
  auto job = [] { return 7; };
  // Runs on its own thread, so a held pool would show up as a timeout here rather than hang the
  // test thread.
  auto pooled = std::async(std::launch::async,
                           [&] { return runtime::block_on(runtime::spawn_blocking(job)); });
  EXPECT_EQ(pooled.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the blocking pool is held by the open pickers";
  // No picker has answered while every dialog stays open.
  EXPECT_EQ(answers->count(), 0u);

  // Closed at last: every call gets its own answer, the folder or null.
  // No early return before they are: a held pool would keep `pooled` from ever ending.
  for (std::size_t i = 0; i < kPickers; ++i) {
    // Each close needs at least one open picker, so the loop waits for one before closing.
    EXPECT_TRUE(test::wait_until([&] { return app.open_pickers() > 0; }));
    // Odd i chooses the folder and even i cancels, so the 40 closes split 20 and 20.
    EXPECT_TRUE(app.close_picker(i % 2 ? std::optional<std::filesystem::path>("/home/user/projects")
                                       : std::nullopt));
  }
  ASSERT_TRUE(test::wait_until([&] { return answers->count() == kPickers; }));
  EXPECT_EQ(pooled.get(), 7);
  // Held while counting, because late answers could still be pushed from other threads.
  std::lock_guard lock(answers->m);
  std::size_t chosen = std::count(answers->got.begin(), answers->got.end(),
                                  Result<Json>(Json("/home/user/projects")));
  std::size_t cancelled =
      std::count(answers->got.begin(), answers->got.end(), Result<Json>(Json(nullptr)));
  EXPECT_EQ(chosen, kPickers / 2);
  EXPECT_EQ(cancelled, kPickers / 2);
}

TEST_F(DispatchFixture, NotifyTreatsNullUrlAsAbsent) {
  // The explicit null url is accepted as if the key were missing, so the notification carries no
  // extra data.
  ASSERT_TRUE(call("desktop_notify", {{"title", "T"}, {"body", "B"}, {"url", nullptr}}));
  ASSERT_EQ(answers->count(), 1u);
  EXPECT_EQ(answers->first(), Json(true));
  ASSERT_EQ(app.notifications.size(), 1u);
  EXPECT_TRUE(app.notifications[0].extra.empty());
}

TEST_F(DispatchFixture, MissingStateIsReportedNotCrashed) {
  // Runner state was never registered, so the command answers with an error.
  ASSERT_TRUE(call("runner_status"));
  ASSERT_EQ(answers->count(), 1u);
  EXPECT_FALSE(answers->first().has_value());
}
