// SPDX-License-Identifier: Apache-2.0
#include "fv/Signatures.h"
#include "support/Memory.h"
#include "Unaligned.h"

BOOLEAN IsVolumeSignature(CONST UINT8 *Signature) { return ReadUnaligned32(Signature) == EFI_FVH_SIGNATURE; }

// One compare, which stops at the first byte that differs.
BOOLEAN IsFlashMapSignature(CONST UINT8 *Bytes) {
  return MemCompare(Bytes, FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE) == 0;
}
