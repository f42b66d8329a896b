// Kills a process at random moments while it seals credential records over and over: the file
// must always open to one whole record, never an older one than before, and a later successful
// write must leave no temporary file behind.
#include <poll.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "credential_store/credential_store.hpp"
#include "support/credwriter/record.hpp"
#include "unit/credentials/support.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;

// The last record number in `file`, which must be exactly one of the writer's records.
long record_in(const fs::path& file) {
  auto opened = credential_store::open(credtest::read_all(file), credwriter::kIds);
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return -2;
  const auto at = opened->plaintext.find("dev-");
  const long n = std::stol(opened->plaintext.substr(at + 4));
  EXPECT_EQ(opened->plaintext, credwriter::record_text(n));
  return n;
}

// What a killed writer left beside `target`: anything in its folder but the target itself.
std::vector<fs::path> leftovers(const fs::path& target) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(target.parent_path()))
    if (entry.path() != target) out.push_back(entry.path());
  return out;
}

// Blocks until the child says it has written once (or closes its output).
bool wait_ready(int fd) {
  std::string seen;
  char c;
  while (seen.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;  // a generous bound, only against a hang
    if (::read(fd, &c, 1) != 1) return false;
    seen.push_back(c);
  }
  return seen == "ready\n";
}

// One writer killed `rounds` times in its own directory.
void kill_repeatedly(int rounds, unsigned seed, int* interrupted) {
  credtest::TempDir dir;
  const fs::path target = dir / "credentials.enc";
  ASSERT_TRUE(
      credential_store::write_payload(target, credwriter::record_text(0), credwriter::kIds));

  std::mt19937 random(seed);
  // A write takes a few milliseconds here, so most kills land inside one.
  std::uniform_int_distribution<int> delay_us(0, 4000);
  long last = 0;
  for (int round = 0; round < rounds; ++round) {
    util::Command command{.program = CREDWRITER_PATH,
                          .args = {target.string(), std::to_string(last + 1)},
                          .stdin_mode = util::StdinMode::Null,
                          .stdout_mode = util::StdoutMode::Piped,
                          .stderr_mode = util::StderrMode::Inherit};
    auto child = util::spawn(command);
    ASSERT_TRUE(child) << child.error();
    util::Fd out = child->take_stdout();
    const bool ready = wait_ready(out.get());
    if (ready) ::usleep(static_cast<useconds_t>(delay_us(random)));
    ASSERT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(ready) << "round " << round;
    ASSERT_TRUE(status);
    ASSERT_EQ(status->signal, 9) << status->describe();

    const long now = record_in(target);
    ASSERT_GT(now, last) << "round " << round;  // the first write completed before "ready"
    last = now;
    if (!leftovers(target).empty()) {
      ++*interrupted;
      ASSERT_TRUE(
          credential_store::write_payload(target, credwriter::record_text(last), credwriter::kIds));
      ASSERT_EQ(leftovers(target), std::vector<fs::path>{});
      ASSERT_EQ(record_in(target), last);
    }
  }
}

TEST(CredentialCrashTest, KilledWriterNeverLeavesAPartialFile) {
  constexpr int kLanes = 6, kRounds = 50;
  std::vector<int> interrupted(kLanes, 0);
  std::vector<std::thread> lanes;
  const unsigned seed = std::random_device{}();
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.emplace_back(kill_repeatedly, kRounds, seed + lane, &interrupted[lane]);
  }
  for (auto& lane : lanes) lane.join();
  // Reported, not asserted: how often a kill landed between creating and renaming the file.
  int total = 0;
  for (int n : interrupted) total += n;
  std::cout << "seed " << seed << ": kills during a write: " << total << " of " << kLanes * kRounds
            << "\n";
}

}  // namespace
