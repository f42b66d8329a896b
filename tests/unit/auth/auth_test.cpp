// The socket-free pieces of the loopback callback server and the sign-in page address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/callback.hpp"

namespace {

using auth::Answer;
using auth::HandOff;
using auth::HttpRequest;
using auth::RequestReader;
using State = RequestReader::State;

// The only origin route accepts: the Origin header must equal it byte for byte, so a trailing
// slash or other letter case is refused as bad_origin.
const std::string kOrigin = "https://app.velmora.io";
// The hand-off value route compares the body's "state" against; authorize_url also puts it
// verbatim into the handoff parameter.
const std::string kState = "0123456789abcdef0123456789abcdef";

// ---------------------------------------------------------------- the sign-in page

TEST(SigninPage, AllowedOriginIsTheSerialisedOrigin) {
  struct Case {
    std::string url, origin;
  };
  // Scheme and host come back lower-cased, the scheme's default port (443 for https, 80 for http)
  // is dropped, any other port is kept, and path, query and fragment are cut off.
  for (const auto& c : std::vector<Case>{
           {"https://app.velmora.io", "https://app.velmora.io"},
           {"HTTPS://App.Velmora.IO:443/some/path?q=1#f", "https://app.velmora.io"},
           {"http://127.0.0.1:5173/", "http://127.0.0.1:5173"},
           {"http://localhost:80", "http://localhost"},
       }) {
    auto origin = auth::allowed_origin(c.url);
    // allowed_origin returns an expected-like value, so the error text is printed when a case
    // fails.
    ASSERT_TRUE(origin) << c.url << ": " << origin.error();
    EXPECT_EQ(*origin, c.origin) << c.url;
  }
}

TEST(SigninPage, UnparsableUrlsNameThePlatformUrl) {
  // Empty text, a space in the host and an unclosed IPv6 bracket all count as unparsable.
  for (std::string url : {"", "not a url", "https://exa mple.com", "http://[::1"}) {
    auto origin = auth::allowed_origin(url);
    ASSERT_FALSE(origin) << url;
    EXPECT_TRUE(origin.error().starts_with("platform url: ")) << origin.error();
    // Port and other arguments do not matter here: authorize_url fails on the platform address
    // alone, with the same "platform url: " prefix as allowed_origin.
    auto address = auth::authorize_url(url, 1, "s", "f", "n");
    ASSERT_FALSE(address) << url;
    EXPECT_TRUE(address.error().starts_with("platform url: ")) << address.error();
  }
}

TEST(SigninPage, AuthorizeUrlDropsTrailingSlashesAndFormEncodes) {
  struct Case {
    std::string platform, fingerprint, name, expected;
  };
  // Any number of trailing slashes go before "/desktop/authorize" is appended; parameters come in
  // the order port, handoff, fingerprint, name, form-encoded: space becomes '+', while '&', '=',
  // '+', apostrophe and every non-ASCII byte are percent-encoded with upper-case hex.
  for (const auto& c : std::vector<Case>{
           {"https://app.velmora.io", "fp", "box",
            "https://app.velmora.io/desktop/authorize?port=4321&handoff=" + kState +
                "&fingerprint=fp&name=box"},
           {"https://app.velmora.io///", "a b&c=d", "Анна's Mac + 1",
            "https://app.velmora.io/desktop/authorize?port=4321&handoff=" + kState +
                "&fingerprint=a+b%26c%3Dd&name=%D0%90%D0%BD%D0%BD%D0%B0%27s+Mac+%2B+1"},
           {"http://127.0.0.1:5173/", "x", "y",
            "http://127.0.0.1:5173/desktop/authorize?port=4321&handoff=" + kState +
                "&fingerprint=x&name=y"},
       }) {
    // The port is written as plain decimal, so 4321 appears as "port=4321".
    auto address = auth::authorize_url(c.platform, 4321, kState, c.fingerprint, c.name);
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(*address, c.expected);
  }
}

// ---------------------------------------------------------------- reading a request

TEST(ContentLength, UnsignedDecimalOfAtMost64Bits) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // One leading '+' and leading zeros are allowed; UINT64_MAX is the largest value accepted and
  // one more overflows to nullopt; signs other than a single '+', inner spaces and a hex prefix
  // are refused, as are an empty text and a lone '+'.
  for (const auto& c : std::vector<Case>{
           {"0", 0},
           {"17", 17},
           {"+17", 17},
           {"007", 7},
           {"18446744073709551615", UINT64_MAX},
           {"18446744073709551616", std::nullopt},
           {"99999999999999999999", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"-1", std::nullopt},
           {"1 2", std::nullopt},
           {"0x10", std::nullopt},
           {"++1", std::nullopt},
       }) {
    EXPECT_EQ(auth::parse_content_length(c.text), c.value) << "'" << c.text << "'";
  }
}

