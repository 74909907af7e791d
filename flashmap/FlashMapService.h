// The flash map PPI as the module installs it: constant data in the image.
#pragma once
#include "FlashMapPpi.h"

extern const FLASH_MAP_PPI gFlashMapPpi;
extern const EFI_PEI_PPI_DESCRIPTOR gFlashMapPpiDescriptor;

EFI_STATUS EFIAPI FindAreaEntries(CONST EFI_PEI_SERVICES **PeiServices, FLASH_MAP_PPI *This, UINT8 AreaType,
                                  EFI_GUID *AreaTypeGuid, UINT32 *NumEntries, FLASH_AREA_ENTRY **Entries);
