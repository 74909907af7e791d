// Publishing the flash map table's entries, and the flash-map file's data, as HOBs.
#pragma once
#include "FlashMap.h"

// One HOB per entry of Kind 0 (flash map HOB) or 1 (area HOB), in table order;
// other kinds are passed over, and so are entries that would run past the flash
// window. EFI_SUCCESS, or CreateHob's error when an area HOB cannot be made (the
// rest of the table is then left unpublished). A flash map HOB that cannot be
// made only leaves its own entry out.
EFI_STATUS PublishFlashMapHobs(UINT32 FlashMap);

// The file-data HOB (gFlashMapFileGuid, 12-byte payload). A failure is not reported.
VOID PublishFileDataHob(UINT64 Base, UINT32 Size);
