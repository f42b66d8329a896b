/*
 * Starts and drives the real shell end to end, together with everything around it: child processes
 * in their own process groups with output in files, a private D-Bus daemon per test, the HTTP
 * platform server and an optional Xvfb display. A Desktop owns a temporary folder and a Bus. A
 * Shell gets its environment from Desktop::shell_env and is started through Process. Pages are
 * reached only through Platform: eval posts a snippet to /__commands, then polls /__reports until
 * the page posts a result with the same id, so page interaction is polling through wait_until.
 * Tray and app-menu helpers find the shell's bus connections by process id and call them over the
 * test's Bus connection.
 */
#include "e2e/support/e2e.hpp"

#include "support/dbus/menu_bus.hpp"
#include "support/proc/proc.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

fs::path velmora_binary() {
  // Benchmarks measure another build of the shell (an earlier one, say) in the same session.
  const char* other = std::getenv("VELMORA_OTHER_SHELL");
  // A non-empty VELMORA_OTHER_SHELL wins; an empty value counts as unset, so the binary built into
  // VELMORA_BIN is used.
  return other && *other ? fs::path(other) : fs::path(VELMORA_BIN);
}
fs::path fake_runner_binary() { return FAKE_RUNNER_BIN; }
fs::path platform_server() { return PLATFORM_SERVER; }
fs::path output_dir() {
  fs::path dir = E2E_OUTPUT_DIR;
  // Created on every call; create_directories does nothing when the folder already exists.
  fs::create_directories(dir);
  return dir;
}

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  // DISPLAY alone is not enough: a display whose server has gone fails to open here, and the test
  // is then skipped.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

// done runs before each deadline check, so a condition that already holds returns at once, a zero
// limit runs done exactly once, and after a sleep done is checked once more even past the
// deadline.
bool wait_until(const std::function<bool()>& done, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TempDir::TempDir() {
  // Short: the single-instance socket path must fit into a socket address.
  char dir_template[] = "/tmp/vme2e.XXXXXX";
  // mkdtemp fills in the six X's of the buffer in place and creates the folder with mode 0700;
  // path copies the buffer before it goes out of scope.
  path = mkdtemp(dir_template);
}
TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path, ec);
}

std::string read_file(const fs::path& path) { return proc::read_quietly(path); }

// ---------------------------------------------------------------- processes

std::map<std::string, std::string> environment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Each entry is split at its first '=', so values may contain '=' ("A=b=c" gives key A and
    // value "b=c"); entries without '=' are dropped.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : changes) {
    // Changes are applied after the copy, so they win; since an empty value erases, this function
    // cannot set a variable to an empty string.
    if (value.empty())
      env.erase(key);
    else
      env[key] = value;
  }
  return env;
}

