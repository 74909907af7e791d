#include "fv/Signatures.h"
#include "support/Memory.h"

BOOLEAN IsVolumeSignature(CONST UINT8 *Signature) {
  UINT32 Word;
  __builtin_memcpy(&Word, Signature, sizeof(Word));  // one load, at any alignment
  return Word == EFI_FVH_SIGNATURE;
}

// One compare, which stops at the first byte that differs.
BOOLEAN IsFlashMapSignature(CONST UINT8 *Bytes) {
  return MemCompare(Bytes, FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE) == 0;
}
