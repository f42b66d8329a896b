// The credential store: its cache, every change, the one-time import, the re-seal on load, and
// what reaches standard error (never the token).
#include <gtest/gtest.h>

#include <thread>

#include "credential_store/credential_store.hpp"
#include "fake_shell/fake_shell.hpp"
#include "keychain/keychain.hpp"
#include "support/capture/captured_stderr.hpp"
#include "support/scratch/fifo.hpp"
#include "unit/credentials/support.hpp"

namespace keychain {
// Because this overload sits in the keychain namespace, gtest finds it by argument-dependent
// lookup and shows a Credentials in a failure message as the same compact JSON that
// encode_credentials produces for sealing.
void PrintTo(const Credentials& c, std::ostream* out) { *out << encode_credentials(c); }
}  // namespace keychain

namespace {

namespace fs = std::filesystem;
using keychain::Credentials;
using machine_id::MachineIds;

// The default identifiers for every test; the first value has to stay "UUID-1", because
// plaintext_on_disk opens the file through the "platform-uuid" wrap with exactly that value.
const MachineIds kIds{"UUID-1", "host-1"};
// The secret that must never reach standard error (TearDown checks this) and must not show up in
// the raw bytes of the sealed file.
constexpr const char* kToken = "tok-SECRET-42";

// Each test gets a fresh temporary configuration directory, reset keychain globals and captured
// standard error; TearDown then requires the whole capture to equal expected_stderr, so a test
// that prints has to say what it expects.
class KeychainTest : public ::testing::Test {
 protected:
  credtest::TempDir dir;
  fake::FakeApp app;
  fs::path enc = dir / "credentials.enc";
  fs::path legacy = dir / "credentials.json";

  // reset runs before use_machine_ids so that the injected identifiers are not wiped; the config
  // dir is pointed at the temporary directory, so enc and legacy are the paths the keychain itself
  // uses.
  void SetUp() override {
    keychain::testing::reset();
    keychain::testing::use_machine_ids(kIds);
    app.config_dir = dir.path();
    ::testing::internal::CaptureStderr();
  }
  // Tests that already read the capture through captured_stderr call CaptureStderr again before
  // they end, so this read finds an active capture; the second reset keeps the cache and
  // identifiers from leaking into the next test.
  void TearDown() override {
    const std::string err = capture::captured_stderr();
    EXPECT_EQ(err.find(kToken), std::string::npos) << err;
    EXPECT_EQ(err, expected_stderr);
    keychain::testing::reset();
  }
  void init() { ASSERT_TRUE(keychain::init(app)); }
  // A new process: nothing cached, the store opened again.
  void restart(const MachineIds& ids = kIds) {
    keychain::testing::reset();
    keychain::testing::use_machine_ids(ids);
    init();
  }
  // Decrypts the file with test-side code rather than keychain::load, so assertions check the
  // bytes on disk and not just a round trip; "<unreadable>" keeps a failed open comparable as a
  // string.
  std::string plaintext_on_disk() {
    return credtest::independent_open(credtest::read_all(enc), "platform-uuid", "UUID-1")
        .value_or("<unreadable>");
  }

  // Empty by default, which means a test prints nothing unless it sets this.
  std::string expected_stderr;
};

// Field order is token, session, mode, org_slug, device_id; store_login takes session, token,
// device, mode, org, so store_login("ann", kToken, "dev-1", "byo", "acme") yields this record.
const Credentials kFull{kToken, "ann", "byo", "acme", "dev-1"};

// Keys are sealed in field order with no spaces, the file is owner-only, the token is absent from
// the raw bytes, and a restart reads the same record back from disk.
TEST_F(KeychainTest, StoredLoginIsSealedAsCompactJsonAndSurvivesARestart) {
  init();
  auto stored = keychain::store_login("ann", kToken, "dev-1", "byo", "acme");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, kFull);
  EXPECT_EQ(
      plaintext_on_disk(),
      R"({"token":"tok-SECRET-42","session":"ann","mode":"byo","org_slug":"acme","device_id":"dev-1"})");
  EXPECT_EQ(credtest::mode_of(enc), 0600u);
  EXPECT_EQ(credtest::read_all(enc).find(kToken), std::string::npos);
  restart();
  EXPECT_EQ(keychain::load(), kFull);
}