namespace {
// The program's path, looked up on PATH before the fork (the child only calls execve).
std::string find_program(const std::string& name, const std::map<std::string, std::string>& env) {
  // A name containing '/' is used as given. An empty PATH component means the current folder, and
  // with no PATH at all "/usr/bin:/bin" is searched. When nothing is found, the bare name goes to
  // execve, which fails, and the child exits with 127.
  if (name.find('/') != std::string::npos) return name;
  auto path = env.find("PATH");
  std::istringstream dirs(path == env.end() ? "/usr/bin:/bin" : path->second);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}
}  // namespace

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const fs::path& out,
                 const fs::path& err, int err_fd, bool ignore_hangup) {
  // The program path and the argv and envp arrays are all built before fork, so the child only has
  // to call execve. envp points into env_strings, which must stay alive until then.
  const std::string program = find_program(argv.at(0), env);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Recorded before the fork for the check at 195.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Its own process group, so that stop() ends what it started too; and it goes when the
    // test goes, even when the test dies without cleaning up.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal would never come. A parent id
    // that differs from the recorded one shows the child has already been reparented, so it quits.
    if (::getppid() != parent) ::_exit(127);
    // A clean start whatever the test runner was started under (nohup ignores SIGHUP, a
    // background job SIGINT and SIGQUIT): ignored signals and the mask survive exec.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    // sigaction fails without effect for SIGKILL, SIGSTOP and numbers no signal uses, so the loop
    // can simply try every number below NSIG.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
    if (ignore_hangup) {
      standard.sa_handler = SIG_IGN;
      ::sigaction(SIGHUP, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard input is /dev/null. The out file is truncated on each start, and a given err_fd is
    // used as it is rather than opened.
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = err_fd >= 0 ? err_fd : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Any failed open gives exit code 127, the same as a failed execve, so wait() reports 127 for
    // both.
    if (in < 0 || o < 0 || e < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  // When fork fails, pid_ stays -1: running() is then false, wait() answers -1 and stop() does
  // nothing.
  if (pid > 0) pid_ = pid;
}

// The moved-from object gets pid -1, so its destructor does not stop the child that now belongs to
// this one.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(std::exchange(o.status_, std::nullopt)) {}
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child held so far is stopped first, so assigning a new Process into a member (as Bus,
    // Platform and Shell do) ends the old child.
    stop();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}
Process::~Process() { stop(); }

// A zero-limit wait is a single waitpid, so running() also reaps and caches the status of a child
// that has exited.
bool Process::running() { return pid_ > 0 && !wait(0ms); }

std::optional<int> Process::wait(Duration limit) {
  // waitpid reaps a child only once, so the first status is cached and later calls answer from the
  // cache.
  if (status_) return status_;
  // -1 is a present value, distinct from nullopt (still running): it means there is no child to
  // wait for.
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // exit(3) gives 3; a child killed by SIGTERM (15) gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // A waitpid error is cached as -1, so later calls do not ask again.
    if (r < 0) return status_ = -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Signals go to -pid_, the group the child made with setpgid, so processes it started in that
// group are reached as well.
void Process::stop() {
  if (pid_ <= 0) return;
  if (!status_) {
    ::kill(-pid_, SIGTERM);
    // A five-second grace period after SIGTERM, then SIGKILL and up to ten more seconds to reap.
    if (!wait(5s)) {
      ::kill(-pid_, SIGKILL);
      wait(10s);
    }
  }
  ::kill(-pid_, SIGKILL);  // whatever of its group is left
  // With pid_ at -1, further stop() calls and the destructor do nothing; status_ keeps the exit
  // code.
  pid_ = -1;
}

// ---------------------------------------------------------------- bus

Bus::Bus() {
  // With --print-address=1 the daemon writes its address to standard output, which Process sends
  // to the file "address".
  std::ofstream(dir_.path / "bus.conf") << test_dbus::kPrivateBusConfig;
  daemon_ = Process({"dbus-daemon", "--config-file=" + (dir_.path / "bus.conf").string(),
                     "--nofork", "--print-address=1"},
                    environment({}), dir_.path / "address", dir_.path / "bus.log");
  // The address is complete once its newline is written. The result of the wait is not checked:
  // after ten seconds address_ holds whatever the file has, and call() answers "no bus" whenever
  // connection_ is null.
  wait_until([&] { return read_file(dir_.path / "address").find('\n') != std::string::npos; }, 10s);
  address_ = read_file(dir_.path / "address");
  address_ = address_.substr(0, address_.find('\n'));
  GError* error = nullptr;
  connection_ = test_dbus::connect_to_bus(address_, &error);
  // The error text is dropped; a null connection_ is what later calls see.
  if (error) g_clear_error(&error);
}

Bus::~Bus() {
  // dunst goes first and the daemon last, after this process's own connection is closed.
  dunst_.stop();
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  daemon_.stop();
}

void Bus::start_dunst(const fs::path& log) {
  // Standard output and standard error both go to the same log file.
  dunst_ = Process({"dunst"}, environment({{"DBUS_SESSION_BUS_ADDRESS", address_}}), log, log);
  // Polls NameHasOwner until something owns org.freedesktop.Notifications, within wait_until's
  // default 30 s; the result is not checked.
  wait_until([&] {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"));
    bool owned = false;
    if (r) {
      gboolean b = FALSE;
      g_variant_get(r, "(b)", &b);
      owned = b;
      g_variant_unref(r);
    }
    return owned;
  });
}

GVariant* Bus::call(const std::string& dest, const std::string& path, const std::string& iface,
                    const std::string& method, GVariant* args, std::string* error) {
  if (!connection_) {
    // ref_sink then unref consumes a floating args, just as the real call does, so the caller
    // never frees args on either path.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    if (error) *error = "no bus";
    return nullptr;
  }
  GError* e = nullptr;
  // A ten-second timeout; the null reply type accepts a reply of any type.
  GVariant* r = g_dbus_connection_call_sync(connection_, dest.c_str(), path.c_str(), iface.c_str(),
                                            method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            10000, nullptr, &e);
  // On error r is null and the message goes to *error when asked for.
  if (e) {
    if (error) *error = e->message;
    g_clear_error(&e);
  }
  return r;
}

std::vector<std::string> Bus::names_of(pid_t pid) {
  std::vector<std::string> out;
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "ListNames", nullptr);
  if (!r) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(r, "(as)", &iter);
  const char* name = nullptr;
  while (g_variant_iter_loop(iter, "&s", &name)) {
    // ListNames returns well-known names as well as unique ones; only unique names (those starting
    // with ':') are asked for their process id.
    if (name[0] != ':') continue;
    GVariant* p = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", name));
    if (!p) continue;
    guint32 owner = 0;
    g_variant_get(p, "(u)", &owner);
    g_variant_unref(p);
    // A process may hold several connections; each of its unique names is listed.
    if (static_cast<pid_t>(owner) == pid) out.push_back(name);
  }
  g_variant_iter_free(iter);
  g_variant_unref(r);
  return out;
}

// ---------------------------------------------------------------- tray

namespace {
constexpr const char* kItemRoot = "/org/ayatana/NotificationItem";

std::vector<std::string> child_nodes(Bus& bus, const std::string& name, const std::string& path) {
  std::vector<std::string> out;
  // Introspects the object at path and returns its child objects as full paths: a child node "abc"
  // under the item root gives "/org/ayatana/NotificationItem/abc".
  GVariant* r = bus.call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  if (!r) return out;
  const char* xml = nullptr;
  g_variant_get(r, "(&s)", &xml);
  if (GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr)) {
    // nodes is a null-terminated array, or null when there are no children.
    for (int i = 0; info->nodes && info->nodes[i]; ++i)
      out.push_back(path + "/" + info->nodes[i]->path);
    g_dbus_node_info_unref(info);
  }
  g_variant_unref(r);
  return out;
}

std::string unescape_label(const std::string& label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // On "__" the index skips the first underscore and the second is appended, so "Open__file"
    // becomes "Open_file"; a lone "_" is kept.
    if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') ++i;
    out += label[i];
  }
  return out;
}
}  // namespace

std::optional<TrayHost> TrayHost::find(Bus& bus, pid_t pid, Duration limit) {
  std::optional<TrayHost> found;
  // Takes the first of the process's connections that has any child under the item root, retrying
  // until one appears or the limit passes; otherwise the result stays empty.
  wait_until(
      [&] {
        for (const auto& name : bus.names_of(pid))
          for (const auto& path : child_nodes(bus, name, kItemRoot)) {
            found = TrayHost(bus, name, path);
            return true;
          }
        return false;
      },
      limit);
  return found;
}

std::string TrayHost::property(const std::string& name) {
  // Properties.Get on the StatusNotifierItem interface; a failed call or a non-string answer gives
  // "".
  return test_dbus::string_property(
             bus_->call(name_, path_, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str())))
      .value_or("");
}

