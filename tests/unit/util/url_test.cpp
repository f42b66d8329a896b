#include <gtest/gtest.h>

#include "util/url.hpp"

namespace {

using util::Url;

struct ParseCase {
  std::string input;
  std::string href;  // empty: the parse must fail
};

TEST(UrlParse, NormalisesLikeTheUrlStandard) {
  const ParseCase cases[] = {
      // Case, default ports, empty path.
      {"HTTPS://App.Velmora.IO", "https://app.velmora.io/"},
      {"https://a.io:443/x", "https://a.io/x"},
      {"http://a.io:80", "http://a.io/"},
      {"http://a.io:0080/", "http://a.io/"},
      {"http://a.io:443/", "http://a.io:443/"},
      {"http://a.io:/", "http://a.io/"},
      {"ws://a:80/", "ws://a/"},
      {"wss://a:443", "wss://a/"},
      {"wss://a:80", "wss://a:80/"},
      {"ftp://a:21/f", "ftp://a/f"},
      {"http://a.io?q", "http://a.io/?q"},
      {"http://a.io#f", "http://a.io/#f"},
      // Slashes and backslashes around the authority of a special URL.
      {"http:a.io/x", "http://a.io/x"},
      {"http:///a.io", "http://a.io/"},
      {"http:\\\\a.io\\b\\c?x\\y#z\\w", "http://a.io/b/c?x\\y#z\\w"},
      // Control characters and spaces at the ends; tabs and newlines anywhere.
      {"  \t http://a.io/ \n", "http://a.io/"},
      {"\x01http://a.io/\x1f", "http://a.io/"},
      {"ht\ntp://a\t.io/p\ra", "http://a.io/pa"},
      // Percent-encoding per component; existing escapes are kept.
      {"http://a.io/a b\"<>`{}|^", "http://a.io/a%20b%22%3C%3E%60%7B%7D|^"},
      {"http://a.io/?q=a b\"'<>#f g\"<>`", "http://a.io/?q=a%20b%22%27%3C%3E#f%20g%22%3C%3E%60"},
      {"http://a.io/\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://a.io/%C3%A9?%C3%A9#%C3%A9"},
      {"http://a.io/\xFF", "http://a.io/%EF%BF%BD"},
      {"http://a.io/%41%zz%", "http://a.io/%41%zz%"},
      {"http://user:pa ss@a.io/", "http://user:pa%20ss@a.io/"},
      {"http://a@b@a.io/", "http://a%40b@a.io/"},
      {"http://:secret@a.io/", "http://:secret@a.io/"},
      // Dot segments, written plainly or encoded.
      {"http://a.io/a/./b/../c", "http://a.io/a/c"},
      {"http://a.io/a/%2e/b/%2E%2e/c", "http://a.io/a/c"},
      {"http://a.io/a/..", "http://a.io/"},
      {"http://a.io/a/b/..", "http://a.io/a/"},
      {"http://a.io/a/.%2E", "http://a.io/"},
      {"http://a.io/../../x", "http://a.io/x"},
      {"http://a.io/.", "http://a.io/"},
      {"http://a.io/a/...", "http://a.io/a/..."},
      {"http://a.io//x//", "http://a.io//x//"},
      // Hosts: percent-decoded, IPv4 in all its spellings, IPv6 compressed.
      {"http://%41.com/", "http://a.com/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://a.1b/", "http://a.1b/"},
      {"http://[0:0::1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8::0:1]/", "http://[2001:db8::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      // Non-special schemes: no host rewriting, opaque paths kept.
      {"MAILTO:Someone@Example.com", "mailto:Someone@Example.com"},
      {"tel:+1 234", "tel:+1 234"},
      {"data:text/plain,a\x01"
       "b",
       "data:text/plain,a%01b"},
      {"foo://Host/p", "foo://Host/p"},
      {"foo://h", "foo://h"},
      {"foo://h:0099/", "foo://h:99/"},
      {"foo:/a/../b", "foo:/b"},
      {"foo:/.//x", "foo:/.//x"},
      {"foo://h/a b?c d#e f", "foo://h/a%20b?c%20d#e%20f"},
      {"foo://h/?'", "foo://h/?'"},
      // Failures.
      {"", ""},
      {"a.io/x", ""},
      {"//a.io/x", ""},
      {"1http://a.io", ""},
      {"ht tp://a.io", ""},
      {"http://", ""},
      {"http:///", ""},
      {"http://:80/", ""},
      {"http://u@/", ""},
      {"https://a.io:65536/", ""},
      {"https://a.io:8a/", ""},
      {"https://a.io:-1/", ""},
      {"http://a b/", ""},
      {"http://a<b/", ""},
      {"http://a%20b/", ""},
      {"http://a|b/", ""},
      {"http://ex%ample/", ""},
      {"http://256.0.0.1/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://0x100000000/", ""},
      {"http://[::1/", ""},
      {"http://[zz]/", ""},
      {"http://[::1]x/", ""},
      {"foo://h:1:2/", ""},
      {"foo://a b/", ""},
      {"foo://:5/", ""},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    if (c.href.empty()) {
      EXPECT_FALSE(url) << testing::PrintToString(c.input) << " gave " << url->serialize();
      if (!url) {
        EXPECT_FALSE(url.error().empty());
      }
      continue;
    }
    ASSERT_TRUE(url) << testing::PrintToString(c.input) << ": " << url.error();
    EXPECT_EQ(url->serialize(), c.href) << testing::PrintToString(c.input);
    // Serialising is a fixed point: the href parses back to itself.
    auto again = Url::parse(url->serialize());
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(again->serialize(), c.href);
  }
}

TEST(UrlParse, ErrorTextsNameTheFault) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.io", "relative URL without a base"},       {"http://", "empty host"},
      {"https://a.io:99999", "invalid port number"}, {"https://a.io:x", "invalid port number"},
      {"http://a^b/", "invalid host character"},     {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://1.2.3.999/", "invalid IPv4 address"},
  };
  for (const auto& [input, error] : cases) EXPECT_EQ(Url::parse(input).error(), error) << input;
}

TEST(UrlParts, AccessorsGiveTheSerialisedComponents) {
  const Url u =
      Url::parse("https://u:p@Example.com:8443/a/b?x=1&y=a+b%20c&&z&=v&k=%zz#frag").value();
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.host(), "example.com");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.port_or_known_default(), 8443);
  EXPECT_EQ(u.path(), "/a/b");
  EXPECT_EQ(u.query(), "x=1&y=a+b%20c&&z&=v&k=%zz");
  EXPECT_EQ(u.fragment(), "frag");
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"x", "1"}, {"y", "a b c"}, {"z", ""}, {"", "v"}, {"k", "%zz"}};
  EXPECT_EQ(u.query_pairs(), pairs);
  EXPECT_TRUE(u.is_special());

  const Url plain = Url::parse("http://a.io").value();
  EXPECT_EQ(plain.port(), std::nullopt);
  EXPECT_EQ(plain.port_or_known_default(), 80);
  EXPECT_EQ(plain.query(), std::nullopt);
  EXPECT_EQ(plain.fragment(), std::nullopt);
  EXPECT_TRUE(plain.query_pairs().empty());
  EXPECT_EQ(Url::parse("http://a.io/?").value().query(), "");
  EXPECT_EQ(Url::parse("wss://h").value().port_or_known_default(), 443);
  EXPECT_EQ(Url::parse("ftp://h").value().port_or_known_default(), 21);

  const Url mail = Url::parse("mailto:x@y.z?subject=a%C3%A9+b").value();
  EXPECT_FALSE(mail.is_special());
  EXPECT_EQ(mail.host(), "");
  EXPECT_EQ(mail.path(), "x@y.z");
  EXPECT_EQ(mail.port_or_known_default(), 0);
  EXPECT_EQ(mail.query_pairs(),
            (std::vector<std::pair<std::string, std::string>>{{"subject", "a\xC3\xA9 b"}}));
  EXPECT_EQ(Url::parse("http://[::1]:9/").value().host(), "[::1]");
}