// Deleting the file after the first store makes any later write visible: an identical store_login
// and update_session("ann") match the cached record and leave the file absent.
TEST_F(KeychainTest, ChangesApplyToTheRecordAndWriteOnlyWhenItDiffers) {
  init();
  ASSERT_TRUE(keychain::store_login("ann", kToken, "dev-1", "byo", "acme"));

  // Unchanged records write nothing: a removed file stays removed.
  fs::remove(enc);
  EXPECT_EQ(keychain::store_login("ann", kToken, "dev-1", "byo", "acme"), kFull);
  EXPECT_TRUE(keychain::update_session("ann"));
  EXPECT_FALSE(fs::exists(enc));

  // A real change writes the whole record again, not just the changed field.
  ASSERT_TRUE(keychain::update_session("bob"));
  EXPECT_EQ(
      plaintext_on_disk(),
      R"({"token":"tok-SECRET-42","session":"bob","mode":"byo","org_slug":"acme","device_id":"dev-1"})");

  // Clearing drops token and device_id, and absent fields are omitted from the JSON rather than
  // written as null.
  auto disconnected = keychain::update({.clear_token_and_device = true});
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(*disconnected, (Credentials{std::nullopt, "bob", "byo", "acme", std::nullopt}));
  EXPECT_EQ(plaintext_on_disk(), R"({"session":"bob","mode":"byo","org_slug":"acme"})");

  // A new login drops what it was not given, and an empty text stays a present field.
  auto relogin = keychain::store_login("", "t2", std::nullopt, std::nullopt, std::nullopt);
  // store_login replaces the whole record, so mode and org_slug from before become absent, while
  // the empty session stays present and survives a restart.
  ASSERT_TRUE(relogin);
  EXPECT_EQ(*relogin, (Credentials{"t2", "", std::nullopt, std::nullopt, std::nullopt}));
  restart();
  EXPECT_EQ(keychain::load(), *relogin);
}

// The cleared empty record equals the cached one, so nothing is written and no file is created.
TEST_F(KeychainTest, DisconnectOnTheEmptyRecordWritesNothing) {
  init();
  EXPECT_EQ(keychain::update({.clear_token_and_device = true}), Credentials{});
  EXPECT_FALSE(fs::exists(enc));
}

// The write goes through a file named enc plus ".tmp-" beside it; on failure the cache and the old
// file are kept and no temporary file remains.
TEST_F(KeychainTest, FailedWriteKeepsCacheAndFile) {
  init();
  ASSERT_TRUE(keychain::store_login("ann", kToken, "dev-1", "byo", "acme"));
  const std::string before = credtest::read_all(enc);
  std::expected<void, std::string> failed;
  {
    credtest::SmallFileSizeLimit limit;  // the sealed file cannot be written whole
    failed = keychain::update_session("bob");
  }
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("write " + enc.string() + ".tmp-")) << failed.error();
  EXPECT_EQ(keychain::load(), kFull);
  EXPECT_EQ(credtest::read_all(enc), before);
  EXPECT_EQ(credtest::names_but(dir.path(), "credentials.enc"), std::vector<std::string>{});
  // A later success shows that the failed write left no lock held.
  EXPECT_TRUE(keychain::update_session("bob"));  // the mutexes are still usable

  // With no identifiers nothing can be sealed: the login fails and the cache stays empty.
  keychain::testing::reset();
  keychain::testing::use_machine_ids(MachineIds{});
  init();
  EXPECT_EQ(keychain::store_login("s", "t", std::nullopt, std::nullopt, std::nullopt).error(),
            "no machine identifiers available");
  EXPECT_EQ(keychain::load(), Credentials{});
}

// Before init, writes fail and load caches the empty record; a file sealed afterwards is not
// picked up even once init runs, yet clear still removes it.
TEST_F(KeychainTest, BeforeInitLoadsEmptyAndWritesFail) {
  ASSERT_TRUE(keychain::store_login("x", "y", std::nullopt, std::nullopt, std::nullopt).error() ==
              "credential store not initialized");
  // Sealed by another process run, but this one already cached the empty record.
  ASSERT_TRUE(credential_store::write_payload(enc, R"({"token":"t"})", kIds));
  EXPECT_EQ(keychain::load(), Credentials{});
  init();
  EXPECT_EQ(keychain::load(), Credentials{});
  EXPECT_TRUE(keychain::clear());  // the file the cache never saw goes too
  EXPECT_FALSE(fs::exists(enc));
}

