// The page bridge on the fake shell: the gate in front of everything, routing to the command
// areas and to the shell's dispatcher, malformed messages, answers, and event delivery only to
// pages whose listening was admitted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fake_shell/fake_shell.hpp"
#include "manifest/app_context.hpp"
#include "window_shell/areas.hpp"
#include "window_shell/bridge.hpp"

namespace {

using namespace window_shell;
using bridge::Bridge;
namespace fs = std::filesystem;

// The address of an admitted page: the platform origin with a path and a query. kDev is a local
// development origin that the gate admits for some commands only, and kForeign is an origin it
// refuses.
const std::string kLocal = std::string(VELMORA_PLATFORM_URL) + "/org/tab?x=1";
const std::string kDev = "http://localhost:5173/any/path?q=1";
const std::string kForeign = "https://elsewhere.example/";

// If the manifest context cannot be built, this records a non-fatal failure and returns a default
// context. The fixture still constructs, and the failure is reported without aborting setup.
manifest::AppContext built_context() {
  auto context = manifest::build_context();
  if (!context) ADD_FAILURE() << context.error();
  return context ? std::move(*context) : manifest::AppContext{};
}

// The relay's secret of the calling document.
const std::string kDocument = "0123456789abcdef0123456789abcdef";

// A call of the page API: its page address and its document's secret, then its request.
std::string relayed(const std::string& url, const std::string& document,
                    const std::string& request) {
  // The relay's message is three parts joined by line breaks: address, secret, request. Everything
  // after the second break is the request, so a line break inside the JSON stays in the request
  // and cannot start a new part.
  return url + "\n" + document + "\n" + request;
}
std::string message(const std::string& cmd, const Json& args, const std::string& url,
                    const std::string& document = kDocument) {
  // dump() writes compact JSON on one line, so a request built here never adds a line break of its
  // own.
  return relayed(url, document, Json{{"cmd", cmd}, {"args", args}}.dump());
}

// The answer to a call: {ok, value} or {ok: false, error}.
Json answer_of(const std::string& text) {
  // A parse failure throws, which gtest reports as a failed test. Every answer must have exactly
  // two keys: "ok" with either "value" or "error".
  Json reply = Json::parse(text);
  EXPECT_EQ(reply.size(), 2u) << text;
  return reply;
}

// Waits until `done` holds, for up to ten seconds.
template <class F>
bool eventually(F done) {
  // 1000 waits of 10 ms each make the ten seconds. The last check after the loop counts a
  // condition that became true during the final sleep.
  for (int i = 0; i < 1000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// A fake app with three windows and a bridge whose invoke handler logs each command it receives.
// The handler then defers to `own`, which a test may replace at any time, because the handler
// reads the member on every call.
struct BridgeTest : ::testing::Test {
  fake::FakeApp app{built_context()};
  Hooks hooks;
  std::unique_ptr<Bridge> bridge;
  std::vector<std::string> dispatched;  // own commands that reached invoke_handler
  // By default a command that reaches the dispatcher is claimed (true). It is answered with its
  // arguments and the calling window's label, so tests can see which window the bridge reported.
  std::function<bool(Invoke&)> own = [](Invoke& call) {
    call.respond(Json{{"echo", call.args}, {"window", call.window->label()}});
    return true;
  };

  void SetUp() override {
    // The windows' grants differ: the gate test shows that "other" is refused desktop_shell_info
    // while "main" and "tab-3" are admitted.
    for (const char* label : {"main", "tab-3", "other"}) app.add_window(label);
    // Captures `this`, so reassigning `own` later in a test changes how the already-built bridge's
    // dispatched calls are answered.
    hooks.invoke_handler = [this](App&, Invoke call) {
      dispatched.push_back(call.command);
      return own(call);
    };
    // The bridge is created after the windows exist and after the hook is set.
    bridge = std::make_unique<Bridge>(app, hooks);
    // Main's relay tells kDocument at kLocal before any call. set_ready then releases the bridge,
    // since calls handled before it are held (see CallsBeforeSetupAreHeldAndServedInOrder).
    bridge->add_document("main", kLocal + "\n" + kDocument);
    bridge->set_ready();
  }

  // The answer that the page API receives for its call, parsed; empty when not (yet) answered.
  // Unless `unknown`, the window's relay has first told the shell of the call's document, as it
  // does at every document's start.
  Json send(const std::string& window, const std::string& raw, bool unknown = false) {
    // Tells the bridge the first two lines of the raw message, the address and the secret. For
    // "A\nS\n{..}", url is 1 and the second find gives 3, so "A\nS" is told. With no second break,
    // find returns npos and the whole string is told.
    if (auto url = raw.find('\n'); !unknown && url != std::string::npos)
      bridge->add_document(window, raw.substr(0, raw.find('\n', url + 1)));
    Json answer;
    // The answer callback may not run during handle(), for example when the call is held or
    // answered later. In that case `answer` stays null, which is the "not yet answered" result.
    bridge->handle(window, raw, [&answer](std::string text) { answer = answer_of(text); });
    return answer;
  }
  // Sends a well-formed call whose document is first told to the window. By default the call comes
  // from main at kLocal under kDocument.
  Json call(const std::string& cmd, const Json& args = Json::object(),
            const std::string& url = kLocal, const std::string& window = "main",
            const std::string& document = kDocument) {
    return send(window, message(cmd, args, url, document));
  }
  // Builds the two answer shapes that answer_of expects, for comparing whole answers.
  static Json ok(const Json& value) { return Json{{"ok", true}, {"value", value}}; }
  static Json error(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }
};

// Each case gives the command, the page address and the calling window, with the exact answer and
// whether the call reached the dispatcher. Every refusal is an ACL error that never reaches it.
// Names are matched case-sensitively, so Desktop_Shell_Info is refused.
TEST_F(BridgeTest, GateDecidesBeforeAnyRouting) {
  struct Case {
    std::string cmd, url, window;
    Json expected;
    bool reaches_dispatcher;
  };
  const Case cases[] = {
      {"desktop_shell_info", kLocal, "main", ok({{"echo", {{"k", 1}}}, {"window", "main"}}), true},
      {"desktop_shell_info", kDev, "tab-3", ok({{"echo", {{"k", 1}}}, {"window", "tab-3"}}), true},
      {"desktop_notify", kLocal, "main", error("Command desktop_notify not allowed by ACL"), false},
      {"desktop_login", kLocal, "main", error("Command desktop_login not allowed by ACL"), false},
      {"Desktop_Shell_Info", kLocal, "main", error("Command Desktop_Shell_Info not allowed by ACL"),
       false},
      {"desktop_shell_info", kLocal, "other",
       error("Command desktop_shell_info not allowed by ACL"), false},
      {"runner_status", kForeign, "main", error("Command runner_status not allowed by ACL"), false},
      {"plugin:event|listen", kForeign, "main",
       error("Command plugin:event|listen not allowed by ACL"), false},
      {"plugin:window|show", kDev, "main", error("Command plugin:window|show not allowed by ACL"),
       false},
      {"plugin:window|close", kLocal, "main",
       error("Command plugin:window|close not allowed by ACL"), false},
  };
  // Forward and back again: a decision the bridge remembers for a page's address must not
  // outlive that address, nor pass to another window or command.
  for (int pass = 0; pass < 2; ++pass) {
    // On the second pass the cases run in reverse: with ten cases, i=0 picks index 9. Each call
    // thus follows a different predecessor, and a remembered decision that leaked across address,
    // window or command would show up.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[pass ? std::size(cases) - 1 - i : i];
      // Cleared per case, so reaches_dispatcher checks only this call.
      dispatched.clear();
      EXPECT_EQ(call(c.cmd, {{"k", 1}}, c.url, c.window), c.expected)
          << c.cmd << " from " << c.url << " in " << c.window << ", pass " << pass;
      EXPECT_EQ(!dispatched.empty(), c.reaches_dispatcher) << c.cmd;
    }
  }
}

// A refused call gets the ACL error whatever its arguments, even arguments the command itself
// would reject.
TEST_F(BridgeTest, GateComesBeforeTheArguments) {
  struct Case {
    std::string cmd, url;
  };
  // A refused origin, and a command that the development origin is refused.
  const Case refused[] = {
      {"runner_status", kForeign}, {"plugin:event|listen", kForeign}, {"plugin:window|show", kDev}};
  for (const Case& c : refused) {
    // Null, an array and a string: none is an object, so argument parsing would fail if it ran
    // before the gate.
    for (const Json& args : {Json(nullptr), Json::array({1, 2}), Json("text")}) {
      EXPECT_EQ(call(c.cmd, args, c.url), error("Command " + c.cmd + " not allowed by ACL"))
          << c.cmd << " from " << c.url << " with " << args.dump();
    }
  }
  // A name that is not text is still a name the gate refuses.
  EXPECT_EQ(send("main", relayed(kForeign, "d", R"({"cmd":5,"args":null})")),
            error("Command 5 not allowed by ACL"));
  // Here the document "d" is told by send(), so these calls pass the document check and are
  // stopped by the gate alone.
  EXPECT_EQ(send("main", relayed(kLocal, "d", R"({"cmd":true,"args":{}})")),
            error("Command true not allowed by ACL"));
  EXPECT_TRUE(dispatched.empty());
  // Only an admitted call has its arguments read.
  EXPECT_EQ(call("runner_status", "text"),
            error("invalid args for command `runner_status`: invalid type: string \"text\", "
                  "expected a map"));
}

// Window and app commands are answered by the bridge's own areas and never reach the dispatcher.
TEST_F(BridgeTest, AdmittedCallsReachTheirAreaOrTheDispatcher) {
  // The title answer is read from the window's settings, so setting it here fixes the expected
  // value.
  app.window("main")->settings.title = "Velmora";
  EXPECT_EQ(call("plugin:window|title"), ok("Velmora"));
  EXPECT_EQ(call("plugin:app|name"), ok(app.context().package.name));
  EXPECT_EQ(call("plugin:app|identifier"), ok(app.context().config.identifier));
  // start_dragging is admitted from the development origin and recorded in the fake window's call
  // log.
  EXPECT_EQ(call("plugin:window|start_dragging", Json::object(), kDev), ok(nullptr));
  EXPECT_EQ(app.window("main")->calls.back(), "start_dragging");
  EXPECT_TRUE(dispatched.empty()) << "window-shell commands never reach the dispatcher";

  // Menu and tray commands pass the gate but are answered as unsupported rather than dispatched.
  EXPECT_EQ(call("plugin:menu|new"),
            error("Command plugin:menu|new is not supported by this window shell"));
  EXPECT_EQ(call("plugin:tray|new"),
            error("Command plugin:tray|new is not supported by this window shell"));

  // A dispatcher that does not claim the call makes the bridge answer "not found".
  own = [](Invoke&) { return false; };
  EXPECT_EQ(call("runner_status"), error("Command runner_status not found"));
}

// Reads come from the fake window's fields; the maximize toggle flips the state each time it is
// called.
TEST_F(BridgeTest, WindowAreaReportsStateAndFailures) {
  auto main = app.window("main");
  main->scale = 2;
  main->position = {1600, 800};
  EXPECT_EQ(call("plugin:window|scale_factor"), ok(2.0));
  EXPECT_EQ(call("plugin:window|outer_position"), ok({{"x", 1600}, {"y", 800}}));
  EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), ok(nullptr));
  EXPECT_EQ(call("plugin:window|is_maximized"), ok(true));
  EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), ok(nullptr));
  EXPECT_EQ(call("plugin:window|is_maximized"), ok(false));
  // An injected failure's text is passed to the page verbatim as the error.
  main->fail("is_visible", "gone away");
  EXPECT_EQ(call("plugin:window|is_visible"), error("gone away"));
  // The labels come back in sorted order, not in the order add_window was called (main, tab-3,
  // other).
  EXPECT_EQ(call("plugin:window|get_all_windows"), ok({"main", "other", "tab-3"}));
}

