/*
 * Parses absolute URL text into a record of already percent-encoded components and serialises it
 * back, treating http, https, ws, wss and ftp as special schemes and handling other schemes more
 * simply. Url::parse cleans the input and takes the scheme. It then cuts off the fragment and the
 * query, splits the authority into userinfo, host and port, and passes the rest to the path state.
 * parse_host picks IPv6, opaque, IPv4 or domain handling for the host. Every setter re-encodes its
 * own part and calls rebuild_href, so href_ matches the fields and serialize only returns it.
 */
#include "util/url.hpp"

#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <array>
#include <charconv>

#include "util/text.hpp"

namespace util {

namespace {

using Result = std::expected<Url, std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check is_hex first. OR-ing with 0x20 folds 'A'-'F' onto 'a'-'f', so 'C' (0x43) becomes
// 'c' (0x63) and yields 12.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Only these five schemes have a default port, and special_scheme calls exactly these special, so
// the two lists cannot drift apart.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) { return default_port(scheme).has_value(); }

// The percent-encode sets of the URL standard, from the smallest up.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every byte below 0x20 or above 0x7E is in every set, which covers DEL and each byte of a
// multi-byte UTF-8 sequence. The switch then adds each set's printable characters, and the larger
// sets reuse the smaller ones.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  // Reached only when `set` holds a value outside the enumerators; the byte is then treated as in
  // the set and encoded.
  return true;
}

// Uses upper-case hex digits, so byte 0xE9 becomes "%E9".
void append_pct(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// Works byte by byte, so "é" (C3 A9) becomes "%C3%A9". Bytes outside the set, including an
// existing '%', are copied unchanged, so already-encoded input is not encoded twice.
std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      append_pct(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Lenient percent-decoding: a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present, so a final "%4" or a "%zz" is copied literally. Decoded
    // bytes may be anything, including '%' or NUL; parse_host checks the decoded host afterwards.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Matches "." and its encoded form "%2e" in either case.
bool single_dot(std::string_view seg) { return seg == "." || ascii_lower(seg) == "%2e"; }
bool double_dot(std::string_view seg) {
  // Lengths 2 to 6 cover ".." up to "%2e%2e", and longer segments are rejected without
  // lower-casing them.
  if (seg.size() < 2 || seg.size() > 6) return false;
  const std::string s = ascii_lower(seg);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The path state: `input` is the path without its first "/" (backslashes already turned into
// "/" for special URLs); dot segments are resolved as they arrive.
void parse_path(std::string_view input, std::vector<std::string>& path) {
  // Example: "a/./b/../c" gives a, nothing for ".", b, then b removed by "..", then c, ending as
  // ["a","c"]. A dot segment in last place still adds an empty segment, so "a/b/.." ends as
  // ["a",""] and serialises as "/a/". On an empty path ".." removes nothing, and empty input
  // yields [""].
  for (;;) {
    const auto slash = input.find('/');
    const std::string_view seg = input.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (double_dot(seg)) {
      if (!path.empty()) path.pop_back();
      if (last) path.emplace_back();
    } else if (single_dot(seg)) {
      if (last) path.emplace_back();
    } else {
      path.push_back(encode(seg, EncodeSet::Path));
    }
    if (last) break;
    input.remove_prefix(slash + 1);
  }
}

// An IPv4 number of the URL standard: decimal, octal with a leading "0", or hex with "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // "0x" alone gives 0, and a lone "0" is decimal. A digit too large for the radix, as in "08",
  // makes the part no number.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    // Clamping at 2^32 stops the multiplication from wrapping on long inputs, and the clamped
    // value still fails every range check in parse_ipv4.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; keep it bounded
  }
  return value;
}

// Always yields at least one part; "a..b." gives a, empty, b, empty.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Decides whether a domain must be parsed as IPv4. One trailing dot is ignored, and then the last
// label counts if it is all decimal digits or a valid IPv4 number. So "example.0x10" goes to
// parse_ipv4, while "example.com" stays a domain.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Serialised as the URL standard does: lower-case hex, the first longest run of two or more
// zero pieces compressed, no embedded IPv4 form.
std::expected<std::string, std::string> parse_ipv6(std::string_view inside) {
  // Boost.URL does the parsing, and the result is re-serialised from its 16 bytes. Example: for
  // pieces 1,0,0,2,0,0,0,3, the run of three zeros at index 4 beats the earlier run of two, giving
  // "[1:0:0:2::3]".
  auto parsed = boost::urls::parse_ipv6_address(inside);
  if (!parsed) return std::unexpected(std::string("invalid IPv6 address"));
  const auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // best_len starts at 1, so a single zero piece is never compressed. The strict > keeps the first
  // of two equal runs, and best stays 8, matching no piece, when there is no run of two.
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    // At the start of a run a single ':' is enough, because the previous piece already wrote its
    // separator; only a run at index 0 needs "::". Adding best_len-1 plus the loop's increment
    // jumps past the run.
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// The characters no host may contain. Opaque hosts of non-special URLs are checked against these
// alone.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Bracketed text is IPv6 for every scheme. A non-special host stays opaque and gets only
// C0-control encoding. A special host is percent-decoded and lower-cased, then rejected on
// controls, '%', DEL, forbidden characters or any non-ASCII byte, and becomes dotted IPv4 when its
// last label is numeric.
std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected(std::string("invalid IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) {
        return std::unexpected(std::string("invalid host character"));
      }
    }
    return encode(input, EncodeSet::C0Control);
  }
  // Decoding first means "%41" is checked and stored as "a", and an encoded forbidden character
  // such as "%2F" is still caught.
  const std::string domain = ascii_lower(percent_decode(input));
  if (domain.empty()) return std::unexpected(std::string("empty host"));
  for (char ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80)
      return std::unexpected(std::string("international domain names are not supported"));
    if (c <= 0x1F || c == '%' || c == 0x7F || forbidden_host_char(c)) {
      return std::unexpected(std::string("invalid host character"));
    }
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

std::expected<std::optional<std::uint16_t>, std::string> parse_port(std::string_view digits) {
  if (digits.empty()) return std::optional<std::uint16_t>{};
  unsigned value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::unexpected(std::string("invalid port number"));
  }
  return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value)};
}

