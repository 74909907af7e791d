// SPDX-License-Identifier: Apache-2.0
#include "platform/FlashRead.h"

BOOLEAN FlashRead(UINT64 Address, VOID *Dest, UINT32 Length) {
  CONST UINT8 *Src = (CONST UINT8 *)FlashRange(Address, Length);
  if (Src == nullptr) {
    return FALSE;
  }
  // Flash never overlaps a local, so a forward copy will do; support's
  // MemCopy lies a layer above the platform.
  UINT8 *D = (UINT8 *)Dest;
  for (UINT32 Index = 0; Index < Length; Index++) {
    D[Index] = Src[Index];
  }
  return TRUE;
}

__attribute__((noinline)) CONST VOID *FlashRangeAt(UINT32 Base, UINT32 Offset, UINT32 Length) {
  return FlashRange((UINT64)Base + Offset, Length);
}
