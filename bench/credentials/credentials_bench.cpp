// Sealing and opening a typical credential record (about 300 bytes, two identifiers) against
// one raw AES-256-GCM encryption of the same bytes, measured in one run and printed as ratios.
// A seal is one payload encryption plus, per identifier, an HKDF and a key wrap, three random
// draws and the Base64/JSON framing; an open is the same work in reverse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "credential_store/credential_store.hpp"
#include "keychain/keychain.hpp"
#include "util/crypto.hpp"

#include "../support/timings.hpp"

namespace {

const machine_id::MachineIds kIds{"3d1219c7c4c5404aaa1f6d2a48adfda4", "build-host.example.org"};

const std::string& record() {
  static const std::string text =
      keychain::encode_credentials({.token = "dt_" + std::string(160, 'x'),
                                    .session = "ann.example@example.com",
                                    .mode = "platform",
                                    .org_slug = "acme-robotics",
                                    .device_id = "0f6f3a2c-7d1e-4b8a-9c4d-5e6f7a8b9c0d"});
  return text;
}

void BM_Seal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(credential_store::seal(record(), kIds));
}

void BM_Open(benchmark::State& state) {
  const std::string file = *credential_store::seal(record(), kIds);
  for (auto _ : state) benchmark::DoNotOptimize(credential_store::open(file, kIds));
}

void BM_RawAesGcm(benchmark::State& state) {
  const util::Bytes key(32, 0x11), nonce(12, 0x22);
  const std::string label(credential_store::kPayloadLabel);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        util::aes256gcm_seal(key, nonce, util::as_bytes(record()), util::as_bytes(label)));
  }
}

BENCHMARK(BM_Seal);
BENCHMARK(BM_Open);
BENCHMARK(BM_RawAesGcm);

}  // namespace

int main(int argc, char** argv) {
  const auto ns = bench::run_benchmarks(&argc, argv);
  const double baseline = bench::time_of(ns, "BM_RawAesGcm");
  if (baseline <= 0) return 0;
  std::printf(
      "\n%zu-byte record, two identifiers, against one raw AES-256-GCM encryption (%.0f ns):\n",
      record().size(), baseline);
  for (const char* name : {"BM_Seal", "BM_Open"}) {
    const double time = bench::time_of(ns, name);
    if (time <= 0) continue;
    std::printf("  %-8s %9.0f ns  %6.1fx\n", name + 3, time, time / baseline);
  }
  return 0;
}
