// The macOS identity tools, run as real child processes: stand-in scripts print what the tools
// would and record the arguments they were given.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "device_identity/device_identity.hpp"
#include "machine_id/machine_id.hpp"
#include "unit/credentials/support.hpp"

namespace {

namespace fs = std::filesystem;

// Writes an executable sh script that first appends each argument it gets, one per line, to the
// folder's "calls" file and then runs `body`. Called as `sysctl -n hw.memsize`, for example, it
// adds "-n\nhw.memsize\n" to calls.
fs::path script(const credtest::TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  credtest::write_all(
      path, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (dir / "calls").string() + "\"\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(IdentityToolsTest, IoregIsTrustedOnlyWhenItExitsWithZero) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> uuid;
  };
  // The UUID's surrounding spaces are trimmed (" AB-12 " gives "AB-12"), and an invalid byte in
  // the value becomes the UTF-8 replacement character. A failing exit or death by signal yields no
  // UUID, even though the output names one.
  const std::vector<Case> cases = {
      {"normal output",
       "printf '+-o J316sAP  <class IOPlatformExpertDevice>\\n    \"IOPlatformUUID\" = \" AB-12 "
       "\"\\n'\n",
       "AB-12"},
      {"invalid UTF-8 around the value", "printf '\\377\\n\"IOPlatformUUID\" = \"\\377U\"\\n'\n",
       "\xEF\xBF\xBDU"},
      {"failure exit", "printf '\"IOPlatformUUID\" = \"X\"\\n'\nexit 3\n", std::nullopt},
      {"killed", "printf '\"IOPlatformUUID\" = \"X\"\\n'\nkill -9 $$\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh folder per case, so "calls" holds only this run's arguments.
    credtest::TempDir dir;
    EXPECT_EQ(machine_id::platform_uuid_from_ioreg(script(dir, "ioreg", c.body).string()), c.uuid)
        << c.name;
    EXPECT_EQ(credtest::read_all(dir / "calls"), "-rd1\n-c\nIOPlatformExpertDevice\n") << c.name;
  }
  // A tool that cannot be started gives no UUID rather than an error.
  EXPECT_EQ(machine_id::platform_uuid_from_ioreg("/nonexistent/ioreg"), std::nullopt);
}

TEST(IdentityToolsTest, SysctlFactsAreReadInOrderAndFallBackWhenUnparsable) {
  auto sysctl = [](const std::string& brand, const std::string& cores, const std::string& memory,
                   const std::string& exit) {
    // The fake sysctl picks its output by `$2`, the key after -n, and exits with the given status.
    return "case \"$2\" in\n"
           "  machdep.cpu.brand_string) printf '" +
           brand +
           "' ;;\n"
           "  machdep.cpu.core_count) printf '" +
           cores +
           "' ;;\n"
           "  hw.memsize) printf '" +
           memory +
           "' ;;\n"
           "esac\nexit " +
           exit + "\n";
  };
  // Read once, so every case compares against the same fallback core count.
  const std::uint32_t fallback = device_identity::system_core_count();
  struct Case {
    const char* name;
    std::string body;
    device_identity::MachineFacts facts;
  };
  // "+010" parses to 10 and "0017179869184" to 17179869184, while "-4" and "lots" are refused.
  // 4294967296 is one past the uint32 range and 18446744073709551616 one past uint64, so cores
  // fall back and memory becomes 0.
  const std::vector<Case> cases = {
      {"signs and leading zeros dropped",
       sysctl(" Apple M2 Pro\\n", "+010\\n", "0017179869184\\n", "0"),
       {"host ", "Apple M2 Pro", 10, 17179869184u}},
      {"exit status ignored", sysctl("M1", "8", "1024", "1"), {"host ", "M1", 8, 1024}},
      {"blank brand, unparsable numbers",
       sysctl("\\n", "-4\\n", "lots\\n", "0"),
       {"host ", "", fallback, 0}},
      {"overflowing numbers",
       sysctl("B", "4294967296", "18446744073709551616", "0"),
       {"host ", "B", fallback, 0}},
  };
  for (const auto& c : cases) {
    credtest::TempDir dir;
    const auto facts = device_identity::facts_from_sysctl("host ", script(dir, "sysctl", c.body));
    EXPECT_EQ(facts, c.facts) << c.name;
    // The three keys are always queried in this order, whatever the answers.
    EXPECT_EQ(credtest::read_all(dir / "calls"),
              "-n\nmachdep.cpu.brand_string\n-n\nmachdep.cpu.core_count\n-n\nhw.memsize\n")
        << c.name;
  }
  // A missing tool gives the same defaults as unparsable output.
  const auto missing = device_identity::facts_from_sysctl("h", "/nonexistent/sysctl");
  EXPECT_EQ(missing, (device_identity::MachineFacts{"h", "", fallback, 0}));
  // The fingerprint still contains "h" followed by two NUL bytes, so the empty brand keeps its
  // place in the text.
  EXPECT_NE(device_identity::fingerprint_text(missing).find(std::string("h\0\0", 3)),
            std::string::npos);
}

}  // namespace
