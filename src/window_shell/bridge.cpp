#include "window_shell/bridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "manifest/app_context.hpp"
#include "manifest/gate.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "window_shell/areas.hpp"

namespace window_shell::bridge {

namespace {

using detail::Answer;
using detail::AreaCall;
using detail::Args;

// True when arrays and objects nest deeper than `limit`; looks only at brackets outside strings,
// so a hostile message cannot exhaust the stack of whatever walks the parsed value later.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}')
      --depth;
  }
  return false;
}

std::string script_json(const Json& value) {
  // ASCII only: the text is spliced into a script, and U+2028/U+2029 or broken UTF-8 must not
  // change how it parses.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

const detail::Area* find_area(std::string_view area) {
  using Get = const detail::Area& (*)();
  static const std::map<std::string_view, Get> areas{
      {"event", detail::event_area},
      {"window", detail::window_area},
      {"webview", detail::webview_area},
      {"app", detail::app_area},
      {"path", detail::path_area},
      {"dialog", detail::dialog_area},
      {"notification", detail::notification_area},
      {"opener", detail::opener_area},
  };
  auto it = areas.find(area);
  return it == areas.end() ? nullptr : &it->second();
}

bool unsupported_area(std::string_view area) {
  return area == "menu" || area == "tray" || area == "image" || area == "resources";
}

std::string not_found(const std::string& cmd) { return "Command " + cmd + " not found"; }

}  // namespace

// ---------------------------------------------------------------- messages and answers

Result<Message> parse_message(std::string_view raw) {
  const std::size_t size = raw.size();
  Message out;
  auto line = [&raw]() -> std::optional<std::string_view> {
    auto end = raw.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view text = raw.substr(0, end);
    raw.remove_prefix(end + 1);
    return text;
  };
  auto url = line();
  if (!url) return std::unexpected("invalid message: the page address is missing");
  auto doc = line();
  if (!doc) return std::unexpected("invalid message: the document is missing");
  if (size > kMaxMessageBytes)
    return std::unexpected("invalid message: " + std::to_string(size) +
                           " bytes is more than the limit of " + std::to_string(kMaxMessageBytes));
  if (nests_deeper_than(raw, kMaxNesting))
    return std::unexpected("invalid message: nested deeper than " + std::to_string(kMaxNesting) +
                           " levels");
  auto parsed = util::parse_json_strict(raw);
  if (!parsed) return std::unexpected("invalid message: " + parsed.error());
  Json& m = *parsed;
  if (!m.is_object()) return std::unexpected("invalid message: not a JSON object");
  // A scalar name is refused by the gate as written; only a message without one has no name
  // to refuse.
  auto cmd = m.find("cmd");
  if (cmd == m.end() || !(cmd->is_string() || cmd->is_number() || cmd->is_boolean()))
    return std::unexpected("invalid message: the command name is not a string");
  out.cmd = cmd->is_string() ? std::move(cmd->get_ref<std::string&>()) : cmd->dump();
  out.url = *url;
  out.document = *doc;
  // Read only once the gate has admitted the call.
  if (auto args = m.find("args"); args != m.end())
    out.args = std::move(*args);
  else
    out.args = Json::object();
  return out;
}

std::string encode_answer(const Result<Json>& outcome) {
  // Written around the value rather than copying it into an answer object first.
  if (outcome) return R"({"ok":true,"value":)" + util::json_compact(*outcome) + "}";
  return R"({"ok":false,"error":)" + util::json_compact(Json(outcome.error())) + "}";
}

