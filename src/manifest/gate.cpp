/*
 * Parses the table's label and URL patterns into matchable form and decides, per page call,
 * whether a command is admitted. AccessTable::build turns each generated grant into a GrantEntry,
 * parses each distinct remote-origin pattern text once and shares it among the grants that use it,
 * and parses the JSON scope values; the first parse error ends the build with a message naming the
 * command. AccessTable::check classifies the page as local or remote, applies deny entries before
 * allow entries, and returns pointers to the allow entries whose origin and label patterns
 * matched. At call time matching is only wildcard comparison of stored texts.
 */
#include "manifest/gate.hpp"

#include <algorithm>
#include <charconv>

namespace manifest {

namespace {

using Error = std::unexpected<std::string>;

// Whole-text match where "*" stands for any run of characters; backtracks to the last "*"
// only, which is enough for patterns without other wildcards.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // star holds the index of the latest '*' and resume the text position it currently swallows up
  // to; on a mismatch the star takes one more character and matching restarts after it. Example:
  // "a*c" against "abxc" matches 'a', records the star at 1, fails 'c' against 'b' and then 'x'
  // (resume becomes 2, then 3), then matches 'c' and ends with p at 3, the pattern's length.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty rest, so "ab*" accepts "ab"; any other leftover pattern
  // character means the text ran out first.
  return p == pattern.size();
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only, so lower-casing never depends on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// Default ports of the special schemes; a result here also makes the scheme special, with file as
// the one special scheme without a port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

// Pattern syntax this subset leaves out; finding it is a parse error rather than a literal.
std::expected<void, std::string> plain_component(std::string_view text, std::string_view name) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '?' || c == '\\') {
      return Error(std::string(name) + ": unsupported pattern syntax '" + c + "'");
    }
    // A ':' is refused only when an identifier character follows, so a literal ':' before a digit,
    // as in "a:1", passes.
    if (c == ':' && i + 1 < text.size() &&
        (is_alpha(text[i + 1]) || text[i + 1] == '_' || text[i + 1] == '$')) {
      return Error(std::string(name) + ": named groups are not supported");
    }
  }
  return {};
}

enum class Encoding { Path, Query, SpecialQuery, Fragment };

// Literal text is written as the URL parser writes it, so that it compares with parsed URLs.
std::string canonical_text(std::string_view text, Encoding encoding) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Controls, space, non-ASCII bytes, '"', '<' and '>' are escaped in every component, '`' also
    // in path and fragment, and '\'' only in the query of special schemes. Each byte becomes '%'
    // and two upper-case hex digits, so a space is "%20" and a '`' in a path "%60"; a '%' already
    // in the text is left as is.
    bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>';
    if (encoding == Encoding::Path || encoding == Encoding::Fragment) encode |= c == '`';
    if (encoding == Encoding::SpecialQuery) encode |= c == '\'';
    if (encode) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::expected<std::string, std::string> parse_protocol(std::string_view text) {
  if (text.empty()) return Error("empty protocol");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The first character must be a letter or '*'; digits, '+', '-' and '.' only after it, so
    // "1http" is refused while "svn+ssh" passes.
    const bool ok =
        c == '*' || is_alpha(c) || (i > 0 && (is_digit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return Error("protocol: unsupported character '" + std::string(1, c) + "'");
  }
  return lowered(text);
}

std::expected<std::string, std::string> parse_hostname(std::string_view text) {
  // Bracketed hosts are refused outright; the other characters are checked after lower-casing, so
  // "Host.Test" is stored as "host.test".
  if (text.starts_with('[')) return Error("hostname: IPv6 addresses are not supported");
  std::string host = lowered(text);
  for (char c : host) {
    if (!(is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_' || c == '*')) {
      return Error("hostname: unsupported character '" + std::string(1, c) + "'");
    }
  }
  return host;
}

std::expected<std::string, std::string> parse_port(std::string_view text,
                                                   std::string_view protocol) {
  // An empty or "*" port is kept as written; an empty one then matches only a URL without an
  // explicit port.
  if (text.empty() || text == "*") return std::string(text);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars must consume the whole text, so "80x" and "+80" are refused, as is any value above
  // 65535.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return Error("port: not a port number");
  }
  if (default_port(protocol) == value) return std::string();
  return std::to_string(value);
}

// A grant with no label patterns of a kind matches no label of that kind.
bool matches_any(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const LabelPattern& p) { return p.matches(label); });
}

std::expected<std::vector<LabelPattern>, std::string> parse_labels(built_in::Texts texts) {
  std::vector<LabelPattern> out;
  for (std::string_view text : texts) {
    auto pattern = LabelPattern::parse(text);
    if (!pattern) return Error(pattern.error());
    out.push_back(std::move(*pattern));
  }
  return out;
}

