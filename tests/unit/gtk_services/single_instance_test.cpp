// The single-instance guard: launches of one application identifier meeting over the socket.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "desktop.hpp"
#include "support/capture/captured_stderr.hpp"
#include "window_shell/gtk/services.hpp"

namespace gtk_services_test {
namespace {

using window_shell::gtk::acquire_single_instance;

// One hand-over as the running instance's callback received it; thread records which thread ran
// the callback.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  std::thread::id thread;
};

// What the running instance's callback saw.
class Launches {
 public:
  // Appends under the mutex and wakes the waiters. The callback runs on a thread other than the
  // test's, as the first test checks.
  auto callback() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(m_);
      seen_.push_back({std::move(args), std::move(cwd), std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  // Waits up to 20 s and returns a copy of whatever arrived, so a timeout shows up as a short
  // vector in the size assertion instead of a hang.
  std::vector<Launch> wait_for(std::size_t count) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Launch> seen_;
};

// Each test gets its own runtime folder and its own application identifier.
class GtkSingleInstance : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", runtime_.path.c_str(), 1);
    static int count = 0;
    // The pid and a per-process counter together make each test's identifier differ from every
    // earlier one in this run and from other test processes running at the same time.
    app_id_ = "com.test.si" + std::to_string(getpid()) + "." + std::to_string(++count);
  }
  void TearDown() override { setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1); }
  // These are where the test expects the guard to put its socket and lock: the runtime folder plus
  // the app id with ".sock" or ".lock".
  fs::path socket_path() const { return runtime_.path / (app_id_ + ".sock"); }
  fs::path lock_path() const { return runtime_.path / (app_id_ + ".lock"); }

  // A launch: the guard it became (nullptr when it handed over), or the refusal's text.
  using Outcome = window_shell::Result<std::unique_ptr<window_shell::gtk::SingleInstance>>;
  Outcome launch(const std::vector<std::string>& args,
                 std::function<void(std::vector<std::string>, std::string)> callback = {}) {
    // An empty callback is replaced by a no-op so the guard always gets something it can call.
    if (!callback) callback = [](auto, auto) {};
    return acquire_single_instance(app_id_, args, std::move(callback));
  }
  // A refusal records a failure and yields nullptr; nullptr also means "handed over", so callers
  // assert that the result is non-null.
  std::unique_ptr<window_shell::gtk::SingleInstance> guard(const std::vector<std::string>& args) {
    auto outcome = launch(args, launches_.callback());
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? std::move(*outcome) : nullptr;
  }
  bool handed_over(const std::vector<std::string>& args) {
    // True only for a successful launch that did not become a guard; if a guard does appear, its
    // callback flags a failure when it is given a hand-over.
    auto outcome = launch(args, [](auto, auto) { ADD_FAILURE() << "a second guard"; });
    return outcome && *outcome == nullptr;
  }
  // A connected client of the socket that sends nothing.
  int idle_client() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    // The connect succeeds as soon as the guard listens, even if it never reads.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than sun_path keeps the zero terminator from the zero-initialised
    // address.
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  // A raw client, as a foreign program would talk to the socket.
  std::string send_raw(const std::string& bytes) {
    int fd = idle_client();
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Shutting down the write side gives the guard end of file, so even a message without a
    // newline ends; the read then collects the reply until the guard closes.
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    close(fd);
    return answer;
  }

  TempDir runtime_;
  std::string saved_;
  std::string app_id_;
  Launches launches_;
};

TEST_F(GtkSingleInstance, SecondLaunchHandsOverItsArgumentsAndDirectory) {
  auto first = guard({"velmora"});
  ASSERT_NE(first, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The socket must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<std::string> args = {"velmora", "--platform-url=http://x.test", "ünï\xff"};
  EXPECT_TRUE(handed_over(args));

  auto seen = launches_.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args[0], args[0]);
  EXPECT_EQ(seen[0].args[1], args[1]);
  // The 0xff byte is invalid UTF-8 and arrives as the three bytes of U+FFFD.
  EXPECT_EQ(seen[0].args[2], "ünï\xEF\xBF\xBD");  // invalid UTF-8 travels as U+FFFD
  EXPECT_EQ(seen[0].cwd, fs::current_path().string());
  // The callback ran on a thread other than the test's.
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
}

TEST_F(GtkSingleInstance, StaleSocketIsReplacedAndTheEndedGuardFreesTheName) {
  {  // a socket file left behind by an instance that is gone
    // Bound but never listening: the socket file stays behind, yet no one accepts connections on
    // it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address();
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  auto first = guard({"a"});
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(handed_over({"b"}));
  EXPECT_EQ(launches_.wait_for(1).size(), 1u);

  // Destroying the guard removes the socket, so the next launch becomes a guard again.
  first.reset();
  EXPECT_FALSE(fs::exists(socket_path()));
  auto next = launch({"c"});
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(*next, nullptr);
}

TEST_F(GtkSingleInstance, GarbageIsIgnoredAndTheGuardKeepsServing) {
  auto first = guard({"velmora"});
  ASSERT_NE(first, nullptr);
  const char* garbage[] = {
      "hello\n",
      "[1,2]\n",
      "{\"cwd\":\"/\"}\n",
      "{\"cwd\":1,\"args\":[]}\n",
      "{\"cwd\":\"/\",\"args\":[1]}\n",
      "{\"cwd\":\"/\",\"args\":[]}",  // no end of line
      "",
  };
  // Malformed messages get no reply and no callback: not an object, missing or mistyped fields, no
  // final newline, or nothing at all. A well-formed message with an extra key is still accepted
  // and answered "ok\n".
  for (const char* g : garbage) EXPECT_EQ(send_raw(g), "") << g;
  EXPECT_EQ(send_raw("{\"cwd\":\"/w\",\"args\":[\"x\"],\"more\":true}\n"), "ok\n");
  auto seen = launches_.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cwd, "/w");
  EXPECT_EQ(seen[0].args, std::vector<std::string>{"x"});
  EXPECT_TRUE(handed_over({"y"}));
  EXPECT_EQ(launches_.wait_for(2).size(), 2u);  // the callback runs before the test ends
}

