// SPDX-License-Identifier: Apache-2.0
// The module's entry: find the flash map, then publish what the module offers.
#include "startup/Startup.h"
#include "FlashMap.h"
#include "config/ConfigService.h"
#include "flashmap/AreaRecordSearch.h"
#include "flashmap/FlashMapHobs.h"
#include "flashmap/FlashMapService.h"
#include "platform/Platform.h"

extern "C" EFI_STATUS EFIAPI PeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  (VOID) PeiServices;  // services are reached through the IDT, as everywhere else

  UINT64 FileDataBase = 0;
  UINT32 FileDataSize = 0;
  UINT32 FlashMap = FLASH_MAP_NONE;
  if (EFI_ERROR(LocateFlashMap(&FileDataBase, &FileDataSize, &FlashMap))) {
    return EFI_NOT_FOUND;
  }

  // Only the low half is ever written, and the search starts it at 0.
  UINT32 FileData = (UINT32)FileDataBase;

  BOOLEAN MainLeftOut;
  (VOID) PublishFlashMapHobs(FlashMap, &MainLeftOut);  // a partly published map still serves

  EFI_STATUS Status = CheckMainVolume(FlashMap, MainLeftOut);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  CONST EFI_PEI_SERVICES **Services = PeiServicesPtr();
  EFI_STATUS PpiStatus = (*Services)->InstallPpi(Services, &gFlashMapPpiDescriptor);
  if (EFI_ERROR(PpiStatus)) {
    return PpiStatus;
  }

  if (FileData != 0 && FileDataSize != 0) {
    PublishFileDataHob(FileData, FileDataSize);
  }

  CONST UINT8 *StoreArea = FindAreaRecord(&gConfigStoreAreaGuid, FLASH_AREA_TYPE_ANY);
  if (StoreArea == nullptr) {
    return PpiStatus;  // a null list, or no store area
  }
  UINT64 PrimaryBase;
  UINT64 PrimaryLength;
  ReadAreaRange(StoreArea, &PrimaryBase, &PrimaryLength);
  return InstallConfigPpi(FileData, FileDataSize, PrimaryBase, (UINT32)PrimaryLength);
}
