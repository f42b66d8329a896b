#pragma once
// The page bridge, free of any platform: a page call that the relay script forwards goes
// through the gate, then to the window shell's own command areas ("plugin:<area>|<cmd>") or to
// Hooks::invoke_handler; events reach only the documents whose listening the gate admitted. The
// GTK transport feeds it messages and carries its answers back; tests drive it on the fake shell.
//
// Threads: handle(), page_changed() and set_ready() run on the main thread. emit()/emit_to()
// may be called from any thread; delivery into the pages happens on the main thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/url.hpp"
#include "window_shell/window_shell.hpp"

namespace window_shell::bridge {

namespace detail {
class Answer;
}

// Messages larger or deeper than this are answered with an error and not parsed.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;
inline constexpr int kMaxNesting = 128;

// The channel the page API posts its calls to, in the page's own world.
inline constexpr const char* kHandlerName = "velmoraShell";
// The channel the relay tells the shell its document on, in the relay's world.
inline constexpr const char* kDocumentHandlerName = "velmoraShellDocument";
// The isolated script world of the relay.
inline constexpr const char* kRelayWorld = "velmora-bridge";

// The relay runs in a world of its own, where no page script reaches. At the start of each
// document, and again when the engine restores it from its back/forward cache, it tells the
// shell the page address as it reads it and a secret it drew for the document,
// "<address>\n<secret>", and gives the secret to the page API alone. A call of the page API is
// "<address>\n<secret>\n" followed by {"cmd": text, "args": object (absent means {})}; its
// answer is the reply to that message. The shell serves a call only under a secret that the
// relay of that web view told it and only from that document's origin, so neither another
// document nor a frame in it can call as the page; a URL never holds a line break, so the JSON
// cannot supply the first lines. `args` is taken as sent: only an admitted call has it read.
struct Message {
  std::string cmd;
  Json args;
  std::string url;
  std::string document;
};
Result<Message> parse_message(std::string_view raw);

// The reply to a call, from which the page API resolves or rejects the page's Promise:
// {"ok":true,"value":...} or {"ok":false,"error":"text"}.
std::string encode_answer(const Result<Json>& outcome);

// The script, run in kRelayWorld, that hands one event to the page API for the given listener
// ids, if the document shown when it runs is the one whose relay drew `document`.
std::string delivery_script(const std::string& document, const std::string& event,
                            const std::vector<std::uint64_t>& ids, const Json& payload);

// The relay script, run in kRelayWorld in the top frame at document start.
const std::string& relay_script();

// Takes the encoded answer; called exactly once per call, from any thread.
using Reply = std::function<void(std::string answer)>;

// A page's listening that the gate admitted: the event, the page API's handler id, and the
// document that asked, which alone is handed the event.
struct Listener {
  std::string event;
  std::uint64_t id = 0;
  std::string document;
  bool operator==(const Listener&) const = default;
};

class Bridge {
 public:
  Bridge(App& app, Hooks& hooks);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // One call of the page API in window `window_label` (its web view has the same label). Calls
  // that arrive before set_ready() are held and served then, in order.
  void handle(const std::string& window_label, std::string_view message, Reply reply);
  // The relay of the page in that window tells its document: "<address>\n<secret>".
  void add_document(const std::string& window_label, std::string_view message);
  // Setup has returned: serve the held calls and every later one at once.
  void set_ready();
  bool ready() const { return ready_; }

  // The web view shows another document now (navigation, crash, close): its listeners are gone.
  void page_changed(const std::string& webview_label);

  Status emit(const std::string& event, const Json& payload);
  Status emit_to(const std::string& label, const std::string& event, const Json& payload);

  std::vector<Listener> listeners(const std::string& webview_label);

  // Opens an http, https, mailto or tel address in the system's handler when the opener scope
  // allows it (links the user sends to a new window).
  Status open_external(const std::string& url);

  // Used by the command areas.
  App& app() { return app_; }
  Result<Json> listen(const std::string& webview_label, std::uint64_t generation,
                      const std::string& document, const std::string& event, std::uint64_t id);
  void unlisten(const std::string& webview_label, const std::string& document,
                const std::string& event, std::uint64_t id);

 private:
  struct Held {
    std::string window_label;
    std::uint64_t generation;
    std::string message;
    Reply reply;
  };
  void serve(const std::string& window_label, std::uint64_t generation, std::string_view message,
             Reply reply);
  void route(const std::string& window_label, std::uint64_t generation, Message& message,
             const detail::Answer& answer);
  std::uint64_t generation(const std::string& webview_label);
  struct GateMemo;
  // The memo of the web view's current address, made anew when the address or window changes.
  GateMemo& page_of(const std::string& window_label, const std::string& webview_label,
                    const std::string& url);
  Status admit(const std::string& cmd, const std::string& window_label,
               const std::string& webview_label, GateMemo& page);
  // Main thread: evaluates the event in every listening page (all, or the one label).
  void deliver(const std::optional<std::string>& label, const std::string& event,
               const Json& payload);
  Status post_delivery(std::optional<std::string> label, const std::string& event,
                       const Json& payload);

  App& app_;
  Hooks& hooks_;
  bool ready_ = false;
  std::deque<Held> held_;

  // The gate's decisions for a web view's current address: the access table never changes, and
  // a page calls from one address again and again. Main thread only.
  struct GateMemo {
    std::string url, window;
    std::optional<util::Url> page;  // nothing: the address does not parse
    std::unordered_map<std::string, bool> admitted;
  };
  std::map<std::string, GateMemo> gates_;
  // Per web view, the documents its relay told, latest last. A document left for another is
  // not dropped: the engine may bring it back from its cache, and no other document knows its
  // secret. Main thread only.
  struct Document {
    std::string secret, url;
    std::optional<util::Url> page;  // nothing: the address does not parse
  };
  std::map<std::string, std::deque<Document>> documents_;
  Status known_document(const std::string& webview_label, const Message& message,
                        const GateMemo& page);

  std::mutex m_;  // guards the two maps below
  std::map<std::string, std::vector<Listener>> listeners_;
  std::map<std::string, std::uint64_t> generations_;
};

}  // namespace window_shell::bridge
