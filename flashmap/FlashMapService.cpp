// SPDX-License-Identifier: Apache-2.0
// The flash map PPI: looks up flash areas by type in the flash map HOBs.
#include "flashmap/FlashMapService.h"
#include "flashmap/AreaRecordSearch.h"
#include "support/Memory.h"
#include "Unaligned.h"

// Constant data: the module executes in place, so the interface and its
// descriptor live in the image's read-only data and need no start-up code.
constexpr FLASH_MAP_PPI gFlashMapPpi = {FindAreaEntries};
constexpr EFI_PEI_PPI_DESCRIPTOR gFlashMapPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gFlashMapPpiGuid,
    const_cast<FLASH_MAP_PPI *>(&gFlashMapPpi)};

EFI_STATUS EFIAPI FindAreaEntries(CONST EFI_PEI_SERVICES **PeiServices, FLASH_MAP_PPI *This, UINT8 AreaType,
                                  EFI_GUID *AreaTypeGuid, UINT32 *NumEntries, FLASH_AREA_ENTRY **Entries) {
  (VOID) PeiServices;
  (VOID) This;
  (VOID) AreaTypeGuid;  // the type alone selects the area, 0xFE included
  // In PEI nothing guards address 0: a null out-pointer would be written through.
  if (NumEntries == nullptr || Entries == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8 *Record = FindAreaRecord(&gFlashMapHobGuid, AreaType);
  if (Record == nullptr) {
    return EFI_NOT_FOUND;
  }
  *NumEntries = ReadUnaligned32(Record + OFFSET_OF(FLASH_AREA_RECORD, NumEntries));
  *Entries = (FLASH_AREA_ENTRY *)(Record + OFFSET_OF(FLASH_AREA_RECORD, Entries));
  return EFI_SUCCESS;
}
