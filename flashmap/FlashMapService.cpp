// The flash map PPI: looks up flash areas by type in the flash map HOBs.
#include "FlashMapService.h"
#include "../support/Hob.h"
#include "../support/Memory.h"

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

  for (EFI_HOB_GUID_TYPE *Hob = FindGuidHob(&gFlashMapHobGuid, HobListHead()); Hob != nullptr;
       Hob = FindGuidHob(&gFlashMapHobGuid, HobAfter(Hob))) {
    // A HOB of that name too short for a record is some other module's, not a flash area.
    if (Hob->Header.HobLength < FLASH_AREA_HOB_LENGTH) {
      continue;
    }
    UINT8 *Record = (UINT8 *)(Hob + 1);
    if (Record[OFFSET_OF(FLASH_AREA_RECORD, AreaType)] != AreaType) {
      continue;
    }
    UINT32 Count;
    MemCopy(&Count, Record + OFFSET_OF(FLASH_AREA_RECORD, NumEntries), sizeof(Count));
    *NumEntries = Count;
    *Entries = (FLASH_AREA_ENTRY *)(Record + OFFSET_OF(FLASH_AREA_RECORD, Entries));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
