/*
 * Maps page calls to the shell's commands through one static table. Each row gives the argument
 * keys, their kinds and either a sync or an async body. invoke_handler finds the row through a
 * lazily built index, and take_args turns the JSON arguments into ArgValues in row order. A Call
 * then carries those values, together with the app, the command name and the calling window, into
 * the body. Sync bodies answer before invoke_handler returns. Async bodies run as a spawned
 * runtime task that answers through invoke.respond. Exceptions thrown by a body become "command
 * `x` failed: ..." rejections.
 */
#include "main/dispatcher.hpp"

#include <exception>
#include <unordered_map>

#include "chrome/chrome.hpp"
#include "main/notifications.hpp"
#include "main/tabs.hpp"
#include "runtime/runtime.hpp"
#include "shell_state/shell.hpp"
#include "sidecar/supervisor.hpp"
#include "signin/signin.hpp"

namespace shell {

using util::Json;
using window_shell::App;
using window_shell::Result;

namespace {

// Answers: no value is null, an error is the rejection text.
Result<Json> answer(Json value) { return value; }
// An absent value is answered as JSON null.
Result<Json> answer(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}
template <class T>
Result<Json> answer(std::expected<T, std::string> outcome) {
  // The error text is passed through unchanged as the rejection; a void success answers null.
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>)
    return Json(nullptr);
  else
    return Json(std::move(*outcome));
}

// What a command body is given: the supplied values and its arguments in table order.
struct Call {
  App* app;
  std::string_view command;
  window_shell::WindowPtr window;
  std::vector<ArgValue> args;

  // The index is the argument's position in the row's list. std::get throws bad_variant_access
  // when the kind does not match; run_sync and run_async turn that exception into failure text.
  const std::string& text(std::size_t i) const { return std::get<std::string>(args[i]); }
  bool boolean(std::size_t i) const { return std::get<bool>(args[i]); }
  const std::optional<std::string>& optional_text(std::size_t i) const {
    return std::get<std::optional<std::string>>(args[i]);
  }