TEST(UrlOrigin, TupleForSpecialSchemesOpaqueOtherwise) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://A.io:443/x?y#z", "https://a.io"},
      {"http://a.io:8080/", "http://a.io:8080"},
      {"ws://h/", "ws://h"},
      {"wss://h:444", "wss://h:444"},
      {"ftp://h:21", "ftp://h"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"mailto:x", "null"},
      {"foo://h/", "null"},
      {"data:text/plain,x", "null"},
  };
  for (const auto& [input, origin] : cases) {
    EXPECT_EQ(Url::parse(input).value().origin().ascii_serialization(), origin) << input;
  }
  auto origin = [](const char* s) { return Url::parse(s).value().origin(); };
  EXPECT_TRUE(origin("https://a.io").same_as(origin("https://A.IO:443/other?q")));
  EXPECT_FALSE(origin("https://a.io").same_as(origin("http://a.io")));
  EXPECT_FALSE(origin("https://a.io").same_as(origin("https://a.io:8443")));
  EXPECT_FALSE(origin("https://a.io").same_as(origin("https://b.a.io")));
  EXPECT_FALSE(origin("foo://h").same_as(origin("foo://h")));
  EXPECT_FALSE(origin("https://a.io").same_as(util::Origin{}));
}

TEST(UrlSetters, SchemeChangeStaysWithinItsKind) {
  Url u = Url::parse("https://a.io:443/p?q").value();
  EXPECT_TRUE(u.set_scheme("wss"));
  EXPECT_EQ(u.serialize(), "wss://a.io/p?q");
  Url h = Url::parse("http://a.io:443/").value();
  EXPECT_TRUE(h.set_scheme("HTTPS:"));  // the new default port is dropped
  EXPECT_EQ(h.serialize(), "https://a.io/");
  EXPECT_EQ(h.port(), std::nullopt);
  EXPECT_TRUE(h.set_scheme("ws"));
  EXPECT_EQ(h.serialize(), "ws://a.io/");

  for (const char* refused : {"mailto", "foo", "", "1x", "h t"}) {
    Url v = Url::parse("http://a.io/").value();
    EXPECT_FALSE(v.set_scheme(refused)) << refused;
    EXPECT_EQ(v.serialize(), "http://a.io/");
  }
  Url mail = Url::parse("mailto:x").value();
  EXPECT_FALSE(mail.set_scheme("http"));
  EXPECT_TRUE(mail.set_scheme("tel"));
  EXPECT_EQ(mail.serialize(), "tel:x");
}