// A handle's label names the window a command acts on; the calling window's grants decide.
TEST_F(BridgeTest, WindowCommandsActOnTheWindowTheirLabelNames) {
  // The tab's values differ from main's in every queried field, so an answer taken from the wrong
  // window would be caught.
  auto main = app.window("main");
  auto tab = app.window("tab-3");
  main->position = {10, 20};
  tab->position = {700, 300};
  tab->size = {640, 480};
  tab->scale = 2;
  tab->visible = false;
  tab->settings.title = "Tab three";
  const Json to_tab = {{"label", "tab-3"}};
  struct Query {
    std::string cmd;
    Json tab_answer;
  };
  const Query queries[] = {
      {"outer_position", {{"x", 700}, {"y", 300}}},
      {"outer_size", {{"width", 640}, {"height", 480}}},
      {"inner_size", {{"width", 640}, {"height", 480}}},
      {"scale_factor", 2.0},
      {"is_visible", false},
      {"title", "Tab three"},
  };
  // Each query gives the tab's answer whether main or the tab itself asks.
  for (const Query& q : queries) {
    EXPECT_EQ(call("plugin:window|" + q.cmd, to_tab), ok(q.tab_answer)) << q.cmd;
    // The same call from the tab's page names the tab too.
    EXPECT_EQ(call("plugin:window|" + q.cmd, to_tab, kLocal, "tab-3"), ok(q.tab_answer)) << q.cmd;
  }
  // The reverse direction also works: the tab asks about main, which the fake reports as visible.
  EXPECT_EQ(call("plugin:window|is_visible", {{"label", "main"}}, kLocal, "tab-3"), ok(true));

  // Each action must land only in the named window's call log; the caller's log stays empty.
  for (const char* action : {"show", "hide", "set_focus", "start_dragging"}) {
    main->calls.clear();
    tab->calls.clear();
    EXPECT_EQ(call(std::string("plugin:window|") + action, to_tab), ok(nullptr)) << action;
    EXPECT_EQ(tab->calls, std::vector<std::string>{action});
    EXPECT_TRUE(main->calls.empty()) << action << " reached the calling window";
  }
  EXPECT_EQ(call("plugin:window|internal_toggle_maximize", to_tab), ok(nullptr));
  EXPECT_TRUE(tab->maximized);
  EXPECT_FALSE(main->maximized);
  tab->fail("is_minimized", "tab gone away");
  EXPECT_EQ(call("plugin:window|is_minimized", to_tab), error("tab gone away"));

  // Without a label: the calling window.
  EXPECT_EQ(call("plugin:window|outer_position"), ok({{"x", 10}, {"y", 20}}));
  // A label of no window is an error, never the caller's state.
  EXPECT_EQ(call("plugin:window|outer_position", {{"label", "tab-9"}}),
            error("window tab-9 not found"));
  // Cleared so the check below proves that an unknown label stops the action before it touches any
  // window.
  main->calls.clear();
  EXPECT_EQ(call("plugin:window|hide", {{"label", "tab-9"}}), error("window tab-9 not found"));
  EXPECT_TRUE(main->calls.empty());
  // A label that is not a string fails argument parsing with the command's own name in the text.
  EXPECT_EQ(call("plugin:window|is_visible", {{"label", 3}}),
            error("invalid args `label` for command `is_visible`: invalid type: integer `3`, "
                  "expected a string"));

  // The gate decides by the calling window and page, whatever window the label names.
  tab->calls.clear();
  // The development origin is refused `show` even when the label names another window, because the
  // gate judges the caller.
  EXPECT_EQ(call("plugin:window|show", to_tab, kDev),
            error("Command plugin:window|show not allowed by ACL"));
  // "other" is refused `hide` even on main, a window whose own page may hide windows.
  EXPECT_EQ(call("plugin:window|hide", {{"label", "main"}}, kLocal, "other"),
            error("Command plugin:window|hide not allowed by ACL"));
  // No page may minimise a window through a handle, its own or another's.
  EXPECT_EQ(call("plugin:window|minimize", to_tab),
            error("Command plugin:window|minimize not allowed by ACL"));
  // None of the three refused calls reached the tab.
  EXPECT_TRUE(tab->calls.empty());
}

