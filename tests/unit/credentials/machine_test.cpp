// Machine identifiers and the device fingerprint: the parsing of every platform source and the
// exact bytes that get hashed.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "device_identity/device_identity.hpp"
#include "machine_id/machine_id.hpp"
#include "unit/credentials/support.hpp"
#include "util/text.hpp"

namespace {

using machine_id::Identifier;
using machine_id::MachineIds;

// uuid is nullopt where no line yields a value.
struct IoregCase {
  const char* name;
  std::string output;
  std::optional<std::string> uuid;
};

// In the value, the first IOPlatformUUID line whose quoted value is non-blank wins; a line without
// the fourth quote-separated piece, or with a blank one, is passed over, and the value is trimmed
// of spaces, tabs and a carriage return.
TEST(MachineIdTest, IoregOutputYieldsFirstUsableUuidLine) {
  const std::vector<IoregCase> cases = {
      {"well formed", "+-o Root\n  {\n    \"IOPlatformUUID\" = \"ABC-123\"\n  }\n", "ABC-123"},
      {"three pieces first, then a good line",
       "  \"IOPlatformUUID\" = broken\n  \"IOPlatformUUID\" = \"GOOD\"\n", "GOOD"},
      {"blank fourth piece passed over",
       "\"IOPlatformUUID\" = \"   \"\n\"IOPlatformUUID\" = \"B\"\n", "B"},
      {"surrounding spaces trimmed", "  \"IOPlatformUUID\" = \"  U-1 \t\"\r\n", "U-1"},
      {"unterminated value still counts", "\"IOPlatformUUID\" = \"TAIL", "TAIL"},
      {"other keys ignored", "\"IOPlatformSerialNumber\" = \"S\"\n\"x\" = \"y\"\n", std::nullopt},
      {"no line at all", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine_id::platform_uuid_from_ioreg_output(c.output), c.uuid) << c.name;
  }
}

// Platform UUID comes before hostname and blank values are dropped; available trims values itself,
// so a MachineIds built with " host " lists "host", the same as from_values.
TEST(MachineIdTest, AvailableListsNonBlankIdentifiersInPreferenceOrder) {
  struct Case {
    std::optional<std::string> uuid, host;
    std::vector<Identifier> expected;
  };
  const std::vector<Case> cases = {
      {"U", "h", {{"platform-uuid", "U"}, {"hostname", "h"}}},
      {std::nullopt, " host ", {{"hostname", "host"}}},
      {"U", "   ", {{"platform-uuid", "U"}}},
      {"\t", " ", {}},
  };
  for (const auto& c : cases) {
    // Built directly (untrimmed) and through from_values (trimmed): the list is the same.
    EXPECT_EQ((MachineIds{c.uuid, c.host}.available()), c.expected);
    const MachineIds trimmed = machine_id::from_values(c.uuid, c.host);
    EXPECT_EQ(trimmed.available(), c.expected);
    if (trimmed.hostname) {
      EXPECT_EQ(*trimmed.hostname, util::trim(*c.host));
    }
  }
}

// A blank file and a missing file both give nullopt.
TEST(MachineIdTest, MachineIdFileIsTrimmedAndBlankOrMissingIsAbsent) {
  credtest::TempDir dir;
  credtest::write_all(dir / "id", "  3d1219c7\n");
  credtest::write_all(dir / "blank", " \n");
  EXPECT_EQ(machine_id::platform_uuid_from_machine_id_file(dir / "id"), "3d1219c7");
  EXPECT_EQ(machine_id::platform_uuid_from_machine_id_file(dir / "blank"), std::nullopt);
  EXPECT_EQ(machine_id::platform_uuid_from_machine_id_file(dir / "missing"), std::nullopt);
}

// Whitespace around the number and one leading '+' are allowed; a second sign, a minus, hex, inner
// spaces and non-ASCII digits are not, and a value past the type's maximum (4294967296 for u32) is
// nullopt.
TEST(DeviceIdentityTest, ToolNumbersParseAsPlainUnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
  };
  const std::vector<Case> cases = {
      {"8", 8, 8},
      {" +8\n", 8, 8},
      {"007", 7, 7},
      {"+0", 0, 0},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", std::nullopt, 4294967296u},
      {"18446744073709551615", std::nullopt, 18446744073709551615u},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"\u0663", std::nullopt, std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_identity::parse_u32(c.text), c.u32) << c.text;
    EXPECT_EQ(device_identity::parse_u64(c.text), c.u64) << c.text;
  }
}