// The reader's state after the last chunk, with the request taken only when that state is
// Complete.
struct Fed {
  State state;
  HttpRequest request;
};

// Every chunk goes to one reader in order, even after it has completed, so the state kept is the
// last feed's; a request that never completes stays default-built.
Fed feed(const std::vector<std::string>& chunks) {
  RequestReader reader;
  State state = State::NeedMore;
  for (const auto& chunk : chunks) state = reader.feed(chunk);
  Fed fed{state, {}};
  if (state == State::Complete) fed.request = reader.take();
  return fed;
}

TEST(RequestReader, ParsesRequestLineHeadersAndBody) {
  // Header names are trimmed and lower-cased, values trimmed; a later duplicate replaces an
  // earlier one ("ORIGIN: first" is lost), a line without a colon is skipped, an empty value is
  // kept, and Content-Length is stored raw ("+5") while the body is cut to its 5 bytes.
  auto fed =
      feed({"POST /desktop/session?x=1 HTTP/1.1\r\n"
            "  Content-Length :  +5 \r\n"
            "ORIGIN: first\r\n"
            "Origin:   https://app.velmora.io  \r\n"
            "no colon line\r\n"
            "X-Empty:\r\n"
            "\r\n"
            "hello and more that is ignored"});
  ASSERT_EQ(fed.state, State::Complete);
  EXPECT_EQ(fed.request.method, "POST");
  EXPECT_EQ(fed.request.path, "/desktop/session?x=1");
  EXPECT_EQ(fed.request.body, "hello");
  std::map<std::string, std::string> headers{
      {"content-length", "+5"}, {"origin", "https://app.velmora.io"}, {"x-empty", ""}};
  EXPECT_EQ(fed.request.headers, headers);
}

TEST(RequestReader, CompletesOnlyWithHeadBlankLineAndDeclaredBody) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    State state;
    std::string body;
  };
  // A head declaring a 4-byte body, reused by the cases that split or shorten that body.
  const std::string head = "POST / HTTP/1.1\r\ncontent-length: 4\r\n\r\n";
  // The blank line is found however reads split it; an unparsable length counts as 0, the last
  // length header wins, and a request line needs at least two pieces split by runs of spaces or
  // tabs. A head of 57 bytes plus 18446744073709551615 overflows 64 bits and is refused at once,
  // while 18446744073709551000 plus 57 stays below the maximum, so the reader simply waits for
  // bytes.
  for (const auto& c : std::vector<Case>{
           {"no blank line yet", {"GET / HTTP/1.1\r\nHost: x\r\n"}, State::NeedMore, ""},
           {"blank line split over reads", {"GET / HTTP/1.1\r\n\r", "\n"}, State::Complete, ""},
           {"blank line split in the middle", {"GET / HTTP/1.1\r", "\n\r\n"}, State::Complete, ""},
           {"body still short", {head + "abc"}, State::NeedMore, ""},
           {"body arrives later", {head, "ab", "cd"}, State::Complete, "abcd"},
           {"bytes after the body ignored", {head + "abcdEXTRA"}, State::Complete, "abcd"},
           {"unparsable length counts as 0",
            {"POST / HTTP/1.1\r\ncontent-length: 4x\r\n\r\nabcd"},
            State::Complete,
            ""},
           {"later length header wins",
            {"POST / HTTP/1.1\r\ncontent-length: 9\r\nContent-Length: 2\r\n\r\nabcd"},
            State::Complete,
            "ab"},
           {"fewer than four bytes", {"\r\n\r"}, State::NeedMore, ""},
           {"request line with one piece", {"GET\r\n\r\n"}, State::Refused, ""},
           {"empty request line", {"\r\n\r\n"}, State::Refused, ""},
           {"white space only", {" \t \r\nHost: x\r\n\r\n"}, State::Refused, ""},
           {"runs of white space separate", {"GET \t  /p   HTTP/1.1\r\n\r\n"}, State::Complete, ""},
           {"length overflowing with the head",
            {"POST / HTTP/1.1\r\ncontent-length: 18446744073709551615\r\n\r\n"},
            State::Refused,
            ""},
           {"a large length just waits",
            {"POST / HTTP/1.1\r\ncontent-length: 18446744073709551000\r\n\r\n"},
            State::NeedMore,
            ""},
       }) {
    auto fed = feed(c.chunks);
    EXPECT_EQ(fed.state, c.state) << c.what;
    // A body only exists once the request is complete, so other states check the state alone.
    if (fed.state == State::Complete) {
      EXPECT_EQ(fed.request.body, c.body) << c.what;
    }
  }
}

