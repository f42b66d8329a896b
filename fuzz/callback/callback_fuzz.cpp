// The callback server's request reader and dispatch on arbitrary input. The first byte picks
// the size of each read, as the peer's segments would; the rest is what the peer sends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/callback.hpp"

namespace {

constexpr std::string_view kOrigin = "https://app.velmora.io";
constexpr std::string_view kState = "0123456789abcdef0123456789abcdef";

void check(bool condition) {
  if (!condition) std::abort();
}

void check_answer(const auth::Answer& answer) {
  // Only the two refusals before the origin check leave the origin lines out.
  bool early_refusal = (answer.status == 400 && answer.body == R"({"error":"bad_request"})") ||
                       (answer.status == 403 && answer.body == R"({"error":"bad_origin"})");
  // An answer names the origin exactly when it is not one of these two refusals.
  check(answer.names_origin != early_refusal);
  auto text =
      auth::answer_text(answer.status, answer.body,
                        answer.names_origin ? std::optional<std::string>(kOrigin) : std::nullopt);
  // The body follows the blank line that ends the head, so the text must end with it.
  check(text.ends_with("\r\n\r\n" + answer.body));
  check(text.find("Content-Length: " + std::to_string(answer.body.size()) + "\r\n") !=
        std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Each read is 1 + (first byte × 17) mod kReadChunkBytes bytes, so always between 1 and
  // kReadChunkBytes; for example, a first byte of 3 gives reads of 1 + 51 mod kReadChunkBytes.
  std::size_t chunk = 1 + (data[0] * 17u) % auth::kReadChunkBytes;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  auth::RequestReader reader;
  auto state = auth::RequestReader::State::NeedMore;
  std::size_t fed = 0;
  // Feeding stops as soon as the reader leaves NeedMore, so any later bytes go unread.
  while (state == auth::RequestReader::State::NeedMore && fed < input.size()) {
    auto piece = input.substr(fed, chunk);
    fed += piece.size();
    state = reader.feed(piece);
  }
  std::optional<auth::HttpRequest> request;
  if (state == auth::RequestReader::State::Complete) {
    request = reader.take();
    check(!request->method.empty() && !request->path.empty());
    // The body is cut from the bytes fed so far, so it cannot be longer than them.
    check(request->body.size() <= fed);
    // Header names must arrive lowercased.
    for (const auto& [name, value] : request->headers)
      for (char c : name) check(!(c >= 'A' && c <= 'Z'));
    // A content-length that cannot be parsed counts as zero.
    if (auto length = request->headers.find("content-length"); length != request->headers.end())
      check(request->body.size() == auth::parse_content_length(length->second).value_or(0));
    else
      check(request->body.empty());
  }
  // A Refused reader goes on to dispatch with no request, which route answers with 400
  // bad_request.
  if (state == auth::RequestReader::State::NeedMore) return 0;  // the peer would be waited for

  auto routed = auth::route(request, kOrigin, kState);
  if (auto* answer = std::get_if<auth::Answer>(&routed)) {
    check_answer(*answer);
  } else {
    check(std::get<auth::HandOff>(routed).payload.state == kState);
    // The three outcomes are a timeout, a success, and a failure whose error text is the raw
    // input; each must still frame correctly.
    for (auto outcome :
         {std::optional<auth::CallbackOutcome>(), std::optional<auth::CallbackOutcome>("u"),
          std::optional<auth::CallbackOutcome>(std::unexpected(std::string(input)))})
      check_answer(auth::outcome_answer(outcome));
  }
  return 0;
}
