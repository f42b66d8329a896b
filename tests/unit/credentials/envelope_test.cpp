// The sealed credential file: its exact layout, checked against an independent OpenSSL reader
// and writer, every opening error, the re-seal decision, and the atomic write.
#include <regex>

#include <gtest/gtest.h>

#include "credential_store/credential_store.hpp"
#include "unit/credentials/support.hpp"

namespace {

namespace cs = credential_store;
using machine_id::MachineIds;
using json = nlohmann::ordered_json;

// kBoth supplies both identifiers; kHostOnly has no platform UUID, so only a hostname wrap can be
// written or matched with it.
const MachineIds kBoth{"UUID-1", "host-1"};
const MachineIds kHostOnly{std::nullopt, "host-1"};

// A sealing failure is recorded without aborting the test, and the empty string returned then
// makes the caller's own checks fail.
std::string sealed(const std::string& plaintext, const MachineIds& ids = kBoth) {
  auto text = cs::seal(plaintext, ids);
  EXPECT_TRUE(text) << text.error();
  return text.value_or("");
}

// The layout regex pins the key order and the Base64 lengths: 16 characters for a 12-byte nonce,
// 22 plus "==" for a 16-byte salt, and 64 characters for a 48-byte wrapped key. Wraps are written
// platform-uuid first, then hostname, with any absent identifier skipped, and every available
// identifier must open the file in the independent reader.
TEST(EnvelopeTest, SealedFileHasTheExactLayoutAndOpensIndependently) {
  struct Case {
    const char* name;
    std::string plaintext;
    MachineIds ids;
    std::vector<std::string> wrap_ids;
  };
  const std::vector<Case> cases = {
      {"typical record",
       R"({"token":"t-123","session":"ann@example.com","device_id":"d-9"})",
       kBoth,
       {"platform-uuid", "hostname"}},
      {"empty plaintext", "", kBoth, {"platform-uuid", "hostname"}},
      {"binary bytes", std::string("\0\xff\x01z", 4), kHostOnly, {"hostname"}},
  };
  const std::regex layout(
      R"re(\{"version":1,"nonce":"[A-Za-z0-9+/]{16}","ciphertext":"[A-Za-z0-9+/=]*","wraps":\[(.*)\]\})re");
  const std::regex wrap(
      R"re(\{"id":"([a-z-]+)","salt":"[A-Za-z0-9+/]{22}==","nonce":"[A-Za-z0-9+/]{16}","wrapped":"[A-Za-z0-9+/]{64}"\},?)re");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = sealed(c.plaintext, c.ids);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file, m, layout)) << file;
    std::vector<std::string> ids;
    std::string wraps = m[1];
    // Collects each wrap's id in file order; the trailing ",?" in the pattern lets one expression
    // match every element of the array.
    for (std::sregex_iterator it(wraps.begin(), wraps.end(), wrap), end; it != end; ++it) {
      ids.push_back((*it)[1]);
    }
    EXPECT_EQ(ids, c.wrap_ids);
    // Ciphertext: plaintext length + the 16-byte tag.
    EXPECT_EQ(credtest::b64_decode(json::parse(file)["ciphertext"])->size(),
              c.plaintext.size() + 16);
    for (const auto& id : c.ids.available()) {
      EXPECT_EQ(credtest::independent_open(file, id.name, id.value), c.plaintext) << id.name;
    }
  }
  // An empty plaintext still carries the 16-byte tag, which Base64 writes as 24 characters with
  // padding.
  EXPECT_EQ(json::parse(sealed(""))["ciphertext"].get<std::string>().size(), 24u);
}

// The independent writer lists hostname first, and opening takes the first matching wrap in file
// order. needs_rewrap answers true for this file even though both identifiers have a wrap.
TEST(EnvelopeTest, FileFromAnIndependentWriterOpens) {
  const std::string file =
      credtest::independent_seal("secret", {{"hostname", "host-1"}, {"platform-uuid", "UUID-1"}});
  auto opened = cs::open(file, kBoth);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->plaintext, "secret");
  EXPECT_EQ(opened->wrap_id, "hostname");  // file order, not preference order
  EXPECT_EQ(opened->wrap_ids, (std::vector<std::string>{"hostname", "platform-uuid"}));
  EXPECT_TRUE(cs::needs_rewrap(*opened, kBoth));
}