TEST(RequestReader, InvalidUtf8InTheHeadIsReplaced) {
  // Each invalid UTF-8 byte in the path or a header value becomes the three-byte encoding of the
  // Unicode replacement character.
  auto fed = feed({"GET /\xff HTTP/1.1\r\nX-A: \xc3\r\n\r\n"});
  ASSERT_EQ(fed.state, State::Complete);
  EXPECT_EQ(fed.request.path, "/\xef\xbf\xbd");
  EXPECT_EQ(fed.request.headers.at("x-a"), "\xef\xbf\xbd");
}

// Builds a POST whose head and body together are exactly `total` bytes. The head is 52 bytes plus
// the length's digits, so for a total of 100 the loop counts down from a body of 100 until 46 fits
// (52 + 2 + 46); an empty result, when nothing fits, fails the size check of the caller.
std::string request_of_total_size(std::size_t total) {
  const std::string start = "POST /desktop/session HTTP/1.1\r\ncontent-length: ";
  // The length's digits change the head's size; try lengths until the total fits.
  for (std::size_t body = total; body > 0; --body) {
    auto head = start + std::to_string(body) + "\r\n\r\n";
    if (head.size() + body == total) return head + std::string(body, 'x');
  }
  return {};
}

TEST(RequestReader, AcceptsExactlyTheSizeLimitInReadSizedChunks) {
  // kMaxRequestBytes is an inclusive limit: a request of exactly that size completes and one byte
  // more is refused.
  for (auto [total, state] :
       std::vector<std::pair<std::size_t, State>>{{auth::kMaxRequestBytes, State::Complete},
                                                  {auth::kMaxRequestBytes + 1, State::Refused}}) {
    auto request = request_of_total_size(total);
    ASSERT_EQ(request.size(), total);
    RequestReader reader;
    State got = State::NeedMore;
    // Feeds kReadChunkBytes slices as reads would deliver them, stopping as soon as the state
    // leaves NeedMore.
    for (std::size_t at = 0; at < request.size() && got == State::NeedMore;
         at += auth::kReadChunkBytes)
      got = reader.feed(std::string_view(request).substr(at, auth::kReadChunkBytes));
    EXPECT_EQ(got, state) << total;
  }
}

TEST(RequestReader, AHeadThatNeverEndsIsRefusedAtTheLimit) {
  RequestReader reader;
  State got = reader.feed("GET / HTTP/1.1\r\n");
  std::string filler(auth::kReadChunkBytes, 'h');
  while (got == State::NeedMore) got = reader.feed(filler);
  EXPECT_EQ(got, State::Refused);
}

// ---------------------------------------------------------------- the hand-off body

