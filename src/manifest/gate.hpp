#pragma once
// The command access table and the gate in front of every page call: which command keys a
// page may invoke, decided by the calling window's (or web view's) label and the page's URL.
// Built once at start-up from the table that the build resolved from config/; every pattern
// is parsed then, never at call time. Read-only afterwards, so any thread may ask it.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/built_in.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

namespace manifest {

// A window or web-view label pattern matched against the whole label, case-sensitively: "*"
// matches any run of characters, including none; every other character matches itself. The
// other shell wildcards ("?", "[...]") and "\" are refused, so a pattern never means more
// than it reads.
class LabelPattern {
 public:
  static std::expected<LabelPattern, std::string> parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The part of URL Pattern matching that the table's addresses need.
//
// A pattern is parsed from a constructor string "protocol:" + rest:
//  - with "//" after the protocol: an authority up to the first "/", "?" or "#", as
//    hostname [":" port]; then the pathname up to "?", the search up to "#", the hash;
//  - without "//" (only for schemes other than http, https, ws, wss, ftp, file): an opaque
//    pathname up to "?", then search and hash as above ("mailto:*").
// Each component is literal text with "*" wildcards (any run, "/" included). Components
// that the text leaves out: username and password match anything, the port is "" (the
// scheme's default) when a hostname is given, the hostname is "" without an authority. Then
// an absent or empty search or hash becomes "*", and an absent or empty pathname, or "/",
// becomes "*". Protocol and hostname are lower-cased; a port equal to the scheme's default
// becomes "".
//
// Refused, as parse errors: a constructor string without a protocol (relative patterns need a
// base URL), credentials, IPv6 hosts, a port other than digits or "*", a special scheme
// without "//" or with an empty hostname, and the pattern syntax beyond "*" (named groups
// ":name", regular expressions "(...)", groups "{...}", the modifiers "?" and "+", and "\").
//
// A URL matches when every component matches its whole counterpart in the URL: the scheme,
// the host, the explicit non-default port ("" otherwise), the path, the query without "?" and
// the fragment without "#" ("" when absent).
class UrlPattern {
 public:
  enum Component { kProtocol, kHostname, kPort, kPathname, kSearch, kHash, kComponentCount };

  static std::expected<UrlPattern, std::string> parse(std::string_view text);
  bool matches(const util::Url& url) const;
  const std::string& text() const { return text_; }
  const std::string& component(Component c) const { return components_[c]; }

 private:
  std::string text_;
  std::array<std::string, kComponentCount> components_;
};

// Whether a page counts as the shell's own content.
struct LocalContent {
  // The window shell's own content origin (no port); it serves nothing there, since the shell
  // ships no pages, but such pages would be its own.
  std::string own_scheme = "velmora";
  std::string own_domain = "localhost";
  // The scheme, host and port of the front-end address (the built-in platform URL).
  std::string frontend_scheme;
  std::string frontend_host;
  std::optional<std::uint16_t> frontend_port;
  // Schemes registered with the window shell as custom protocols: none.
  std::vector<std::string> custom_protocols;

  bool contains(const util::Url& page) const;
};

struct GrantEntry {
  std::shared_ptr<const UrlPattern> remote;  // null: the entry is for local content
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope;

  bool is_local() const { return remote == nullptr; }
};

struct Scope {
  std::vector<util::Json> allow;
  std::vector<util::Json> deny;
};

// The refusal text, with the command name as the page sent it.
std::string not_allowed(std::string_view command);

class AccessTable {
 public:
  // Parses every pattern of the generated table; the error names the pattern that failed.
  static std::expected<AccessTable, std::string> build(const built_in::Data& data,
                                                       LocalContent local);

  // Admits a call with the entries that matched, or refuses it with not_allowed(command).
  // `page_url` is the calling page's current URL; a URL that does not parse is refused.
  std::expected<std::vector<const GrantEntry*>, std::string> check(std::string_view command,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   std::string_view page_url) const;
  std::expected<std::vector<const GrantEntry*>, std::string> check(std::string_view command,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   const util::Url& page) const;

  bool own_command_check = true;
  LocalContent local;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
};

}  // namespace manifest
