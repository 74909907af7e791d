// The module's entry: find the flash map, then publish what the module offers.
#include "Startup.h"
#include "FlashMap.h"
#include "../config/ConfigService.h"
#include "../flashmap/FlashMapHobs.h"
#include "../flashmap/FlashMapService.h"
#include "../platform/Platform.h"
#include "../support/Hob.h"
#include "../support/Memory.h"

extern "C" EFI_STATUS EFIAPI PeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  (VOID) PeiServices;  // services are reached through the IDT, as everywhere else

  UINT64 FileDataBase = 0;
  UINT32 FileDataSize = 0;
  UINT32 FlashMap = FLASH_MAP_NONE;
  if (EFI_ERROR(LocateFlashMap(&FileDataBase, &FileDataSize, &FlashMap))) {
    return EFI_NOT_FOUND;
  }

  (VOID) PublishFlashMapHobs(FlashMap);  // a partly published map still serves

  EFI_STATUS Status = CheckMainVolume();
  if (EFI_ERROR(Status)) {
    return Status;
  }

  CONST EFI_PEI_SERVICES **Services = PeiServicesPtr();
  EFI_STATUS PpiStatus = (*Services)->InstallPpi(Services, &gFlashMapPpiDescriptor);
  if (EFI_ERROR(PpiStatus)) {
    return PpiStatus;
  }

  if (FileDataBase != 0 && FileDataSize != 0) {
    PublishFileDataHob(FileDataBase, FileDataSize);
  }

  VOID *HobList = HobListHead();
  if (HobList == nullptr) {
    return PpiStatus;
  }
  CONST EFI_HOB_GUID_TYPE *StoreHob = FindGuidHob(&gConfigStoreAreaGuid, HobList);
  // A HOB too short to carry a record (not one of ours) is no store area.
  if (StoreHob == nullptr || StoreHob->Header.HobLength < FLASH_AREA_HOB_LENGTH) {
    return PpiStatus;
  }
  // The record may sit at any 4-byte boundary: copy it out before reading fields.
  FLASH_AREA_RECORD Record;
  MemCopy(&Record, StoreHob + 1, sizeof(Record));
  return InstallConfigPpi(FileDataBase, FileDataSize, Record.Entries[0].Base, (UINT32)Record.Entries[0].Length);
}
