// Copying reads of flash: flash data sit at any alignment, so fields are copied
// into locals rather than read through typed pointers.
#pragma once
#include "platform/Platform.h"

// Copies Length bytes at Address into Dest. FALSE, and nothing copied, when the
// range is not wholly inside the flash window (FlashRange's bounds).
BOOLEAN FlashRead(UINT64 Address, VOID *Dest, UINT32 Length);

inline BOOLEAN FlashRead16(UINT64 Address, UINT16 *Value) { return FlashRead(Address, Value, sizeof(*Value)); }
inline BOOLEAN FlashRead32(UINT64 Address, UINT32 *Value) { return FlashRead(Address, Value, sizeof(*Value)); }
inline BOOLEAN FlashRead64(UINT64 Address, UINT64 *Value) { return FlashRead(Address, Value, sizeof(*Value)); }
