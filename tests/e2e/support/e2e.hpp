#pragma once
// End-to-end harness: the real `velmora` binary on the desktop of scripts/headless.sh (its X
// display), with a private session bus per test, the test platform of tests/support/platform
// and the fake runner. Pages are driven through the platform server: a test queues a snippet
// for a page, the page runs it and reports back.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// Built artefacts and tools (compile-time paths of the build tree).
fs::path velmora_binary();
fs::path fake_runner_binary();
fs::path platform_server();
fs::path output_dir();  // screenshots and logs a person can look at, under the build tree

bool have_display();
#define REQUIRE_DESKTOP() \
  if (!::e2e::have_display()) GTEST_SKIP() << "no X display (run under scripts/headless.sh)"

// Polls `done` every 50 ms until it holds; false after `limit`.
bool wait_until(const std::function<bool()>& done, Duration limit = 30s);

struct TempDir {
  TempDir();
  ~TempDir();
  fs::path path;
};

std::string read_file(const fs::path& path);

// Percent-encoded for a URL's query.
std::string url_encode(const std::string& text);

// A child process with its own environment, its output in files, in a process group of its
// own. It is sent SIGTERM when the thread that started it ends (so start it on the test's
// thread): nothing outlives a test that crashed.
class Process {
 public:
  Process() = default;
  // `err_fd`, when given, is the child's standard error instead of the file `err`. The child
  // starts with every signal at its default and none blocked; with `ignore_hangup` it ignores
  // SIGHUP, as under nohup.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const fs::path& out, const fs::path& err, int err_fd = -1, bool ignore_hangup = false);
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + signal for a signal), or nothing when still running at the limit.
  std::optional<int> wait(Duration limit);
  void stop();  // SIGTERM, then SIGKILL after a grace period; reaps

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An X server of the test's own (Xvfb, no window manager) that this process and the shells it
// starts from now on use as their display; the display before it comes back when it goes. For
// tests that need a desktop without a window manager, or take the display away under a shell.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(const fs::path& dir);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  // Empty when the server did not come up (`error` then says why).
  const std::string& name() const { return name_; }
  std::string error() const;
  Process& server() { return server_; }

 private:
  fs::path dir_;
  std::string outer_;
  std::string name_;
  Process server_;
};

// The environment of this process with `changes` applied (an empty value removes a variable).
std::map<std::string, std::string> environment(const std::map<std::string, std::string>& changes);

// A session bus for one test, without service activation, optionally with dunst on it.
class Bus {
 public:
  Bus();
  ~Bus();
  const std::string& address() const { return address_; }
  GDBusConnection* connection() const { return connection_; }
  void start_dunst(const fs::path& log);

  // Synchronous call; nothing on error (the text in *error).
  GVariant* call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* args, std::string* error = nullptr);
  // Unique names of the connections that process `pid` holds.
  std::vector<std::string> names_of(pid_t pid);

 private:
  TempDir dir_;
  Process daemon_, dunst_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

// The shell's tray as a StatusNotifierItem host sees it.
struct TrayEntry {
  int id = 0;
  std::string label;  // as shown: dbusmenu's "__" turned back into "_"
  bool enabled = true;
  bool separator = false;
};
class TrayHost {
 public:
  // Waits until process `pid` exports its item.
  static std::optional<TrayHost> find(Bus& bus, pid_t pid, Duration limit = 30s);
  std::string property(const std::string& name);
  std::vector<TrayEntry> menu();
  // Clicks the entry with this label; false when there is none.
  bool click(const std::string& label);

 private:
  TrayHost(Bus& bus, std::string name, std::string path) : bus_(&bus), name_(name), path_(path) {}
  Bus* bus_;
  std::string name_, path_;
};

// Activates an action of the shell's exported application menu.
bool activate_app_menu(Bus& bus, pid_t pid, const std::string& action);

