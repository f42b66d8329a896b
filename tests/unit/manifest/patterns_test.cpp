// Label and URL patterns: parsing into components, matching, and what is refused.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "manifest/gate.hpp"
#include "util/url.hpp"

namespace {

using manifest::LabelPattern;
using manifest::UrlPattern;

// Each case parses one pattern and checks one label. Matching is case-sensitive and anchored at
// both ends, so "main" refuses "main2" and "tab-*" refuses "xtab-1". A star may match an empty
// run, as "tab-*" against "tab-" shows.
TEST(LabelPattern, MatchesWholeLabelsWithStarAsAnyRun) {
  struct Case {
    std::string pattern, label;
    bool matches;
  };
  // "a*b*c" against "aXbYcZ" fails because the final literal must end the label: after "a", "b"
  // and "c" are found, "Z" is left over. The empty pattern matches only the empty label, while "*"
  // also matches it.
  const std::vector<Case> cases = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "", false},
      {"tab-*", "tab-", true},
      {"tab-*", "tab-12", true},
      {"tab-*", "Tab-1", false},
      {"tab-*", "xtab-1", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"*-*", "tab-1", true},
      {"*-*", "tab1", false},
      {"", "", true},
      {"", "main", false},
  };
  for (const Case& c : cases) {
    auto pattern = LabelPattern::parse(c.pattern);
    // ASSERT rather than EXPECT, because the next line dereferences the parse result, and that
    // would be invalid for a failed parse.
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
}

// Question marks, bracket classes, a lone closing bracket and a backslash-escaped star all make
// parse fail instead of being read as literal characters. The star is the only wildcard a label
// pattern accepts.
TEST(LabelPattern, RefusesWildcardsItDoesNotSupport) {
  for (const char* text : {"tab-?", "tab-[0-9]", "tab-]", "tab-\\*"}) {
    EXPECT_FALSE(LabelPattern::parse(text)) << text;
  }
}

// Each case lists the six components in the order of UrlPattern::Component, so index 0 is the
// protocol and index 5 the hash. The table pins the normalisations: scheme and host are
// lowercased, and a port equal to the scheme's default (443 for https, 80 for http, even written
// 0443) becomes empty. Other ports lose leading zeros, so 08443 gives 8443. Components the text
// leaves out become "*", a lone "/" path or an empty query or hash after "?#" is widened to "*",
// and a space in the path is percent-encoded.
TEST(UrlPattern, ConstructorStringsGiveTheseComponents) {
  struct Case {
    std::string text;
    std::array<std::string, UrlPattern::kComponentCount> components;  // protocol .. hash
  };
  const std::vector<Case> cases = {
      {"https://app.velmora.io/*", {"https", "app.velmora.io", "", "/*", "*", "*"}},
      {"http://localhost:5173", {"http", "localhost", "5173", "*", "*", "*"}},
      {"http://127.0.0.1:5173", {"http", "127.0.0.1", "5173", "*", "*", "*"}},
      {"HTTPS://App.Example.COM/", {"https", "app.example.com", "", "*", "*", "*"}},
      {"https://example.com:443/a", {"https", "example.com", "", "/a", "*", "*"}},
      {"http://example.com:80", {"http", "example.com", "", "*", "*", "*"}},
      {"https://example.com:0443/*", {"https", "example.com", "", "/*", "*", "*"}},
      {"https://example.com:08443/*", {"https", "example.com", "8443", "/*", "*", "*"}},
      {"https://example.com:*/a/*", {"https", "example.com", "*", "/a/*", "*", "*"}},
      {"https://*.example.com/x?q=1#top", {"https", "*.example.com", "", "/x", "q=1", "top"}},
      {"https://example.com?#", {"https", "example.com", "", "*", "*", "*"}},
      {"https://example.com/a b", {"https", "example.com", "", "/a%20b", "*", "*"}},
      {"mailto:*", {"mailto", "", "", "*", "*", "*"}},
      {"*://example.com/*", {"*", "example.com", "", "/*", "*", "*"}},
  };
  for (const Case& c : cases) {
    auto pattern = UrlPattern::parse(c.text);
    ASSERT_TRUE(pattern) << c.text << ": " << pattern.error();
    // text() keeps the constructor string exactly as given, even where components were normalised,
    // as the uppercase and port cases show.
    EXPECT_EQ(pattern->text(), c.text);
    for (int i = 0; i < UrlPattern::kComponentCount; ++i) {
      // The cast relies on Component's enumerators running from 0 to kComponentCount - 1 in the
      // same order as the expected array.
      EXPECT_EQ(pattern->component(static_cast<UrlPattern::Component>(i)), c.components[i])
          << c.text << " component " << i;
    }
  }
}