// The cases cover each missing part, JSON that is not an object, trailing text, a non-string or
// absent name, duplicate keys, bad arguments, nesting deeper than the limit, and a message over
// kMaxMessageBytes.
TEST_F(BridgeTest, MalformedMessagesAreAnsweredAndTheBridgeGoesOn) {
  // 200 levels of nested arrays, deeper than the bridge accepts, as the expected "nested deeper
  // than" text shows.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // Wraps a request body under the admitted address and the told document.
  auto request = [](const std::string& body) { return relayed(kLocal, kDocument, body); };
  struct Case {
    std::string raw, prefix;
  };
  const Case cases[] = {
      {"", "invalid message: the page address is missing"},
      {kLocal, "invalid message: the page address is missing"},
      {kLocal + "\n" + kDocument, "invalid message: the document is missing"},
      {request(""), "invalid message: "},
      {request("not json"), "invalid message: "},
      {request("[1,2]"), "invalid message: not a JSON object"},
      {request("{} x"), "invalid message: "},
      {request(R"({"cmd":null,"args":{}})"), "invalid message: the command name is not a string"},
      {request(R"({"cmd":["a"],"args":{}})"), "invalid message: the command name is not a string"},
      {request(R"({"args":{}})"), "invalid message: the command name is not a string"},
      {request(R"({"cmd":"a","cmd":"b","args":{}})"), "invalid message: "},
      {message("plugin:app|name", "text", kLocal), "invalid args for command `plugin:app|name`: "},
      {message("plugin:app|name", nullptr, kLocal), "invalid args for command `plugin:app|name`: "},
      {message("plugin:app|name", {{"deep", Json::parse(deep)}}, kLocal),
       "invalid message: nested deeper than"},
      {message("plugin:app|name", {{"s", std::string(bridge::kMaxMessageBytes, 'x')}}, kLocal),
       "invalid message: "},
  };
  // Each malformed message must still get an error answer with the listed prefix.
  for (const Case& c : cases) {
    Json answer = send("main", c.raw);
    // value("ok", true) defaults to true, so a null answer (nothing sent back) fails here rather
    // than passing.
    ASSERT_EQ(answer.value("ok", true), false) << c.raw.substr(0, 80);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.prefix)) << answer["error"];
  }
  EXPECT_TRUE(dispatched.empty());
  // After all the faults, a valid call is still served, so no malformed message left the bridge
  // stuck.
  EXPECT_EQ(call("plugin:app|version"), ok(app.context().package.version));
  // Absent arguments count as the empty object.
  EXPECT_EQ(send("main", request(R"({"cmd":"plugin:app|version"})")),
            ok(app.context().package.version));
  // The page cannot supply the address: the lines of its request after the secret are all
  // JSON, where a line break is white space or a fault.
  EXPECT_EQ(send("main", relayed(kForeign, kDocument, "{\"cmd\":\n\"runner_status\"}")),
            error("Command runner_status not allowed by ACL"));
  // The forged lines make the request part non-JSON, so the message is rejected. The real address,
  // kForeign, is never replaced by the kLocal inside the request.
  Json forged =
      send("main", relayed(kForeign, kDocument,
                           kLocal + "\n" + kDocument + "\n" + R"({"cmd":"runner_status"})"));
  EXPECT_TRUE(forged["error"].get<std::string>().starts_with("invalid message: ")) << forged;
  EXPECT_TRUE(dispatched.empty());
}