// The four facts are joined with NUL bytes, with numbers in decimal and the host kept untrimmed;
// the empty brand produces two adjacent NULs.
TEST(DeviceIdentityTest, FingerprintHashesNulJoinedFactsInPlainDecimal) {
  const device_identity::MachineFacts facts{"host ", "", 8, 17179869184u};
  static constexpr char kText[] =
      "host \0\0"
      "8\0"
      "17179869184";
  // sizeof counts the array's terminating NUL, hence the - 1; building with an explicit length
  // keeps the embedded NULs.
  const std::string expected_text(kText, sizeof kText - 1);
  EXPECT_EQ(device_identity::fingerprint_text(facts), expected_text);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(expected_text.data()), expected_text.size(),
         digest);
  std::string hex;
  // Lowercase hex of the SHA-256 digest, high nibble first.
  for (unsigned char b : digest) {
    static const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  EXPECT_EQ(device_identity::fingerprint(facts), hex);
  // A different host (here without the trailing space) is a different fingerprint.
  EXPECT_NE(device_identity::fingerprint({"host", "", 8, 17179869184u}), hex);
}

// changed is true only when the device is paired and the stored fingerprint differs, an empty
// stored value included; the returned fingerprint always comes from the facts.
TEST(DeviceIdentityTest, ChangedOnlyForAPairedDeviceWithAnotherFingerprint) {
  const device_identity::MachineFacts facts{"h", "cpu", 4, 1024};
  const std::string fp = device_identity::fingerprint(facts);
  struct Case {
    std::string stored;
    bool paired, changed;
  };
  for (const auto& c : std::vector<Case>{{fp, true, false},
                                         {"other", true, true},
                                         {"", true, true},
                                         {"other", false, false},
                                         {"", false, false}}) {
    const auto r = device_identity::resolve_with(facts, c.stored, c.paired);
    EXPECT_EQ(r.fingerprint, fp);
    EXPECT_EQ(r.changed, c.changed) << c.stored << " paired=" << c.paired;
  }
  // The same machine always gives the same fingerprint.
  EXPECT_EQ(device_identity::resolve_fingerprint("", false).fingerprint,
            device_identity::resolve_fingerprint("x", true).fingerprint);
}

TEST(DeviceIdentityTest, ProcFilesGiveBrandPhysicalCoresAndMemory) {
  // Two packages, two cores each, two hardware threads per core.
  std::string cpuinfo;
  int processor = 0;
  for (int package = 0; package < 2; ++package) {
    for (int core = 0; core < 2; ++core) {
      for (int thread = 0; thread < 2; ++thread) {
        const std::string brand = processor == 0 ? "  AMD EPYC 7B13  " : "other";
        cpuinfo += "processor\t: " + std::to_string(processor++) + "\nmodel name\t: " + brand +
                   "\nphysical id\t: " + std::to_string(package) +
                   "\ncore id\t\t: " + std::to_string(core) + "\nflags\t\t: fpu vme\n\n";
      }
    }
  }
  EXPECT_EQ(device_identity::brand_from_cpuinfo(cpuinfo), "AMD EPYC 7B13");
  // Counts physical cores, 4, rather than the 8 processor entries.
  EXPECT_EQ(device_identity::physical_cores_from_cpuinfo(cpuinfo), 4u);
  // Without topology lines (some virtual machines, other architectures) there is no count.
  EXPECT_EQ(device_identity::physical_cores_from_cpuinfo("processor\t: 0\nBogoMIPS\t: 50\n\n"),
            std::nullopt);
  EXPECT_EQ(device_identity::brand_from_cpuinfo("processor\t: 0\n"), "");

  // MemTotal is given in kB and multiplied by 1024; a missing line, a non-number, or a value whose
  // product overflows gives nullopt.
  EXPECT_EQ(device_identity::memory_from_meminfo("MemTotal:       24682084 kB\nMemFree: 1 kB\n"),
            24682084ull * 1024);
  EXPECT_EQ(device_identity::memory_from_meminfo("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(device_identity::memory_from_meminfo("MemTotal: lots kB\n"), std::nullopt);
  EXPECT_EQ(device_identity::memory_from_meminfo("MemTotal: 18446744073709551615 kB\n"),
            std::nullopt);

  credtest::TempDir dir;
  credtest::write_all(dir / "cpuinfo", cpuinfo);
  credtest::write_all(dir / "meminfo", "MemTotal: 2 kB\n");
  // The host is passed through untrimmed and "2 kB" becomes 2048 bytes.
  EXPECT_EQ(device_identity::facts_from_proc("h ", dir / "cpuinfo", dir / "meminfo"),
            (device_identity::MachineFacts{"h ", "AMD EPYC 7B13", 4, 2048}));
  // Unreadable sources: empty brand, configured processors, no memory.
  const auto missing = device_identity::facts_from_proc("h", dir / "none", dir / "none");
  EXPECT_EQ(missing.brand, "");
  EXPECT_GE(missing.cores, 1u);
  EXPECT_EQ(missing.memory, 0u);
}

}  // namespace
