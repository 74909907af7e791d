// SPDX-License-Identifier: Apache-2.0
// The search for the flash map table: the fixed volume, the volumes below the
// boot volume, then a raw scan of the flash window.
#include "startup/Startup.h"
#include "FlashMap.h"
#include "fv/FvWalk.h"
#include "fv/Signatures.h"
#include "platform/FlashRead.h"
#include "platform/Platform.h"
#include "Unaligned.h"

namespace {

// FvLength and Signature lie side by side: the window holds both exactly when
// it holds the bytes from the one to the other.
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature) ==
                  OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength) + sizeof(UINT64),
              "FvLength, then Signature");

BOOLEAN FindInVolume(UINT32 Volume, UINT64 *FileDataBase, UINT32 *FileDataSize, UINT32 *FlashMap) {
  // A volume whose "_FVH" word is in place and readable, with its FvLength.
  CONST UINT8 *Fields = (CONST UINT8 *)FlashRangeAt(Volume, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength),
                                                    sizeof(UINT64) + sizeof(UINT32));
  if (Fields == nullptr || !IsVolumeSignature(Fields + sizeof(UINT64))) {
    return FALSE;
  }
  return FindFlashMapInFv(Volume, ReadUnaligned64(Fields), FileDataBase, FileDataSize, FlashMap) == EFI_SUCCESS &&
         *FlashMap != FLASH_MAP_NONE;
}

// The boot volume's base from FfsFindNextVolume; 0 when the call fails or
// the handle is no address inside the flash window: then nothing below it is
// searched (the stages would only read unmapped addresses, or wrap).
UINT32 BootVolume(VOID) {
  CONST EFI_PEI_SERVICES **Services = PeiServicesPtr();
  EFI_PEI_FV_HANDLE Handle = nullptr;
  if (EFI_ERROR((*Services)->FfsFindNextVolume(Services, 0, &Handle))) {
    return 0;
  }
  UINTN Address = (UINTN)Handle;
  if (FlashRange(Address, 0) == nullptr) {
    return 0;
  }
  return (UINT32)Address;
}

// Stage 3: the first "_FLASH_MAP" from BootFv down, at whole RAW_SCAN_STEPs
// strictly above the floor. The span the scan covers is asked of the window
// once and compared in place; a span that leaves the window (a window smaller
// than the search, or a BootFv within 10 bytes of 4 GiB) is asked for address
// by address, and an address whose 10 bytes are not all inside matches nothing.
BOOLEAN RawScan(UINT32 BootFv, UINT32 *FlashMap) {
  // BootFv lies above the floor, so Lowest does too and the span is under 8 MiB.
  CONST UINT32 Lowest = BootFv - (BootFv - FLASH_SEARCH_FLOOR - 1) / RAW_SCAN_STEP * RAW_SCAN_STEP;
  CONST UINT8 *Span = (CONST UINT8 *)FlashRange(Lowest, BootFv - Lowest + FLASH_MAP_SIGNATURE_SIZE);
  for (UINT32 Address = BootFv; Address > FLASH_SEARCH_FLOOR; Address -= RAW_SCAN_STEP) {
    CONST UINT8 *At =
        Span != nullptr ? Span + (Address - Lowest) : (CONST UINT8 *)FlashRange(Address, FLASH_MAP_SIGNATURE_SIZE);
    if (At == nullptr) {
      if (Address != BootFv) {
        // The window is one range that ends at 4 GiB, and these 10 bytes lie
        // below 4 GiB: the scan has passed the window's base, as will every
        // lower address.
        return FALSE;
      }
      continue;
    }
    // The first byte alone rules out nearly every address.
    if (At[0] == (UINT8)FLASH_MAP_SIGNATURE[0] && IsFlashMapSignature(At)) {
      *FlashMap = Address;
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

EFI_STATUS LocateFlashMap(UINT64 *FileDataBase, UINT32 *FileDataSize, UINT32 *FlashMap) {
  // Stages 1 and 2 share one call of FindInVolume, which lets it stay inline:
  // the fixed volume first, then, once the boot volume is known, the volumes
  // below it.
  UINT32 Candidate = FIXED_FLASH_MAP_VOLUME;
  UINT32 BootFv = 0;  // asked for when the fixed volume has failed
  for (;;) {
    if (FindInVolume(Candidate, FileDataBase, FileDataSize, FlashMap)) {
      return EFI_SUCCESS;
    }
    if (BootFv == 0) {
      // Below the floor there is nothing to search (nor without a boot
      // volume); above it none of this wraps.
      BootFv = BootVolume();
      if (BootFv <= FLASH_SEARCH_FLOOR) {
        return EFI_NOT_FOUND;
      }
      Candidate = BootFv;
    }
    // The boot volume itself is not a candidate; 0xFF9B0000 may be walked again.
    Candidate -= VOLUME_SEARCH_STEP;
    if (Candidate <= FLASH_SEARCH_FLOOR) {
      break;
    }
  }
  return RawScan(BootFv, FlashMap) ? EFI_SUCCESS : EFI_NOT_FOUND;
}