// send() is called with unknown=true here, so only documents told explicitly by add_document
// count.
TEST_F(BridgeTest, CallsAreServedOnlyUnderADocumentThatTheWindowsRelayTold) {
  // Set up: the relay of main told kDocument at kLocal; tab-3's tells one of its own.
  const std::string tab_document = "fedcba9876543210fedcba9876543210";
  // tab-3's relay tells a secret of its own at the development origin.
  bridge->add_document("tab-3", kDev + "\n" + tab_document);
  // Telling main an address with an empty secret adds nothing. The earlier kDocument stays served,
  // and "" stays not known.
  bridge->add_document("main", kLocal + "\n");  // no secret: nothing is told
  // Same origin as kLocal but a different path, query and fragment.
  const std::string moved = std::string(VELMORA_PLATFORM_URL) + "/elsewhere?y=2#z";
  const Json not_known = error("invalid message: the document is not known");
  const Json elsewhere = error("invalid message: the page address is not the document's");
  struct Case {
    std::string window, url, document;
    Json expected;
  };
  // Served only when the secret was told by this window's relay and the address shares the told
  // document's origin.
  const Case cases[] = {
      {"main", kLocal, kDocument, ok({{"echo", Json::object()}, {"window", "main"}})},
      // history.pushState moves a page within its origin, never out of it.
      {"main", moved, kDocument, ok({{"echo", Json::object()}, {"window", "main"}})},
      {"main", kForeign, kDocument, elsewhere},
      {"main", kDev, kDocument, elsewhere},
      {"main", kLocal, tab_document, not_known},  // told by another window's relay
      {"main", kLocal, "", not_known},
      {"main", kLocal, "0123456789abcdef0123456789abcdee", not_known},
      {"tab-3", kDev, tab_document, ok({{"echo", Json::object()}, {"window", "tab-3"}})},
      {"tab-3", kLocal, kDocument, not_known},
  };
  for (const Case& c : cases) {
    dispatched.clear();
    EXPECT_EQ(send(c.window, message("desktop_shell_info", Json::object(), c.url, c.document),
                   /*unknown=*/true),
              c.expected)
        << c.window << " " << c.url << " " << c.document;
    // The dispatcher must see exactly the served calls.
    EXPECT_EQ(dispatched.size(), c.expected["ok"] == true ? 1u : 0u) << c.url;
  }

  // A window keeps the sixteen documents told last; one told again counts as told last (a page
  // that the engine brings back from its cache is told again).
  auto served = [this](const std::string& document) {
    return send("main", message("desktop_shell_info", Json::object(), kLocal, document),
                /*unknown=*/true)["ok"] == true;
  };
  // Each secret is 30 letters a followed by 10+i, so it is 32 characters like kDocument; i=0 gives
  // ending "10", i=16 ending "26".
  auto numbered = [](int i) { return std::string(30, 'a') + std::to_string(10 + i); };
  // Sixteen newer documents push out kDocument, which was told first.
  for (int i = 0; i < 16; ++i) bridge->add_document("main", kLocal + "\n" + numbered(i));
  EXPECT_FALSE(served(kDocument));
  EXPECT_TRUE(served(numbered(0)));
  // Telling numbered(0) again makes it the newest, so the next telling evicts numbered(1), now the
  // oldest.
  bridge->add_document("main", kLocal + "\n" + numbered(0));
  bridge->add_document("main", kLocal + "\n" + numbered(16));
  EXPECT_TRUE(served(numbered(0)));
  EXPECT_FALSE(served(numbered(1)));
  EXPECT_TRUE(served(numbered(16)));
}

