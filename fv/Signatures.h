// SPDX-License-Identifier: Apache-2.0
// The two signatures the module looks for in flash: a volume's "_FVH" and the
// flash map table's "_FLASH_MAP".
#pragma once
#include "FlashMap.h"
#include "PiFirmwareVolume.h"

// TRUE when the four readable bytes at Signature, a volume header's Signature
// field, read "_FVH".
BOOLEAN IsVolumeSignature(CONST UINT8 *Signature);

// TRUE when the ten bytes at Bytes, all readable, are "_FLASH_MAP".
BOOLEAN IsFlashMapSignature(CONST UINT8 *Bytes);
