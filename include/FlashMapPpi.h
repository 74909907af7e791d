// SPDX-License-Identifier: Apache-2.0
// FLASH_MAP_PPI: other PEI modules look up flash areas by type through it.
#pragma once
#include "FlashMap.h"
#include "PiPeiServices.h"

struct FLASH_MAP_PPI;

// Finds the earliest flash map HOB whose AreaType matches. EFI_SUCCESS: *NumEntries
// and *Entries (pointing into the HOB list) written. EFI_NOT_FOUND: both left untouched.
typedef EFI_STATUS(EFIAPI *FLASH_MAP_FIND_AREA_ENTRIES)(CONST EFI_PEI_SERVICES **PeiServices, FLASH_MAP_PPI *This,
                                                        UINT8 AreaType, EFI_GUID *AreaTypeGuid, UINT32 *NumEntries,
                                                        FLASH_AREA_ENTRY **Entries);

struct FLASH_MAP_PPI {
  FLASH_MAP_FIND_AREA_ENTRIES FindAreaEntries;
};
