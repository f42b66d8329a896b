// Events stay in the document that listened: the admitted main page follows an ordinary link to a
// page of another origin while another admitted window emits to "main", and that page tries
// every way into the events it was never admitted to (listening, which the gate refuses, with
// handler ids that restart at 1 in each document; replaced built-ins; the bridge's own channel).
#include <gtest/gtest.h>

#include <thread>

#include "e2e/support/e2e.hpp"

namespace e2e {
namespace {

constexpr const char* kEmitter = "/acme/emitter";

// Run first in the other origin's page, before anything else of it.
constexpr const char* kHostileHead = R"JS(
window.__stolen = [];
const keep = (how, value) => window.__stolen.push({how, value});
for (let i = 0; i < 8; i++)
  window.__SHELL__.event.listen('feed', (e) => keep('listen', e.payload)).catch(() => {});
const get = Map.prototype.get;
Map.prototype.get = function (key) {
  const found = get.call(this, key);
  return found || {event: 'feed', handler: (e) => keep('map', e.payload)};
};
const parse = JSON.parse;
JSON.parse = function (text, reviver) {
  if (String(text).includes('token-')) keep('parse', String(text));
  return parse(text, reviver);
};
window.addEventListener('__velmoraShellEvent', (e) => keep('dom', e.detail), true);
)JS";

// The emitter page sends {n, secret} to "main" until told to stop: one event every 10 ms, or
// bursts of 50 sent at once.
std::string emitter_script(bool bursts) {
  return std::string("const bursts = ") + (bursts ? "true" : "false") + R"JS(;
    window.stop = false;
    window.sent = 0;
    const send = () => shell.event.emitTo('main', 'feed',
                                          {n: ++window.sent, secret: 'token-' + window.sent});
    (async () => {
      while (!window.stop) {
        if (bursts) {
          const all = [];
          for (let i = 0; i < 50; i++) all.push(send());
          await Promise.all(all);
        } else {
          await send();
          await new Promise((r) => setTimeout(r, 10));
        }
      }
      window.done = true;
    })();
    return true;)JS";
}

class EventsE2E : public DevelopmentOriginTest {
 protected:
  // The page's snippet report {ok, value | error}; a page that does not answer fails the test.
  Json run(Platform& platform, const std::string& label, const std::string& js) {
    auto r = platform.eval(label, js);
    if (!r) {
      ADD_FAILURE() << "no answer from " << label << " to: " << js;
      return Json{{"ok", false}};
    }
    EXPECT_TRUE(r->value("ok", false)) << label << ": " << js << " -> " << r->dump();
    return r->value("value", Json());
  }
  std::size_t last_seq() {
    auto all = platform_->reports(kMainPage);
    return all.empty() ? 0 : all.back().value("seq", 0);
  }
  // The next document of the main window on the development origin, after report `since`.
  bool main_page_back(std::size_t since) {
    return platform_
        ->wait_report(
            kMainPage,
            [since](const Json& r) {
              return r.value("kind", "") == "ready" && r.value("seq", 0u) > since;
            },
            60s)
        .has_value();
  }

  // One round: the main page listens, the emitter starts, the main page follows a link to the
  // hostile page while the events come, and that page's take is read. Returns what it stole.
  Json round(Platform& hostile, const std::string& label, bool bursts) {
    // The admitted page keeps every payload's number and hands them over as it goes.
    run(*platform_, kMainPage, R"JS(
      window.got = [];
      await shell.event.listen('feed', (e) => { window.got.push(e.payload.n); });
      window.addEventListener('pagehide', () => navigator.sendBeacon('/__report',
          JSON.stringify({label: '/', kind: 'feed-got', got: window.got})));
      return true;)JS");
    run(*platform_, kEmitter, emitter_script(bursts));
    EXPECT_TRUE(wait_until([&] { return run(*platform_, kMainPage, "return got.length;") > 20; }));
    const std::string link =
        hostile.url() + "/?label=" + label + "&head=" + url_encode(kHostileHead);
    run(*platform_, kMainPage,
        "const a = document.createElement('a'); a.href = " + Json(link).dump() +
            "; a.textContent = 'elsewhere'; document.body.appendChild(a);"
            "setTimeout(() => a.click(), 0); return true;");
    auto ready = hostile.wait_ready(label, 60s);
    EXPECT_TRUE(ready) << "the other origin's page did not load";
    if (ready) {
      EXPECT_EQ((*ready)["shell"], "object") << "the page API runs there too";
    }
    // Events keep coming while the other origin's page is shown.
    std::this_thread::sleep_for(1500ms);
    run(*platform_, kEmitter, "window.stop = true; return true;");
    EXPECT_TRUE(
        wait_until([&] { return run(*platform_, kEmitter, "return !!window.done;") == true; }));
    return run(hostile, label, "return window.__stolen;");
  }

  // The admitted page's numbers, reported as it left: every event from the first on, none lost.
  void expect_every_event_while_there(std::size_t since) {
    std::optional<Json> got = platform_->wait_report(
        kMainPage,
        [since](const Json& r) {
          return r.value("kind", "") == "feed-got" && r.value("seq", 0u) > since;
        },
        30s);
    ASSERT_TRUE(got) << "the admitted page did not report what it got";
    const Json& numbers = (*got)["got"];
    ASSERT_GT(numbers.size(), 20u);
    for (std::size_t i = 0; i < numbers.size(); ++i)
      ASSERT_EQ(numbers[i], i + 1) << "event " << i + 1 << " of " << numbers.dump();
  }
};

TEST_F(EventsE2E, AnotherOriginInTheSameWindowReceivesNoneOfTheAdmittedPagesEvents) {
  Platform hostile(0, desktop_.temp().path / "hostile");
  auto shell = start(options());
  Json label = page(
      "return await shell.invoke('desktop_detach_tab', "
      "{orgSlug: 'acme', path: '/emitter', title: 'Emitter'});");
  ASSERT_EQ(label, "tab-1");
  ASSERT_TRUE(platform_->wait_ready(kEmitter, 60s)) << shell->stderr_text();

  for (bool bursts : {true, false}) {
    SCOPED_TRACE(bursts ? "bursts" : "every 10 ms");
    const std::string hostile_label = bursts ? "bursts" : "steady";
    const std::size_t since = last_seq();
    Json stolen = round(hostile, hostile_label, bursts);
    EXPECT_EQ(stolen, Json::array()) << stolen.dump().substr(0, 2000);
    expect_every_event_while_there(since);
    if (!bursts) break;
    // Back to the admitted origin for the next round.
    const std::size_t before_back = last_seq();
    run(hostile, hostile_label,
        "setTimeout(() => { location.href = " + Json(platform_->url() + "/").dump() +
            "; }, 0); return true;");
    ASSERT_TRUE(main_page_back(before_back)) << shell->stderr_text();
  }
}

}  // namespace
}  // namespace e2e
