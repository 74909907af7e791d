// SPDX-License-Identifier: Apache-2.0
// The work FindAreaEntries is obliged to do, written plainly in host C++: the
// HOB list from the head GetHobList gives (reached through the services pointer
// below the IDT, as the module reaches it), its end from the PHIT when the head
// is one, each HOB's length checked against the end and its header, and the
// first GUID HOB named gFlashMapHobGuid, long enough for a record, of the asked
// AreaType; then the two out-values. Kept out of line so that callgrind can
// count it on its own, and called as the PPI function is: through an interface,
// with its six arguments, EFIAPI. On the x86-64 host that is the Microsoft
// convention, whose callee keeps xmm6-15 across the call to PeiServicesPtr that
// both make.
#pragma once

#include <cstdint>
#include <cstring>

#include "FlashMap.h"
#include "FlashMapPpi.h"
#include "PiHob.h"
#include "platform/Platform.h"

namespace portolan::bench {

[[gnu::noinline]] inline EFI_STATUS EFIAPI FairFindArea(const EFI_PEI_SERVICES **, FLASH_MAP_PPI *,
                                                        std::uint8_t AreaType, EFI_GUID *, UINT32 *NumEntries,
                                                        FLASH_AREA_ENTRY **Entries) {
  if (NumEntries == nullptr || Entries == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_PEI_SERVICES **Services = PeiServicesPtr();
  VOID *List = nullptr;
  (*Services)->GetHobList(Services, &List);
  const auto *P = static_cast<const std::uint8_t *>(List);
  if (P == nullptr) return EFI_NOT_FOUND;
  const auto *Phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(P);
  // A list whose head is no PHIT has no recorded end: only the top of the
  // address space bounds it.
  const bool HasEnd = Phit->Header.HobType == EFI_HOB_TYPE_HANDOFF &&
                      Phit->Header.HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE) && Phit->EfiEndOfHobList != 0;
  const auto End = HasEnd ? static_cast<std::uintptr_t>(Phit->EfiEndOfHobList) : ~std::uintptr_t{0};
  for (;;) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(P);
    const std::uint16_t Length = Header->HobLength;
    if (reinterpret_cast<std::uintptr_t>(P) >= End || Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
        Length < sizeof(EFI_HOB_GENERIC_HEADER) || Length > End - reinterpret_cast<std::uintptr_t>(P)) {
      return EFI_NOT_FOUND;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Length >= FLASH_AREA_HOB_LENGTH &&
        std::memcmp(P + 8, &gFlashMapHobGuid, sizeof(EFI_GUID)) == 0 &&
        P[sizeof(EFI_HOB_GUID_TYPE) + OFFSET_OF(FLASH_AREA_RECORD, AreaType)] == AreaType) {
      const std::uint8_t *Record = P + sizeof(EFI_HOB_GUID_TYPE);
      std::memcpy(NumEntries, Record + OFFSET_OF(FLASH_AREA_RECORD, NumEntries), sizeof(*NumEntries));
      *Entries = reinterpret_cast<FLASH_AREA_ENTRY *>(const_cast<std::uint8_t *>(Record) +
                                                      OFFSET_OF(FLASH_AREA_RECORD, Entries));
      return EFI_SUCCESS;
    }
    P += Length;
  }
}

// The baseline behind the same interface as the module's search.
inline constexpr FLASH_MAP_PPI kFairFlashMapPpi = {FairFindArea};

}  // namespace portolan::bench
