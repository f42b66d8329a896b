/*
 * Builds the test desktop. A global test environment forks a dbus-daemon with a private
 * configuration, reads the bus address from the daemon's output, and points the session-bus and
 * GTK environment variables at it before tests run. The remaining helpers drive the default main
 * context: iterate_until polls it without blocking, call and post_to_main depend on it to deliver
 * replies and tasks, and have_display initialises GTK once. TempDir creates a scratch folder under
 * /tmp and removes it afterwards.
 */
#include "desktop.hpp"

#include "support/dbus/menu_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace gtk_services_test {

namespace {

class PrivateBus : public testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; dir_ copies
    // the result.
    char dir_template[] = "/tmp/gtk-services-bus.XXXXXX";
    dir_ = mkdtemp(dir_template);
    std::ofstream(dir_ / "bus.conf") << test_dbus::kPrivateBusConfig;
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test, however it ends
      // The daemon prints its address to fd 1 because of --print-address=1, so stdout becomes the
      // pipe's write end.
      dup2(out[1], STDOUT_FILENO);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      std::string config = "--config-file=" + (dir_ / "bus.conf").string();
      execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--print-address=1",
             static_cast<char*>(nullptr));
      // Reached only when execlp fails; _exit keeps the child from running the parent's exit
      // handlers and test teardown.
      _exit(127);
    }
    // The parent closes its copy of the write end so the read sees end of file if the daemon exits
    // silently. Reading one byte at a time stops exactly at the newline that ends the address.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    address_ = line;
    // Set before GIO first connects, which the start at load time below ensures.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // Runtime files (the tray icon) stay inside the test's folder.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // pid_ stays -1 when SetUp never forked.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// The environment is registered once and gtest takes ownership of it; calling bus() at static
// initialisation creates it before any test runs.
PrivateBus& bus() {
  static PrivateBus* instance = [] {
    auto* b = new PrivateBus;
    testing::AddGlobalTestEnvironment(b);
    return b;
  }();
  return *instance;
}
// Started before any test touches GIO.
[[maybe_unused]] const bool started = (bus(), true);

}  // namespace

const std::string& bus_address() { return bus().address(); }

bool have_display() {
  // Without DISPLAY GTK is never tried. Otherwise gtk_init_check both probes and initialises, so
  // later calls only return the cached answer.
  static const bool ok = [] {
    if (!std::getenv("DISPLAY")) return false;
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return ok;
}

bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  GMainContext* context = g_main_context_default();
  // The condition is checked first, so one that already holds returns true without turning the
  // loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Never block for long: some conditions change on other threads.
    g_main_context_iteration(context, FALSE);
    g_usleep(1000);
  }
  return true;
}

// On failure, records a non-fatal test failure and returns null.
GDBusConnection* new_connection() {
  GError* error = nullptr;
  GDBusConnection* connection = test_dbus::connect_to_bus(bus_address(), &error);
  if (!connection) {
    ADD_FAILURE() << "bus connection: " << error->message;
    g_clear_error(&error);
  }
  return connection;
}

GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path,
               const std::string& iface, const std::string& method, GVariant* args,
               std::string* error) {
  // The callback fills this stack object in. The call's 10 s timeout is shorter than
  // iterate_until's default 20 s, so the callback fires before the wait gives up while the loop
  // turns.
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  } reply;
  g_dbus_connection_call(
      bus, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        GError* e = nullptr;
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
        if (e) {
          r->error = e->message;
          g_clear_error(&e);
        }
        r->done = true;
      },
      &reply);
  iterate_until([&] { return reply.done; });
  // The error text stays empty on success; the caller owns the returned value.
  if (error) *error = reply.error;
  return reply.value;
}

std::string own_unique_name() {
  // The shared session connection is the one the environment variable points at the private bus;
  // unref drops only the reference taken here. The result is empty when there is no connection.
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string name = shared ? g_dbus_connection_get_unique_name(shared) : "";
  if (shared) g_object_unref(shared);
  return name;
}

// The task moves to the heap and is owned by the source. Its destroy notify deletes it after the
// single run that G_SOURCE_REMOVE allows. The status returned is always success.
window_shell::Status post_to_main(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  // The context keeps its own reference to the attached source, so dropping this one does not
  // cancel the task.
  g_source_unref(source);
  return {};
}

TempDir::TempDir() {
  char dir_template[] = "/tmp/gtk-services.XXXXXX";
  path = mkdtemp(dir_template);
}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace gtk_services_test
