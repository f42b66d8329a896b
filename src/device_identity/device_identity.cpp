/*
 * Gathers this machine's host name, processor brand, physical core count and memory size, and
 * hashes them into the device fingerprint. resolve_with then decides whether a paired device's
 * fingerprint has changed. On Apple platforms the facts come from the sysctl tool and the
 * sysctlbyname call. Elsewhere they come from /proc cpuinfo and meminfo, through a line parser
 * that reports "key : value" lines and blank lines to a callback. Each source has a fallback: an
 * empty brand, the configured processor count, or memory 0, so gathering facts never fails. No
 * state is shared between calls.
 */
#include "device_identity/device_identity.hpp"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <limits>
#include <set>
#include <utility>

#include "machine_id/machine_id.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace device_identity {

namespace {

// Parses a trimmed decimal number of type T, rejecting any sign but one leading "+", any non-digit
// and any value above T's maximum. The check before each step tests value*10+digit <= max without
// overflowing. For uint32, "4294967296" fails at its last digit because 429496729 exceeds
// (4294967295-6)/10 = 429496728, while "4294967295" passes.
template <class T>
std::optional<T> parse_unsigned(std::string_view output) {
  const std::string text = util::trim(output);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A lone "+" or an all-blank output leaves no digits and reads as nothing, not zero.
  if (digits.empty()) return std::nullopt;
  T value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// The tool's standard output, or nothing when it cannot be started; its exit status does not
// matter to any of the facts.
std::optional<std::string> sysctl_value(const std::string& program, const char* name) {
  util::Command command{.program = program,
                        .args = {"-n", name},
                        .stdin_mode = util::StdinMode::Null,
                        .stdout_mode = util::StdoutMode::Piped,
                        .stderr_mode = util::StderrMode::Null};
  auto output = util::run_capture(std::move(command));
  if (!output) return std::nullopt;
  return util::lossy_utf8(output->out);
}

std::uint32_t configured_processors() {
  // sysconf gives -1 on failure, so anything below one becomes 1; a count beyond the uint32 range
  // is clamped to its maximum.
  const long n = ::sysconf(_SC_NPROCESSORS_CONF);
  if (n < 1) return 1;
  if (static_cast<unsigned long>(n) > std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(n);
}

// cpuinfo is at most a few kilobytes per processor; this bound covers large servers.
constexpr std::size_t kMaxProcFile = 16 * 1024 * 1024;

std::string read_proc(const std::filesystem::path& path) {
  // Any read failure, a missing file or one above kMaxProcFile among them, yields empty text,
  // which the parsers treat as holding no fields.
  return util::read_file(path, kMaxProcFile).value_or(std::string{});
}

// Calls `each(key, value)` for every "key : value" line, and `each("", "")` for a blank line.
template <class F>
void for_each_field(std::string_view text, F&& each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line need not end in a newline; a trailing newline ends the loop without an extra
    // blank-line call.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // Blank lines are reported because cpuinfo separates one processor's block from the next
      // with them; other lines without a colon are skipped.
      if (util::trim(line).empty()) each(std::string{}, std::string{});
      continue;
    }
    // Only the first colon splits, so a value may itself contain colons.
    each(util::trim(line.substr(0, colon)), util::trim(line.substr(colon + 1)));
  }
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view output) {
  return parse_unsigned<std::uint32_t>(output);
}

std::optional<std::uint64_t> parse_u64(std::string_view output) {
  return parse_unsigned<std::uint64_t>(output);
}

std::string fingerprint_text(const MachineFacts& facts) {
  std::string text = facts.host;
  // The NUL separators keep fields from running together: host "ab" with brand "c" and host "a"
  // with brand "bc" give different texts. Host "h", brand "X", 4 cores and 8 bytes give "h", NUL,
  // "X", NUL, "4", NUL, "8".
  text.push_back('\0');
  text += facts.brand;
  text.push_back('\0');
  text += std::to_string(facts.cores);
  text.push_back('\0');
  text += std::to_string(facts.memory);
  return text;
}

std::string fingerprint(const MachineFacts& facts) {
  return util::sha256_hex(fingerprint_text(facts));
}

Resolution resolve_with(const MachineFacts& facts, std::string_view stored, bool paired) {
  Resolution out{.fingerprint = fingerprint(facts), .changed = false};
  // An unpaired device never counts as changed, whatever is stored. For a paired one the stored
  // text is compared exactly, so surrounding whitespace would count as a difference;
  // startup_fingerprint trims it first.
  out.changed = paired && out.fingerprint != stored;
  return out;
}

Resolution resolve_fingerprint(const std::string& stored, bool paired) {
  return resolve_with(current_facts(), stored, paired);
}

std::uint32_t system_core_count() {
#if defined(__APPLE__)
  std::int32_t physical = 0;
  std::size_t size = sizeof physical;
  if (::sysctlbyname("hw.physicalcpu", &physical, &size, nullptr, 0) == 0 && physical > 0) {
    return static_cast<std::uint32_t>(physical);
  }
#else
  // Outside Apple platforms the physical count comes from cpuinfo's (physical id, core id) pairs;
  // when there are none, the configured processors are used.
  if (auto cores = physical_cores_from_cpuinfo(read_proc("/proc/cpuinfo"))) return *cores;
#endif
  return configured_processors();
}

MachineFacts facts_from_sysctl(std::string host, const std::string& program) {
  MachineFacts facts;
  facts.host = std::move(host);
  if (auto brand = sysctl_value(program, "machdep.cpu.brand_string")) {
    facts.brand = util::trim(*brand);
  }
  // A core count that is missing or not a plain number falls back to the system's own count; a
  // memory size that cannot be read becomes 0.
  auto cores = sysctl_value(program, "machdep.cpu.core_count");
  auto parsed_cores = cores ? parse_u32(*cores) : std::nullopt;
  facts.cores = parsed_cores ? *parsed_cores : system_core_count();
  auto memory = sysctl_value(program, "hw.memsize");
  facts.memory = memory ? parse_u64(*memory).value_or(0) : 0;
  return facts;
}

std::string brand_from_cpuinfo(std::string_view cpuinfo) {
  std::optional<std::string> brand;
  for_each_field(cpuinfo, [&brand](const std::string& key, const std::string& value) {
    // Only the first "model name" counts, so later processors' entries are ignored; no such key
    // gives an empty brand.
    if (!brand && key == "model name") brand = value;
  });
  return brand.value_or(std::string{});
}

std::optional<std::uint32_t> physical_cores_from_cpuinfo(std::string_view cpuinfo) {
  // Hyper-threads share a core id within one package; each package has its own core ids.
  std::set<std::pair<std::string, std::string>> cores;
  std::optional<std::string> package, core;
  // Closes one processor block. A pair is recorded only when the block gave both ids, and both are
  // reset so a value never carries into the next block.
  auto end_block = [&] {
    if (package && core) cores.emplace(*package, *core);
    package.reset();
    core.reset();
  };
  for_each_field(cpuinfo, [&](const std::string& key, const std::string& value) {
    if (key.empty()) {
      end_block();
    } else if (key == "physical id") {
      package = value;
    } else if (key == "core id") {
      core = value;
    }
  });
  // The last block need not be followed by a blank line, so it is closed here too.
  end_block();
  // Two packages with two cores each and two threads per core give eight blocks but four distinct
  // pairs, so 4. No complete pair gives nothing, and callers fall back to the configured
  // processors.
  if (cores.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(cores.size());
}

std::optional<std::uint64_t> memory_from_meminfo(std::string_view meminfo) {
  std::optional<std::uint64_t> bytes;
  bool seen = false;
  for_each_field(meminfo, [&](const std::string& key, const std::string& value) {
    // Only the first MemTotal line is used; later ones are skipped even when the first did not
    // parse.
    if (seen || key != "MemTotal") return;
    seen = true;
    std::string_view text = value;
    std::uint64_t unit = 1;
    // "16318480 kB" drops the suffix, parse_u64 trims the remaining space, and the result is
    // 16318480 × 1024 = 16710123520 bytes. A value without "kB" is taken as bytes.
    if (text.ends_with("kB")) {
      text.remove_suffix(2);
      unit = 1024;
    }
    auto amount = parse_u64(text);
    // A product that would overflow 64 bits leaves the result empty instead of wrapping.
    if (amount && *amount <= std::numeric_limits<std::uint64_t>::max() / unit) {
      bytes = *amount * unit;
    }
  });
  return bytes;
}

MachineFacts facts_from_proc(std::string host, const std::filesystem::path& cpuinfo_path,
                             const std::filesystem::path& meminfo_path) {
  // cpuinfo is read once and serves both the brand and the core count.
  const std::string cpuinfo = read_proc(cpuinfo_path);
  MachineFacts facts;
  facts.host = std::move(host);
  facts.brand = brand_from_cpuinfo(cpuinfo);
  facts.cores = physical_cores_from_cpuinfo(cpuinfo).value_or(configured_processors());
  facts.memory = memory_from_meminfo(read_proc(meminfo_path)).value_or(0);
  return facts;
}

MachineFacts current_facts() {
  // A host name that cannot be read becomes empty text, so the fingerprint still forms.
  std::string host = machine_id::os_hostname().value_or(std::string{});
#if defined(__APPLE__)
  return facts_from_sysctl(std::move(host));
#else
  return facts_from_proc(std::move(host));
#endif
}

}  // namespace device_identity
