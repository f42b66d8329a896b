#pragma once
// FIFOs in the place of files, for tests of code that must never wait for a FIFO's other end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace scratch {

namespace fs = std::filesystem;

inline void make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

// Runs `work` on a thread of its own and waits up to `limit` for it. When it is still running
// then, it is taken to be stuck on one of `fifos`: both ends are opened once on each, which
// releases an open that waits for a peer (again and again, until `work` is done), and false
// is returned, so that the test fails instead of hanging.
template <class F>
bool finishes_despite_fifos(F work, const std::vector<fs::path>& fifos,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  // It may get stuck again on the next open: release it until it is done.
  do {
    for (const auto& fifo : fifos) {
      for (int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
        int fd = ::open(fifo.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  } while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
  done.get();
  return false;
}

}  // namespace scratch
