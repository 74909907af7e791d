// The usual test set-up: a flash image mapped at the top of 4 GiB and an
// emulated PEI Foundation, both active, so module code runs as under firmware.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "PiHob.h"
#include "flash/FlashWindow.h"
#include "foundation/Foundation.h"

namespace portolan::test {

struct Harness {
  // Maps Image (a multiple of 4 KiB, at most 16 MiB) and makes a Foundation
  // from Config; activates both. Throws host::FlashWindowError for a bad size.
  explicit Harness(std::span<const std::uint8_t> Image, host::FoundationConfig Config = {});

  host::Foundation &Foundation() { return Pei; }
  const host::Foundation &Foundation() const { return Pei; }
  host::FlashWindow &Flash() { return Window; }

  // PeimEntry run under this Foundation, as the PEI dispatcher calls it.
  EFI_STATUS RunEntry();

  // The HobLength bytes of Hob, generic header included.
  static std::vector<std::uint8_t> HobBytes(const EFI_HOB_GENERIC_HEADER *Hob);

  host::FlashWindow Window;
  host::Foundation Pei;
};

// The HobLength bytes of Hob, generic header included (same as Harness::HobBytes).
std::vector<std::uint8_t> HobBytesOf(const EFI_HOB_GENERIC_HEADER *Hob);

// The GUID-extension HOBs of the list in list order; only those named Name
// when Name is given.
std::vector<const EFI_HOB_GUID_TYPE *> GuidHobs(const host::Foundation &Pei, const EFI_GUID *Name = nullptr);

// The Names of the GUID-extension HOBs in list order, in registry form
// ("b091e7d2-05a0-4198-94f0-74b7b8c55459").
std::vector<std::string> GuidHobNames(const host::Foundation &Pei);

}  // namespace portolan::test
