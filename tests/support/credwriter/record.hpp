#pragma once
// The records the crash-safety writer seals: about 300 bytes each, told apart by their number.
#include <string>

#include "machine_id/machine_id.hpp"

namespace credwriter {

inline const machine_id::MachineIds kIds{"3d1219c7c4c5404aaa1f6d2a48adfda4", "crash-host"};

inline std::string record_text(long n) {
  const std::string seq = std::to_string(n);
  return R"({"token":"tok-)" + seq + "-" + std::string(200, 'k') + R"(","session":"user-)" + seq +
         R"(@example.com","org_slug":"acme","device_id":"dev-)" + seq + R"("})";
}

}  // namespace credwriter