TEST(Payload, ReadsRequiredAndOptionalMembers) {
  // state, pairingCode and user are required, mode, orgSlug and orgId optional; unknown members
  // are ignored and values are kept untrimmed (" c ").
  auto p = auth::parse_payload(
      R"({"state":"s","pairingCode":" c ","user":"u","mode":"byo","orgSlug":"acme","orgId":"o1","extra":[1]})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, (auth::CallbackPayload{"s", " c ", "u", "byo", "acme", "o1"}));
  // What the page nests inside members the shell ignores may repeat keys.
  auto nested = auth::parse_payload(
      R"({"state":"s","pairingCode":"c","user":"u","meta":{"k":1,"k":2},"list":[{"k":1,"k":1}]})");
  // Duplicate keys are tolerated inside members the parser ignores, but not among the top-level
  // keys.
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->user, "u");
  // Member order does not matter, surrounding white space is allowed, an empty pairingCode is
  // accepted and null optional members count as absent.
  auto nulls = auth::parse_payload(
      R"( {"user":"u","pairingCode":"","state":"s","mode":null,"orgSlug":null} )");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, (auth::CallbackPayload{"s", "", "u", {}, {}, {}}));
}

TEST(Payload, RefusesInvalidBodies) {
  // Refused: an empty text, any non-object, a missing or null required member, a non-string value
  // where a string is expected, a repeated top-level key (even an unknown one), a leading
  // byte-order mark, and trailing text or a second value.
  for (std::string body : {
           "",
           "[]",
           R"("text")",
           R"({"pairingCode":"c","user":"u"})",
           R"({"state":null,"pairingCode":"c","user":"u"})",
           R"({"state":"s","pairingCode":1,"user":"u"})",
           R"({"state":"s","pairingCode":"c","user":"u","mode":true})",
           R"({"state":"s","state":"s","pairingCode":"c","user":"u"})",
           R"({"state":"s","pairingCode":"c","user":"u","extra":1,"extra":2})",
           "\xEF\xBB\xBF{\"state\":\"s\",\"pairingCode\":\"c\",\"user\":\"u\"}",
           R"({"state":"s","pairingCode":"c","user":"u"} x)",
           R"({"state":"s","pairingCode":"c","user":"u"}{})",
       }) {
    EXPECT_FALSE(auth::parse_payload(body)) << body;
  }
}

// ---------------------------------------------------------------- dispatch

HttpRequest request(std::string method, std::string path, std::optional<std::string> origin,
                    std::string body = "") {
  HttpRequest r{std::move(method), std::move(path), {}, std::move(body)};
  if (origin) r.headers["origin"] = *origin;
  return r;
}

TEST(Route, AppliesTheRulesInOrder) {
  const std::string handoff = R"({"state":")" + kState + R"(","pairingCode":"c","user":"u"})";
  struct Case {
    const char* what;
    std::optional<HttpRequest> request;
    Answer answer;
  };
  // Checks run in order: no request (the reader refused) gives 400, then the origin must match,
  // then OPTIONS on any path is a 204 preflight, then method and path must be exactly "POST" and
  // "/desktop/session" with no query, then the body must parse and its state match. The last
  // Answer field is false only for answers given before the origin check passes.
  for (const auto& c : std::vector<Case>{
           {"refused", std::nullopt, {400, R"({"error":"bad_request"})", false}},
           {"no origin",
            request("OPTIONS", "/", std::nullopt),
            {403, R"({"error":"bad_origin"})", false}},
           {"other origin",
            request("POST", "/desktop/session", "https://evil.example", handoff),
            {403, R"({"error":"bad_origin"})", false}},
           {"origin with a slash",
            request("OPTIONS", "/", kOrigin + "/"),
            {403, R"({"error":"bad_origin"})", false}},
           {"origin in other case",
            request("OPTIONS", "/", "https://APP.velmora.io"),
            {403, R"({"error":"bad_origin"})", false}},
           {"preflight, any path", request("OPTIONS", "/anything", kOrigin), {204, "", true}},
           {"get",
            request("GET", "/desktop/session", kOrigin),
            {404, R"({"error":"not_found"})", true}},
           {"lower-case post",
            request("post", "/desktop/session", kOrigin, handoff),
            {404, R"({"error":"not_found"})", true}},
           {"path with a query",
            request("POST", "/desktop/session?x", kOrigin, handoff),
            {404, R"({"error":"not_found"})", true}},
           {"other path",
            request("POST", "/desktop/sessions", kOrigin, handoff),
            {404, R"({"error":"not_found"})", true}},
           {"bad body",
            request("POST", "/desktop/session", kOrigin, "{"),
            {400, R"({"error":"bad_json"})", true}},
           {"bad state",
            request("POST", "/desktop/session", kOrigin,
                    R"({"state":"other","pairingCode":"c","user":"u"})"),
            {403, R"({"error":"bad_state"})", true}},
       }) {
    // route takes the optional request and returns a variant holding either an Answer or a
    // HandOff.
    auto routed = auth::route(c.request, kOrigin, kState);
    ASSERT_TRUE(std::holds_alternative<Answer>(routed)) << c.what;
    EXPECT_EQ(std::get<Answer>(routed), c.answer) << c.what;
  }
  // Only a request passing every check yields a HandOff, carrying the parsed payload.
  auto routed = auth::route(request("POST", "/desktop/session", kOrigin, handoff), kOrigin, kState);
  ASSERT_TRUE(std::holds_alternative<HandOff>(routed));
  EXPECT_EQ(std::get<HandOff>(routed).payload,
            (auth::CallbackPayload{kState, "c", "u", {}, {}, {}}));
}