// Each scope value must be strict JSON; the first that fails ends the parse and its text goes into
// the error.
std::expected<std::vector<util::Json>, std::string> parse_scope_values(built_in::Texts texts) {
  std::vector<util::Json> out;
  for (std::string_view text : texts) {
    auto value = util::parse_json_strict(text);
    if (!value) return Error("scope value " + std::string(text) + ": " + value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- patterns

std::expected<LabelPattern, std::string> LabelPattern::parse(std::string_view text) {
  // Refusing these keeps a shell-style pattern such as "main-?" from being accepted as a literal
  // that would match only itself.
  for (char c : text) {
    if (c == '?' || c == '[' || c == ']' || c == '\\') {
      return Error("label pattern \"" + std::string(text) + "\": only \"*\" is supported, not '" +
                   c + "'");
    }
  }
  LabelPattern pattern;
  pattern.text_ = text;
  return pattern;
}

bool LabelPattern::matches(std::string_view label) const { return wildcard_match(text_, label); }

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Error("URL pattern \"" + std::string(text) + "\": " + why);
  };
  // The protocol is everything before the first ':', so text without ':' has no protocol and is
  // refused.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail("a relative pattern needs a base URL");
  UrlPattern pattern;
  pattern.text_ = text;
  auto protocol = parse_protocol(text.substr(0, colon));
  if (!protocol) return fail(protocol.error());
  pattern.components_[kProtocol] = *protocol;

  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    // The authority ends at the first '/', '?' or '#'; rest keeps that delimiter, so a pathname
    // that follows starts with '/'.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) return fail("credentials are not supported");
    const auto port_at = authority.find(':');
    auto hostname = parse_hostname(authority.substr(0, port_at));
    if (!hostname) return fail(hostname.error());
    if (hostname->empty() && special_scheme(*protocol) && *protocol != "file") {
      return fail("empty hostname");
    }
    auto port = parse_port(
        port_at == std::string_view::npos ? std::string_view{} : authority.substr(port_at + 1),
        *protocol);
    if (!port) return fail(port.error());
    pattern.components_[kHostname] = std::move(*hostname);
    pattern.components_[kPort] = std::move(*port);
  } else if (special_scheme(*protocol)) {
    return fail("the protocol needs \"//\" and a hostname");
  }

  // The hash is split off before the search, so a '?' after '#' belongs to the hash.
  const auto hash_at = rest.find('#');
  std::string_view hash =
      hash_at == std::string_view::npos ? std::string_view{} : rest.substr(hash_at + 1);
  rest = rest.substr(0, hash_at);
  const auto search_at = rest.find('?');
  std::string_view search =
      search_at == std::string_view::npos ? std::string_view{} : rest.substr(search_at + 1);
  std::string_view pathname = rest.substr(0, search_at);
  // All three components are checked for unsupported syntax before any of them is encoded.
  for (auto [value, name] :
       {std::pair{pathname, "pathname"}, std::pair{search, "search"}, std::pair{hash, "hash"}}) {
    if (auto plain = plain_component(value, name); !plain) return fail(plain.error());
  }
  const bool special = special_scheme(*protocol);
  pattern.components_[kPathname] =
      pathname.empty() || pathname == "/" ? "*" : canonical_text(pathname, Encoding::Path);
  pattern.components_[kSearch] =
      search.empty() ? "*"
                     : canonical_text(search, special ? Encoding::SpecialQuery : Encoding::Query);
  pattern.components_[kHash] = hash.empty() ? "*" : canonical_text(hash, Encoding::Fragment);
  return pattern;
}

bool UrlPattern::matches(const util::Url& url) const {
  // Eight bytes hold the five digits of the largest port; a URL without a port leaves the text
  // empty.
  char port_text[8] = {};
  std::size_t port_size = 0;
  if (const auto port = url.port()) {
    port_size = static_cast<std::size_t>(
        std::to_chars(port_text, port_text + sizeof port_text, *port).ptr - port_text);
  }
  // Each component must match its URL part whole; an absent query or fragment compares as "",
  // which the default "*" also accepts.
  return wildcard_match(components_[kProtocol], url.scheme()) &&
         wildcard_match(components_[kHostname], url.host()) &&
         wildcard_match(components_[kPort], std::string_view(port_text, port_size)) &&
         wildcard_match(components_[kPathname], url.path()) &&
         wildcard_match(components_[kSearch], url.query().value_or("")) &&
         wildcard_match(components_[kHash], url.fragment().value_or(""));
}

// ---------------------------------------------------------------- the gate

bool LocalContent::contains(const util::Url& page) const {
  // A page is local on the own scheme and domain with no port, on exactly the front-end scheme,
  // host and port (an absent front-end port matches only a page without a port), or on any
  // registered custom protocol.
  const std::string scheme = page.scheme();
  // Exactly the own content origin: the window shell would serve it on no port.
  if (scheme == own_scheme && page.host() == own_domain && !page.port()) return true;
  if (scheme == frontend_scheme && page.port() == frontend_port && page.host() == frontend_host) {
    return true;
  }
  return std::ranges::find(custom_protocols, scheme) != custom_protocols.end();
}

