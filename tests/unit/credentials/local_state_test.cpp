// The local state file: its exact bytes, lenient reading, each operation, and the start-up
// fingerprint resolution.
#include <gtest/gtest.h>

#include <thread>

#include "device_identity/device_identity.hpp"
#include "fake_shell/fake_shell.hpp"
#include "keychain/keychain.hpp"
#include "local_state/local_state.hpp"
#include "support/scratch/fifo.hpp"
#include "unit/credentials/support.hpp"

namespace {

namespace fs = std::filesystem;
using local_state::LocalState;

// Initializes the keychain with fixed identifiers, because startup_fingerprint reads from it
// whether the device is paired; nothing here captures standard error.
class LocalStateTest : public ::testing::Test {
 protected:
  credtest::TempDir dir;
  fake::FakeApp app;
  fs::path file = dir / "desktop-state.json";

  void SetUp() override {
    app.config_dir = dir.path();
    keychain::testing::reset();
    keychain::testing::use_machine_ids(machine_id::MachineIds{"UUID-1", "host-1"});
    ASSERT_TRUE(keychain::init(app));
  }
  void TearDown() override { keychain::testing::reset(); }
  std::string content() { return credtest::read_all(file); }
};

// Two-space pretty JSON with keys in the order fingerprint, device_id, org_id; absent ids are
// omitted, an empty fingerprint is still written, there is no trailing newline, and quote and
// backslash are escaped while é stays raw. Each case also decodes back to its state.
TEST(LocalStateFormatTest, EncodesTwoSpacePrettyJsonWithoutAbsentIds) {
  struct Case {
    LocalState state;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{"fp", std::nullopt, std::nullopt}, "{\n  \"fingerprint\": \"fp\"\n}"},
      {{"", "d", std::nullopt}, "{\n  \"fingerprint\": \"\",\n  \"device_id\": \"d\"\n}"},
      {{"fp", "d", "o"},
       "{\n  \"fingerprint\": \"fp\",\n  \"device_id\": \"d\",\n  \"org_id\": \"o\"\n}"},
      {{"fp", std::nullopt, "o"}, "{\n  \"fingerprint\": \"fp\",\n  \"org_id\": \"o\"\n}"},
      {{"\"é\\", std::nullopt, std::nullopt}, "{\n  \"fingerprint\": \"\\\"é\\\\\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_state::encode(c.state), c.bytes);
    EXPECT_EQ(local_state::decode(c.bytes), c.state);
  }
}

// Key order, unknown keys, null ids and trailing whitespace are accepted; a missing or null
// fingerprint, a repeated key, a non-string id, a second value, a non-object, invalid UTF-8, empty
// text or a leading byte-order mark all give nullopt.
TEST(LocalStateFormatTest, DecodesLenientlyButRefusesMalformedRecords) {
  struct Case {
    std::string text;
    std::optional<LocalState> state;
  };
  const std::vector<Case> cases = {
      {R"({"org_id":"o","x":{"y":1},"fingerprint":"f"})", LocalState{"f", std::nullopt, "o"}},
      {R"({"fingerprint":"f","device_id":null} )"
       "\n",
       LocalState{"f", std::nullopt, std::nullopt}},
      {R"({"device_id":"d"})", std::nullopt},
      {R"({"fingerprint":null})", std::nullopt},
      {R"({"fingerprint":"f","fingerprint":"g"})", std::nullopt},
      {R"({"fingerprint":"f","device_id":5})", std::nullopt},
      {R"({"fingerprint":"f"} {})", std::nullopt},
      {R"(["fingerprint"])", std::nullopt},
      {"{\"fingerprint\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{\"fingerprint\":\"f\"}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_state::decode(c.text), c.state) << c.text;
}

// A missing file and any content that does not decode, including a record padded past 1 MiB, load
// as the default record rather than as an error.
TEST_F(LocalStateTest, MissingOrUnreadableFileIsTheDefaultRecord) {
  EXPECT_EQ(local_state::load(app), LocalState{});
  EXPECT_FALSE(fs::exists(file));  // loading creates nothing
  for (const std::string& bad :
       {std::string("{\"fingerprint\":"), std::string(), std::string("\xff\xfe"),
        "{\"fingerprint\":\"f\"}" + std::string(1 << 20, ' ')}) {
    credtest::write_all(file, bad);
    EXPECT_EQ(local_state::load(app), LocalState{});
  }
}

// The fifo loads as the default without blocking, and ensure_fingerprint_with puts a regular
// owner-only file in its place; the temporary path beside the file is watched as well.
TEST_F(LocalStateTest, AFifoInTheFilesPlaceReadsAsTheDefaultRecordWithoutWaiting) {
  scratch::make_fifo(file);
  EXPECT_TRUE(scratch::finishes_despite_fifos(
      [&] {
        EXPECT_EQ(local_state::load(app), LocalState{});
        // The fingerprint resolution at start-up records one in a regular file instead.
        EXPECT_EQ(local_state::ensure_fingerprint_with(app, "fp"), (LocalState{"fp", {}, {}}));
      },
      {file, dir / "desktop-state.json.tmp"}));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(credtest::mode_of(file), 0600u);
}

// Unlike bad content, a directory at the path is a read error, and set_device then writes nothing;
// a configuration directory failure also comes back as a "config dir: " error.
TEST_F(LocalStateTest, LoadErrorsAreReported) {
  fs::create_directory(file);
  auto unreadable = local_state::load(app);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "read " + file.string() + ": Is a directory (os error 21)");
  // Nothing is written when the record cannot be loaded.
  EXPECT_FALSE(local_state::set_device(app, "d", "o"));
  EXPECT_TRUE(fs::is_directory(file));

  app.fail("app_config_dir", "gone");
  EXPECT_EQ(local_state::load(app).error(), "config dir: gone");
  EXPECT_EQ(local_state::clear_device(app).error(), "config dir: gone");
}

// The file is read up to 1 MiB; a record that would not be read back is never written.
TEST_F(LocalStateTest, ARecordLargerThanTheReaderTakesIsRefusedAndTheFileKept) {
  // Each 'd' adds one byte to the encoding, so largest + 1 encodes to exactly kReadLimit + 1
  // bytes, the size the refusal reports.
  constexpr std::size_t kReadLimit = 1024 * 1024;
  auto with_device = [](std::size_t n) { return LocalState{"fp", std::string(n, 'd'), "o"}; };
  const std::size_t largest = credtest::largest_fitting(
      [&](std::size_t n) { return local_state::encode(with_device(n)).size() <= kReadLimit; },
      kReadLimit);
  ASSERT_TRUE(local_state::update_fingerprint(app, "fp"));
  ASSERT_TRUE(local_state::set_device(app, std::string(largest, 'd'), "o"));
  EXPECT_TRUE(local_state::load(app).value() == with_device(largest));  // too large to print

  const std::string kept = content();
  auto refused = local_state::set_device(app, std::string(largest + 1, 'd'), "o");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "encode state: " + std::to_string(kReadLimit + 1) +
                                 " bytes, more than the 1048576 the state file is read with");
  EXPECT_TRUE(content() == kept);
  EXPECT_EQ(credtest::names_but(dir.path(), "desktop-state.json"), std::vector<std::string>{});
}

// Each operation changes only its own fields: set_device keeps the fingerprint, update_fingerprint
// keeps the ids, and clear_device drops both ids; writes are owner-only and leave no .tmp file.
TEST_F(LocalStateTest, OperationsChangeOnlyTheirFields) {
  auto ensured = local_state::ensure_fingerprint_with(app, "fp1");
  ASSERT_TRUE(ensured);
  EXPECT_EQ(content(), "{\n  \"fingerprint\": \"fp1\"\n}");
  EXPECT_EQ(credtest::mode_of(file), 0600u);

  EXPECT_EQ(local_state::set_device(app, "d", "o"), (LocalState{"fp1", "d", "o"}));
  EXPECT_EQ(local_state::update_fingerprint(app, "fp2"), (LocalState{"fp2", "d", "o"}));
  ASSERT_TRUE(local_state::clear_device(app));
  EXPECT_EQ(content(), "{\n  \"fingerprint\": \"fp2\"\n}");
  EXPECT_FALSE(fs::exists(dir / "desktop-state.json.tmp"));
}

// A non-blank stored fingerprint is returned as stored, spaces and all, and the file is left
// untouched; a blank one counts as missing, so the file is rewritten from the record, which keeps
// device_id and drops the unknown key.
TEST_F(LocalStateTest, EnsureKeepsAStoredFingerprintUntrimmedAndReplacesABlankOne) {
  credtest::write_all(file, R"({"fingerprint":"  fp  ","extra":1})");
  EXPECT_EQ(local_state::ensure_fingerprint_with(app, "new"), (LocalState{"  fp  ", {}, {}}));
  EXPECT_EQ(content(), R"({"fingerprint":"  fp  ","extra":1})");  // not rewritten

  credtest::write_all(file, R"({"fingerprint":"   ","device_id":"d","extra":1})");
  EXPECT_EQ(local_state::ensure_fingerprint_with(app, "new"), (LocalState{"new", "d", {}}));
  EXPECT_EQ(content(), "{\n  \"fingerprint\": \"new\",\n  \"device_id\": \"d\"\n}");
}

// With no file, clear_device writes a record whose fingerprint is empty.
TEST_F(LocalStateTest, ClearWithoutAFileAndAFileWithoutFingerprint) {
  ASSERT_TRUE(local_state::clear_device(app));
  EXPECT_EQ(content(), "{\n  \"fingerprint\": \"\"\n}");
  // Without a fingerprint the record is unreadable, so its ids are gone at the next write.
  credtest::write_all(file, R"({"device_id":"d","org_id":"o"})");
  EXPECT_EQ(local_state::update_fingerprint(app, "f"), (LocalState{"f", {}, {}}));
}

// Each of the 40 changes per thread reads, changes and writes the file; the final state holding
// the last value from both threads shows that no update overwrote the other's.
TEST_F(LocalStateTest, ConcurrentCyclesLoseNoChange) {
  std::thread devices([this] {
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(local_state::set_device(app, "d" + std::to_string(i), "o"));
  });
  std::thread fingerprints([this] {
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(local_state::update_fingerprint(app, "f" + std::to_string(i)));
  });
  devices.join();
  fingerprints.join();
  EXPECT_EQ(local_state::load(app), (LocalState{"f39", "d39", "o"}));
}

// machine is the fingerprint of this machine; keychain::clear resets pairing for each case. The
// file is written only when nothing usable is stored, or when a paired device has another
// fingerprint; a stored value that differs only by a leading space counts as the same.
TEST_F(LocalStateTest, StartupFingerprintRecordsOnlyNewOrChangedFingerprints) {
  const std::string machine = device_identity::resolve_fingerprint("", false).fingerprint;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // file content
    bool paired;
    std::string after;
  };
  const std::string unchanged = "{\"fingerprint\":\"" + machine + "\",\"extra\":1}";
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, "{\n  \"fingerprint\": \"" + machine + "\"\n}"},
      {"blank stored", R"({"fingerprint":" ","extra":1})", false,
       "{\n  \"fingerprint\": \"" + machine + "\"\n}"},
      {"other stored, unpaired", R"({"fingerprint":"old","extra":1})", false,
       R"({"fingerprint":"old","extra":1})"},
      {"same stored, paired", unchanged, true, unchanged},
      {"same stored with spaces, paired", "{\"fingerprint\":\" " + machine + "\"}", true,
       "{\"fingerprint\":\" " + machine + "\"}"},
      {"other stored, paired", R"({"fingerprint":"old","device_id":"d","org_id":"o"})", true,
       "{\n  \"fingerprint\": \"" + machine +
           "\",\n  \"device_id\": \"d\",\n  \"org_id\": \"o\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.before) credtest::write_all(file, *c.before);
    ASSERT_TRUE(keychain::clear());
    if (c.paired) {
      ASSERT_TRUE(keychain::store_login("s", "t", "dev", std::nullopt, std::nullopt));
    }
    EXPECT_EQ(local_state::startup_fingerprint(app), machine);
    EXPECT_EQ(content(), c.after);
  }
}

// Pairing needs both a non-empty token and a non-empty device id, so either one empty leaves "old"
// untouched; a directory at the path makes startup_fingerprint fail with a read error.
TEST_F(LocalStateTest, StartupFingerprintCountsPairedOnlyWithTokenAndDeviceId) {
  const std::string machine = device_identity::resolve_fingerprint("", false).fingerprint;
  for (auto [token, device] : {std::pair{"", "dev"}, std::pair{"t", ""}}) {
    credtest::write_all(file, R"({"fingerprint":"old"})");
    ASSERT_TRUE(keychain::store_login("s", token, std::string(device), std::nullopt, std::nullopt));
    EXPECT_EQ(local_state::startup_fingerprint(app), machine);
    EXPECT_EQ(content(), R"({"fingerprint":"old"})");
  }
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_TRUE(local_state::startup_fingerprint(app).error().starts_with("read "));
}

}  // namespace
