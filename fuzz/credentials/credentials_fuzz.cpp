// The readers of the two files the shell keeps for itself, fed arbitrary bytes: the sealed
// credential file (envelope and plaintext) and the local state file. None may crash, and
// whatever they accept must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credential_store/credential_store.hpp"
#include "keychain/keychain.hpp"
#include "local_state/local_state.hpp"

namespace {

const machine_id::MachineIds kIds{"UUID-FUZZ", "fuzz-host"};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto opened = credential_store::open(text, kIds)) {
    check(opened->wrap_ids.size() >= 1);
  }
  if (auto envelope = credential_store::decode_envelope(text)) {
    check(credential_store::decode_envelope(credential_store::encode_envelope(*envelope)) ==
          *envelope);
  }
  if (auto credentials = keychain::decode_credentials(text)) {
    check(keychain::decode_credentials(keychain::encode_credentials(*credentials)) == *credentials);
  }
  if (auto state = local_state::decode(text)) {
    check(local_state::decode(local_state::encode(*state)) == *state);
  }
  return 0;
}
