// The `app` area (application information from the context) and the `path` area (POSIX path
// operations and the application's directories).
#include <unistd.h>

#include <filesystem>

#include "manifest/app_context.hpp"
#include "window_shell/areas.hpp"

#ifndef VELMORA_VERSION
// framework_version reports this text unless the build defines the macro.
#define VELMORA_VERSION "0.1.0"
#endif

namespace window_shell::bridge::detail {

namespace {

// Always yields at least one part: a trailing '/' adds an empty last part, so "a/" gives a and "",
// and "" gives one empty part.
std::vector<std::string> split_path(std::string_view p) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    parts.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A lone "/" is kept, so the root never becomes empty.
std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

// The semantics of POSIX path handling in JavaScript runtimes, which is what pages expect.
std::string normalize_path(std::string_view p) {
  if (p.empty()) return ".";
  bool absolute = p.front() == '/';
  bool trailing = p.back() == '/';
  std::vector<std::string> out;
  for (std::string& part : split_path(p)) {
    if (part.empty() || part == ".") continue;
    // Example "/a/../../b/": a is pushed and then popped, the second ".." is dropped at the root,
    // b is kept, and the trailing slash gives "/b/". The relative "../a/.." keeps its leading ".."
    // and yields "..".
    if (part == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!absolute)
        out.push_back("..");
      continue;
    }
    out.push_back(std::move(part));
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) joined += (i ? "/" : "") + out[i];
  if (joined.empty() && !absolute) joined = ".";
  if (trailing && !joined.empty()) joined += "/";
  return absolute ? "/" + joined : joined;
}

// Empty parts are skipped, and an absolute later part does not reset the result: ["a","/b"] joins
// to "a//b" and normalizes to "a/b".
std::string join_paths(const std::vector<std::string>& paths) {
  std::string joined;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    joined += joined.empty() ? p : "/" + p;
  }
  return normalize_path(joined);
}

// Scans from the right and stops at the first absolute part, so ["/x","y","/z","w"] gives "/z/w".
// Without an absolute part the cwd is prefixed. Unlike normalize_path, the result keeps no
// trailing slash except for the root.
std::string resolve_paths(const std::vector<std::string>& paths, std::string_view cwd) {
  std::string resolved;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    if (it->front() == '/') break;
  }
  if (resolved.empty() || resolved.front() != '/')
    resolved = std::string(cwd) + (resolved.empty() ? "" : "/" + resolved);
  return std::string(strip_trailing_slashes(normalize_path(resolved)));
}

// "/a/b/" gives "/a", "/a" gives "/", and a name without '/' gives ".".
std::string dirname_of(std::string_view p) {
  if (p.empty()) return ".";
  p = strip_trailing_slashes(p);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = strip_trailing_slashes(p.substr(0, slash));
  return dir.empty() ? "/" : std::string(dir);
}

std::string basename_of(std::string_view p, std::string_view ext) {
  p = strip_trailing_slashes(p);
  if (p == "/") return "";
  auto slash = p.rfind('/');
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // The extension is removed only when something remains, so basename_of("a/.js", ".js") stays
  // ".js".
  if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext))
    base.remove_suffix(ext.size());
  return std::string(base);
}

std::string extname_of(std::string_view p) {
  std::string base = basename_of(p, "");
  auto dot = base.rfind('.');
  // A dot at index 0 marks a hidden name rather than an extension: ".bashrc" gives "", "a.b.c"
  // gives ".c" and "a." gives ".".
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

namespace {

// Falls back to "/" when the working directory cannot be read, so resolve always has an absolute
// base.
std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? "/" : cwd.string();
}

// Maps the page's directory names to the App's directories; any other name becomes the call's
// error result.
Result<fs::path> base_directory(App& app, std::string_view name) {
  if (name == "home") return app.home_dir();
  if (name == "appConfig") return app.app_config_dir();
  if (name == "resource") return app.resource_dir();
  if (name == "executable") return app.executable_dir();
  if (name == "temp") {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected("temp directory: " + ec.message());
    return tmp;
  }
  return std::unexpected("unknown base directory " + std::string(name));
}

Outcome text(std::string s) { return Json(std::move(s)); }

// BRIDGE_TRY returns a missing or mistyped argument as the error outcome. Otherwise the string
// result is answered at once as a JSON string.
template <class F>
Outcome on_path(AreaCall& c, F op) {
  BRIDGE_TRY(p, c.args.text("path"));
  return text(op(*p));
}

template <class F>
Outcome on_paths(AreaCall& c, F op) {
  BRIDGE_TRY(paths, c.args.texts("paths"));
  return text(op(*paths));
}

}  // namespace

// Built once on first use. Every handler here answers synchronously with a non-empty Outcome.
const Area& app_area() {
  static const Area area{
      {"name", [](AreaCall& c) -> Outcome { return text(c.app.context().package.name); }},
      {"version", [](AreaCall& c) -> Outcome { return text(c.app.context().package.version); }},
      {"identifier",
       [](AreaCall& c) -> Outcome { return text(c.app.context().config.identifier); }},
      // Not run from a distribution package, so there is no bundle kind to report.
      {"bundle_type", [](AreaCall&) -> Outcome { return Json(); }},
      {"supports_multiple_windows", [](AreaCall&) -> Outcome { return Json(true); }},
      {"framework_version", [](AreaCall&) -> Outcome { return text(VELMORA_VERSION); }},
      // The shell raises no application-level page events, so listeners only need accepting.
      {"register_listener", [](AreaCall&) -> Outcome { return Json(); }},
      {"remove_listener", [](AreaCall&) -> Outcome { return Json(); }},
  };
  return area;
}

const Area& path_area() {
  static const Area area{
      {"normalize", [](AreaCall& c) { return on_path(c, normalize_path); }},
      {"join", [](AreaCall& c) { return on_paths(c, join_paths); }},
      {"resolve",
       [](AreaCall& c) {
         return on_paths(
             c, [](const std::vector<std::string>& p) { return resolve_paths(p, current_dir()); });
       }},
      {"dirname", [](AreaCall& c) { return on_path(c, dirname_of); }},
      {"basename",
       [](AreaCall& c) -> Outcome {
         BRIDGE_TRY(p, c.args.text("path"));
         BRIDGE_TRY(ext, c.args.optional_text("ext"));
         return text(basename_of(*p, ext->value_or("")));
       }},
      {"extname", [](AreaCall& c) { return on_path(c, extname_of); }},
      {"is_absolute",
       [](AreaCall& c) -> Outcome {
         BRIDGE_TRY(p, c.args.text("path"));
         // Only a leading '/' counts as absolute.
         return Json(!p->empty() && p->front() == '/');
       }},
      {"resolve_directory",
       [](AreaCall& c) -> Outcome {
         BRIDGE_TRY(name, c.args.text("directory"));
         BRIDGE_TRY(rel, c.args.optional_text("path"));
         BRIDGE_TRY(base, base_directory(c.app, *name));
         std::string dir = base->string();
         // An absent or empty path yields the base directory itself. An absolute path replaces the
         // base, and a relative one is resolved against it and normalized.
         return text(*rel && !(*rel)->empty() ? resolve_paths({dir, **rel}, dir) : dir);
       }},
  };
  return area;
}

}  // namespace window_shell::bridge::detail