  // Runs a body that acts on the window the page called from.
  template <class F>
  Result<Json> on_window(F body) const {
    // A call with no window is rejected with a message naming the command.
    if (!window)
      return std::unexpected("command `" + std::string(command) + "` has no calling window");
    return answer(body(*window));
  }
  // The same, with the registered window-surface state.
  template <class F>
  Result<Json> on_chrome(F body) const {
    // The state is looked up first, so a missing ChromeState is reported even when the window is
    // also missing.
    auto chrome_state = app->state<chrome::ChromeState>();
    if (!chrome_state) return std::unexpected(not_managed("ChromeState"));
    return on_window([&](window_shell::Window& w) { return body(w, *chrome_state); });
  }
  std::string not_managed(std::string_view type) const {
    return "state `" + std::string(type) + "` is not managed for command `" + std::string(command) +
           "`";
  }
};

using SyncBody = Result<Json> (*)(const Call&);
using AsyncBody = runtime::Task<Result<Json>> (*)(Call);

// The sync and async helpers below each fill exactly one of the two body pointers, and
// invoke_handler picks the path by testing sync.
struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

Command sync(std::string_view name, std::vector<ArgSpec> args, SyncBody body) {
  return {name, std::move(args), body, nullptr};
}
Command async(std::string_view name, std::vector<ArgSpec> args, AsyncBody body) {
  return {name, std::move(args), nullptr, body};
}

using enum ArgKind;
using chrome::ChromeState;
using window_shell::Window;
using AsyncAnswer = runtime::Task<Result<Json>>;

// One row per command: name, JSON arguments in the order they are taken, and the body, which
// is given the supplied values it needs.
const std::vector<Command>& command_table() {
  // Built once, on first use, and never changed afterwards, so the pointers find_command stores
  // into it stay valid.
  static const std::vector<Command> table{
      async("pick_folder", {},
            [](Call c) -> AsyncAnswer {
              // Named, not a temporary inside the co_await: g++ 12 would destroy it twice.
              auto picking = chrome::pick_folder(*c.app);
              auto chosen = co_await std::move(picking);
              co_return answer(chosen);
            }),
      sync("runner_status", {},
           [](const Call& c) -> Result<Json> {
             auto state = c.app->state<Shell>();
             if (!state) return std::unexpected(c.not_managed("Shell"));
             // The supervisor's current status is answered as its JSON form.
             return sidecar::to_json(state->supervisor->status());
           }),
      async(
          "desktop_logout", {},
          [](Call c) -> AsyncAnswer { co_return answer(co_await signin::desktop_logout(*c.app)); }),
      sync("desktop_notify", {{"title", Text}, {"body", Text}, {"url", OptionalText}},
           [](const Call& c) {
             // Argument indices follow the row: 0 is title, 1 is body, 2 is url.
             return answer(desktop_notify(*c.app, c.text(0), c.text(1), c.optional_text(2)));
           }),
      sync("desktop_session", {}, [](const Call&) { return answer(signin::desktop_session()); }),
      sync("desktop_ack_drop", {{"requestId", Text}, {"accepted", Boolean}},
           [](const Call& c) { return answer(desktop_ack_drop(*c.app, c.text(0), c.boolean(1))); }),
      async("disconnect_device", {},
            [](Call c) -> AsyncAnswer {
              co_return answer(co_await signin::disconnect_device(*c.app));
            }),
      sync("desktop_set_theme", {{"theme", Text}, {"background", OptionalText}},
           [](const Call& c) {
             return c.on_chrome([&](Window& w, ChromeState& s) {
               return chrome::desktop_set_theme(w, s, c.text(0), c.optional_text(1));
             });
           }),
      sync("desktop_claim_tab",
           {{"sourceLabel", Text}, {"sourceWindowKey", Text}, {"sourceTabId", Text}},
           [](const Call& c) {
             return answer(desktop_claim_tab(*c.app, c.text(0), c.text(1), c.text(2)));
           }),
      async("desktop_login_wait", {},
            [](Call c) -> AsyncAnswer {
              co_return answer(co_await signin::desktop_login_wait(*c.app));
            }),
      sync("desktop_shell_info", {},
           [](const Call& c) { return c.on_window(chrome::desktop_shell_info); }),
      sync("desktop_detach_tab", {{"orgSlug", Text}, {"path", Text}, {"title", Text}},
           [](const Call& c) {
             return answer(desktop_detach_tab(*c.app, c.text(0), c.text(1), c.text(2)));
           }),
      async("desktop_login_start", {},
            [](Call c) -> AsyncAnswer {
              co_return answer(co_await signin::desktop_login_start(*c.app));
            }),
      sync("desktop_device_info", {},
           [](const Call& c) { return answer(signin::desktop_device_info(*c.app)); }),
      async("desktop_cancel_login", {},
            [](Call c) -> AsyncAnswer {
              co_await signin::desktop_cancel_login(*c.app);
              // Whatever the cancel step produces is discarded; the page always receives null.
              co_return Json(nullptr);
            }),
      sync("desktop_save_session", {{"session", Text}},
           [](const Call& c) { return answer(signin::desktop_save_session(c.text(0))); }),
      sync("desktop_window_state", {},
           [](const Call& c) { return c.on_window(chrome::desktop_window_state); }),
      sync("desktop_window_close", {},
           [](const Call& c) { return c.on_window(chrome::desktop_window_close); }),
      async("desktop_route_tab_drop",
            {{"orgSlug", Text}, {"path", Text}, {"title", Text}, {"sourceLabel", Text}},
            [](Call c) -> AsyncAnswer {
              // The awaited result is already a Result<Json>, so it is returned without going
              // through answer.
              co_return co_await desktop_route_tab_drop(*c.app, c.text(0), c.text(1), c.text(2),
                                                        c.text(3));
            }),
      sync("desktop_window_minimize", {},
           [](const Call& c) { return c.on_window(chrome::desktop_window_minimize); }),
      sync("desktop_set_window_surface",
           {{"mode", Text}, {"dark", Boolean}, {"background", OptionalText}},
           [](const Call& c) {
             return c.on_chrome([&](Window& w, ChromeState& s) {
               return chrome::desktop_set_window_surface(w, s, c.text(0), c.boolean(1),
                                                         c.optional_text(2));
             });
           }),
      sync("desktop_window_is_maximized", {},
           [](const Call& c) { return c.on_window(chrome::desktop_window_is_maximized); }),
      sync("desktop_window_toggle_maximize", {},
           [](const Call& c) { return c.on_window(chrome::desktop_window_toggle_maximize); }),
  };
  return table;
}

const Command* find_command(std::string_view name) {
  // Built on the first lookup. The keys view the table's names, which are string literals with
  // static storage.
  static const auto index = [] {
    std::unordered_map<std::string_view, const Command*> m;
    for (const auto& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  // An unknown name gives nullptr, and invoke_handler then returns false.
  return it == index.end() ? nullptr : it->second;
}

std::string invalid_args(std::string_view command, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + cause;
}

std::expected<ArgValue, std::string> take_arg(std::string_view command, const Json& args,
                                              const ArgSpec& spec) {
  const Json* value = nullptr;
  // Arguments that are not an object (null, an array) count as having no keys: required ones fail
  // as missing, optional ones become absent.
  if (args.is_object())
    if (auto it = args.find(spec.key); it != args.end()) value = &*it;
  if (spec.kind == OptionalText) {
    // A missing key and an explicit null both give an absent optional.
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string())
      return std::unexpected(
          invalid_args(command, spec.key, util::describe_type_mismatch(*value, "a string")));
    return std::optional<std::string>(value->get<std::string>());
  }
  // The cause repeats the command name, for example "invalid args `title` for command
  // `desktop_notify`: command desktop_notify missing required key title".
  if (!value)
    return std::unexpected(invalid_args(
        command, spec.key,
        "command " + std::string(command) + " missing required key " + std::string(spec.key)));
  // A null given for a Text argument counts as a present value of the wrong type, not as a missing
  // one.
  if (spec.kind == Text) {
    if (!value->is_string())
      return std::unexpected(
          invalid_args(command, spec.key, util::describe_type_mismatch(*value, "a string")));
    return value->get<std::string>();
  }
  // Only Boolean is left at this point.
  if (!value->is_boolean())
    return std::unexpected(
        invalid_args(command, spec.key, util::describe_type_mismatch(*value, "a boolean")));
  return value->get<bool>();
}

std::string failure_text(std::string_view command, const std::exception& e) {
  return "command `" + std::string(command) + "` failed: " + e.what();
}

Result<Json> run_sync(const Command& command, App& app, const window_shell::Invoke& invoke) {
  // On an argument error the body is never called, so it never sees a partial list.
  auto args = take_args(command.name, invoke.args, command.args);
  if (!args) return std::unexpected(args.error());
  try {
    return command.sync(Call{&app, command.name, invoke.window, std::move(*args)});
  } catch (const std::exception& e) {
    return std::unexpected(failure_text(command.name, e));
  }
}

// Parameters, not captures: the task outlives the caller's frame.
runtime::Task<void> run_async(const Command* command, App* app, window_shell::Invoke invoke) {
  // Filled by exactly one of three paths (argument error, body result, caught exception) and sent
  // once at the end.
  Result<Json> outcome;
  auto args = take_args(command->name, invoke.args, command->args);
  if (!args) {
    outcome = std::unexpected(args.error());
  } else {
    // Named, not a temporary inside the co_await expression: g++ 12 destroys such aggregate
    // temporaries twice.
    Call call{app, command->name, invoke.window, std::move(*args)};
    try {
      // The try also covers exceptions raised while the body is being awaited.
      outcome = co_await command->async(std::move(call));
    } catch (const std::exception& e) {
      outcome = std::unexpected(failure_text(command->name, e));
    }
  }
  // Without a respond callback, the outcome is dropped.
  if (invoke.respond) invoke.respond(std::move(outcome));
}

}  // namespace

std::expected<std::vector<ArgValue>, std::string> take_args(std::string_view command,
                                                            const Json& args,
                                                            std::span<const ArgSpec> specs) {
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  for (const auto& spec : specs) {
    auto value = take_arg(command, args, spec);
    // The first failing argument stops the loop; later arguments are not checked.
    if (!value) return std::unexpected(value.error());
    values.push_back(std::move(*value));
  }
  return values;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : command_table()) names.push_back(c.name);
  return names;
}

bool invoke_handler(App& app, window_shell::Invoke invoke) {
  const Command* command = find_command(invoke.command);
  // False tells the caller that this name is not one of the shell's commands.
  if (!command) return false;
  if (command->sync) {
    auto outcome = run_sync(*command, app, invoke);
    if (invoke.respond) invoke.respond(std::move(outcome));
  } else {
    // The invoke is moved into the task, and true is returned before the async answer arrives.
    runtime::spawn(run_async(command, &app, std::move(invoke)));
  }
  return true;
}

}  // namespace shell
