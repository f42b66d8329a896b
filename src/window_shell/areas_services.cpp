// The `dialog`, `notification` and `opener` command areas.
#include <algorithm>

#include "manifest/app_context.hpp"
#include "util/url.hpp"
#include "window_shell/areas.hpp"

namespace window_shell::bridge::detail {

namespace {

// ---------------------------------------------------------------- dialog

// One of a few names, compared without letter case; absent means the first.
template <class T>
Result<T> choice(const AreaCall& c, std::string_view key,
                 std::initializer_list<std::pair<std::string_view, T>> names,
                 std::string_view cause) {
  // A null value counts as absent, like a missing key, while any other non-string value is an
  // error that ends the call here.
  BRIDGE_TRY(given, c.args.optional_text(key));
  // With no name given, the first pair is the default, so `message` falls back to Info and Ok; the
  // order of the list therefore matters.
  if (!*given) return names.begin()->second;
  // The lookup lowers only the given name, so every table name must be written in lower case to be
  // reachable; "OkCancel" becomes "okcancel" and matches.
  std::string name = lower_ascii(**given);
  for (const auto& [n, value] : names)
    if (n == name) return value;
  // An unknown name is reported under its key with the caller's cause text, never replaced by the
  // default.
  return std::unexpected(c.args.error(key, cause));
}

// `message` is required and the rest optional; the answer is not returned but sent later from the
// dialog callback.
Outcome message(AreaCall& c) {
  BRIDGE_TRY(text, c.args.text("message"));
  BRIDGE_TRY(title, c.args.optional_text("title"));
  using Kind = MessageDialog::Kind;
  using Buttons = MessageDialog::Buttons;
  BRIDGE_TRY(
      kind, choice<Kind>(c, "kind",
                         {{"info", Kind::Info}, {"warning", Kind::Warning}, {"error", Kind::Error}},
                         "expected info, warning or error"));
  BRIDGE_TRY(buttons,
             choice<Buttons>(
                 c, "buttons",
                 {{"ok", Buttons::Ok}, {"okcancel", Buttons::OkCancel}, {"yesno", Buttons::YesNo}},
                 "expected Ok, OkCancel or YesNo"));
  MessageDialog d{title->value_or(""), *text, *kind, *buttons};
  // The callback holds its own copy of the answer, and copies share one state, so only the first
  // answer counts; if the callback never runs, the last copy going away answers "command ended
  // without an answer".
  auto shown = c.app.show_message_dialog(d, [answer = c.answer](bool ok) { answer(Json(ok)); });
  if (!shown) return std::unexpected(shown.error());
  // An empty outcome tells the router to send nothing now; the callback supplies the answer.
  return std::nullopt;
}

// Only an open dialog reads `directory` and `multiple`; for a save dialog those keys are ignored
// and the fields keep their defaults.
Result<FileDialog> file_dialog(const AreaCall& c, bool save) {
  FileDialog d;
  d.save = save;
  BRIDGE_TRY(title, c.args.optional_text("title"));
  d.title = title->value_or("");
  BRIDGE_TRY(path, c.args.optional_text("defaultPath"));
  // The default path is set only when a non-null string is given.
  if (*path) d.default_path = fs::path(**path);
  if (!save) {
    BRIDGE_TRY(directory, c.args.optional_boolean("directory"));
    BRIDGE_TRY(multiple, c.args.optional_boolean("multiple"));
    d.directory = directory->value_or(false);
    d.multiple = multiple->value_or(false);
  }
  // A null or missing `filters` is skipped; otherwise it must be an array of maps.
  if (const Json* filters = c.args.value("filters")) {
    if (!filters->is_array())
      return std::unexpected(
          c.args.error("filters", util::describe_type_mismatch(*filters, "a sequence")));
    for (const Json& f : *filters) {
      // The first entry that is not a map fails the whole call, and no later entries are read.
      Args filter(f.is_object() ? f : Json::object(), c.command);
      if (!f.is_object())
        return std::unexpected(c.args.error("filters", util::describe_type_mismatch(f, "a map")));
      // Each filter needs a string `name` and an `extensions` array of strings.
      BRIDGE_TRY(name, filter.text("name"));
      BRIDGE_TRY(extensions, filter.texts("extensions"));
      d.filters.emplace_back(*name, *extensions);
    }
  }
  return d;
}

Outcome file(AreaCall& c, bool save) {
  BRIDGE_TRY(d, file_dialog(c, save));
  // The flag is copied out because the callback may run after the dialog description is gone.
  bool many = d->multiple;
  auto shown = c.app.show_file_dialog(*d, [answer = c.answer, many](std::vector<fs::path> chosen) {
    // An empty choice, as on cancel, answers null; a single-choice dialog answers the first path
    // as a string, and a multiple one answers an array, e.g. ["/a", "/b"].
    if (chosen.empty()) return answer(Json());
    if (!many) return answer(Json(chosen.front().string()));
    Json all = Json::array();
    for (const fs::path& p : chosen) all.push_back(p.string());
    answer(all);
  });
  if (!shown) return std::unexpected(shown.error());
  return std::nullopt;
}

// ---------------------------------------------------------------- notification

Outcome notify(AreaCall& c) {
  // `title` is required; a missing or null `body` becomes the empty string.
  BRIDGE_TRY(title, c.args.text("title"));
  BRIDGE_TRY(body, c.args.optional_text("body"));
  Notification n{*title, body->value_or(""), {}};
  if (const Json* extra = c.args.value("extra")) {
    if (!extra->is_object())
      return std::unexpected(c.args.error("extra", util::describe_type_mismatch(*extra, "a map")));
    // Each `extra` entry is copied under its key, and `extra` itself must be a map when present.
    for (const auto& [key, value] : extra->items()) n.extra.emplace(key, value);
  }
  auto shown = c.app.show_notification(n);
  if (!shown) return std::unexpected(shown.error());
  // The answer is null as soon as the platform accepts the notification.
  return Json();
}

// Reports permission as granted without asking the platform.
Outcome granted(AreaCall&) { return Json("granted"); }

Outcome notification_unsupported(AreaCall& c) {
  // The error names the command that was called.
  return std::unexpected(c.command + " is not available for desktop notifications here");
}

// ---------------------------------------------------------------- opener

bool scope_allows(const manifest::AppContext& context, const std::string& url) {
  // The URL passes when any allow pattern matches all of it; an empty allow list lets nothing
  // through.
  for (const std::string& pattern : context.opener_allow)
    if (glob_match(pattern, url)) return true;
  return false;
}

// Opens the address when the opener scope allows it (and, for links, when it has one of the
// given schemes). The serialised form is checked, so what is matched is what the opener gets.
Status open_allowed(App& app, const std::string& raw,
                    std::initializer_list<std::string_view> schemes) {
  auto url = util::Url::parse(raw);
  if (!url) return std::unexpected("invalid url " + raw + ": " + url.error());
  // Both the scope check and the launch use this serialised text rather than the caller's raw
  // string.
  std::string href = url->serialize();
  // An empty scheme list accepts any scheme; with the list {"http", "https"}, a "ftp:" link fails
  // even when the scope would match.
  bool scheme_ok = schemes.size() == 0 ||
                   std::find(schemes.begin(), schemes.end(), url->scheme()) != schemes.end();
  if (!scheme_ok || !scope_allows(app.context(), href))
    return std::unexpected("Not allowed to open url " + raw);
  auto launched = app.open_url(href);
  if (!launched) return std::unexpected("open url: " + launched.error());
  return {};
}

Outcome open_url(AreaCall& c) {
  BRIDGE_TRY(raw, c.args.text("url"));
  // Any non-null `with` is refused, so the system's default program always handles the link.
  if (c.args.value("with"))
    return std::unexpected(c.args.error("with", "choosing the program is not supported"));
  // The empty scheme list leaves the allow patterns as the only check here.
  BRIDGE_TRY(opened, open_allowed(c.app, *raw, {}));
  return Json();
}

Outcome reveal_item_in_dir(AreaCall& c) {
  BRIDGE_TRY(paths, c.args.texts("paths"));
  // An empty list is an error rather than a call that does nothing.
  if (paths->empty()) return std::unexpected(c.args.error("paths", "no path given"));
  // File managers show a folder; the item's own folder is the one to open.
  std::vector<fs::path> folders;
  for (const std::string& p : *paths) {
    fs::path item(p);
    std::error_code ec;
    // Each path must be absolute and exist; an error while checking counts as not existing, and
    // one bad path fails the call before any folder opens.
    if (!item.is_absolute() || !fs::exists(item, ec))
      return std::unexpected("reveal item: " + p + " is not an existing absolute path");
    fs::path folder = item.parent_path();
    // Folders are deduplicated in order, so /a/x and /a/y open /a only once.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  // Opening stops at the first failure, and folders opened before it stay open.
  for (const fs::path& folder : folders)
    if (auto launched = c.app.open_path(folder); !launched)
      return std::unexpected("reveal item: " + launched.error());
  return Json();
}

}  // namespace

// Open and save share one handler and differ only in the save flag.
const Area& dialog_area() {
  static const Area area{
      {"message", message},
      {"open", [](AreaCall& c) { return file(c, false); }},
      {"save", [](AreaCall& c) { return file(c, true); }},
  };
  return area;
}

// `notify` and `show` are aliases, and every permission query answers granted or true.
const Area& notification_area() {
  static const Area area{
      {"notify", notify},
      {"show", notify},
      {"is_permission_granted", [](AreaCall&) -> Outcome { return Json(true); }},
      {"request_permission", granted},
      {"permission_state", granted},
      {"check_permissions", granted},
      {"register_listener", notification_unsupported},
      {"remove_listener", notification_unsupported},
      {"batch", notification_unsupported},
      {"cancel", notification_unsupported},
      {"create_channel", notification_unsupported},
      {"delete_channel", notification_unsupported},
      {"get_active", notification_unsupported},
      {"get_pending", notification_unsupported},
      {"list_channels", notification_unsupported},
      {"register_action_types", notification_unsupported},
      {"remove_active", notification_unsupported},
  };
  return area;
}

const Area& opener_area() {
  static const Area area{
      {"open_url", open_url},
      {"reveal_item_in_dir", reveal_item_in_dir},
  };
  return area;
}

}  // namespace window_shell::bridge::detail

namespace window_shell::bridge {

// Links from outside a page are limited to these four schemes and must also match the opener
// scope.
Status Bridge::open_external(const std::string& url) {
  return detail::open_allowed(app_, url, {"http", "https", "mailto", "tel"});
}

}  // namespace window_shell::bridge
