/*
 * Collects identifiers of this machine that survive restarts, a platform UUID and the host name,
 * and normalises each through non_blank so callers only ever see trimmed, non-empty values.
 * current picks the UUID source at compile time: the I/O registry tool on Apple, the machine-id
 * file elsewhere. It then pairs that UUID with os_hostname through from_values. The registry
 * source runs the tool, converts its output lossily to UTF-8 and scans it line by line. available
 * turns the record into named identifiers, platform UUID first.
 */
#include "machine_id/machine_id.hpp"

#include <unistd.h>

#include <array>

#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace machine_id {

namespace {

// Trims, then treats an empty result as absent: "  \n" gives nothing, " abc\n" gives "abc".
std::optional<std::string> non_blank(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string trimmed = util::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::vector<Identifier> MachineIds::available() const {
  std::vector<Identifier> out;
  // The platform UUID is pushed before the host name to keep the preference order. Trimming again
  // here means a MachineIds filled in directly with blank fields still yields no identifier.
  if (auto v = non_blank(platform_uuid)) out.push_back({std::string(kPlatformUuid), std::move(*v)});
  if (auto v = non_blank(hostname)) out.push_back({std::string(kHostname), std::move(*v)});
  return out;
}

MachineIds from_values(std::optional<std::string> platform_uuid,
                       std::optional<std::string> hostname) {
  return {non_blank(std::move(platform_uuid)), non_blank(std::move(hostname))};
}

std::optional<std::string> os_hostname() {
  // Large enough for any platform's limit (255 on macOS, 64 on Linux), plus the terminator.
  std::array<char, 1025> buffer{};
  // Passing one byte less than the buffer keeps the last zero byte as a terminator, even when a
  // truncated name is left unterminated.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  std::string name(buffer.data());
  // A host name that is not valid UTF-8 is refused, not converted lossily.
  if (!util::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::string> platform_uuid_from_ioreg_output(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // Moves past the current line; a last line without a line break ends the loop.
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    // Drops the carriage return of a CRLF line end.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    // The fourth piece between double quotes: `"IOPlatformUUID" = "<value>"`.
    std::string_view rest = line;
    bool has_fourth = true;
    // Skips past three quotes. For `"IOPlatformUUID" = "ABC"`, rest becomes `ABC"` and the cut at
    // the next quote gives "ABC".
    for (int quote = 0; quote < 3 && has_fourth; ++quote) {
      const auto q = rest.find('"');
      if (q == std::string_view::npos) {
        has_fourth = false;
      } else {
        rest.remove_prefix(q + 1);
      }
    }
    // A line with fewer than three quotes is skipped, and the scan continues with later lines.
    if (!has_fourth) continue;
    std::string value = util::trim(rest.substr(0, rest.find('"')));
    // A blank value does not end the scan either: a later matching line can still supply the UUID.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::string> platform_uuid_from_ioreg(const std::string& program) {
  util::Command command{.program = program,
                        .args = {"-rd1", "-c", "IOPlatformExpertDevice"},
                        .stdin_mode = util::StdinMode::Null,
                        .stdout_mode = util::StdoutMode::Piped,
                        .stderr_mode = util::StderrMode::Null};
  auto output = util::run_capture(std::move(command));
  // Whether the tool fails to start or exits with a non-zero status, the result is the same: no
  // UUID.
  if (!output || !output->status.success()) return std::nullopt;
  return platform_uuid_from_ioreg_output(util::lossy_utf8(output->out));
}

std::optional<std::string> platform_uuid_from_machine_id_file(const std::filesystem::path& path) {
  // The file holds 32 hex digits and a line break; anything much larger is not a machine id.
  auto content = util::read_file(path, 4096);
  if (!content) return std::nullopt;
  // Lossy conversion means stray non-UTF-8 bytes cannot make the read fail.
  return non_blank(util::lossy_utf8(*content));
}

MachineIds current() {
#if defined(__APPLE__)
  auto uuid = platform_uuid_from_ioreg();
#else
  auto uuid = platform_uuid_from_machine_id_file();
#endif
  return from_values(std::move(uuid), os_hostname());
}

}  // namespace machine_id