std::string not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::expected<AccessTable, std::string> AccessTable::build(const built_in::Data& data,
                                                           LocalContent local) {
  AccessTable table;
  table.own_command_check = data.own_command_check;
  table.local = std::move(local);
  // Every grant of a remote origin shares one parsed pattern per distinct text.
  std::map<std::string_view, std::shared_ptr<const UrlPattern>> parsed;
  auto entries_of = [&](const built_in::CommandGrants& key)
      -> std::expected<std::vector<GrantEntry>, std::string> {
    std::vector<GrantEntry> entries;
    for (const built_in::Grant& grant : key.grants) {
      GrantEntry entry;
      if (grant.remote_pattern) {
        // operator[] inserts an empty slot on first sight; it is filled once the text parses, so
        // later grants with the same text reuse that pattern.
        auto& slot = parsed[*grant.remote_pattern];
        if (!slot) {
          auto pattern = UrlPattern::parse(*grant.remote_pattern);
          if (!pattern) return Error(pattern.error() + " (command " + std::string(key.key) + ")");
          slot = std::make_shared<const UrlPattern>(std::move(*pattern));
        }
        entry.remote = slot;
      }
      auto windows = parse_labels(grant.windows);
      auto webviews = parse_labels(grant.webviews);
      // When both label lists fail, the window error is the one reported.
      if (!windows || !webviews) {
        return Error((windows ? webviews.error() : windows.error()) + " (command " +
                     std::string(key.key) + ")");
      }
      entry.windows = std::move(*windows);
      entry.webviews = std::move(*webviews);
      entry.scope = grant.scope;
      entries.push_back(std::move(entry));
    }
    return entries;
  };
  // Allowed and denied keys go through the same conversion into their own maps.
  for (auto [source, target] :
       {std::pair{data.allowed, &table.allowed}, std::pair{data.denied, &table.denied}}) {
    for (const built_in::CommandGrants& key : source) {
      auto entries = entries_of(key);
      if (!entries) return Error(entries.error());
      (*target)[std::string(key.key)] = std::move(*entries);
    }
  }
  for (const built_in::GlobalScope& scope : data.global_scopes) {
    auto allow = parse_scope_values(scope.allow);
    auto deny = parse_scope_values(scope.deny);
    // A failing allow list is reported before a failing deny list.
    if (!allow || !deny) return Error(allow ? deny.error() : allow.error());
    table.global_scopes[std::string(scope.area)] = Scope{std::move(*allow), std::move(*deny)};
  }
  return table;
}

std::expected<std::vector<const GrantEntry*>, std::string> AccessTable::check(
    std::string_view command, std::string_view window_label, std::string_view webview_label,
    std::string_view page_url) const {
  // An unparsable URL gets the same refusal text as any other denial.
  auto page = util::Url::parse(page_url);
  if (!page) return Error(not_allowed(command));
  return check(command, window_label, webview_label, *page);
}

std::expected<std::vector<const GrantEntry*>, std::string> AccessTable::check(
    std::string_view command, std::string_view window_label, std::string_view webview_label,
    const util::Url& page) const {
  const bool local_content = local.contains(page);
  // With own_command_check off, local pages may call any command without the "plugin:" prefix; the
  // empty list admits the call with no matching entries.
  if (!own_command_check && local_content && !command.starts_with("plugin:")) {
    return std::vector<const GrantEntry*>{};
  }
  auto origin_matches = [&](const GrantEntry& entry) {
    // A local entry only ever matches local pages and a remote entry only non-local pages, so a
    // remote pattern that also covers the front-end address never grants to local content.
    return entry.is_local() ? local_content : !local_content && entry.remote->matches(page);
  };
  // Denial is decided on origin alone: any denied entry for this command whose origin matches
  // refuses the call, whatever the labels.
  if (auto denied_key = denied.find(command); denied_key != denied.end()) {
    if (std::ranges::any_of(denied_key->second, origin_matches)) return Error(not_allowed(command));
  }
  auto allowed_key = allowed.find(command);
  if (allowed_key == allowed.end()) return Error(not_allowed(command));
  std::vector<const GrantEntry*> kept;
  for (const GrantEntry& entry : allowed_key->second) {
    // An allowed entry needs a matching origin and a match on either the web view label or the
    // window label.
    if (origin_matches(entry) &&
        (matches_any(entry.webviews, webview_label) || matches_any(entry.windows, window_label))) {
      kept.push_back(&entry);
    }
  }
  if (kept.empty()) return Error(not_allowed(command));
  // The pointers point into allowed and stay valid as long as the table does.
  return kept;
}

}  // namespace manifest
