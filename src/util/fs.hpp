#pragma once
// File helpers for files the shell writes for itself.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

namespace fs = std::filesystem;

// The error of read_file() and create_owner_only() for a FIFO, socket or device in the file's
// place: such a file is never opened in a way that waits for a peer, and never read or written.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// Opens (creating or truncating) with bits 0666 before the umask and, through the open file,
// makes it owner-only (0600) before any byte is written; a failure of the chmod is ignored.
// Returns the file descriptor (O_CLOEXEC) or the error text.
std::expected<int, std::string> create_owner_only(const fs::path& path);

// Creates `dir` and every missing parent owner-only (0700). A `dir` that already exists and
// belongs to this user loses its group and other bits (a failure to change them is ignored).
// Error: the system's text; a `dir` that is no directory gives ENOTDIR's.
std::expected<void, std::string> make_private_dir(const fs::path& dir);

// Writes the whole file in place: create_owner_only, write everything, close.
std::expected<void, std::string> write_file_in_place(const fs::path& path, std::string_view data);

// Atomic replace: writes `tmp` (create_owner_only, full write, fsync), then renames it onto
// `target`. The temporary file is removed on every failure.
std::expected<void, std::string> write_file_atomic(const fs::path& target, const fs::path& tmp,
                                                   std::string_view data);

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