// A non-empty directory at enc makes removal fail with a "remove <path>: " error and leaves the
// cached record intact; once the directory is gone, clear succeeds and empties the cache.
TEST_F(KeychainTest, ClearRemovesTheFileAndAFailedRemovalKeepsTheRecord) {
  init();
  EXPECT_TRUE(keychain::clear());  // no file: still fine
  EXPECT_EQ(keychain::load(), Credentials{});
  ASSERT_TRUE(keychain::store_login("ann", kToken, "dev-1", "byo", "acme"));
  fs::remove(enc);
  fs::create_directories(enc / "x");
  auto failed = keychain::clear();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("remove " + enc.string() + ": ")) << failed.error();
  EXPECT_EQ(keychain::load(), kFull);
  fs::remove_all(enc);
  EXPECT_TRUE(keychain::clear());
  EXPECT_EQ(keychain::load(), Credentials{});
}

// Both a failing app_config_dir and a directory that cannot be created under a regular file come
// back with the "config dir: " prefix.
TEST_F(KeychainTest, InitFailsWithoutAConfigurationDirectory) {
  app.fail("app_config_dir", "no base");
  EXPECT_EQ(keychain::init(app).error(), "config dir: no base");
  app.clear_failure("app_config_dir");
  credtest::write_all(dir / "file", "");
  app.config_dir = dir / "file" / "sub";
  auto failed = keychain::init(app);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("config dir: ")) << failed.error();
}

// Only text that is exactly one JSON value is imported, copied byte for byte (spaces and unknown
// keys included), and then the legacy file is removed; an array is imported but loads as the empty
// record, and rejected content stays in place without anything printed.
TEST_F(KeychainTest, LegacyFileIsImportedOnceAsItsExactBytes) {
  struct Case {
    const char* name;
    std::string legacy;
    bool imported;
    Credentials loaded;
  };
  const std::vector<Case> cases = {
      {"object with a token",
       R"( {"token": "tok-SECRET-42", "extra": 1} )",
       true,
       {kToken, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"array", "[1,2]", true, {}},
      {"not JSON", "token=abc", false, {}},
      {"empty", "", false, {}},
      {"two values", "{} {}", false, {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"token\":\"t\"}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the sealed file from the previous case keeps it from blocking this case's import.
    fs::remove(enc);
    credtest::write_all(legacy, c.legacy);
    restart();
    EXPECT_EQ(fs::exists(enc), c.imported);
    EXPECT_EQ(fs::exists(legacy), !c.imported);
    if (c.imported) {
      EXPECT_EQ(plaintext_on_disk(), c.legacy);
    }
    EXPECT_EQ(keychain::load(), c.loaded);
  }
  // With a sealed file present the legacy file is neither read nor removed.
  ASSERT_TRUE(credential_store::write_payload(enc, "{}", kIds));
  credtest::write_all(legacy, R"({"token":"other"})");
  restart();
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_EQ(keychain::load(), Credentials{});
}

// A failed import, whether it cannot seal without identifiers or cannot read a directory, prints
// one "credential import: " line and keeps the legacy file; both lines appear in order.
TEST_F(KeychainTest, FailedImportIsPrintedAndKeepsTheLegacyFile) {
  credtest::write_all(legacy, R"({"token":"tok-SECRET-42"})");
  restart(MachineIds{});
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(enc));
  fs::remove(legacy);
  fs::create_directories(legacy / "x");
  restart();
  EXPECT_FALSE(fs::exists(enc));
  expected_stderr =
      "credential import: no machine identifiers available\n"
      "credential import: read " +
      legacy.string() + ": Is a directory (os error 21)\n";
}

// Every unreadable store loads as the empty record and prints nothing; good provides a valid seal
// from which the truncated, padded (1 << 20 extra spaces) and prefixed cases are built.
TEST_F(KeychainTest, UnreadableStoreLoadsAsSignedOut) {
  const std::string good = *credential_store::seal(R"({"token":"t"})", kIds);
  auto seal = [](const std::string& plaintext) { return *credential_store::seal(plaintext, kIds); };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"garbage", "garbage"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"over a mebibyte", good + std::string(1 << 20, ' ')},
      {"not UTF-8", "\xff\xfe" + good},
      {"plaintext not JSON", seal("tok")},
      {"plaintext an array", seal("[]")},
      {"plaintext with a repeated key", seal(R"({"token":"a","token":"b"})")},
      {"plaintext after a byte-order mark", seal("\xEF\xBB\xBF{\"token\":\"a\"}")},
      {"plaintext with a number", seal(R"({"token":"a","mode":5})")},
      {"sealed for another machine", *credential_store::seal(R"({"token":"t"})", {"U2", "h2"})},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    credtest::write_all(enc, content);
    restart();
    EXPECT_EQ(keychain::load(), Credentials{});
  }
  // The next login seals a new file over the unreadable one.
  ASSERT_TRUE(keychain::store_login("s", "t", std::nullopt, std::nullopt, std::nullopt));
  restart();
  EXPECT_EQ(keychain::load().token, "t");
}

