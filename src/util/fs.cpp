#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/process.hpp"

namespace util {

std::string os_error(int err) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

namespace {

// open_regular's error for what is neither a regular file nor a directory.
constexpr int kNotRegular = -1;

std::string describe_open_error(int err) {
  return err == kNotRegular ? std::string(kNotRegularFile) : os_error(err);
}

// Opens without waiting: a FIFO would otherwise block the open until a peer turns up. A
// directory is told apart (EISDIR); anything else that is no regular file is refused. The
// descriptor blocks again for what follows. Error: an errno value or kNotRegular.
std::expected<int, int> open_regular(const fs::path& path, int flags, mode_t mode = 0) {
  const int raw = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  if (raw < 0) {
    // A socket in the file's place cannot be opened at all.
    return std::unexpected(errno == ENXIO ? kNotRegular : errno);
  }
  Fd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegular);
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return std::unexpected(errno);
  return file.release();
}

}  // namespace

std::expected<int, std::string> create_owner_only(const fs::path& path) {
  auto fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(describe_open_error(fd.error()));
  (void)::fchmod(*fd, 0600);
  return *fd;
}

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(os_error(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::chmod(dir.c_str(), st.st_mode & 0700);
  return {};
}

namespace {

std::string failed(std::string_view step, const fs::path& path, const std::string& cause) {
  return std::string(step) + " " + path.string() + ": " + cause;
}

}  // namespace

std::expected<void, std::string> write_file_in_place(const fs::path& path, std::string_view data) {
  auto fd = create_owner_only(path);
  if (!fd) return std::unexpected(failed("create", path, fd.error()));
  Fd file(*fd);
  if (auto w = write_all(file.get(), data); !w) {
    return std::unexpected(failed("write", path, w.error()));
  }
  if (::close(file.release()) != 0) return std::unexpected(failed("write", path, os_error(errno)));
  return {};
}

std::expected<void, std::string> write_file_atomic(const fs::path& target, const fs::path& tmp,
                                                   std::string_view data) {
  auto fail = [&tmp](std::string text) -> std::expected<void, std::string> {
    (void)::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };
  auto fd = create_owner_only(tmp);
  if (!fd) return fail(failed("create", tmp, fd.error()));
  Fd file(*fd);
  if (auto w = write_all(file.get(), data); !w) return fail(failed("write", tmp, w.error()));
  int rc;
  do {
    rc = ::fsync(file.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(failed("sync", tmp, os_error(errno)));
  auto rename_failed = [&](int err) {
    return fail("rename " + tmp.string() + " -> " + target.string() + ": " + os_error(err));
  };
  // A close that fails may mean data never reached the file: do not put it in place.
  if (::close(file.release()) != 0) return rename_failed(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return rename_failed(errno);
  return {};
}

void narrow_tree(const fs::path& dir) {
  std::error_code ec;
  const uid_t me = ::geteuid();
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
    if ((S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && (st.st_mode & 077) != 0)
      (void)::chmod(it->path().c_str(), st.st_mode & 0700);
  }
}

std::expected<std::string, std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) {
    if (opened.error() == ENOENT) return std::unexpected(std::string("not found"));
    return std::unexpected(describe_open_error(opened.error()));
  }
  Fd file(*opened);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return std::unexpected(std::string("too large"));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read; the cap holds for what is actually read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(std::string("too large"));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace util
