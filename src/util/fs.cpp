#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  auto cannot_create = [&dir](int err) -> std::expected<void, std::string> {
    return std::unexpected("cannot create " + dir.string() + ": " + os_error(err));
  };
  auto refused = [&dir](std::string_view why) -> std::expected<void, std::string> {
    return std::unexpected(dir.string() + " " + std::string(why));
  };
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return cannot_create(errno);
  }
  // The entry itself, not what a trailing slash would resolve it to: a link that another user
  // can point elsewhere is theirs to redirect, whatever it points to now.
  const fs::path entry = dir.has_filename() ? dir : dir.parent_path();
  const uid_t me = ::geteuid();
  struct stat link {
  }, st{};
  if (::lstat(entry.c_str(), &link) != 0 || ::stat(entry.c_str(), &st) != 0)
    return cannot_create(errno);
  if (!S_ISDIR(st.st_mode)) return cannot_create(ENOTDIR);
  if (link.st_uid != me || st.st_uid != me) return refused("belongs to another user");
  if ((st.st_mode & S_IWOTH) != 0) return refused("can be written by other users");
  if ((st.st_mode & 077) != 0 && ::chmod(entry.c_str(), st.st_mode & 0700) != 0 &&
      (st.st_mode & S_IWGRP) != 0)
    return refused("can be written by other users");
  return {};
}

namespace {

std::string failed(std::string_view step, const fs::path& path, const std::string& cause) {
  return std::string(step) + " " + path.string() + ": " + cause;
}

// Keeps temporary names of concurrent writers in this process apart; the process id keeps
// them apart from other processes'.
std::atomic<unsigned long> temporary_serial{0};

std::string temporary_prefix(const fs::path& target) { return target.filename().string() + ".tmp"; }

struct Temporary {
  Fd file;
  fs::path path;
};

// Never an existing file, a link or a FIFO: only a file this call made itself.
std::expected<Temporary, std::string> create_temporary(const fs::path& target) {
  const std::string stem = temporary_prefix(target) + "-" + std::to_string(::getpid()) + "-";
  fs::path path;
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    path = target.parent_path() / (stem + std::to_string(temporary_serial++));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return Temporary{Fd(fd), path};
    err = errno;
  }
  return std::unexpected(failed("create", path, os_error(err)));
}

// What writers of `target` that were interrupted (a kill, a crash) left beside it, this
// version's names and the single ".tmp" of earlier ones.
void remove_leftovers(const fs::path& target) {
  const std::string prefix = temporary_prefix(target);
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == prefix || name.starts_with(prefix + "-")) (void)::unlink(it->path().c_str());
  }
}

}  // namespace

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view data) {
  return replace_file_with(target, [data](int fd) { return write_all(fd, data); });
}

std::expected<void, std::string> replace_file_with(const fs::path& target, const FileFiller& fill,
                                                   const ReplaceOptions& options) {
  auto temporary = create_temporary(target);
  if (!temporary) return std::unexpected(temporary.error());
  const fs::path& tmp = temporary->path;
  Fd& file = temporary->file;
  auto fail = [&tmp](std::string text) -> std::expected<void, std::string> {
    (void)::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };
  if (auto filled = fill(file.get()); !filled) return fail(failed("write", tmp, filled.error()));
  if (::fchmod(file.get(), options.mode) != 0) return fail(failed("chmod", tmp, os_error(errno)));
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
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    std::error_code removed;
    if (!options.clear_the_way || !fs::remove(target, removed) ||
        ::rename(tmp.c_str(), target.c_str()) != 0)
      return rename_failed(err);
  }
  remove_leftovers(target);
  return {};
}

namespace {

// Reads `fd` to its end, handing each chunk to `take`; stops at the first error of either.
template <class Take>
std::expected<void, std::string> read_chunks(int fd, Take&& take) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return {};
    if (auto taken = take(std::string_view(buffer, static_cast<std::size_t>(n))); !taken)
      return taken;
  }
}

}  // namespace

std::expected<void, std::string> copy_contents(const fs::path& source, int fd) {
  auto opened = open_regular(source, O_RDONLY);
  if (!opened) return std::unexpected(describe_open_error(opened.error()));
  Fd in(*opened);
  return read_chunks(in.get(), [fd](std::string_view chunk) { return write_all(fd, chunk); });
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
  auto read =
      read_chunks(file.get(), [&](std::string_view chunk) -> std::expected<void, std::string> {
        // The file may grow while it is read; the cap holds for what is actually read.
        if (out.size() + chunk.size() > max_bytes) return std::unexpected(std::string("too large"));
        out.append(chunk);
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace util
