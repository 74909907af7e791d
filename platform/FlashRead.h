// Copying reads of flash: flash data sit at any alignment, so fields are copied
// into locals rather than read through typed pointers.
#pragma once
#include "Platform.h"
#include "../support/Memory.h"

// Copies Length bytes at Address into Dest. FALSE, and nothing copied, when the
// range is not wholly inside the flash window.
inline BOOLEAN FlashRead(UINT32 Address, VOID *Dest, UINT32 Length) {
  CONST VOID *Src = FlashRange(Address, Length);
  if (Src == nullptr) {
    return FALSE;
  }
  MemCopy(Dest, Src, Length);
  return TRUE;
}

inline BOOLEAN FlashRead16(UINT32 Address, UINT16 *Value) { return FlashRead(Address, Value, sizeof(*Value)); }
inline BOOLEAN FlashRead32(UINT32 Address, UINT32 *Value) { return FlashRead(Address, Value, sizeof(*Value)); }
inline BOOLEAN FlashRead64(UINT32 Address, UINT64 *Value) { return FlashRead(Address, Value, sizeof(*Value)); }
