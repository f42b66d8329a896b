#pragma once
// The shell's own folders and files: folders that only this user can change, files replaced
// whole through a fresh temporary beside them, and capped reads.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace util {

namespace fs = std::filesystem;

// The error of read_file() and copy_contents() for a FIFO, socket or device in the file's place:
// such a file is never opened in a way that waits for a peer, and never read.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// Creates `dir` and every missing parent owner-only (0700) and makes sure that `dir` is this
// user's own: one that belongs to another user (or is a link of another user's), or that other
// users can write in, is refused, never used as it is. An own folder loses its group and other
// bits. The folders above `dir` are not the shell's and are left as they are.
// Errors, each naming the folder: "cannot create DIR: <system text>" (ENOTDIR's for a file in
// the way), "DIR belongs to another user", "DIR can be written by other users".
std::expected<void, std::string> make_private_dir(const fs::path& dir);

// Writes the content of a new file through its descriptor; the error is the cause alone.
using FileFiller = std::function<std::expected<void, std::string>(int fd)>;

struct ReplaceOptions {
  mode_t mode = 0600;  // the file's bits once it is written
  // A target the rename cannot replace (an empty folder, say) is removed and the rename tried
  // once more.
  bool clear_the_way = false;
};

// Replaces `target` as a whole: a fresh temporary beside it under a unique name (the target's
// name, ".tmp-" and a suffix), created exclusively and owner-only, never through a link; filled,
// given its bits, flushed to the storage device, then renamed over the target. The temporary is
// removed on every failure, and a successful replace also removes what interrupted earlier
// writes of the same target left. The folder itself is not flushed.
// Errors name the temporary: "create TMP: ", "write TMP: ", "chmod TMP: ", "sync TMP: " or
// "rename TMP -> TARGET: ", each followed by the cause.
std::expected<void, std::string> replace_file(const fs::path& target, std::string_view data);
std::expected<void, std::string> replace_file_with(const fs::path& target, const FileFiller& fill,
                                                   const ReplaceOptions& options = {});

// Appends the whole of the regular file `source` (links followed) to `fd`. Errors: the system
// text or kNotRegularFile.
std::expected<void, std::string> copy_contents(const fs::path& source, int fd);

// Reads a whole regular file, refusing one larger than `max_bytes`.
// Errors: "not found" (ENOENT, so callers can tell a missing file), "too large",
// kNotRegularFile, or strerror (a directory gives EISDIR's text).
std::expected<std::string, std::string> read_file(const fs::path& path, std::size_t max_bytes);

// Narrows what lies below `dir` and belongs to this user, folders and regular files, to their
// owner's bits (0755 becomes 0700, 0644 becomes 0600). Symbolic links are neither followed nor
// changed; entries that vanish meanwhile and failures are skipped.
void narrow_tree(const fs::path& dir);

// The system error text of errno value `err` (strerror), with " (os error N)".
std::string os_error(int err);

}  // namespace util