// finishes_despite_fifos runs the body and checks that it does not block on the listed fifos; the
// fifo at the store loads as signed out and the next login replaces it with a regular file.
TEST_F(KeychainTest, FifosInTheFilesPlacesAreUnreadableAndNeverWaitedFor) {
  // The sealed store: read as signed out, and replaced by the next login.
  scratch::make_fifo(enc);
  EXPECT_TRUE(scratch::finishes_despite_fifos(
      [&] {
        restart();
        EXPECT_EQ(keychain::load(), Credentials{});
      },
      {enc}));
  ASSERT_TRUE(keychain::store_login("s", "t", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(fs::is_regular_file(enc));

  // The legacy file: not imported, and left where it is.
  fs::remove(enc);
  // A fifo at the legacy path is not imported and stays; it is reported as "not a regular file".
  scratch::make_fifo(legacy);
  EXPECT_TRUE(scratch::finishes_despite_fifos([&] { restart(); }, {legacy}));
  EXPECT_FALSE(fs::exists(enc));
  EXPECT_TRUE(fs::is_fifo(legacy));
  expected_stderr = "credential import: read " + legacy.string() + ": not a regular file\n";
}

// init narrows only the configuration directory, from 0775 to 0700, and leaves the parent at 0755.
TEST_F(KeychainTest, TheConfigurationDirectoryIsMadeOwnerOnly) {
  ::chmod(dir.path().c_str(), 0755);
  app.config_dir = dir / "app";
  fs::create_directory(app.config_dir);
  ::chmod(app.config_dir.c_str(), 0775);
  init();
  EXPECT_EQ(credtest::mode_of(app.config_dir), 0700u);
  EXPECT_EQ(credtest::mode_of(dir.path()), 0755u) << "what lies above is left alone";
}

// null means absent, unknown keys with any value are ignored, and surrounding whitespace is
// allowed, but text after the object makes decoding fail; the empty record encodes as "{}".
TEST_F(KeychainTest, PlaintextReadingTakesNullAsAbsentAndIgnoresUnknownKeys) {
  EXPECT_EQ(keychain::decode_credentials(R"( {"device_id":"d","token":null,"x":[1]} )"),
            (Credentials{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "d"}));
  EXPECT_EQ(keychain::decode_credentials("{} x"), std::nullopt);
  EXPECT_EQ(keychain::encode_credentials({}), "{}");
}

// Sealed with only the hostname wrap, the file still opens, and load seals it again so that it
// carries the platform-uuid wrap first and then the hostname wrap.
TEST_F(KeychainTest, FileOpenedThroughANonPreferredWrapIsResealed) {
  ASSERT_TRUE(credential_store::write_payload(enc, R"({"token":"t"})", {std::nullopt, "host-1"}));
  restart();
  EXPECT_EQ(keychain::load().token, "t");
  auto opened = credential_store::open(credtest::read_all(enc), kIds);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->wrap_ids, (std::vector<std::string>{"platform-uuid", "hostname"}));
  EXPECT_EQ(opened->plaintext, R"({"token":"t"})");

  // A re-seal that cannot be written is printed; the load still gives the record.
  ASSERT_TRUE(credential_store::write_payload(enc, R"({"token":"t"})", {std::nullopt, "host-1"}));
  restart();
  {
    credtest::SmallFileSizeLimit limit;
    EXPECT_EQ(keychain::load().token, "t");
  }
  const std::string printed = capture::captured_stderr();
  EXPECT_TRUE(printed.starts_with("credential rewrap: write " + enc.string() + ".tmp-")) << printed;
  EXPECT_TRUE(printed.ends_with(": File too large (os error 27)\n")) << printed;
  ::testing::internal::CaptureStderr();
}

// The file is read back up to the store's limit: a change whose sealed file would be larger is
// refused before anything is written, and the next start finds the record that was kept.
TEST_F(KeychainTest, AChangeTooLargeToBeReadBackIsRefusedAndTheKeptRecordSurvivesARestart) {
  init();
  ASSERT_TRUE(keychain::store_login("ann", kToken, "dev-1", std::nullopt, std::nullopt));
  // Only the session length varies, so the sealed size grows with n.
  auto with_session = [](std::size_t n) {
    return Credentials{kToken, std::string(n, 's'), std::nullopt, std::nullopt, "dev-1"};
  };
  // Finds the longest session, up to kMaxFileSize, whose sealed record still fits the limit; the
  // check above 700000 confirms that sealing overhead leaves room.
  const std::size_t largest = credtest::largest_fitting(
      [&](std::size_t n) {
        auto text = credential_store::seal(keychain::encode_credentials(with_session(n)), kIds);
        return text && text->size() <= credential_store::kMaxFileSize;
      },
      credential_store::kMaxFileSize);
  ASSERT_GT(largest, 700'000u);

  ASSERT_TRUE(keychain::update_session(std::string(largest, 's')));
  EXPECT_LE(fs::file_size(enc), credential_store::kMaxFileSize);
  restart();
  EXPECT_TRUE(keychain::load() == with_session(largest));  // too large to print

  const std::string kept = credtest::read_all(enc);
  // One more byte is refused before any write: the file keeps its bytes, no temporary file is
  // left, and the cache keeps the record that was kept.
  auto refused = keychain::update_session(std::string(largest + 1, 's'));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("credentials too large: ")) << refused.error();
  EXPECT_TRUE(keychain::load() == with_session(largest));  // too large to print
  EXPECT_TRUE(credtest::read_all(enc) == kept);
  EXPECT_EQ(credtest::names_but(dir.path(), "credentials.enc"), std::vector<std::string>{});
  restart();
  EXPECT_TRUE(keychain::load() == with_session(largest));  // too large to print
  // Nor is a legacy file imported whose sealed form would be too large: it stays for later.
  fs::remove(enc);
  // A legacy record whose sealed form would be too large is not imported; it stays, the store
  // stays empty, and the import error is printed.
  credtest::write_all(legacy, keychain::encode_credentials(with_session(largest + 1)));
  restart();
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(enc));
  EXPECT_EQ(keychain::load(), Credentials{});
  const std::string printed = capture::captured_stderr();
  EXPECT_TRUE(printed.starts_with("credential import: credentials too large: "))
      << printed.substr(0, 200);
  ::testing::internal::CaptureStderr();
}

// Thread 0 alternates clearing (even i) with a no-op update, and the other threads set distinct
// sessions; after join, the cache has to equal what a restart reads from disk, so each file write
// and cache update happen as one step.
TEST_F(KeychainTest, ConcurrentChangesKeepFileAndCacheInStep) {
  init();
  ASSERT_TRUE(keychain::store_login("s", "t", std::nullopt, std::nullopt, std::nullopt));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        if (t == 0) {
          (void)keychain::update({.clear_token_and_device = i % 2 == 0});
        } else {
          (void)keychain::update_session("s" + std::to_string(t) + "-" + std::to_string(i));
        }
        (void)keychain::load();
      }
    });
  }
  for (auto& t : threads) t.join();
  const Credentials cached = keychain::load();
  restart();
  EXPECT_EQ(keychain::load(), cached);
}

}  // namespace
