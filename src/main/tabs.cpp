/*
 * Opens detached tab-N windows on the platform URL and routes a tab dragged out of a window. After
 * the slug and path checks, a drop inside its source frame is reported as such. A drop with no
 * other window under the cursor opens a new detached window. Otherwise the target gets
 * desktop:drop-tab: the router registers a one-shot sender in DropAckState under a fresh request
 * id and waits up to two seconds for desktop_ack_drop to remove it and send the page's answer.
 */
#include "main/tabs.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "chrome/chrome.hpp"
#include "shell_state/shell.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace shell {

using window_shell::App;
using window_shell::Result;
using window_shell::Status;
using window_shell::WindowSnapshot;

namespace {

// Labels run tab-1 to tab-99, and choose_label returns empty once all of them are taken.
constexpr int kMaxDetached = 99;
// How long the router waits for desktop_ack_drop before giving up.
constexpr auto kAckTimeout = std::chrono::seconds(2);

// Accepts 1 to 64 ASCII digits, lowercase letters or hyphens: "acme-2" passes, "Acme" fails.
bool valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64) return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

Status check_slug_and_path(const std::string& slug, const std::string& path) {
  if (!valid_slug(slug)) return std::unexpected("invalid organization slug: " + slug);
  if (!validate_tab_path(path)) return std::unexpected("invalid tab path: " + path);
  return {};
}

// Resumes the search after the inserted text, so "%2e%2e" becomes ".." without rescanning what was
// just replaced.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The URL parser drops ASCII tabs and newlines anywhere and trims C0 controls and spaces at the
// end of the text; the path is judged as it will read it, or "/.\n." would arrive as "..".
std::string as_the_parser_reads(std::string_view path) {
  // For example, "/.\n." and "/.. " both read as "/..", which the segment check then rejects.
  std::string out;
  for (char c : path)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  while (!out.empty() && static_cast<unsigned char>(out.back()) <= 0x20) out.pop_back();
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Drops control characters, trims, and falls back to "Velmora" when nothing is left. It then caps
// the title at 120 code points and trims again, so the cut leaves no trailing space.
std::string sanitize_title(std::string_view raw) {
  std::u32string kept;
  for (char32_t c : util::utf8_decode(raw))
    if (!is_control(c)) kept.push_back(c);
  std::string title = util::trim(util::utf8_encode(kept));
  if (title.empty()) return "Velmora";
  std::u32string chars = util::utf8_decode(title);
  if (chars.size() > 120) chars.resize(120);
  return util::trim(util::utf8_encode(chars));
}

// Takes the lowest tab-N not used by any current window label, so a closed tab-2 is reused before
// a tab-4 is made.
std::string choose_label(App& app) {
  std::vector<std::string> used;
  for (auto& w : app.windows()) used.push_back(w->label());
  for (int n = 1; n <= kMaxDetached; ++n) {
    std::string label = "tab-" + std::to_string(n);
    if (std::find(used.begin(), used.end(), label) == used.end()) return label;
  }
  return {};
}

Result<std::string> detached_url(const std::string& platform_url, const std::string& slug,
                                 const std::string& path, const std::string& window_key) {
  auto platform = util::Url::parse(platform_url);
  if (!platform) return std::unexpected("platform url: " + platform.error());
  std::string base_path(util::trim_end_char(platform->path(), '/'));
  std::string text = platform->origin().ascii_serialization() + base_path + "/" + slug + path;
  auto url = util::Url::parse(text);
  if (!url) return std::unexpected("detached url: " + url.error());
  if (!url->origin().same_as(platform->origin()))
    return std::unexpected("detached url changed origin");
  url->append_query_pair("desktopWindow", window_key);
  return url->serialize();
}

// The test is half-open in physical pixels: the left and top edges count as inside, while x +
// width and y + height do not.
bool in_frame(const window_shell::CursorPosition& c, window_shell::PhysicalPosition p,
              window_shell::PhysicalSize s) {
  double x = p.x, y = p.y;
  return x <= c.x && c.x < x + static_cast<double>(s.width) && y <= c.y &&
         c.y < y + static_cast<double>(s.height);
}

util::Json outcome(const char* action, const std::string& label) {
  util::Json o = util::Json::object();
  o["action"] = action;
  o["label"] = label;
  return o;
}

struct Target {
  std::string label;
  window_shell::PhysicalPosition position;
  double scale = 1;
};

// Returns the first other window, in shuffled order, that is visible, not minimized, has a known
// frame and a positive finite scale, and contains the cursor. A window whose visibility is unknown
// is skipped; one whose minimized state is unknown is not.
std::optional<Target> find_target(std::vector<WindowSnapshot> windows,
                                  const std::string& source_label,
                                  const window_shell::CursorPosition& cursor) {
  // No order is promised; shuffling keeps callers from relying on one.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::shuffle(windows.begin(), windows.end(), rng);
  for (const WindowSnapshot& w : windows) {
    if (w.label == source_label) continue;
    if (!w.visible || !*w.visible) continue;
    if (w.minimized && *w.minimized) continue;
    const auto& pos = w.outer_position;
    const auto& size = w.outer_size;
    const auto& scale = w.scale_factor;
    // A scale that cannot divide would put NaN or infinities into the offer.
    if (!pos || !size || !scale || !std::isfinite(*scale) || *scale <= 0) continue;
    if (in_frame(cursor, *pos, *size)) return Target{w.label, *pos, *scale};
  }
  return std::nullopt;
}

}  // namespace

