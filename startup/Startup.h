// SPDX-License-Identifier: Apache-2.0
// The module's entry and the steps of its start-up sequence.
#pragma once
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
// missing or damaged. Tested: the volume that the first flash map HOB of area
// type 1 names and, when MainLeftOut says that the table's first Kind 0 main
// entry got no HOB, the volume that entry of the table at FlashMap names too;
// either one damaged means recovery. With neither, nothing is tested.
// EFI_SUCCESS, or the error of SetBootMode or of installing the recovery PPI.
EFI_STATUS CheckMainVolume(UINT32 FlashMap, BOOLEAN MainLeftOut);

extern "C" EFI_STATUS EFIAPI PeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);