// Argument faults name the offending key and the command's short name after the plugin prefix.
TEST_F(BridgeTest, ArgumentErrorsUseTheCommandSurfaceTexts) {
  EXPECT_EQ(call("plugin:event|listen", {{"event", "runner-state"}}),
            error("invalid args `handler` for command `listen`: command listen missing required "
                  "key handler"));
  EXPECT_EQ(
      call("plugin:event|listen", {{"event", "runner-state"}, {"handler", "7"}}),
      error("invalid args `handler` for command `listen`: invalid type: string \"7\", expected a "
            "non-negative integer"));
  EXPECT_EQ(
      call("plugin:event|listen", {{"event", "bad name"}, {"handler", 1}}),
      error("invalid args `event` for command `listen`: Event name must include only alphanumeric "
            "characters, `-`, `/`, `:` and `_`."));
}

// A second respond is dropped. A handler that claims the call but never responds gets an error
// answer from the bridge, so the page is always answered.
TEST_F(BridgeTest, EveryCallIsAnsweredExactlyOnce) {
  std::vector<std::string> answers;
  auto collect = [&answers](std::string a) { answers.push_back(std::move(a)); };

  // Responds twice; only the first, ok(1), reaches the page.
  own = [](Invoke& c) {
    c.respond(Json(1));
    c.respond(Json(2));
    return true;
  };
  bridge->handle("main", message("runner_status", Json::object(), kLocal), collect);
  own = [](Invoke&) { return true; };  // handled, but the answer is dropped
  bridge->handle("main", message("runner_status", Json::object(), kLocal), collect);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answer_of(answers[0]), ok(1));
  EXPECT_EQ(answer_of(answers[1]), error("command ended without an answer"));

  // An asynchronous command answers later, from another thread.
  std::thread worker;
  // The responder is copied into the worker thread and called after the handler has returned.
  own = [&worker](Invoke& c) {
    worker = std::thread([respond = c.respond] { respond(Json("later")); });
    return true;
  };
  std::atomic<bool> got{false};
  std::string late;
  bridge->handle("main", message("runner_status", Json::object(), kLocal), [&](std::string a) {
    late = std::move(a);
    got = true;
  });
  // The assertion right after join relies on the answer callback running within the worker's
  // respond call, not later on another thread.
  worker.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(answer_of(late), ok("later"));
}

