#pragma once
// URLs with WHATWG semantics for the special schemes we use (http, https, ws, wss), on top of
// Boost.URL: lower-case scheme and host, default port dropped, empty path becomes "/",
// percent-encoding where the URL standard applies it, origin serialisation, form-encoded
// query pairs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

struct Origin {
  bool opaque = true;  // non-special schemes (mailto:, data:, ...) have an opaque origin
  std::string scheme;  // lower case
  std::string host;    // lower case / serialised host
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default

  // "scheme://host[:port]", or "null" for an opaque origin.
  std::string ascii_serialization() const;
  // Tuple origins with equal scheme, host and port; an opaque origin equals nothing.
  bool same_as(const Origin& other) const;
};

class Url {
 public:
  // Parses an absolute URL; the error is the parser's text.
  static std::expected<Url, std::string> parse(std::string_view text);

  std::string scheme() const;  // lower case, without ":"
  std::string host() const;
  std::optional<std::uint16_t> port() const;    // explicit, non-default port only
  std::uint16_t port_or_known_default() const;  // 0 when the scheme has no default
  std::string path() const;                     // as serialised ("/" for special schemes)
  std::optional<std::string> query() const;     // without "?"
  std::optional<std::string> fragment() const;  // without "#"
  std::vector<std::pair<std::string, std::string>> query_pairs() const;  // form-decoded

  Origin origin() const;
  bool is_special() const;

  // Changes the scheme; refused (false) when the change crosses special/non-special.
  bool set_scheme(std::string_view scheme);
  void set_path(std::string_view path);  // encoded as the URL standard's path state does
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  // Appends key=value with application/x-www-form-urlencoded encoding (space as "+"),
  // joined with "&" after any existing query; the fragment stays at the end.
  void append_query_pair(std::string_view key, std::string_view value);

  std::string serialize() const;  // the href

 private:
  void rebuild_href();

  std::string href_;
  // The parsed record: components are stored already percent-encoded, as serialised.
  std::string scheme_;
  std::string username_, password_;
  std::optional<std::string> host_;         // serialised host; absent for "mailto:x" and the like
  std::optional<std::uint16_t> port_;       // never the scheme's default
  std::vector<std::string> path_;           // segments, for URLs with a hierarchical path
  std::optional<std::string> opaque_path_;  // "x@example.com" of "mailto:x@example.com"
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// application/x-www-form-urlencoded byte serialisation of one text (space as "+").
std::string form_urlencode(std::string_view text);

}  // namespace util
