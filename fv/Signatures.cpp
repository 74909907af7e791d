#include "fv/Signatures.h"
#include "platform/FlashRead.h"
#include "support/Memory.h"

BOOLEAN IsVolumeAt(UINT64 Volume) {
  UINT32 Signature;
  return FlashRead32(Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature), &Signature) &&
         Signature == EFI_FVH_SIGNATURE;
}

// One compare, which stops at the first byte that differs.
BOOLEAN IsFlashMapSignature(CONST UINT8 *Bytes) {
  return MemCompare(Bytes, FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE) == 0;
}
