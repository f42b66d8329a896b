// Seals credential records into one file as fast as it can, for the crash-safety test, which
// kills it at random moments. Record n is record_text(n); records are written for n = start,
// start + 1, ... and "ready" goes to standard output after the first one is in place.
//
// usage: velmora_credwriter <target> <start>
#include <unistd.h>
#if defined(__linux__)
#include <signal.h>
#include <sys/prctl.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "credential_store/credential_store.hpp"
#include "credwriter/record.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velmora_credwriter <target> <start>\n");
    return 2;
  }
  // Never outlive the test that started it, even when the test itself dies.
  const pid_t parent = ::getppid();
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  const std::filesystem::path target = argv[1];
  for (long n = std::strtol(argv[2], nullptr, 10); ::getppid() == parent; ++n) {
    if (auto written =
            credential_store::write_payload(target, credwriter::record_text(n), credwriter::kIds);
        !written) {
      std::fprintf(stderr, "credwriter: %s\n", written.error().c_str());
      return 1;
    }
    if (n == std::strtol(argv[2], nullptr, 10)) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
  return 0;
}