TEST_F(GtkSingleInstance, IdleClientsHoldingTheSocketDoNotKeepALaunchFromHandingOver) {
  auto first = guard({"velmora"});
  ASSERT_NE(first, nullptr);
  // More idle clients than the guard's read limit could serve one after another within a
  // launch's own limit.
  std::vector<int> idle;
  // Eight clients connect and send nothing while the launch tries to hand over.
  for (int i = 0; i < 8; ++i) idle.push_back(idle_client());
  EXPECT_TRUE(handed_over({"late"}));
  EXPECT_EQ(launches_.wait_for(1).size(), 1u);
  for (int fd : idle) close(fd);
}

TEST_F(GtkSingleInstance, SimultaneousLaunchesEndWithOneListener) {
  // Both launches wait on one shared future, so they race. Exactly one must listen while the other
  // hands over, so the callback sees one launch.
  std::promise<void> go;
  auto start = go.get_future().share();
  auto launch_at_once = [&](std::string name) {
    // start and name are captured by value, so each task keeps them after launch_at_once returns.
    return std::async(std::launch::async, [&, start, name] {
      start.wait();
      return acquire_single_instance(app_id_, {name}, launches_.callback());
    });
  };
  auto a = launch_at_once("a");
  auto b = launch_at_once("b");
  go.set_value();
  auto ga = a.get();
  auto gb = b.get();
  ASSERT_TRUE(ga) << ga.error();
  ASSERT_TRUE(gb) << gb.error();
  EXPECT_NE(*ga == nullptr, *gb == nullptr) << "exactly one of them listens";
  EXPECT_EQ(launches_.wait_for(1).size(), 1u);
}

TEST_F(GtkSingleInstance, WithoutRuntimeDirItUsesAPrivateFolderInTmp) {
  unsetenv("XDG_RUNTIME_DIR");
  // The fallback folder is /tmp/<app id>-<uid>; for example, id com.test.si123.4 and uid 1000 give
  // /tmp/com.test.si123.4-1000.
  const fs::path dir = "/tmp/" + app_id_ + "-" + std::to_string(getuid());
  // Removes the folder at scope exit, including after an assertion returns early.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  {
    auto first = guard({"a"});
    ASSERT_NE(first, nullptr);
    struct stat st {};
    // lstat inspects the path itself rather than whatever a symbolic link there would point to.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(handed_over({"b"}));
    EXPECT_EQ(launches_.wait_for(1).size(), 1u);
  }

  // A folder others can enter is not used: both launches start, each on its own, with a trace.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  // With mode 0755 the folder fails the private check. Each launch then becomes a guard of its
  // own, and the reason goes to stderr.
  auto first = launch({"a"});
  auto second = launch({"b"});
  std::string err = capture::captured_stderr();
  EXPECT_TRUE(first && *first);
  EXPECT_TRUE(second && *second);
  EXPECT_NE(err.find("single instance: " + dir.string() + " is not a private folder of this user"),
            std::string::npos)
      << err;
}

// Something listens on the name but never answers.
class SilentListener {
 public:
  // Binds and listens but never accepts or reads, so a launch that connects gets no
  // acknowledgement.
  explicit SilentListener(const sockaddr_un& addr) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
  }
  ~SilentListener() { close(fd_); }

 private:
  int fd_;
};

TEST_F(GtkSingleInstance, AGuardWhoseOwnerIsGoneIsTakenOver) {
  SilentListener silent(address());  // nobody holds the lock: its owner is gone
  testing::internal::CaptureStderr();
  // With the socket unanswered and the lock free, the launch takes the guard over and logs why.
  auto taken = launch({"a"}, launches_.callback());
  std::string err = capture::captured_stderr();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_NE(*taken, nullptr);
  EXPECT_NE(err.find("single instance: the running instance did not acknowledge the hand-over; "
                     "its owner is gone, taking the guard over"),
            std::string::npos)
      << err;
  EXPECT_TRUE(handed_over({"b"}));  // the guard serves now
  EXPECT_EQ(launches_.wait_for(1).size(), 1u);
}

TEST_F(GtkSingleInstance, ALiveOwnerThatDoesNotAnswerRefusesTheLaunch) {
  // The owner holds the lock (as a stopped instance does); it listens without answering, or
  // it does not listen at all.
  for (const bool listening : {true, false}) {
    // A non-blocking exclusive flock on the lock file stands for a live owner. The launch must
    // then refuse instead of taking over, with a reason that depends on whether anything listens.
    int lock = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    std::optional<SilentListener> silent;
    if (listening) silent.emplace(address());
    auto refused = launch({"a"});
    ASSERT_FALSE(refused) << "became a second instance";
    EXPECT_THAT(refused.error(), testing::StartsWith("another instance of " + app_id_ +
                                                     " is running and not answering ("));
    EXPECT_THAT(refused.error(),
                testing::HasSubstr(listening ? "did not acknowledge" : "does not listen"));
    // Closing a bound socket leaves its file, so it is unlinked. Closing the lock releases the
    // flock, and the next pass starts clean.
    silent.reset();
    unlink(socket_path().c_str());
    close(lock);
  }
}

}  // namespace
}  // namespace gtk_services_test