// Opening uses the first wrap in file order whose identifier value still unwraps the key; a
// changed value just moves on to the next wrap. A changed host name alone asks for no reseal while
// the UUID wrap opens, and a repeated wrap for the same identifier does not count as a difference.
TEST(EnvelopeTest, WrapChoiceAndResealDecisionFollowTheIdentifiers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sealed_for;
    MachineIds now;
    std::string wrap_id;
    bool rewrap;
  };
  const std::vector<Case> cases = {
      {"unchanged",
       {{"platform-uuid", "UUID-1"}, {"hostname", "host-1"}},
       kBoth,
       "platform-uuid",
       false},
      {"host name changed",
       {{"platform-uuid", "UUID-1"}, {"hostname", "host-1"}},
       {"UUID-1", "host-2"},
       "platform-uuid",
       false},
      {"uuid changed: next matching wrap",
       {{"platform-uuid", "UUID-1"}, {"hostname", "host-1"}},
       {"UUID-2", "host-1"},
       "hostname",
       true},
      {"only the host name left",
       {{"platform-uuid", "UUID-1"}, {"hostname", "host-1"}},
       kHostOnly,
       "hostname",
       true},
      {"uuid became available", {{"hostname", "host-1"}}, kBoth, "hostname", true},
      {"repeated wraps count once",
       {{"platform-uuid", "UUID-1"}, {"platform-uuid", "UUID-1"}, {"hostname", "host-1"}},
       kBoth,
       "platform-uuid",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = cs::open(credtest::independent_seal("p", c.sealed_for), c.now);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->plaintext, "p");
    EXPECT_EQ(opened->wrap_id, c.wrap_id);
    EXPECT_EQ(cs::needs_rewrap(*opened, c.now), c.rewrap);
  }
  // With no identifiers available needs_rewrap answers false; a reseal would fail anyway, since
  // write_payload refuses when no identifiers are available.
  EXPECT_FALSE(cs::needs_rewrap({"p", "hostname", {"hostname"}}, MachineIds{}));
}

// Replaces the field at `pointer` of a valid sealed file.
std::string with(const std::string& file, const std::string& pointer, const json& value) {
  // The tree is parsed and dumped again, so ordered_json keeps the key order but the output is
  // re-serialised without the original formatting.
  auto j = json::parse(file);
  j[json::json_pointer(pointer)] = value;
  return j.dump();
}

TEST(EnvelopeTest, OpeningFailuresNameTheirCause) {
  const std::string good = sealed("p");
  // Sealing with kBoth writes the platform-uuid wrap first, so index 0 is that wrap.
  const std::string uuid_wrap = json::parse(good)["wraps"][0].dump();
  const std::string bad_wrap = R"({"id":"hostname","salt":"!","nonce":"!","wrapped":"!"})";
  auto good_json = json::parse(good);
  auto salt15 = good_json;
  // The salt is replaced in the first wrap, the UUID one that kBoth tries first, so the length
  // check fails before the good hostname wrap is reached.
  salt15["wraps"][0]["salt"] = credtest::b64_encode(credtest::Bytes(15, 1));
  auto tampered = good_json;
  {
    std::string ct = tampered["ciphertext"];
    ct[0] = ct[0] == 'A' ? 'B' : 'A';
    tampered["ciphertext"] = ct;
  }
  struct Case {
    const char* name;
    std::string file;
    MachineIds ids;
    std::string error;  // a prefix when it ends in ": "
  };
  // Decoding is strict: a repeated key, trailing text, a byte-order mark, a version that is
  // negative, fractional or beyond 32 bits, and a field of the wrong type all fail as "decode
  // envelope". A 17-byte ciphertext decodes and has room for a tag, so it reaches authentication
  // and fails there.
  const std::vector<Case> cases = {
      {"version 2", with(good, "/version", 2), kBoth, "unsupported envelope version 2"},
      {"trailing text", good + "x", kBoth, "decode envelope: "},
      {"byte-order mark", "\xEF\xBB\xBF" + good, kBoth, "decode envelope: "},
      {"not JSON", "not json", kBoth, "decode envelope: "},
      {"negative version", with(good, "/version", -1), kBoth, "decode envelope: "},
      {"version beyond 32 bits", with(good, "/version", 4294967296ull), kBoth, "decode envelope: "},
      {"fractional version", with(good, "/version", 1.5), kBoth, "decode envelope: "},
      {"nonce not a string", with(good, "/nonce", 5), kBoth, "decode envelope: "},
      {"wraps not an array", with(good, "/wraps", json::object()), kBoth, "decode envelope: "},
      {"missing ciphertext", R"({"version":1,"nonce":"AAAAAAAAAAAAAAAA","wraps":[]})", kBoth,
       "decode envelope: missing field `ciphertext`"},
      {"repeated key", R"({"version":1,"version":1})", kBoth, "decode envelope: "},
      {"short payload nonce", with(good, "/nonce", "AAAA"), kBoth, "payload nonce: wrong length"},
      {"non-canonical nonce", with(good, "/nonce", "AAAAAAAAAAAAAAB="), kBoth, "payload nonce: "},
      {"nonce with a line break", with(good, "/nonce", "AAAAAAAA\nAAAAAAA"), kBoth,
       "payload nonce: "},
      {"bad ciphertext", with(good, "/ciphertext", "***"), kBoth, "payload ciphertext: "},
      {"no wraps", with(good, "/wraps", json::array()), kBoth, "no wrap matches this machine"},
      {"no identifiers", good, MachineIds{}, "no wrap matches this machine"},
      {"every value changed", good, {"UUID-2", "host-2"}, "no wrap matches this machine"},
      {"15-byte salt beats a later good wrap", salt15.dump(), kBoth, "wrap salt: wrong length"},
      {"bad wrap nonce", with(good, "/wraps/0/nonce", "AAAA"), kBoth, "wrap nonce: wrong length"},
      {"bad wrapped key", with(good, "/wraps/0/wrapped", "@@@@"), kBoth, "wrapped key: "},
      {"tampered payload", tampered.dump(), kBoth, "payload authentication failed"},
      {"foreign ciphertext",
       with(good, "/ciphertext", credtest::b64_encode(credtest::Bytes(17, 0))), kBoth,
       "payload authentication failed"},
  };
  for (const auto& c : cases) {
    auto opened = cs::open(c.file, c.ids);
    ASSERT_FALSE(opened) << c.name;
    // Prefix cases also require text after the prefix, so an error that ends with a bare prefix
    // still fails the check.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(opened.error().starts_with(c.error)) << c.name << ": " << opened.error();
      EXPECT_GT(opened.error().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(opened.error(), c.error) << c.name;
    }
  }

  // A wrap for no available identifier is never looked at, however broken.
  const std::string skipped = R"({"version":1,"nonce":")" + good_json["nonce"].get<std::string>() +
                              R"(","ciphertext":")" + good_json["ciphertext"].get<std::string>() +
                              R"(","extra":[1],"wraps":[)" + bad_wrap + "," + uuid_wrap + "]} \n";
  // Only the UUID is available, so the broken hostname wrap listed first is skipped. An unknown
  // "extra" field and trailing blanks and a newline are accepted, unlike trailing "x" above, and
  // wrap_ids still lists every wrap in file order.
  auto opened = cs::open(skipped, {"UUID-1", std::nullopt});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->wrap_ids, (std::vector<std::string>{"hostname", "platform-uuid"}));
}

