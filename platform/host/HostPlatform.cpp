// SPDX-License-Identifier: Apache-2.0
// Host stand-in for the hardware. The only module-side code with writable
// state: it plays the role of the IDTR and of the flash chip's address decoder.
#include "platform/host/HostPlatform.h"
#include "Unaligned.h"

namespace {
struct HostMachine {
  CONST UINT8 *Image;
  UINT32 Base;
  UINT32 Size;
  CONST VOID *IdtBase;
  UINT64 BytesRequested;
};
HostMachine gMachine;
}  // namespace

BOOLEAN HostSetFlashWindow(CONST UINT8 *Image, UINT32 Size) {
  BOOLEAN Refused = Size > FLASH_WINDOW_END - HOST_FLASH_WINDOW_FLOOR;
  if (Refused) {
    Size = 0;
  }
  gMachine.Image = Size == 0 ? nullptr : Image;
  gMachine.Size = gMachine.Image == nullptr ? 0 : Size;
  gMachine.Base = gMachine.Size == 0 ? 0 : (UINT32)(FLASH_WINDOW_END - Size);
  return !Refused;
}

UINT32 HostFlashWindowBase(VOID) { return gMachine.Base; }
UINT32 HostFlashWindowSize(VOID) { return gMachine.Size; }
CONST UINT8 *HostFlashWindowImage(VOID) { return gMachine.Image; }

VOID HostSetIdtBase(CONST VOID *Base) { gMachine.IdtBase = Base; }

UINT64 HostFlashBytesRequested(VOID) { return gMachine.BytesRequested; }
VOID HostResetFlashCounters(VOID) { gMachine.BytesRequested = 0; }

CONST EFI_PEI_SERVICES **PeiServicesPtr(VOID) {
  if (gMachine.IdtBase == nullptr) {
    return nullptr;
  }
  CONST UINT8 *Slot = (CONST UINT8 *)gMachine.IdtBase - sizeof(CONST EFI_PEI_SERVICES **);
  return ReadUnaligned<CONST EFI_PEI_SERVICES **>(Slot);
}

CONST VOID *FlashRange(UINT64 Address, UINT32 Length) {
  if (gMachine.Size == 0 || Address < gMachine.Base) {
    return nullptr;
  }
  // The window ends at 4 GiB, so this also refuses any address at or past it.
  UINT64 Offset = Address - gMachine.Base;
  if (Offset >= gMachine.Size || Length > gMachine.Size - Offset) {
    return nullptr;
  }
  gMachine.BytesRequested += Length;
  return gMachine.Image + Offset;
}

UINT32 HostFlashAddressOf(CONST VOID *Pointer) {
  CONST UINT8 *P = (CONST UINT8 *)Pointer;
  if (gMachine.Size == 0 || P < gMachine.Image || P >= gMachine.Image + gMachine.Size) {
    return 0;
  }
  return gMachine.Base + (UINT32)(P - gMachine.Image);
}