// Tabs and newlines are dropped wherever the URL parser meets them, setters included; invalid
// UTF-8 is replaced.
std::string without_tab_newline(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return lossy_utf8(out);
}

// A whole URL additionally loses leading and trailing C0 controls and spaces.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return without_tab_newline(text);
}

// The scheme if `text` starts with one followed by ":".
std::optional<std::size_t> scheme_end(std::string_view text) {
  // Returns the index of the ':', so "HTTP:x" gives 4. Text with no ':', or with a disallowed
  // character before it, has no scheme; parse reports it as relative.
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

std::string form_decode(std::string_view s) {
  // '+' becomes a space before percent-decoding, so "%2B" still decodes to a literal '+'.
  std::string plus_as_space(s);
  for (char& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  return lossy_utf8(percent_decode(plus_as_space));
}

}  // namespace

std::string Origin::ascii_serialization() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool Origin::same_as(const Origin& other) const {
  return !opaque && !other.opaque && scheme == other.scheme && host == other.host &&
         port == other.port;
}

std::expected<Url, std::string> Url::parse(std::string_view text) {
  const std::string input = clean_input(text);
  const auto colon = scheme_end(input);
  // Without a scheme nothing is parsed, as there is no base URL to resolve against.
  if (!colon) return std::unexpected(std::string("relative URL without a base"));
  Url url;
  url.scheme_ = ascii_lower(std::string_view(input).substr(0, *colon));
  const bool special = special_scheme(url.scheme_);
  std::string rest = input.substr(*colon + 1);

  // Fragment and query first: they end nothing and nothing in them is rewritten.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    url.fragment_ = encode(std::string_view(rest).substr(hash + 1), EncodeSet::Fragment);
    rest.resize(hash);
  }
  // Searched only after the fragment is cut off, so a '?' inside the fragment stays part of it.
  if (auto question = rest.find('?'); question != std::string::npos) {
    url.query_ = encode(std::string_view(rest).substr(question + 1),
                        special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest.resize(question);
  }
  if (special) {
    // Only the authority and path remain at this point, so backslashes in the query or fragment
    // are kept.
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
  }

  std::string_view remaining = rest;
  // Non-special URLs have an authority only after "//". Without it they take the path branch, or
  // get an opaque path such as "mailto:x@y" when there is no leading '/'.
  const bool has_authority = special || remaining.starts_with("//");
  if (has_authority) {
    // Special URLs ignore any number of slashes before the authority ("http:host", "http:///host").
    if (special) {
      while (remaining.starts_with('/')) remaining.remove_prefix(1);
    } else {
      remaining.remove_prefix(2);
    }
    const auto end = remaining.find('/');
    std::string_view authority = remaining.substr(0, end);
    remaining = end == std::string_view::npos ? std::string_view{} : remaining.substr(end);
    // The last '@' ends the userinfo, so for "a@b@host" the userinfo is "a@b" and its inner '@' is
    // encoded as %40. The first ':' separates username from password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const auto sep = userinfo.find(':');
      url.username_ = encode(userinfo.substr(0, sep), EncodeSet::Userinfo);
      if (sep != std::string_view::npos) {
        url.password_ = encode(userinfo.substr(sep + 1), EncodeSet::Userinfo);
      }
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::unexpected(std::string("empty host"));
    }
    std::string_view host_text = authority, port_text;
    bool has_port = false;
    // For a bracketed IPv6 literal, the port's ':' is searched only after ']', so the address's
    // own colons are not taken for a port separator. An unclosed '[' fails.
    const auto bracket = authority.starts_with('[') ? authority.find(']') : 0;
    if (bracket == std::string_view::npos)
      return std::unexpected(std::string("invalid IPv6 address"));
    if (auto sep = authority.find(':', bracket); sep != std::string_view::npos) {
      host_text = authority.substr(0, sep);
      port_text = authority.substr(sep + 1);
      has_port = true;
    }
    if (host_text.empty()) {
      if (special) return std::unexpected(std::string("empty host"));
      if (has_port || !url.username_.empty() || !url.password_.empty()) {
        return std::unexpected(std::string("empty host"));
      }
    }
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host_ = std::move(*host);
    auto port = parse_port(port_text);
    if (!port) return std::unexpected(port.error());
    if (*port && *port != default_port(url.scheme_)) url.port_ = *port;
    // A special URL always gets a path, at least [""], which serialises as "/". A non-special URL
    // with nothing after the host keeps an empty path.
    if (special || !remaining.empty()) {
      if (remaining.starts_with('/')) remaining.remove_prefix(1);
      parse_path(remaining, url.path_);
    }
  } else if (remaining.starts_with('/')) {
    remaining.remove_prefix(1);
    parse_path(remaining, url.path_);
  } else {
    // An opaque path gets only C0-control and non-ASCII encoding, and its dot segments and slashes
    // are not interpreted.
    url.opaque_path_ = encode(remaining, EncodeSet::C0Control);
  }
  url.rebuild_href();
  return url;
}