// decode_fixed expects standard, canonically padded Base64 that decodes to an exact length, 12
// bytes unless told otherwise. The rejected inputs cover a length that is not a multiple of four,
// padding that yields too few bytes, a leading blank, non-zero bits in the last padded group and
// the URL-safe alphabet; every error starts with the label given.
TEST(EnvelopeTest, DecodeFixedChecksCanonicalBase64AndLength) {
  EXPECT_EQ(cs::decode_fixed("AAAAAAAAAAAAAAAA", "payload nonce")->size(), 12u);
  EXPECT_EQ(cs::decode_fixed("AAAAAAAAAAAAAAAAAAAAAA==", "wrap salt", 16)->size(), 16u);
  // Twenty characters decode to 15 bytes, not 12.
  EXPECT_EQ(cs::decode_fixed("AAAAAAAAAAAAAAAAAAAA", "payload nonce").error(),
            "payload nonce: wrong length");
  for (const char* bad : {"AAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAA==",
                          " AAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAB==", "AAAAAAAAAAAAAA-_"}) {
    auto r = cs::decode_fixed(bad, "wrap nonce");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("wrap nonce: ")) << r.error();
  }
}

TEST(EnvelopeTest, KeyDerivationMatchesHkdfSha256) {
  const credtest::Bytes salt(16, 7);
  // The wrap key is checked against HKDF-SHA256 from the identifier value and the wrap's salt,
  // with the payload label, a slash and the identifier name as input; wrap_aad returns a string of
  // that same form.
  auto key = cs::derive_wrap_key("hostname", "host-1", salt);
  ASSERT_TRUE(key);
  EXPECT_EQ(credtest::Bytes(key->begin(), key->end()),
            credtest::hkdf("host-1", salt, credtest::payload_label() + "/hostname"));
  EXPECT_EQ(cs::wrap_aad("platform-uuid"), credtest::payload_label() + "/platform-uuid");
  EXPECT_EQ(cs::kPayloadLabel.size(), 33u);
}

// Each test gets a fresh temporary directory, and beside_target lists everything in it except
// credentials.enc, so an empty list means no temporary file is left behind.
class AtomicWriteTest : public ::testing::Test {
 protected:
  credtest::TempDir dir;
  std::filesystem::path target = dir / "credentials.enc";
  // Temporary files are named after the target with ".tmp-" and a suffix, as the error messages
  // below show.
  std::string temporary_prefix() const { return target.string() + ".tmp-"; }
  std::vector<std::string> beside_target() const {
    return credtest::names_but(dir.path(), "credentials.enc");
  }

