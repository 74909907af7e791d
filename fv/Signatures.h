// The two signatures the module looks for in flash: a volume's "_FVH" and the
// flash map table's "_FLASH_MAP".
#pragma once
#include "FlashMap.h"
#include "PiFirmwareVolume.h"

// TRUE when the Signature word of a volume header at Volume lies in the flash
// window and reads "_FVH". Nothing else of the header is looked at.
BOOLEAN IsVolumeAt(UINT64 Volume);

// TRUE when the ten bytes at Bytes, all readable, are "_FLASH_MAP".
BOOLEAN IsFlashMapSignature(CONST UINT8 *Bytes);
