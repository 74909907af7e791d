#include "fv/Signatures.h"
#include "platform/FlashRead.h"
#include "support/Memory.h"

namespace {

// The table's signature is compared in two halves, "_FLAS" then "H_MAP": the
// first rules out nearly every address, so the second is rarely read.
constexpr UINT32 kSignatureHalf = FLASH_MAP_SIGNATURE_SIZE / 2;

// Half 0 or 1 of the ten readable bytes at Bytes against the signature's.
BOOLEAN HalfMatches(CONST UINT8 *Bytes, UINTN Half) {
  CONST CHAR8 *Signature = FLASH_MAP_SIGNATURE;
  return MemCompare(Bytes + Half * kSignatureHalf, Signature + Half * kSignatureHalf, kSignatureHalf) == 0;
}

}  // namespace

BOOLEAN IsVolumeAt(UINT64 Volume) {
  UINT32 Signature;
  return FlashRead32(Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature), &Signature) &&
         Signature == EFI_FVH_SIGNATURE;
}

BOOLEAN IsFlashMapSignature(CONST UINT8 *Bytes) { return HalfMatches(Bytes, 0) && HalfMatches(Bytes, 1); }