// Must run after every change to a component, since serialize returns href_ as it is. The userinfo
// and its '@' appear only when the username or password is non-empty. The authority appears
// whenever a host is present, even an empty one.
void Url::rebuild_href() {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  href_ = std::move(out);
}

std::string Url::scheme() const { return scheme_; }
std::string Url::host() const { return host_.value_or(""); }
std::optional<std::uint16_t> Url::port() const { return port_; }

std::uint16_t Url::port_or_known_default() const {
  if (port_) return *port_;
  return default_port(scheme_).value_or(0);
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  // Without a host, a path starting with an empty segment would read back as an authority.
  if (!host_ && path_.size() > 1 && path_[0].empty()) out = "/.";
  // Example: the segments ["",""p"] with no host give "/.//p", which parses back to the same
  // segments.
  for (const auto& seg : path_) out += "/" + seg;
  return out;
}

std::optional<std::string> Url::query() const { return query_; }
std::optional<std::string> Url::fragment() const { return fragment_; }

// Splits on '&', skips empty pieces and splits each piece at its first '='. So "a=1+2&&b" gives
// ("a","1 2") and ("b","").
std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view q = query_ ? std::string_view(*query_) : std::string_view{};
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)), eq == std::string_view::npos
                                                             ? std::string{}
                                                             : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

// Only special URLs with a host get a tuple origin; all others keep Origin's default, which is
// opaque.
Origin Url::origin() const {
  Origin o;
  if (!is_special() || !host_) return o;
  o.opaque = false;
  o.scheme = scheme_;
  o.host = *host_;
  o.port = port_;
  return o;
}

bool Url::is_special() const { return special_scheme(scheme_); }

// A trailing ':' is accepted, so "https:" works like "https". The name must follow the same
// character rules as scheme_end.
bool Url::set_scheme(std::string_view scheme) {
  if (scheme.ends_with(':')) scheme.remove_suffix(1);
  if (scheme.empty() || !is_alpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string lowered = ascii_lower(scheme);
  if (special_scheme(lowered) != is_special()) return false;
  scheme_ = std::move(lowered);
  // Changing http to https turns a stored :443 into the default, so it is dropped to keep the
  // no-default-port rule.
  if (port_ && port_ == default_port(scheme_)) port_.reset();
  rebuild_href();
  return true;
}

// Ignored for URLs with an opaque path. Replacing '\\' in place leaves `in` valid, because the
// string's size does not change.
void Url::set_path(std::string_view path) {
  if (opaque_path_) return;
  std::string input = without_tab_newline(path);
  std::string_view in = input;
  if (is_special()) {
    for (char& c : input) {
      if (c == '\\') c = '/';
    }
  }
  path_.clear();
  // An empty path clears a non-special URL's path entirely, while a special URL still gets [""]
  // and serialises as "/".
  if (in.empty() && !is_special()) {
    rebuild_href();
    return;
  }
  // One leading '/' is the root; any further slashes become empty segments.
  if (in.starts_with('/')) in.remove_prefix(1);
  parse_path(in, path_);
  rebuild_href();
}

// nullopt removes the query along with its '?', while an empty string keeps a bare "?".
void Url::set_query(std::optional<std::string_view> query) {
  if (query) {
    query_ = encode(without_tab_newline(*query),
                    is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
  } else {
    query_.reset();
  }
  rebuild_href();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (fragment) {
    fragment_ = encode(without_tab_newline(*fragment), EncodeSet::Fragment);
  } else {
    fragment_.reset();
  }
  rebuild_href();
}

// Keys and values are form-encoded, so key "a b" with value "x&y" appends "a+b=x%26y".
void Url::append_query_pair(std::string_view key, std::string_view value) {
  std::string q = query_.value_or("");
  if (!q.empty()) q += "&";
  q += form_urlencode(key) + "=" + form_urlencode(value);
  query_ = std::move(q);
  rebuild_href();
}

std::string Url::serialize() const { return href_; }

// Everything except ASCII letters, digits and *-._ is percent-encoded, apart from space, which
// becomes '+'. Each UTF-8 byte is encoded on its own.
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out.push_back(ch);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      append_pct(out, c);
    }
  }
  return out;
}

}  // namespace util
