// SPDX-License-Identifier: Apache-2.0
// Publishing the flash map table's entries, and the flash-map file's data, as HOBs.
#pragma once
#include "FlashMap.h"

// One HOB per entry of Kind 0 (flash map HOB) or 1 (area HOB), in table order;
// other kinds are passed over, and so are entries that would run past the flash
// window. EFI_SUCCESS, or CreateHob's error when an area HOB cannot be made
// (EFI_OUT_OF_RESOURCES when it reports success without a HOB); the rest of the
// table is then left unpublished. A flash map HOB that cannot be
// made only leaves its own entry out. *MainLeftOut is TRUE when the table's
// first Kind 0 entry of the main area type, if it has one, got no HOB (its own
// could not be made, or an area HOB before it stopped the conversion).
EFI_STATUS PublishFlashMapHobs(UINT32 FlashMap, BOOLEAN *MainLeftOut);

// The file-data HOB (gFlashMapFileGuid, 12-byte payload). A failure is not reported.
VOID PublishFileDataHob(UINT64 Base, UINT32 Size);
