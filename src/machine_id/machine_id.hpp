#pragma once
// Identifiers of this machine that stay the same across restarts. They are only key material for
// the credential envelope: the file is sealed once per identifier, and any identifier that keeps
// its value opens it again.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machine_id {

// Names of the identifiers; they are also the `id` of the envelope's wraps.
inline constexpr std::string_view kPlatformUuid = "platform-uuid";
inline constexpr std::string_view kHostname = "hostname";

struct Identifier {
  std::string name;
  std::string value;
  bool operator==(const Identifier&) const = default;
};

struct MachineIds {
  std::optional<std::string> platform_uuid;  // trimmed, non-empty when present
  std::optional<std::string> hostname;       // trimmed, non-empty when present

  // In preference order ("platform-uuid" first), each only with a non-empty trimmed value.
  std::vector<Identifier> available() const;
  bool operator==(const MachineIds&) const = default;
};

// Reads the machine's identifiers with the platform's sources. Never fails: a source that cannot
// be read leaves its identifier absent.
MachineIds current();

// Both values trimmed; a value that is empty after trimming is absent.
MachineIds from_values(std::optional<std::string> platform_uuid,
                       std::optional<std::string> hostname);

// The operating system's host name exactly as reported (not trimmed); nothing when it cannot be
// read or is not valid UTF-8.
std::optional<std::string> os_hostname();

// The I/O registry source: runs `program` with "-rd1 -c IOPlatformExpertDevice" and takes the
// UUID from its output; nothing when the tool cannot start or does not exit with code 0.
std::optional<std::string> platform_uuid_from_ioreg(const std::string& program = "/usr/sbin/ioreg");
// The value of the first line that names "IOPlatformUUID" and whose fourth double-quote-separated
// piece is non-empty after trimming (the piece trimmed).
std::optional<std::string> platform_uuid_from_ioreg_output(std::string_view output);

// The systemd/D-Bus machine id file, trimmed; nothing when unreadable or blank.
std::optional<std::string> platform_uuid_from_machine_id_file(
    const std::filesystem::path& path = "/etc/machine-id");

}  // namespace machine_id