// A bridge that is not yet ready neither dispatches nor answers. set_ready runs the held calls in
// arrival order and answers them then.
TEST_F(BridgeTest, CallsBeforeSetupAreHeldAndServedInOrder) {
  Bridge early(app, hooks);
  early.add_document("main", kLocal + "\n" + kDocument);
  std::vector<std::string> answers;
  early.handle("main", message("runner_status", {{"n", 1}}, kLocal),
               [&](std::string a) { answers.push_back(a); });
  early.handle("main", message("desktop_session", {{"n", 2}}, kLocal),
               [&](std::string a) { answers.push_back(a); });
  EXPECT_TRUE(dispatched.empty());
  EXPECT_TRUE(answers.empty());
  early.set_ready();
  EXPECT_EQ(dispatched, (std::vector<std::string>{"runner_status", "desktop_session"}));
  ASSERT_EQ(answers.size(), 2u);
  // The second answer echoes the second call's arguments, showing that answers follow the calls'
  // order.
  EXPECT_EQ(answer_of(answers[1])["value"]["echo"], Json({{"n", 2}}));
}

// ---------------------------------------------------------------- events

struct EventTest : BridgeTest {
  // Subscribes a handler id and requires the bridge to answer with that id.
  void listen(const std::string& window, const std::string& event, int id,
              const std::string& document = kDocument) {
    ASSERT_EQ(
        call("plugin:event|listen", {{"event", event}, {"handler", id}}, kLocal, window, document),
        ok(id));
  }
  // Copies the window's evaluated scripts under its mutex, since deliveries may be written from
  // other threads.
  std::vector<std::string> scripts(const std::string& window) {
    auto w = app.window(window);
    std::lock_guard lock(w->mutex);
    return w->scripts;
  }
};

// Handlers 1 and 2 listen on main, 5 on tab-3, and 9 is refused on "other".
TEST_F(EventTest, EventsReachOnlyAdmittedListeners) {
  listen("main", "runner-state", 1);
  listen("main", "runner-state", 2);
  listen("tab-3", "other-event", 5);
  // A page whose listening the gate refused is not subscribed.
  EXPECT_EQ(
      call("plugin:event|listen", {{"event", "runner-state"}, {"handler", 9}}, kForeign, "other"),
      error("Command plugin:event|listen not allowed by ACL"));

  // One emit yields one script per listening document, carrying every matching handler id, here 1
  // and 2.
  ASSERT_TRUE(bridge->emit("runner-state", Json{{"state", "stopped"}}));
  EXPECT_EQ(scripts("main"), (std::vector<std::string>{bridge::delivery_script(
                                 kDocument, "runner-state", {1, 2}, Json{{"state", "stopped"}})}));
  EXPECT_TRUE(scripts("tab-3").empty());
  EXPECT_TRUE(scripts("other").empty());

  // emit_to succeeds even when the named window has no listener for the event; nothing is
  // delivered.
  ASSERT_TRUE(bridge->emit_to("tab-3", "runner-state", 1));
  EXPECT_TRUE(scripts("tab-3").empty()) << "tab-3 listens for another event";
  ASSERT_TRUE(bridge->emit_to("tab-3", "other-event", 7));
  EXPECT_EQ(scripts("tab-3").size(), 1u);
  // The targeted emit left main untouched.
  EXPECT_EQ(scripts("main").size(), 1u);

  // The page itself emits through the bridge, to every listener.
  EXPECT_EQ(call("plugin:event|emit", {{"event", "other-event"}, {"payload", "p"}}, kLocal, "main"),
            ok(nullptr));
  // tab-3 listened under kDocument (send told it to tab-3), so its delivery names that secret with
  // handler 5.
  EXPECT_EQ(scripts("tab-3").back(), bridge::delivery_script(kDocument, "other-event", {5}, "p"));
}

// Listeners are kept per document, and deliveries are grouped by document in the order each first
// listened.
TEST_F(EventTest, EachEventCarriesTheSecretOfTheDocumentThatListened) {
  // Two documents of one web view with the same handler id, as when a page listens while the
  // next one is loading: each delivery names its own document, whichever is shown when it runs.
  listen("main", "e", 1, "first-document");
  listen("main", "e", 1, "second-document");
  listen("main", "e", 2, "second-document");
  ASSERT_TRUE(bridge->emit_to("main", "e", "p"));
  EXPECT_EQ(scripts("main"), (std::vector<std::string>{
                                 bridge::delivery_script("first-document", "e", {1}, "p"),
                                 bridge::delivery_script("second-document", "e", {1, 2}, "p")}));
  // Unlistening is the document's own too.
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "e"}, {"eventId", 1}}, kLocal, "main",
                 "second-document"),
            ok(nullptr));
  // Only the second document's handler 1 was removed; the first document's handler 1 remains.
  EXPECT_EQ(
      bridge->listeners("main"),
      (std::vector<bridge::Listener>{{"e", 1, "first-document"}, {"e", 2, "second-document"}}));
}