TEST(UrlSetters, PathQueryAndFragment) {
  Url u = Url::parse("wss://a.io/base/?q=1#f").value();
  u.set_path("/base/agents-api/devices/connect");
  EXPECT_EQ(u.serialize(), "wss://a.io/base/agents-api/devices/connect?q=1#f");
  u.set_query(std::nullopt);
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.serialize(), "wss://a.io/base/agents-api/devices/connect");

  const std::pair<std::string, std::string> paths[] = {
      {"", "/"},
      {"x", "/x"},
      {"\\x\\y", "/x/y"},
      {"a b/../c?#", "/c%3F%23"},
      {"/a/./b/%2e%2e/", "/a/"},
      {"/\xC3\xA9", "/%C3%A9"},
      {"/a\tb\n/c\r", "/ab/c"},
  };
  for (const auto& [path, expected] : paths) {
    Url v = Url::parse("http://h/old").value();
    v.set_path(path);
    EXPECT_EQ(v.path(), expected) << path;
  }
  Url opaque = Url::parse("mailto:x").value();
  opaque.set_path("/y");
  EXPECT_EQ(opaque.serialize(), "mailto:x");

  Url q = Url::parse("http://h/").value();
  q.set_query("a b'#\t");
  q.set_fragment("x\n y`");
  EXPECT_EQ(q.serialize(), "http://h/?a%20b%27%23#x%20y%60");
  q.set_query("");
  q.set_fragment("");
  EXPECT_EQ(q.serialize(), "http://h/?#");
}

TEST(UrlSetters, AppendQueryPairFormEncodesAndKeepsTheFragmentLast) {
  Url u = Url::parse("https://app.velmora.io/desktop/authorize").value();
  u.append_query_pair("port", "49152");
  u.append_query_pair("handoff", "ab cd");
  u.append_query_pair("name", "\xD0\x9C\xD0\xBE\xD0\xB9 Mac & co=1");
  EXPECT_EQ(u.serialize(),
            "https://app.velmora.io/desktop/authorize?port=49152&handoff=ab+cd&name="
            "%D0%9C%D0%BE%D0%B9+Mac+%26+co%3D1");
  EXPECT_EQ(u.query_pairs().back().second, "\xD0\x9C\xD0\xBE\xD0\xB9 Mac & co=1");

  Url t = Url::parse("http://h/p?x=1#frag").value();
  t.append_query_pair("desktopWindow", "tab-1");
  EXPECT_EQ(t.serialize(), "http://h/p?x=1&desktopWindow=tab-1#frag");
  Url e = Url::parse("http://h/p?").value();
  e.append_query_pair("k", "");
  EXPECT_EQ(e.serialize(), "http://h/p?k=");
}

TEST(FormUrlencode, KeepsOnlyTheUnreservedFew) {
  const std::pair<std::string, std::string> cases[] = {
      {"aZ09*-._", "aZ09*-._"},
      {"a b", "a+b"},
      {"~+/?&=%#", "%7E%2B%2F%3F%26%3D%25%23"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\x7f", 2), "%00%7F"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::form_urlencode(in), out);
}

}  // namespace