std::string delivery_script(const std::string& document, const std::string& event,
                            const std::vector<std::uint64_t>& ids, const Json& payload) {
  // The event travels as one text that the page API parses, so that no object of the relay's
  // world reaches the page.
  const std::string detail = Json{{"event", event}, {"ids", ids}, {"payload", payload}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
  return "window.__velmoraRelay&&window.__velmoraRelay.deliver(" + script_json(document) + "," +
         script_json(detail) + ");";
}

// ---------------------------------------------------------------- Answer, Args

namespace detail {

Answer::Answer(Reply reply) : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
}

void Answer::operator()(Result<Json> outcome) const {
  if (!state_->done.exchange(true)) state_->reply(encode_answer(outcome));
}

Answer::State::~State() {
  if (!done.exchange(true) && reply)
    reply(encode_answer(std::unexpected(std::string("command ended without an answer"))));
}

std::string Args::error(std::string_view key, std::string_view cause) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(cause);
}

const Json* Args::value(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() || it->is_null() ? nullptr : &*it;
}

Result<const Json*> Args::required(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end())
    return std::unexpected(
        error(key, "command " + command_ + " missing required key " + std::string(key)));
  return &*it;
}

Result<std::string> Args::text(std::string_view key) const {
  BRIDGE_TRY(v, required(key));
  if (!(*v)->is_string())
    return std::unexpected(error(key, util::describe_type_mismatch(**v, "a string")));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const Json* v = value(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string())
    return std::unexpected(error(key, util::describe_type_mismatch(*v, "a string")));
  return v->get<std::string>();
}

Result<bool> Args::boolean(std::string_view key) const {
  BRIDGE_TRY(v, required(key));
  if (!(*v)->is_boolean())
    return std::unexpected(error(key, util::describe_type_mismatch(**v, "a boolean")));
  return (*v)->get<bool>();
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  const Json* v = value(key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean())
    return std::unexpected(error(key, util::describe_type_mismatch(*v, "a boolean")));
  return v->get<bool>();
}

Result<double> Args::number(std::string_view key) const {
  BRIDGE_TRY(v, required(key));
  if (!(*v)->is_number() || !std::isfinite((*v)->get<double>()))
    return std::unexpected(error(key, util::describe_type_mismatch(**v, "a number")));
  return (*v)->get<double>();
}

