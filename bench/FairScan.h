// SPDX-License-Identifier: Apache-2.0
// The raw scan's two baselines, over the same window as the module's scan.
// Both take the window as the module may: the span from the lowest address
// scanned up to the boot volume's 10 bytes is bounded once, then read in
// place; only a span the window does not hold is bounded address by address.
// The fair baseline: the 5-byte compares at the addresses the scan visits, the
// second half only where the first matches. The floor: one byte loaded per
// address, the first '_' taken for the table. Kept out of line so that callgrind
// can count each on its own.
#pragma once

#include <cstdint>
#include <cstring>

#include "FlashMap.h"
#include "flash/FlashWindow.h"
#include "platform/Platform.h"
#include "startup/Startup.h"

namespace portolan::bench {

// The scan's lowest address below BootFv.
inline std::uint32_t ScanLowest(std::uint32_t BootFv) {
  return BootFv - (BootFv - FLASH_SEARCH_FLOOR - 1) / RAW_SCAN_STEP * RAW_SCAN_STEP;
}

// The bytes from the lowest address scanned to the boot volume's 10, or null
// when the window does not hold them all.
inline const std::uint8_t *ScanSpan(const portolan::host::FlashWindow &W, std::uint32_t BootFv) {
  const std::uint32_t Lowest = ScanLowest(BootFv);
  if (Lowest < W.Base() || std::uint64_t{BootFv} + FLASH_MAP_SIGNATURE_SIZE > std::uint64_t{W.Base()} + W.Size()) {
    return nullptr;
  }
  return W.Data() + (Lowest - W.Base());
}

// The 10 bytes at Address: in the span when there is one, else bounded on their own.
inline const std::uint8_t *ScanAt(const portolan::host::FlashWindow &W, const std::uint8_t *Span, std::uint32_t Lowest,
                                  std::uint32_t Address) {
  if (Span != nullptr) return Span + (Address - Lowest);
  // The window ends at 4 GiB: below it, its base is the one bound left.
  return std::uint64_t{Address} + FLASH_MAP_SIGNATURE_SIZE <= FLASH_WINDOW_END ? W.At(Address) : nullptr;
}

[[gnu::noinline]] inline std::uint32_t FairScan(const portolan::host::FlashWindow &W, std::uint32_t BootFv) {
  const std::uint8_t *Span = ScanSpan(W, BootFv);
  const std::uint32_t Lowest = ScanLowest(BootFv);
  for (std::uint32_t A = BootFv; A > FLASH_SEARCH_FLOOR; A -= RAW_SCAN_STEP) {
    const std::uint8_t *P = ScanAt(W, Span, Lowest, A);
    if (P != nullptr && std::memcmp(P, "_FLAS", 5) == 0 && std::memcmp(P + 5, "H_MAP", 5) == 0) {
      return A;
    }
  }
  return 0;
}

[[gnu::noinline]] inline std::uint32_t FloorScan(const portolan::host::FlashWindow &W, std::uint32_t BootFv) {
  const std::uint8_t *Span = ScanSpan(W, BootFv);
  const std::uint32_t Lowest = ScanLowest(BootFv);
  for (std::uint32_t A = BootFv; A > FLASH_SEARCH_FLOOR; A -= RAW_SCAN_STEP) {
    const std::uint8_t *P = ScanAt(W, Span, Lowest, A);
    if (P != nullptr && *P == '_') {
      return A;
    }
  }
  return 0;
}

}  // namespace portolan::bench
