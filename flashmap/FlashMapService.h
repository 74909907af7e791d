// SPDX-License-Identifier: Apache-2.0
// The flash map PPI as the module installs it: constant data in the image.
#pragma once
#include "FlashMapPpi.h"

extern const FLASH_MAP_PPI gFlashMapPpi;
extern const EFI_PEI_PPI_DESCRIPTOR gFlashMapPpiDescriptor;

// The first flash map record of AreaType: EFI_SUCCESS with *NumEntries and
// *Entries (pointing into the HOB) set; EFI_NOT_FOUND with both untouched;
// EFI_INVALID_PARAMETER for a null NumEntries or Entries.
EFI_STATUS EFIAPI FindAreaEntries(CONST EFI_PEI_SERVICES **PeiServices, FLASH_MAP_PPI *This, UINT8 AreaType,
                                  EFI_GUID *AreaTypeGuid, UINT32 *NumEntries, FLASH_AREA_ENTRY **Entries);