Result<std::uint64_t> Args::id(std::string_view key) const {
  BRIDGE_TRY(v, required(key));
  const Json& j = **v;
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return j.get<std::uint64_t>();
  if (j.is_number_float()) {
    double d = j.get<double>();
    // Page ids are JavaScript numbers, so 3 may arrive as 3.0.
    if (d >= 0 && d <= 9007199254740991.0 && std::floor(d) == d)
      return static_cast<std::uint64_t>(d);
  }
  return std::unexpected(error(key, util::describe_type_mismatch(j, "a non-negative integer")));
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
  BRIDGE_TRY(v, required(key));
  if (!(*v)->is_array())
    return std::unexpected(error(key, util::describe_type_mismatch(**v, "a sequence")));
  std::vector<std::string> out;
  for (const Json& item : **v) {
    if (!item.is_string())
      return std::unexpected(error(key, util::describe_type_mismatch(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// ---------------------------------------------------------------- the event area

namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

Result<std::string> event_name(const AreaCall& call) {
  BRIDGE_TRY(event, call.args.text("event"));
  if (!valid_event_name(*event))
    return std::unexpected(call.args.error(
        "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  return *event;
}

Json payload_of(const AreaCall& call) {
  const Json* p = call.args.value("payload");
  return p ? *p : Json();
}

}  // namespace

const Area& event_area() {
  static const Area area{
      {"listen",
       [](AreaCall& c) -> Outcome {
         BRIDGE_TRY(event, event_name(c));
         BRIDGE_TRY(handler, c.args.id("handler"));
         return c.bridge.listen(c.webview_label, c.generation, c.document, *event, *handler);
       }},
      {"unlisten",
       [](AreaCall& c) -> Outcome {
         BRIDGE_TRY(event, event_name(c));
         BRIDGE_TRY(id, c.args.id("eventId"));
         c.bridge.unlisten(c.webview_label, c.document, *event, *id);
         return Json();
       }},
      {"emit",
       [](AreaCall& c) -> Outcome {
         BRIDGE_TRY(event, event_name(c));
         BRIDGE_TRY(sent, c.bridge.emit(*event, payload_of(c)));
         return Json();
       }},
      {"emit_to",
       [](AreaCall& c) -> Outcome {
         BRIDGE_TRY(target, c.args.text("target"));
         BRIDGE_TRY(event, event_name(c));
         BRIDGE_TRY(sent, c.bridge.emit_to(*target, *event, payload_of(c)));
         return Json();
       }},
  };
  return area;
}

}  // namespace detail

// ---------------------------------------------------------------- Bridge

Bridge::Bridge(App& app, Hooks& hooks) : app_(app), hooks_(hooks) {}

void Bridge::handle(const std::string& window_label, std::string_view message, Reply reply) {
  std::uint64_t gen = generation(window_label);
  if (!ready_) {
    held_.push_back(Held{window_label, gen, std::string(message), std::move(reply)});
    return;
  }
  serve(window_label, gen, message, std::move(reply));
}

void Bridge::add_document(const std::string& window_label, std::string_view message) {
  // As many documents as the engine's cache could bring back, and more.
  constexpr std::size_t kKept = 16;
  auto end = message.find('\n');
  if (end == std::string_view::npos) return;
  Document told{std::string(message.substr(end + 1)), std::string(message.substr(0, end)), {}};
  if (told.secret.empty()) return;
  if (auto page = util::Url::parse(told.url)) told.page = std::move(*page);
  auto& kept = documents_[window_label];
  std::erase_if(kept, [&told](const Document& d) { return d.secret == told.secret; });
  kept.push_back(std::move(told));
  if (kept.size() > kKept) kept.pop_front();
}

Status Bridge::known_document(const std::string& webview_label, const Message& message,
                              const GateMemo& page) {
  auto kept = documents_.find(webview_label);
  if (kept != documents_.end())
    for (auto d = kept->second.rbegin(); d != kept->second.rend(); ++d) {
      if (d->secret != message.document) continue;
      if (d->url == message.url) return {};
      // The page moves within its document (history.pushState) but never out of its origin.
      const auto& told = d->page;
      const auto& now = page.page;
      if (told && now && told->scheme() == now->scheme() && told->host() == now->host() &&
          told->port() == now->port())
        return {};
      return std::unexpected("invalid message: the page address is not the document's");
    }
  return std::unexpected("invalid message: the document is not known");
}

void Bridge::set_ready() {
  ready_ = true;
  while (!held_.empty()) {
    Held h = std::move(held_.front());
    held_.pop_front();
    serve(h.window_label, h.generation, h.message, std::move(h.reply));
  }
}

void Bridge::serve(const std::string& window_label, std::uint64_t gen, std::string_view raw,
                   Reply reply) {
  auto message = parse_message(raw);
  Answer answer(std::move(reply));
  // Calls arrive in GTK signal handlers, which an exception must never unwind through.
  try {
    if (!message) return answer(std::unexpected(message.error()));
    route(window_label, gen, *message, answer);
  } catch (const std::exception& e) {
    util::log_line(std::string("page bridge: a command failed unexpectedly: ") + e.what());
    answer(std::unexpected(std::string("internal error: ") + e.what()));
  }
}

void Bridge::route(const std::string& window_label, std::uint64_t gen, Message& message,
                   const detail::Answer& answer) {
  const std::string& cmd = message.cmd;
  const std::string& webview_label = window_label;

  GateMemo& page = page_of(window_label, webview_label, message.url);
  if (auto known = known_document(webview_label, message, page); !known)
    return answer(std::unexpected(known.error()));
  if (auto admitted = admit(cmd, window_label, webview_label, page); !admitted)
    return answer(std::unexpected(admitted.error()));
  if (!message.args.is_object())
    return answer(std::unexpected("invalid args for command `" + cmd +
                                  "`: " + util::describe_type_mismatch(message.args, "a map")));

  WindowPtr window = app_.get_window(window_label);
  if (!window) return answer(std::unexpected("window " + window_label + " not found"));

  if (cmd.starts_with("plugin:")) {
    std::string_view rest = std::string_view(cmd).substr(7);
    auto bar = rest.find('|');
    std::string_view area_name = rest.substr(0, bar);
    if (bar == std::string_view::npos) return answer(std::unexpected(not_found(cmd)));
    if (unsupported_area(area_name))
      return answer(std::unexpected("Command " + cmd + " is not supported by this window shell"));
    const detail::Area* area = find_area(area_name);
    std::string name(rest.substr(bar + 1));
    auto handler = area ? area->find(name) : detail::Area::const_iterator{};
    if (!area || handler == area->end()) return answer(std::unexpected(not_found(cmd)));
    AreaCall call{
        *this, app_, window, webview_label, gen, message.document, name, Args(message.args, name),
        answer};
    if (auto outcome = handler->second(call)) answer(std::move(*outcome));
    return;
  }

  if (!hooks_.invoke_handler) return answer(std::unexpected(not_found(cmd)));
  Invoke invoke{cmd, std::move(message.args), window, webview_label,
                [answer](Result<Json> r) { answer(std::move(r)); }};
  // Our own copy of `answer` outlives the call, so "not found" can still be the first answer;
  // a handled call answered by nobody is answered when the last copy goes.
  if (!hooks_.invoke_handler(app_, std::move(invoke))) answer(std::unexpected(not_found(cmd)));
}

Bridge::GateMemo& Bridge::page_of(const std::string& window_label, const std::string& webview_label,
                                  const std::string& url) {
  GateMemo& memo = gates_[webview_label];
  if (memo.url != url || memo.window != window_label) {
    memo.url = url;
    memo.window = window_label;
    auto page = util::Url::parse(url);
    memo.page = page ? std::optional<util::Url>(std::move(*page)) : std::nullopt;
    memo.admitted.clear();
  }
  return memo;
}

Status Bridge::admit(const std::string& cmd, const std::string& window_label,
                     const std::string& webview_label, GateMemo& memo) {
  // As many names as a page might really call; a page that makes up more is decided afresh.
  constexpr std::size_t kRemembered = 256;
  auto known = memo.admitted.find(cmd);
  bool admitted = false;
  if (known != memo.admitted.end()) {
    admitted = known->second;
  } else {
    const auto& table = app_.context().access_table;
    admitted = table && memo.page &&
               table->check(cmd, window_label, webview_label, *memo.page).has_value();
    if (memo.admitted.size() < kRemembered) memo.admitted.emplace(cmd, admitted);
  }
  if (!admitted) return std::unexpected(manifest::not_allowed(cmd));
  return {};
}

std::uint64_t Bridge::generation(const std::string& webview_label) {
  std::lock_guard lock(m_);
  return generations_[webview_label];
}

void Bridge::page_changed(const std::string& webview_label) {
  std::lock_guard lock(m_);
  ++generations_[webview_label];
  listeners_.erase(webview_label);
}

Result<Json> Bridge::listen(const std::string& webview_label, std::uint64_t gen,
                            const std::string& document, const std::string& event,
                            std::uint64_t id) {
  std::lock_guard lock(m_);
  // A call held from before a navigation must not subscribe the page that replaced it.
  if (generations_[webview_label] != gen) return std::unexpected("the page has navigated away");
  auto& list = listeners_[webview_label];
  Listener l{event, id, document};
  if (std::find(list.begin(), list.end(), l) == list.end()) list.push_back(l);
  return Json(id);
}

void Bridge::unlisten(const std::string& webview_label, const std::string& document,
                      const std::string& event, std::uint64_t id) {
  std::lock_guard lock(m_);
  auto it = listeners_.find(webview_label);
  if (it == listeners_.end()) return;
  std::erase(it->second, Listener{event, id, document});
}

std::vector<Listener> Bridge::listeners(const std::string& webview_label) {
  std::lock_guard lock(m_);
  auto it = listeners_.find(webview_label);
  return it == listeners_.end() ? std::vector<Listener>{} : it->second;
}

Status Bridge::emit(const std::string& event, const Json& payload) {
  return post_delivery(std::nullopt, event, payload);
}

Status Bridge::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  return post_delivery(label, event, payload);
}

Status Bridge::post_delivery(std::optional<std::string> label, const std::string& event,
                             const Json& payload) {
  // The listeners are looked up when the main thread delivers, not now: a page that navigated
  // in between has lost its listeners and must not see the event.
  if (app_.is_main_thread()) {
    deliver(label, event, payload);
    return {};
  }
  auto posted = app_.post_to_main(
      [this, label = std::move(label), event, payload] { deliver(label, event, payload); });
  if (!posted) return std::unexpected(posted.error());
  return {};
}

void Bridge::deliver(const std::optional<std::string>& label, const std::string& event,
                     const Json& payload) {
  // Web view and document to the ids of that document's listeners.
  std::map<std::pair<std::string, std::string>, std::vector<std::uint64_t>> targets;
  {
    std::lock_guard lock(m_);
    for (const auto& [webview, list] : listeners_) {
      if (label && webview != *label) continue;
      for (const Listener& l : list)
        if (l.event == event) targets[{webview, l.document}].push_back(l.id);
    }
  }
  for (const auto& [to, ids] : targets)
    if (WindowPtr w = app_.get_window(to.first))
      (void)w->eval(delivery_script(to.second, event, ids, payload));
}

}  // namespace window_shell::bridge

namespace window_shell::bridge {

// Runs in an isolated world of the top frame only, so the page can reach neither the handler
// nor this script's JSON and location. Requests come as synchronous events on the top window:
// a frame of another origin cannot dispatch events there (only postMessage, which is also
// timer-dispatched and several times slower than the whole native round trip), and a frame of
// the same origin could use the page's own API anyway. The page address is read here, so the
// page cannot lie about it.
//
// Each document draws a secret that only this world and the native side know. A listener is
// registered with the secret of the document that asked, and an event is evaluated here, in
// whatever document the view shows by the time it runs: only the document holding that secret
// passes it on to the page API.
const std::string& relay_script() {
  static const std::string script = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.velmoraShellDocument;
  if (!handler) return;
  var PORT = '__velmoraShellPort', ASK = '__velmoraShellPortWanted';
  var TAKEN = '__velmoraShellPortTaken', EVENT = '__velmoraShellEvent';
  var Event = CustomEvent, tell = handler.postMessage.bind(handler);
  var bytes = crypto.getRandomValues(new Uint8Array(16)), doc = '';
  for (var i = 0; i < bytes.length; i++) doc += (bytes[i] + 256).toString(16).slice(1);
  // The shell hears of this document before the page API can call under its secret, and again
  // when the engine brings the document back from its cache (before the page API listens
  // again: a capturing listener runs first).
  function told() { tell(location.href + '\n' + doc); }
  told();
  window.addEventListener('pageshow', function (e) { if (e.persisted) told(); }, true);
  // The page API hands over a node of its own before any page script runs; the secret and the
  // events the shell sends to this document go to it there, where no page script sees them.
  // The two scripts start in either order: a relay that comes second asks for the node. Only
  // the first node is taken.
  var port = null;
  window.addEventListener(PORT, function take(e) {
    var node = e.relatedTarget;
    if (port || !node || typeof node.dispatchEvent !== 'function') return;
    port = node;
    window.removeEventListener(PORT, take);
    port.dispatchEvent(new Event(TAKEN, { detail: doc }));
  });
  window.dispatchEvent(new Event(ASK));
  Object.defineProperty(window, '__velmoraRelay', {
    value: Object.freeze({
      deliver: function (document, detail) {
        if (document !== doc || typeof detail !== 'string' || !port) return;
        port.dispatchEvent(new Event(EVENT, { detail: detail }));
      },
    }),
  });
})();
)JS";
  return script;
}

}  // namespace window_shell::bridge