// Unlistening removes one handler. A page change drops every listener of that window.
TEST_F(EventTest, ListenersGoWithTheirPage) {
  listen("main", "e", 1);
  listen("main", "e", 2);
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "e"}, {"eventId", 1}}), ok(nullptr));
  EXPECT_EQ(bridge->listeners("main"), (std::vector<bridge::Listener>{{"e", 2, kDocument}}));

  // Navigation: the new document has not listened for anything.
  bridge->page_changed("main");
  // The emit still succeeds, but main has no listener left, so nothing is evaluated.
  ASSERT_TRUE(bridge->emit("e", 0));
  EXPECT_TRUE(scripts("main").empty());

  // A listen that arrived before the navigation and was held cannot subscribe the new page.
  Bridge early(app, hooks);
  early.add_document("main", kLocal + "\n" + kDocument);
  Json held;
  early.handle("main", message("plugin:event|listen", {{"event", "e"}, {"handler", 3}}, kLocal),
               [&held](std::string a) { held = answer_of(a); });
  // The page changes while the listen is still held.
  early.page_changed("main");
  early.set_ready();
  // When released after the page change, the held listen is answered with an error and subscribes
  // nothing.
  EXPECT_EQ(held, error("the page has navigated away"));
  EXPECT_TRUE(early.listeners("main").empty());
}

// An emit from another thread is only queued; drain_main runs the delivery on the main thread.
TEST_F(EventTest, EventsFromWorkersAreDeliveredOnTheMainThreadToThePageOfThatMoment) {
  listen("main", "e", 1);
  std::thread([this] { ASSERT_TRUE(bridge->emit("e", "first")); }).join();
  EXPECT_TRUE(scripts("main").empty()) << "nothing is evaluated off the main thread";
  app.drain_main();
  EXPECT_EQ(scripts("main"),
            (std::vector<std::string>{bridge::delivery_script(kDocument, "e", {1}, "first")}));

  std::thread([this] { ASSERT_TRUE(bridge->emit("e", "second")); }).join();
  // The window's page changes before the queued delivery runs, so the delivery is dropped and only
  // the first script remains.
  bridge->page_changed("main");  // navigated before the main thread got to it
  app.drain_main();
  EXPECT_EQ(scripts("main").size(), 1u);
}

// The payload holds a script closer, the two line separators, quotes and a byte that is not valid
// UTF-8.
TEST(DeliveryScript, PayloadCannotBreakOutOfTheScript) {
  Json payload = {{"t", "</script>\u2028\u2029\"');alert(1);//"}, {"bad", std::string("\xff", 1)}};
  std::string script = bridge::delivery_script("d\"oc", "e", {4}, payload);
  // Every byte of the script is ASCII, so anything else in the payload must arrive escaped.
  for (unsigned char c : script) ASSERT_LT(c, 0x80) << script;
  // Two JSON strings: the document's secret and the event's text.
  const std::string prefix = "window.__velmoraRelay&&window.__velmoraRelay.deliver(";
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  ASSERT_TRUE(script.ends_with(");"));
  // Strips the prefix and the trailing ");" and parses what remains inside brackets. The script
  // must be exactly two JSON values.
  Json args =
      Json::parse("[" + script.substr(prefix.size(), script.size() - prefix.size() - 2) + "]");
  ASSERT_EQ(args.size(), 2u) << script;
  EXPECT_EQ(args[0], "d\"oc");
  // The second argument is itself JSON text, holding the event, the ids and the payload.
  Json detail = Json::parse(args[1].get<std::string>());
  EXPECT_EQ(detail["event"], "e");
  EXPECT_EQ(detail["ids"], Json({4}));
  EXPECT_EQ(detail["payload"]["t"], payload["t"]);
  // The invalid byte arrives as U+FFFD, the replacement character.
  EXPECT_EQ(detail["payload"]["bad"], "\ufffd");
}

// ---------------------------------------------------------------- services

using ServiceTest = BridgeTest;

// Only URLs in the opener's scope reach the app's default handler; file, javascript and ftp are
// refused by name.
TEST_F(ServiceTest, OpenerHandsOnlyWhatItsScopeAllowsToTheDefaultHandler) {
  const std::pair<std::string, Json> refused[] = {
      {"file:///etc/passwd", error("Not allowed to open url file:///etc/passwd")},
      {"javascript:alert(1)", error("Not allowed to open url javascript:alert(1)")},
      {"ftp://example.com/", error("Not allowed to open url ftp://example.com/")},
  };
  for (const auto& [url, expected] : refused)
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}), expected);
  // Text that is not a URL is refused as well.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "not a url"}})["ok"], false);

  // The recorded URL has its scheme and host lowered, as the expected list shows.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "HTTPS://Example.com/a?b=1"}}), ok(nullptr));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "mailto:someone@example.com"}}), ok(nullptr));
  // Links sent to a new window: the same scope, and only the four link schemes.
  EXPECT_TRUE(bridge->open_external("tel:+123"));
  EXPECT_FALSE(bridge->open_external("file:///tmp/"));
  // A folder is shown by opening the folder that holds the item, once for items side by side.
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir",
                 {{"paths", Json::array({"/etc/passwd", "/etc/group"})}}),
            ok(nullptr));
  // The two items share the folder /etc, so revealing them opens it only once.
  EXPECT_EQ(app.opened,
            (std::vector<std::string>{"https://example.com/a?b=1", "mailto:someone@example.com",
                                      "tel:+123", "/etc"}));

  // Errors from the default handler come back prefixed with "open url: ".
  app.fail("open_url", "no handler for https");
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com/"}}),
            error("open url: no handler for https"));
}

