// The token exchange: one POST of the pairing code to the platform.
#include <curl/curl.h>
#include <sys/socket.h>

#include <mutex>

#include "shell_state/shell.hpp"
#include "signin/signin.hpp"
#include "util/text.hpp"

namespace signin {

std::string_view app_version() { return VELMORA_VERSION; }

std::string_view target_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
#error "unsupported target operating system"
#endif
}

std::string_view target_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "unsupported target architecture"
#endif
}

std::string token_request_body(const std::string& code, const std::string& name,
                               const std::string& fingerprint) {
  util::Json body = util::Json::object();
  body["code"] = code;
  body["name"] = name;
  body["os"] = target_os();
  body["arch"] = target_arch();
  body["appVersion"] = app_version();
  body["runnerVersion"] = kRunnerVersion;
  body["fingerprint"] = fingerprint;
  return util::json_compact(body);
}

std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
  static const std::string kNotJson = "pairing response was not JSON";
  static const auto kKeysRead = util::RepeatedKeys::RefusedAmong({"token", "deviceId"});
  auto json = util::parse_json(body, kKeysRead);
  if (!json || !json->is_object()) return std::unexpected(kNotJson);
  auto token = util::json_required_string(*json, "token");
  auto device_id = util::json_optional_string(*json, "deviceId");
  if (!token || !device_id) return std::unexpected(kNotJson);
  return TokenResponse{std::move(*token), std::move(*device_id)};
}

std::string_view status_reason(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string rejection_message(long status, std::string_view body) {
  // Lenient on purpose: any JSON object naming an error will do.
  auto json = util::Json::parse(body, nullptr, false);
  if (!json.is_discarded() && json.is_object()) {
    auto error = json.find("error");
    if (error != json.end() && error->is_string()) return error->get<std::string>();
  }
  return "HTTP " + std::to_string(status) + " " + std::string(status_reason(status));
}

namespace {

// A token answer is a few hundred bytes; an endpoint that sends more is not answering.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

struct Exchange {
  std::string body;
  bool body_too_large = false;
  // The last header block: its status, whether it asked for a redirect, whether it ended.
  long block_status = 0;
  bool block_location = false;
  bool block_done = false;

  // A final response's head arrived, so a later failure happened while reading the body.
  bool response_arrived() const {
    if (!block_done || block_status < 200) return false;
    return !(block_status >= 300 && block_status < 400 && block_location);
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  if (size * count > kMaxAnswerBytes - ex.body.size()) {
    ex.body_too_large = true;
    return 0;  // ends the transfer with a write error
  }
  ex.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex.block_status = 0;
    ex.block_location = false;
    ex.block_done = false;
    auto space = line.find(' ');
    if (space != std::string_view::npos)
      ex.block_status = std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (util::ascii_lower(line.substr(0, 9)) == "location:") {
    ex.block_location = true;
  } else if (line == "\r\n" || line == "\n") {
    ex.block_done = true;
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What came back: the final status, and the body unless reading it failed.
struct Reply {
  long status = 0;
  std::optional<std::string> body;  // nothing when reading it failed
};

// curl opens its connections without close-on-exec, and the web engine starts its processes with
// every descriptor that lacks it: a web process started during the exchange would hold the
// platform connection open.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::expected<Reply, std::string> post_json(const std::string& url, const std::string& json,
                                            runtime::Duration timeout) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected("http client: could not create a curl handle");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  // The body is always sent at once, never after an interim answer.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  if (!headers) return std::unexpected("http client: out of memory");

  Exchange ex;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  bool configured = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms)) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.c_str()) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                     static_cast<curl_off_t>(json.size())) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex) == CURLE_OK &&
                    // A proxy's CONNECT answer is not the platform's: only the origin's
                    // header blocks may tell that the response arrived.
                    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  if (!configured) return std::unexpected("http client: could not configure the request");
  // Set apart: a malformed address is a failure of the request, not of the client.
  auto rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  if (ex.body_too_large) {
    return std::unexpected("pairing request failed: the answer is larger than " +
                           std::to_string(kMaxAnswerBytes) + " bytes");
  }
  Reply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // The response code is the origin's alone (a proxy's CONNECT code is kept apart). A token
  // answer that the time-out cut off failed in transport, whatever part of it came.
  const bool token_cut_off =
      rc == CURLE_OPERATION_TIMEDOUT && reply.status >= 200 && reply.status <= 299;
  if (rc != CURLE_OK && (!ex.response_arrived() || reply.status == 0 || token_cut_off)) {
    std::string text = error[0] ? error : curl_easy_strerror(rc);
    return std::unexpected("pairing request failed: " + text);
  }
  if (rc == CURLE_OK) reply.body = std::move(ex.body);
  return reply;
}

}  // namespace

runtime::Task<std::expected<TokenResponse, std::string>> redeem_pairing(window_shell::App& app,
                                                                        const std::string& code,
                                                                        runtime::Duration timeout) {
  auto shell = app.state<shell::Shell>();
  if (!shell) co_return std::unexpected("shell state not registered");
  auto url = shell->config.agents_api_url + "/devices/token";
  auto body = token_request_body(code, device_name(), shell->config.device_fingerprint);
  // The closure holds only references (into this frame, which outlives the call): with g++ 12,
  // spawn_blocking destroys its callable once too often, harmless only for a trivial one.
  auto reply = co_await runtime::spawn_blocking(
      [&url, &body, timeout] { return post_json(url, body, timeout); });
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status >= 200 && reply->status <= 299) {
    if (!reply->body) co_return std::unexpected("pairing response was not JSON");
    co_return parse_token_response(*reply->body);
  }
  auto text = reply->body ? util::lossy_utf8(*reply->body) : std::string();
  co_return std::unexpected("pairing_rejected: " + rejection_message(reply->status, text));
}

}  // namespace signin
