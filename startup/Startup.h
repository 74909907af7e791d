// The module's entry and the steps of its start-up sequence.
#pragma once
#include "FlashMap.h"
#include "PiPeiServices.h"

#define FIXED_FLASH_MAP_VOLUME 0xFF9B0000U
#define FLASH_SEARCH_FLOOR 0xFF800000U  // candidates must lie strictly above
#define VOLUME_SEARCH_STEP 0x10000U
#define RAW_SCAN_STEP 0x400U

// Finds the flash map table: the fixed volume, then the volumes below the boot
// volume, then a raw scan. EFI_SUCCESS with *FlashMap set, or EFI_NOT_FOUND.
// FileDataBase/FileDataSize keep what the last walk that met the flash-map file
// wrote (callers start them at 0).
EFI_STATUS LocateFlashMap(UINT64 *FileDataBase, UINT32 *FileDataSize, UINT32 *FlashMap);

// Tests the main firmware volume and switches to recovery boot mode when it is
// missing or damaged. The volume is the one Unpublished names, when the table's
// main entry got no HOB, else that of the first flash map HOB of area type 1
// (none: nothing is tested). EFI_SUCCESS, or the error of SetBootMode or of
// installing the recovery PPI.
EFI_STATUS CheckMainVolume(CONST FLASH_MAP_ENTRY *Unpublished);

extern "C" EFI_STATUS EFIAPI PeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);