// Every text here must fail to parse, and the error must quote the text. The empty text is
// searched for as "\"\"" because find("") on any string returns 0, so that search would pass
// whatever the error said.
TEST(UrlPattern, RefusesWhatItCannotMatchFaithfully) {
  const std::vector<std::string> texts = {
      "",
      "/relative/*",
      "app.velmora.io",  // no protocol: "app.velmora.io" has no ":" at all
      "https://user:pw@example.com/*",
      "https://[::1]:5173",
      "https://example.com:99999",
      "https://example.com:80a",
      "https:example.com",
      "https:///path",
      "https://exa mple.com/",
      "https://example.com/:id",
      "https://example.com/(a|b)",
      "https://example.com/{a}?",
      "https://example.com/a+",
      "https://example.com/a\\*",
      "https://example.com/?a?b",
      "1http://example.com",
      "tel:+*",
  };
  for (const std::string& text : texts) {
    auto pattern = UrlPattern::parse(text);
    EXPECT_FALSE(pattern) << text;
    // error() is read only when the parse failed, because a successful result has no error to read
    // and the line above has already reported it.
    if (!pattern) {
      EXPECT_NE(pattern.error().find(text.empty() ? "\"\"" : text), std::string::npos);
    }
  }
}

// The URL side goes through util::Url::parse before matching, so an uppercase host or an explicit
// default port 443 still matches, and credentials in the URL are ignored. A non-default port,
// another scheme, or a host that only contains the pattern's host as a prefix or in the path does
// not match.
TEST(UrlPattern, MatchesEveryComponentOfTheUrl) {
  struct Case {
    std::string pattern, url;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"https://app.velmora.io/*", "https://app.velmora.io/", true},
      {"https://app.velmora.io/*", "https://app.velmora.io/a/b?c=d#e", true},
      {"https://app.velmora.io/*", "https://APP.velmora.io:443/a", true},
      {"https://app.velmora.io/*", "https://app.velmora.io:8443/a", false},
      {"https://app.velmora.io/*", "http://app.velmora.io/a", false},
      {"https://app.velmora.io/*", "https://app.velmora.io.evil.example/", false},
      {"https://app.velmora.io/*", "https://evil.example/app.velmora.io/", false},
      {"http://localhost:5173", "http://localhost:5173/", true},
      {"http://localhost:5173", "http://localhost:5173/x/y?z#w", true},
      {"http://localhost:5173", "http://user:pw@localhost:5173/", true},
      {"http://localhost:5173", "http://localhost/", false},
      {"http://localhost:5173", "http://localhost:5174/", false},
      {"http://localhost:5173", "https://localhost:5173/", false},
      {"http://localhost:5173", "http://127.0.0.1:5173/", false},
      {"http://localhost:5173", "http://[::1]:5173/", false},
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173/", true},
      {"http://127.0.0.1:5173", "http://localhost:5173/", false},
      {"https://example.com/a", "https://example.com/a", true},
      {"https://example.com/a", "https://example.com/a/", false},
      {"https://example.com/a", "https://example.com/a?x#y", true},
      {"https://example.com/a?x=1", "https://example.com/a?x=1", true},
      {"https://example.com/a?x=1", "https://example.com/a?x=2", false},
      {"https://example.com/a?x=1", "https://example.com/a", false},
      {"https://example.com/*#top", "https://example.com/p#top", true},
      {"https://example.com/*#top", "https://example.com/p", false},
      {"https://example.com/a b", "https://example.com/a b", true},
      {"https://*.example.com/*", "https://app.example.com/", true},
      {"https://*.example.com/*", "https://example.com/", false},
      {"https://example.com:*/*", "https://example.com:8443/", true},
      {"https://example.com:*/*", "https://example.com/", true},
      {"mailto:*", "mailto:someone@example.com", true},
      {"mailto:*", "https://example.com/", false},
  };
  for (const Case& c : cases) {
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
    // The URL is asserted too, since these cases rely on util::Url accepting inputs that
    // UrlPattern refuses, such as the bracketed IPv6 host and credentials.
    auto url = util::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(pattern->matches(*url), c.matches) << c.pattern << " ~ " << c.url;
  }
}

}  // namespace