// The notification's extra object is handed to the app, keeping its keys.
TEST_F(ServiceTest, NotificationsCarryTheirExtraData) {
  EXPECT_EQ(
      call("plugin:notification|notify",
           {{"title", "T"}, {"body", "B"}, {"extra", {{"quorb_url", "https://x/"}, {"n", 2}}}}),
      ok(nullptr));
  ASSERT_EQ(app.notifications.size(), 1u);
  EXPECT_EQ(app.notifications[0].title, "T");
  EXPECT_EQ(app.notifications[0].extra.at("quorb_url"), "https://x/");
  // An extra that is not an object is refused.
  EXPECT_EQ(call("plugin:notification|notify", {{"title", "T"}, {"extra", "x"}})["ok"], false);
  EXPECT_EQ(call("plugin:notification|is_permission_granted"), ok(true));
  EXPECT_EQ(call("plugin:notification|request_permission"), ok("granted"));
  // Here the failure text is passed through without a prefix.
  app.fail("show_notification", "no daemon");
  EXPECT_EQ(call("plugin:notification|show", {{"title", "T"}}), error("no daemon"));
}

// A shell with native message dialogs: the answer comes when the user has answered.
struct DialogApp : fake::FakeApp {
  using FakeApp::FakeApp;
  // The dialogs shown, in order, for the test to inspect.
  std::vector<MessageDialog> shown;
  // The callback that answers the last dialog, kept so the test can act as the user.
  std::function<void(bool)> pending;
  // Records the dialog and keeps its callback without calling it, so the call stays unanswered
  // until the test calls pending. The empty Status means showing succeeded.
  Status show_message_dialog(const MessageDialog& d, std::function<void(bool)> done) override {
    shown.push_back(d);
    pending = std::move(done);
    return {};
  }
};

// The dialog's answer arrives only when the callback kept by DialogApp is called.
TEST(DialogArea, MessageAnswersWithTheUsersChoice) {
  DialogApp app(built_context());
  app.add_window("main");
  Hooks hooks;
  Bridge bridge(app, hooks);
  bridge.add_document("main", kLocal + "\n" + kDocument);
  bridge.set_ready();
  Json answer;
  bridge.handle(
      "main",
      message("plugin:dialog|message", {{"message", "Sure?"}, {"buttons", "OkCancel"}}, kLocal),
      [&answer](std::string a) { answer = answer_of(a); });
  ASSERT_EQ(app.shown.size(), 1u);
  EXPECT_EQ(app.shown[0].buttons, MessageDialog::Buttons::OkCancel);
  // Null means the page has received no answer yet.
  EXPECT_TRUE(answer.is_null()) << "not before the user answered";
  // Acting as the user's choice; the page then receives it as the value.
  app.pending(true);
  EXPECT_EQ(answer, (Json{{"ok", true}, {"value", true}}));

  // An unknown kind fails argument parsing before any dialog is shown.
  bridge.handle("main",
                message("plugin:dialog|message", {{"message", "x"}, {"kind", "loud"}}, kLocal),
                [&answer](std::string a) { answer = answer_of(a); });
  EXPECT_EQ(answer["error"],
            "invalid args `kind` for command `message`: expected info, warning or error");
}

// POSIX path helpers. An empty path normalizes to ".", a trailing slash is kept, and ".." that
// would pass the root is dropped but kept on a relative path.
TEST(PathArea, PosixSemantics) {
  using namespace bridge::detail;
  const std::pair<std::string, std::string> normalized[] = {
      {"", "."},    {"/", "/"}, {"a/../..", ".."}, {"/a/../../b", "/b"}, {"a//b/./c/", "a/b/c/"},
      {"./", "./"},
  };
  for (const auto& [in, out] : normalized) EXPECT_EQ(normalize_path(in), out) << in;
  // Empty parts are skipped, and "../b" cancels "a", leaving "b/c". No parts at all give ".".
  EXPECT_EQ(join_paths({"a", "", "../b", "c"}), "b/c");
  EXPECT_EQ(join_paths({}), ".");
  // The rightmost absolute part restarts the path, and the trailing slash is dropped. The working
  // directory is used only when no part is absolute.
  EXPECT_EQ(resolve_paths({"x", "/abs", "y/"}, "/cwd"), "/abs/y");
  EXPECT_EQ(resolve_paths({"x/.."}, "/cwd"), "/cwd");
  EXPECT_EQ(dirname_of("/a/b/"), "/a");
  EXPECT_EQ(dirname_of("a"), ".");
  EXPECT_EQ(dirname_of("/a"), "/");
  EXPECT_EQ(basename_of("/a/b.txt", ".txt"), "b");
  // A suffix equal to the whole name is not removed.
  EXPECT_EQ(basename_of(".txt", ".txt"), ".txt");
  // A leading dot marks a hidden name, not an extension. Only the last extension counts: ".gz".
  EXPECT_EQ(extname_of("/a/.profile"), "");
  EXPECT_EQ(extname_of("a/b.tar.gz"), ".gz");
}

}  // namespace