// Rejects "//" at the start, backslashes, ":" before the query, and "." or ".." segments even when
// written as %2e or %2E. For example, "/org/tasks?id=1" passes, "/a/%2E%2E/b" fails, and "/" alone
// passes.
bool validate_tab_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 1 && path.starts_with("//")) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  const std::string parsed = as_the_parser_reads(path);
  // Only the text before "?" or "#" is checked, so a query such as "?next=../x" is allowed.
  std::string_view before = std::string_view(parsed).substr(0, parsed.find_first_of("?#"));
  if (before.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = before.find('/', start);
    std::string segment(before.substr(start, end == std::string_view::npos ? end : end - start));
    segment = replace_all(replace_all(segment, "%2e", "."), "%2E", ".");
    if (segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// The window is built hidden, prepared by chrome, then shown and focused. It is destroyed only
// when preparation fails.
Result<std::string> open_detached_window(App& app, const std::string& org_slug,
                                         const std::string& path, const std::string& title) {
  if (auto r = check_slug_and_path(org_slug, path); !r) return std::unexpected(r.error());
  auto shell = app.state<Shell>();
  if (!shell) return std::unexpected("shell state unavailable");
  std::string platform_url = shell->config.platform_url;

  std::string label = choose_label(app);
  if (label.empty())
    return std::unexpected("too many detached windows (max " + std::to_string(kMaxDetached) + ")");
  // The key is the label plus a random UUID, so a reused label such as tab-3 still gets a new key.
  std::string window_key = label + "-" + util::uuid_v4_simple();
  auto url = detached_url(platform_url, org_slug, path, window_key);
  if (!url) return std::unexpected(url.error());

  window_shell::WindowSettings settings;
  settings.label = label;
  settings.url = *url;
  settings.title = sanitize_title(title);
  settings.width = 1100;
  settings.height = 780;
  settings.min_width = 720;
  settings.min_height = 480;
  settings.title_bar_style = window_shell::TitleBarStyle::Overlay;
  settings.hidden_title = true;
  settings.traffic_light_position = {18.0, 20.0};
  settings.decorations = true;
  settings.visible = false;
  settings.transparent = false;
  settings.drag_drop_enabled = false;

  auto window = app.build_window(settings);
  if (!window) return std::unexpected("detached window: " + window.error());
  if (auto r = chrome::prepare_window_for(app, *window); !r) {
    (void)(*window)->destroy();
    return std::unexpected(r.error());
  }
  if (auto r = (*window)->show(); !r) return std::unexpected("detached window show: " + r.error());
  if (auto r = (*window)->set_focus(); !r)
    return std::unexpected("detached window focus: " + r.error());
  return label;
}

Result<std::string> desktop_detach_tab(App& app, const std::string& org_slug,
                                       const std::string& path, const std::string& title) {
  return open_detached_window(app, org_slug, path, title);
}

// ---------------------------------------------------------------- drop acknowledgements

Status DropAckState::register_drop(const std::string& request_id, runtime::Sender<bool> sender) {
  // Declared before the lock, so a sender displaced by a duplicate id is destroyed after the mutex
  // is released.
  std::optional<runtime::Sender<bool>> replaced;
  std::lock_guard lock(m_);
  if (unusable_) return std::unexpected("drop ack state unavailable");
  // An insertion that throws marks the table unusable for good: later registers fail and later
  // removes find nothing.
  try {
    auto [it, inserted] = map_.try_emplace(request_id);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(sender);
  } catch (...) {
    unusable_ = true;
    return std::unexpected("drop ack state unavailable");
  }
  return {};
}

// Because removal happens under the lock, each id is answered at most once, by whichever of
// desktop_ack_drop and the router's cleanup gets there first.
std::optional<runtime::Sender<bool>> DropAckState::remove(const std::string& request_id) {
  std::lock_guard lock(m_);
  if (unusable_) return std::nullopt;
  auto it = map_.find(request_id);
  if (it == map_.end()) return std::nullopt;
  auto sender = std::move(it->second);
  map_.erase(it);
  return sender;
}

// Each failure co_returns a message naming the step that failed.
runtime::Task<Result<util::Json>> desktop_route_tab_drop(App& app, std::string org_slug,
                                                         std::string path, std::string title,
                                                         std::string source_label) {
  if (auto r = check_slug_and_path(org_slug, path); !r) co_return std::unexpected(r.error());
  auto source = app.get_window(source_label);
  if (!source) co_return std::unexpected("unknown source window: " + source_label);
  auto cursor = app.cursor_position();
  if (!cursor) co_return std::unexpected("cursor position: " + cursor.error());
  // Every window is read in one trip to the main thread, the source's frame with the others.
  // Unread windows (the trip failed) are passed over like windows whose state cannot be read.
  auto windows = app.window_snapshots();
  // A failed snapshot read leaves the list empty, so the drop opens a new window.
  std::vector<WindowSnapshot> snapshots =
      windows ? std::move(*windows) : std::vector<WindowSnapshot>{};
  // The source is matched by handle. If it or its frame is unknown, the inside check is skipped.
  auto own = std::find_if(snapshots.begin(), snapshots.end(),
                          [&](const WindowSnapshot& w) { return w.window == source; });
  if (own != snapshots.end() && own->outer_position && own->outer_size &&
      in_frame(*cursor, *own->outer_position, *own->outer_size))
    co_return outcome("inside", source_label);

  auto target = find_target(std::move(snapshots), source_label, *cursor);
  if (!target) {
    // Building and preparing the window waits for the main thread: keep it off the runtime.
    // The closure holds only references into this frame, which outlives the wait: g++ 12
    // destroys a temporary inside a co_await twice, harmless only for a trivial one.
    auto label = co_await runtime::spawn_blocking([&app, &org_slug, &path, &title] {
      return open_detached_window(app, org_slug, path, title);
    });
    if (!label) co_return std::unexpected(label.error());
    co_return outcome("new", *label);
  }

  // Converts physical to logical coordinates: cursor (1500, 900), target at (1000, 600) and scale
  // 2 give screen (750, 450) and local (250, 150).
  double s = target->scale;
  double screen_x = cursor->x / s, screen_y = cursor->y / s;
  util::Json payload = util::Json::object();
  payload["requestId"] = util::uuid_v4_simple();
  payload["screenX"] = screen_x;
  payload["screenY"] = screen_y;
  payload["localX"] = screen_x - target->position.x / s;
  payload["localY"] = screen_y - target->position.y / s;
  payload["path"] = path;
  payload["title"] = title;
  payload["origin"] = source_label;
  std::string request_id = payload["requestId"];

  auto acks = app.state<DropAckState>();
  if (!acks) co_return std::unexpected("drop ack state unavailable");
  // Registered before the emit, so an acknowledgement that comes back at once still finds its
  // sender.
  auto [tx, rx] = runtime::oneshot<bool>();
  if (auto r = acks->register_drop(request_id, std::move(tx)); !r)
    co_return std::unexpected(r.error());
  const std::string& target_label = target->label;
  if (auto r = app.emit_to(target_label, "desktop:drop-tab", payload); !r) {
    (void)acks->remove(request_id);
    co_return std::unexpected("drop emit: " + r.error());
  }
  // No answer within two seconds becomes drop_not_acknowledged; an answer of false becomes
  // drop_rejected.
  auto answer = co_await rx.recv(runtime::SteadyClock::now() + kAckTimeout);
  // The entry is removed on every path, so a late desktop_ack_drop finds nothing and returns
  // false.
  rx.reset();
  (void)acks->remove(request_id);
  if (!answer) co_return std::unexpected("drop_not_acknowledged");
  if (!*answer) co_return std::unexpected("drop_rejected");
  co_return outcome("existing", target_label);
}

// Returns false for an unknown, expired or already answered id.
bool desktop_ack_drop(App& app, const std::string& request_id, bool accepted) {
  auto acks = app.state<DropAckState>();
  if (!acks) return false;
  auto sender = acks->remove(request_id);
  if (!sender) return false;
  (void)sender->send(accepted);
  return true;
}

// Returns false without emitting when the source window is gone, and an error only when the emit
// fails.
Result<bool> desktop_claim_tab(App& app, const std::string& source_label,
                               const std::string& source_window_key,
                               const std::string& source_tab_id) {
  if (!app.get_window(source_label)) return false;
  util::Json payload = util::Json::object();
  payload["sourceWindowKey"] = source_window_key;
  payload["tabId"] = source_tab_id;
  if (auto r = app.emit_to(source_label, "desktop:claim-tab", payload); !r)
    return std::unexpected("claim tab emit: " + r.error());
  return true;
}

}  // namespace shell
