// The single-instance guard: launches of one application identifier meeting over the socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "desktop.hpp"
#include "window_shell/gtk/services.hpp"

namespace gtk_services_test {
namespace {

using window_shell::gtk::acquire_single_instance;

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  std::thread::id thread;
};

// What the running instance's callback saw.
class Launches {
 public:
  auto callback() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(m_);
      seen_.push_back({std::move(args), std::move(cwd), std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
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
    app_id_ = "com.test.si" + std::to_string(getpid()) + "." + std::to_string(++count);
  }
  void TearDown() override { setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1); }
  fs::path socket_path() const { return runtime_.path / (app_id_ + ".sock"); }

  // A raw client, as a foreign program would talk to the socket.
  std::string send_raw(const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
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
  auto first = acquire_single_instance(app_id_, {"velmora"}, launches_.callback());
  ASSERT_NE(first, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<std::string> args = {"velmora", "--platform-url=http://x.test", "ünï\xff"};
  auto second = acquire_single_instance(app_id_, args, [](auto, auto) { ADD_FAILURE(); });
  EXPECT_EQ(second, nullptr);

  auto seen = launches_.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args[0], args[0]);
  EXPECT_EQ(seen[0].args[1], args[1]);
  EXPECT_EQ(seen[0].args[2], "ünï\xEF\xBF\xBD");  // invalid UTF-8 travels as U+FFFD
  EXPECT_EQ(seen[0].cwd, fs::current_path().string());
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
}

TEST_F(GtkSingleInstance, StaleSocketIsReplacedAndTheEndedGuardFreesTheName) {
  {  // a socket file left behind by an instance that is gone
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  auto first = acquire_single_instance(app_id_, {"a"}, launches_.callback());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(acquire_single_instance(app_id_, {"b"}, [](auto, auto) {}), nullptr);
  EXPECT_EQ(launches_.wait_for(1).size(), 1u);

  first.reset();
  EXPECT_FALSE(fs::exists(socket_path()));
  auto next = acquire_single_instance(app_id_, {"c"}, [](auto, auto) {});
  EXPECT_NE(next, nullptr);
}

TEST_F(GtkSingleInstance, GarbageIsIgnoredAndTheGuardKeepsServing) {
  auto first = acquire_single_instance(app_id_, {"velmora"}, launches_.callback());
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
  for (const char* g : garbage) EXPECT_EQ(send_raw(g), "") << g;
  EXPECT_EQ(send_raw("{\"cwd\":\"/w\",\"args\":[\"x\"],\"more\":true}\n"), "ok\n");
  auto seen = launches_.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cwd, "/w");
  EXPECT_EQ(seen[0].args, std::vector<std::string>{"x"});
  EXPECT_EQ(acquire_single_instance(app_id_, {"y"}, [](auto, auto) {}), nullptr);
}

TEST_F(GtkSingleInstance, SimultaneousLaunchesEndWithOneListener) {
  std::promise<void> go;
  auto start = go.get_future().share();
  auto launch = [&](std::string name) {
    return std::async(std::launch::async, [&, start, name] {
      start.wait();
      return acquire_single_instance(app_id_, {name}, launches_.callback());
    });
  };
  auto a = launch("a");
  auto b = launch("b");
  go.set_value();
  auto ga = a.get();
  auto gb = b.get();
  EXPECT_NE(ga == nullptr, gb == nullptr) << "exactly one of them listens";
  EXPECT_EQ(launches_.wait_for(1).size(), 1u);
}

TEST_F(GtkSingleInstance, WithoutRuntimeDirItUsesAPrivateFolderInTmp) {
  unsetenv("XDG_RUNTIME_DIR");
  const fs::path dir = "/tmp/" + app_id_ + "-" + std::to_string(getuid());
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  {
    auto first = acquire_single_instance(app_id_, {"a"}, launches_.callback());
    ASSERT_NE(first, nullptr);
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(acquire_single_instance(app_id_, {"b"}, [](auto, auto) {}), nullptr);
  }

  // A folder others can enter is not used: both launches start, each on its own, with a trace.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  auto first = acquire_single_instance(app_id_, {"a"}, [](auto, auto) {});
  auto second = acquire_single_instance(app_id_, {"b"}, [](auto, auto) {});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(err.find("single instance: " + dir.string() + " is not a private folder of this user"),
            std::string::npos)
      << err;
}

TEST_F(GtkSingleInstance, InstanceThatDoesNotAnswerIsTracedAndStartUpGoesOn) {
  // Something listens on the name but never reads.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  testing::internal::CaptureStderr();
  auto guard = acquire_single_instance(app_id_, {"a"}, [](auto, auto) {});
  std::string err = testing::internal::GetCapturedStderr();
  close(fd);
  EXPECT_NE(guard, nullptr);
  EXPECT_NE(err.find("single instance: the running instance did not acknowledge the hand-over; "
                     "starting without the single-instance guard"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace gtk_services_test
