// The raw scan's two baselines, over the same window as the module's scan.
// The fair baseline: the 5-byte compares at the addresses the scan visits,
// straight from host memory, the second half only where the first matches.
// The floor: one byte loaded per address, which rules out all but a '_'. Kept
// out of line so that callgrind can count each on its own.
#pragma once

#include <cstdint>
#include <cstring>

#include "flash/FlashWindow.h"
#include "startup/Startup.h"

namespace portolan::bench {

[[gnu::noinline]] inline std::uint32_t FairScan(const portolan::host::FlashWindow &W, std::uint32_t BootFv) {
  for (std::uint32_t A = BootFv; A > FLASH_SEARCH_FLOOR; A -= RAW_SCAN_STEP) {
    const std::uint8_t *P = W.At(A);
    if (P != nullptr && std::memcmp(P, "_FLAS", 5) == 0 && std::memcmp(P + 5, "H_MAP", 5) == 0) {
      return A;
    }
  }
  return 0;
}

[[gnu::noinline]] inline std::uint32_t FloorScan(const portolan::host::FlashWindow &W, std::uint32_t BootFv) {
  std::uint32_t Hits = 0;
  for (std::uint32_t A = BootFv; A > FLASH_SEARCH_FLOOR; A -= RAW_SCAN_STEP) {
    Hits += *W.At(A) == '_';
  }
  return Hits;
}

}  // namespace portolan::bench