TEST(Route, OutcomesBecomeTheBrowsersAnswer) {
  struct Case {
    std::optional<auth::CallbackOutcome> outcome;
    Answer answer;
  };
  // A user means 200, an error text means 502 with that text JSON-escaped (quotes and
  // backslashes), and no outcome at all means 504 pairing_timeout; each of these answers has the
  // last field true.
  for (const auto& c : std::vector<Case>{
           {auth::CallbackOutcome("user"), {200, R"({"ok":true})", true}},
           {auth::CallbackOutcome(std::unexpected("pairing_code_missing")),
            {502, R"({"error":"pairing_code_missing"})", true}},
           {auth::CallbackOutcome(std::unexpected(R"(say "hi" \ bye)")),
            {502, R"({"error":"say \"hi\" \\ bye"})", true}},
           {std::nullopt, {504, R"({"error":"pairing_timeout"})", true}},
       }) {
    EXPECT_EQ(auth::outcome_answer(c.outcome), c.answer);
  }
  EXPECT_EQ(auth::undeliverable_answer(), (Answer{500, R"({"error":"login_cancelled"})", true}));
}

// ---------------------------------------------------------------- the answer format

TEST(AnswerText, HeaderLinesInOrderAndOriginLinesOnlyWhenNamed) {
  const std::string common =
      "Content-Type: application/json\r\n"
      "Connection: close\r\n"
      "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: content-type\r\n"
      "Access-Control-Allow-Private-Network: true\r\n"
      "Access-Control-Max-Age: 600\r\n";
  // Header lines come in a fixed order, Content-Length second; Access-Control-Allow-Origin and
  // Vary are added last, and only when an origin is named.
  EXPECT_EQ(auth::answer_text(204, "", kOrigin),
            "HTTP/1.1 204 No Content\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: content-type\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Access-Control-Max-Age: 600\r\n"
            "Access-Control-Allow-Origin: https://app.velmora.io\r\n"
            "Vary: Origin\r\n"
            "\r\n");
  // 22 is the byte length of the body; without an origin the head ends straight after the Max-Age
  // line.
  EXPECT_EQ(auth::answer_text(403, R"({"error":"bad_origin"})", std::nullopt),
            "HTTP/1.1 403 Forbidden\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 22\r\n"
            "Connection: close\r\n"
            "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: content-type\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Access-Control-Max-Age: 600\r\n"
            "\r\n"
            R"({"error":"bad_origin"})");
  // Content-Length counts bytes, not characters.
  auto text = auth::answer_text(502, "\"é\"", std::nullopt);
  // The body is three characters but 4 bytes in UTF-8, and 4 is what the header must show.
  EXPECT_NE(text.find("Content-Length: 4\r\n"), std::string::npos);
}

TEST(AnswerText, ReasonPhrases) {
  for (auto [status, phrase] : std::vector<std::pair<std::uint16_t, std::string>>{
           {200, "OK"},
           {204, "No Content"},
           {400, "Bad Request"},
           {403, "Forbidden"},
           {404, "Not Found"},
           {500, "Internal Server Error"},
           {502, "Bad Gateway"},
           {504, "Gateway Timeout"},
       }) {
    // Each status that route or outcome_answer can produce has its standard reason phrase.
    EXPECT_EQ(auth::reason_phrase(status), phrase) << status;
  }
}

}  // namespace