std::vector<TrayEntry> TrayHost::menu() {
  std::vector<TrayEntry> out;
  for (auto& e :
       test_dbus::menu_layout(bus_->call(name_, property("Menu"), "com.canonical.dbusmenu",
                                         "GetLayout", g_variant_new("(iias)", 0, -1, nullptr))))
    out.push_back(TrayEntry{e.id, unescape_label(e.label), e.enabled, e.separator});
  return out;
}

bool TrayHost::click(const std::string& label) {
  for (const auto& entry : menu()) {
    if (entry.label != label) continue;
    // Sends a "clicked" event with int32 0 as data and timestamp 0 to the first entry whose
    // unescaped label matches; the menu is read afresh on each click.
    GVariant* r =
        bus_->call(name_, property("Menu"), "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u));
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }
  return false;
}

bool activate_app_menu(Bus& bus, pid_t pid, const std::string& action) {
  for (const auto& name : bus.names_of(pid)) {
    // Each connection of the process is tried in turn, and the first that answers Activate wins.
    // The two nullptrs give the empty parameter array and the empty platform-data dictionary.
    GVariant* r = bus.call(name, "/org/velmora/AppMenu", "org.gtk.Actions", "Activate",
                           g_variant_new("(sava{sv})", action.c_str(), nullptr, nullptr));
    if (r) {
      g_variant_unref(r);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- platform

namespace {
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // Returning the full byte count tells curl all of it was taken; any other count would abort the
  // transfer.
  return size * n;
}

std::optional<std::string> http(const std::string& url, const std::string* post_body) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // "*" turns off proxies for every host, so a proxy in the environment never takes the local
  // requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_slist* headers = nullptr;
  if (post_body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A transport error or any status other than 200 gives nothing, and the body read so far is
  // dropped.
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  return body;
}

}  // namespace

std::string url_encode(const std::string& text) {
  // curl_easy_escape accepts a null handle; the result is copied out and then freed with
  // curl_free.
  char* encoded = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out = encoded;
  curl_free(encoded);
  return out;
}

Platform::Platform(int port, const fs::path& dir) {
  fs::path out = log_dir_.path / "server.out";
  // The development port may still be held by a previous test's server for a moment.
  wait_until(
      [&] {
        process_ = Process({PYTHON, platform_server().string(), "--port", std::to_string(port),
                            "--state-dir", dir.string()},
                           environment({}), out, log_dir_.path / "server.err");
        std::string line;
        wait_until(
            [&] {
              line = read_file(out);
              // The inner wait also ends as soon as that server exits, so the outer loop can retry
              // right away.
              return line.find('\n') != std::string::npos || !process_.running();
            },
            20s);
        auto colon = line.rfind(':');
        if (line.find("listening on") == std::string::npos || colon == std::string::npos)
          return false;
        port_ = std::stoi(line.substr(colon + 1));
        return true;
      },
      30s);
}

Json Platform::get(const std::string& path) {
  auto body = http(url() + path, nullptr);
  if (!body) return nullptr;
  // With exceptions off, text that is not JSON parses to a discarded value instead of throwing; a
  // failed request gives null.
  return Json::parse(*body, nullptr, false);
}

std::vector<Json> Platform::reports(const std::string& label) {
  // The label is a path such as "/" or "/demo/tab-1", so it is percent-encoded for the query.
  Json all = get("/__reports?label=" + url_encode(label));
  std::vector<Json> out;
  // Anything but an array (null after a failed request, for instance) gives an empty list.
  if (all.is_array())
    for (auto& r : all) out.push_back(r);
  return out;
}

std::optional<Json> Platform::wait_report(const std::string& label,
                                          const std::function<bool(const Json&)>& match,
                                          Duration limit) {
  std::optional<Json> found;
  wait_until(
      [&] {
        // Each poll fetches the page's whole report list again and returns the first report that
        // matches.
        for (auto& r : reports(label))
          if (match(r)) {
            found = r;
            return true;
          }
        return false;
      },
      limit);
  return found;
}

std::optional<Json> Platform::wait_ready(const std::string& label, Duration limit) {
  return wait_report(
      label, [](const Json& r) { return r.value("kind", "") == "ready"; }, limit);
}

std::optional<Json> Platform::eval(const std::string& label, const std::string& js,
                                   Duration limit) {
  std::string body = Json{{"js", js}}.dump();
  auto answer = http(url() + "/__commands?label=" + url_encode(label), &body);
  if (!answer) return std::nullopt;
  // The server answers the POST with the command's id. The defaults differ (-1 here, -2 below), so
  // a missing id on one side never matches a missing id on the other.
  int id = Json::parse(*answer, nullptr, false).value("id", -1);
  return wait_report(
      label,
      [id](const Json& r) { return r.value("kind", "") == "result" && r.value("id", -2) == id; },
      limit);
}

// ---------------------------------------------------------------- shell

Desktop::Desktop() {
  for (const auto& dir : {home(), config_home(), runtime_dir()}) fs::create_directories(dir);
  // fs::permissions replaces the mode with 0700, the mode XDG asks of a runtime folder.
  fs::permissions(runtime_dir(), fs::perms::owner_all);
}

fs::path Desktop::app_config_dir() const { return config_home() / VELMORA_APP_ID; }

void Desktop::store_token(const std::string& token) {
  fs::create_directories(app_config_dir());
  // The token is written as {"token": ...}, replacing any earlier file.
  std::ofstream(app_config_dir() / "credentials.json") << Json{{"token", token}}.dump();
}

void Desktop::register_url_handler(const fs::path& program) {
  const std::string entry = "velmora-test-handler.desktop";
  const std::vector<std::string> types = {"x-scheme-handler/http", "x-scheme-handler/https",
                                          "x-scheme-handler/mailto", "x-scheme-handler/tel",
                                          "inode/directory"};
  fs::create_directories(data_home() / "applications");
  std::ofstream desktop(data_home() / "applications" / entry);
  // Exec ends in %u, so the program gets one address per start.
  desktop << "[Desktop Entry]\nType=Application\nName=Test handler\nNoDisplay=true\nExec="
          << program.string() << " %u\nMimeType=";
  for (const auto& type : types) desktop << type << ";";
  desktop << "\n";
  // mimeapps.list is rewritten on every call, so only the last registered program stays the
  // default.
  std::ofstream defaults(config_home() / "mimeapps.list");
  defaults << "[Default Applications]\n";
  for (const auto& type : types) defaults << type << "=" << entry << "\n";
}

std::map<std::string, std::string> Desktop::shell_env(const ShellOptions& options) const {
  // The folder variables point into the test's temporary folder. Variables given an empty value
  // are removed by environment(), so the shell does not inherit them from the test runner.
  std::map<std::string, std::string> changes = {
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", config_home().string()},
      {"XDG_CACHE_HOME", (temp_.path / "cache").string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"XDG_RUNTIME_DIR", runtime_dir().string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
      {"QUORB_PLATFORM_URL", options.platform_url},
      {"SNIVO_RUNNER_BIN", fake_runner_binary().string()},
      {"FAKE_RUNNER_RECORD", runner_record().string()},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
      {"GSETTINGS_BACKEND", "memory"},
      {"WAYLAND_DISPLAY", ""},
      {"QUORB_WORKSPACE_ROOT", ""},
      {"SNIVO_HOME", ""},
      {"QUORB_DEVICE_FINGERPRINT", ""},
      {"QUORB_DISABLE_TRANSPARENCY", ""},
  };
  // Applied after the defaults, so a test can override any of them, or remove one with "".
  for (const auto& [k, v] : options.env) changes[k] = v;
  return environment(changes);
}

std::vector<Json> Desktop::runner_events(const std::string& event) const {
  std::vector<Json> out;
  std::istringstream in(read_file(runner_record()));
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    // The record holds one JSON object per line; lines that do not parse are skipped, and an empty
    // event returns every object.
    if (j.is_object() && (event.empty() || j.value("event", "") == event)) out.push_back(j);
  }
  return out;
}

Shell::Shell(Desktop& desktop, const ShellOptions& options, const std::string& name) {
  fs::path logs = desktop.temp().path;
  // The logs are named after name inside the desktop's folder, so two shells on one desktop need
  // different names.
  err_ = logs / (name + ".err");
  std::vector<std::string> argv = {velmora_binary().string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  process_ = Process(argv, desktop.shell_env(options), logs / (name + ".out"), err_,
                     options.stderr_fd, options.ignore_hangup);
}

// ---------------------------------------------------------------- private display

PrivateDisplay::PrivateDisplay(const fs::path& dir) : dir_(dir) {
  // The outer display is saved so the destructor can restore it.
  if (const char* display = std::getenv("DISPLAY")) outer_ = display;
  // Xvfb picks a free display and writes its number to the descriptor it is given.
  server_ = Process(
      {"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
      environment({}), dir_ / "xvfb.out", dir_ / "xvfb.err");
  std::string number;
  // After 30 s without a number, name_ stays empty and DISPLAY is left unchanged.
  if (!wait_until(
          [&] {
            number = read_file(dir_ / "xvfb.out");
            return number.find('\n') != std::string::npos;
          },
          30s))
    return;
  // "5\n" becomes ":5", which is then set as DISPLAY for this process and every child started
  // after it.
  name_ = ":" + number.substr(0, number.find('\n'));
  ::setenv("DISPLAY", name_.c_str(), 1);
}

PrivateDisplay::~PrivateDisplay() {
  // DISPLAY is restored only when there was one before; the server is stopped after that.
  if (!outer_.empty()) ::setenv("DISPLAY", outer_.c_str(), 1);
  server_.stop();
}

std::string PrivateDisplay::error() const { return read_file(dir_ / "xvfb.err"); }

// ---------------------------------------------------------------- development origin

void DevelopmentOriginTest::SetUp() {
  REQUIRE_DESKTOP();
  // The platform keeps its state in the desktop's temporary folder, so it goes when the desktop
  // does.
  platform_ = std::make_unique<Platform>(kDevelopmentPort, desktop_.temp().path / "platform");
  // port() differs when no attempt got a readiness line within 30 s, so port_ stayed 0.
  ASSERT_EQ(platform_->port(), kDevelopmentPort) << "the development port is taken";
}

ShellOptions DevelopmentOriginTest::options(std::map<std::string, std::string> env) const {
  return ShellOptions{.platform_url = platform_->url(), .args = {}, .env = std::move(env)};
}

std::unique_ptr<Shell> DevelopmentOriginTest::start(const ShellOptions& options) {
  // The ready report may take up to 60 s. A timeout only records a failure, and the shell is still
  // returned.
  auto shell = std::make_unique<Shell>(desktop_, options);
  EXPECT_TRUE(platform_->wait_ready(kMainPage, 60s))
      << "the main page did not load; shell stderr:\n"
      << shell->stderr_text();
  return shell;
}

Json DevelopmentOriginTest::page(const std::string& js) {
  auto r = platform_->eval(kMainPage, js);
  // No answer in time records a failure and gives null. A rejected snippet also records a failure,
  // but its value (null when absent) is still returned.
  if (!r) {
    ADD_FAILURE() << "no answer from the page to: " << js;
    return nullptr;
  }
  EXPECT_TRUE(r->value("ok", false)) << js << " -> " << r->dump();
  return r->value("value", Json());
}

void DevelopmentOriginTest::listen(const std::string& event) {
  // The listener reports kind "event" with the event's name and payload; events() later filters
  // the page's reports on exactly that kind and name.
  page("await shell.event.listen(" + Json(event).dump() +
       ", e => report('event', {name: e.event, payload: e.payload}));");
}

std::vector<Json> DevelopmentOriginTest::events(const std::string& event) {
  std::vector<Json> out;
  for (auto& r : platform_->reports(kMainPage))
    if (r.value("kind", "") == "event" && r.value("name", "") == event) out.push_back(r["payload"]);
  return out;
}

// ---------------------------------------------------------------- X11

namespace {
bool window_pid(Display* d, Window w, pid_t pid) {
  // With only_if_exists True no atom is created; when no client has set the property, the atom
  // does not exist and no window matches.
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return false;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool match = false;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success &&
      data && n == 1)
    match = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
  if (data) XFree(data);
  return match;
}

void collect_windows(Display* d, Window w, pid_t pid, std::vector<unsigned long>& out) {
  XWindowAttributes attrs;
  // Only windows that are viewable and carry the process's pid are kept. The walk descends into
  // every child regardless, so matching windows nested under others are found too.
  if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable && window_pid(d, w, pid))
    out.push_back(w);
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) collect_windows(d, children[i], pid, out);
    if (children) XFree(children);
  }
}
}  // namespace

// Windows come and go while the tree is walked; an error about one that just went is no fault.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::vector<unsigned long> visible_windows_of(pid_t pid) {
  std::vector<unsigned long> out;
  // The handler is global to Xlib and is set before connecting, so errors about windows that
  // vanish during the walk are ignored.
  XSetErrorHandler(ignore_x_errors);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  collect_windows(d, DefaultRootWindow(d), pid, out);
  XCloseDisplay(d);
  return out;
}

