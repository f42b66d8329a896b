#pragma once
// The device fingerprint: SHA-256 over the host name, the processor brand, the physical core
// count and the memory size, as 64 lowercase hexadecimal digits.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace device_identity {

struct MachineFacts {
  std::string host;   // the host name as the system reports it, not trimmed
  std::string brand;  // trimmed
  std::uint32_t cores = 1;
  std::uint64_t memory = 0;  // bytes
  bool operator==(const MachineFacts&) const = default;
};

struct Resolution {
  std::string fingerprint;
  bool changed = false;  // paired, and the fingerprint differs from the stored one
};

// Reads this machine's facts and fingerprints them. Never fails.
Resolution resolve_fingerprint(const std::string& stored, bool paired);
Resolution resolve_with(const MachineFacts& facts, std::string_view stored, bool paired);

// Host, brand, cores and memory joined by NUL bytes, the numbers in plain decimal.
std::string fingerprint_text(const MachineFacts& facts);
std::string fingerprint(const MachineFacts& facts);

// This machine's facts from the platform's sources.
MachineFacts current_facts();

// A tool's output, trimmed, as an unsigned decimal number: ASCII digits with one optional
// leading "+", no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view output);
std::optional<std::uint64_t> parse_u64(std::string_view output);

// The sysctl sources ("-n machdep.cpu.brand_string", "-n machdep.cpu.core_count",
// "-n hw.memsize"), run one after another in that order.
MachineFacts facts_from_sysctl(std::string host, const std::string& program = "/usr/sbin/sysctl");

// The /proc sources: "model name" of cpuinfo, the distinct (physical id, core id) pairs, and
// MemTotal of meminfo in bytes.
MachineFacts facts_from_proc(std::string host,
                             const std::filesystem::path& cpuinfo = "/proc/cpuinfo",
                             const std::filesystem::path& meminfo = "/proc/meminfo");
std::string brand_from_cpuinfo(std::string_view cpuinfo);
std::optional<std::uint32_t> physical_cores_from_cpuinfo(std::string_view cpuinfo);
std::optional<std::uint64_t> memory_from_meminfo(std::string_view meminfo);

// The physical core count the system reports, else the configured processors, at least 1.
std::uint32_t system_core_count();

}  // namespace device_identity