// The test platform server.
class Platform {
 public:
  // Port 0 picks a free one. Waits for the server's readiness line.
  Platform(int port, const fs::path& dir);
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Json get(const std::string& path);
  std::vector<Json> reports(const std::string& label);
  // The first report of the page with this label that satisfies `match`.
  std::optional<Json> wait_report(const std::string& label,
                                  const std::function<bool(const Json&)>& match,
                                  Duration limit = 30s);
  std::optional<Json> wait_ready(const std::string& label, Duration limit = 30s);
  // Runs `js` (the body of an async function of (report, shell)) in the page; the result
  // report {ok, value | error, errorType}, or nothing when the page did not answer in time.
  std::optional<Json> eval(const std::string& label, const std::string& js, Duration limit = 30s);

 private:
  TempDir log_dir_;
  Process process_;
  int port_ = 0;
};

// One shell under test with its own home, configuration and runtime folders.
struct ShellOptions {
  std::string platform_url;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // more variables (FAKE_RUNNER_*, ...)
  int stderr_fd = -1;                      // the shell's standard error instead of a log file
  bool ignore_hangup = false;              // started as under nohup
};
class Desktop;
class Shell {
 public:
  Shell(Desktop& desktop, const ShellOptions& options, const std::string& name = "shell");
  pid_t pid() const { return process_.pid(); }
  Process& process() { return process_; }
  std::string stderr_text() const { return read_file(err_); }

 private:
  Process process_;
  fs::path err_;
};

// A test's desktop: folders, bus, and the shell's environment.
class Desktop {
 public:
  Desktop();
  TempDir& temp() { return temp_; }
  Bus& bus() { return bus_; }
  fs::path home() const { return temp_.path / "home"; }
  fs::path config_home() const { return temp_.path / "config"; }
  fs::path runtime_dir() const { return temp_.path / "run"; }
  fs::path app_config_dir() const;  // $XDG_CONFIG_HOME/<app id>
  fs::path runner_record() const { return temp_.path / "runner.record"; }
  fs::path data_home() const { return temp_.path / "data"; }
  // Stored credentials that the shell imports at start-up.
  void store_token(const std::string& token);
  // Makes `program` the desktop's default handler for http, https, mailto and tel addresses and
  // for folders, as a browser and a file manager register themselves: a .desktop entry in
  // $XDG_DATA_HOME/applications and the defaults in $XDG_CONFIG_HOME/mimeapps.list. GIO then
  // starts it with the address as its one argument.
  void register_url_handler(const fs::path& program);
  std::map<std::string, std::string> shell_env(const ShellOptions& options) const;

  // Fake runner events of the record file, optionally of one kind ("start", "stdin-eof", ...).
  std::vector<Json> runner_events(const std::string& event = "") const;

 private:
  TempDir temp_;
  Bus bus_;
};

// The label of the main window's page (its path).
inline constexpr const char* kMainPage = "/";
inline constexpr int kDevelopmentPort = 5173;

// A test on the numeric development origin (http://127.0.0.1:5173, which gets the remote
// grants): its desktop, the platform server on the development port, and the main page.
class DevelopmentOriginTest : public testing::Test {
 protected:
  void SetUp() override;
  ShellOptions options(std::map<std::string, std::string> env = {}) const;
  // Starts the shell and waits for its main page.
  std::unique_ptr<Shell> start(const ShellOptions& options);
  // Runs a snippet in the main page and answers its value; a rejection fails the test.
  Json page(const std::string& js);
  // Makes the main page record every `event` it receives; events() reads their payloads.
  void listen(const std::string& event);
  std::vector<Json> events(const std::string& event);

  Desktop desktop_;
  std::unique_ptr<Platform> platform_;
};

// X11: the shell's visible top-level windows, and a close request as the close button sends.
std::vector<unsigned long> visible_windows_of(pid_t pid);
bool request_close(unsigned long window);
// A screenshot of the whole screen; empty path on failure.
fs::path screenshot(const std::string& name);
// The colour "#rrggbb" of one pixel of a PNG.
std::string pixel(const fs::path& png, int x, int y);

}  // namespace e2e