bool request_close(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // The ClientMessage goes to the window itself with an empty event mask, so it reaches the client
  // that selected events on it. true only means the request was sent, not that the window closed.
  bool sent = XSendEvent(d, window, False, NoEventMask, &event) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

fs::path screenshot(const std::string& name) {
  fs::path file = output_dir() / (name + ".png");
  TempDir logs;
  // "-window root" captures the whole screen. The tool's logs go into a temporary folder that is
  // removed when the function returns.
  Process shot({"import", "-window", "root", file.string()}, environment({}), logs.path / "out",
               logs.path / "err");
  auto code = shot.wait(30s);
  // A timeout, a non-zero exit or a missing file all give an empty path.
  if (!code || *code != 0 || !fs::exists(file)) return {};
  return file;
}

std::string pixel(const fs::path& png, int x, int y) {
  TempDir logs;
  Process convert({"convert", png.string(), "-format",
                   "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"},
                  environment({}), logs.path / "out", logs.path / "err");
  // A timeout gives nullopt, which also differs from 0, so it returns "" like a failed run.
  if (convert.wait(30s) != 0) return "";
  std::string hex = read_file(logs.path / "out");
  // Only the first six hex digits are kept, dropping any alpha: output "FF0000FF" gives "#FF0000".
  return "#" + hex.substr(0, 6);
}

}  // namespace e2e