  void expect_previous_kept(const std::string& previous) {
    EXPECT_EQ(credtest::read_all(target), previous);
    EXPECT_EQ(beside_target(), std::vector<std::string>{});
  }
};

TEST_F(AtomicWriteTest, WritesOwnerOnlyAndLeavesNoTemporaryFile) {
  // The umask is cleared so that the 0600 mode checked below comes from write_payload itself and
  // not from the process mask; it is restored right after.
  const mode_t old = ::umask(0);
  auto written = cs::write_payload(target, "p", kBoth);
  ::umask(old);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(credtest::mode_of(target), 0600u);
  EXPECT_EQ(beside_target(), std::vector<std::string>{});
  EXPECT_EQ(cs::open(credtest::read_all(target), kBoth)->plaintext, "p");
  // Stale temporaries from earlier crashes are cleared by the next write.
  credtest::write_all(target.string() + ".tmp", "stale");
  credtest::write_all(temporary_prefix() + "1-0", "stale");
  ASSERT_TRUE(cs::write_payload(target, "q", kBoth));
  EXPECT_EQ(cs::open(credtest::read_all(target), kBoth)->plaintext, "q");
  EXPECT_EQ(beside_target(), std::vector<std::string>{});
}

TEST_F(AtomicWriteTest, FailuresLeaveThePreviousFileAndNoTemporaryFile) {
  credtest::write_all(target, "previous");
  // Without identifiers the write is refused before anything touches the directory.
  EXPECT_EQ(cs::write_payload(target, "p", MachineIds{}).error(),
            "no machine identifiers available");
  expect_previous_kept("previous");

  // write: the file-size limit stops the write part-way.
  std::expected<void, std::string> short_write;
  {
    // The limit is scoped so it is lifted before the checks below read files. The write stops
    // part-way, and the error names the temporary path and passes on the system's own text and
    // error number.
    credtest::SmallFileSizeLimit limit;
    short_write = cs::write_payload(target, std::string(4096, 'x'), kBoth);
  }
  ASSERT_FALSE(short_write);
  EXPECT_TRUE(short_write.error().starts_with("write " + temporary_prefix()))
      << short_write.error();
  EXPECT_TRUE(short_write.error().ends_with(": File too large (os error 27)"))
      << short_write.error();
  expect_previous_kept("previous");
}

TEST_F(AtomicWriteTest, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  // A non-empty directory at the target path makes the final rename fail. The error names both
  // paths, the directory survives, and the temporary is removed.
  std::filesystem::create_directories(target / "occupied");
  auto renamed = cs::write_payload(target, "p", kBoth);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().starts_with("rename " + temporary_prefix())) << renamed.error();
  EXPECT_NE(renamed.error().find(" -> " + target.string() + ": "), std::string::npos)
      << renamed.error();
  EXPECT_TRUE(std::filesystem::is_directory(target / "occupied"));
  EXPECT_EQ(beside_target(), std::vector<std::string>{});
}

// The reader takes files up to kMaxFileSize; the writer seals nothing that would not open again.
TEST_F(AtomicWriteTest, NothingIsSealedThatTheReaderWouldRefuse) {
  // largest_fitting finds the largest plaintext whose sealed form is no bigger than kMaxFileSize.
  // That plaintext must write and open again, while one more byte is refused before writing, with
  // the sealed size in the error. That size is the limit file's size plus 4, since the extra byte
  // adds one more Base64 group of four characters.
  const std::size_t largest = credtest::largest_fitting(
      [](std::size_t n) { return sealed(std::string(n, 'x')).size() <= cs::kMaxFileSize; },
      cs::kMaxFileSize);
  ASSERT_GT(largest, 700'000u);
  ASSERT_TRUE(cs::write_payload(target, std::string(largest, 'x'), kBoth));
  const std::string at_the_limit = credtest::read_all(target);
  EXPECT_LE(at_the_limit.size(), cs::kMaxFileSize);
  EXPECT_GT(at_the_limit.size(), cs::kMaxFileSize - 4);  // Base64 grows in steps of 4
  EXPECT_EQ(cs::open(at_the_limit, kBoth)->plaintext.size(), largest);

  auto over = cs::write_payload(target, std::string(largest + 1, 'x'), kBoth);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "credentials too large: sealed they take " +
                              std::to_string(at_the_limit.size() + 4) +
                              " bytes, the store reads back at most 1048576");
  expect_previous_kept(at_the_limit);
}

}  // namespace
