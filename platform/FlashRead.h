// SPDX-License-Identifier: Apache-2.0
// Copying reads of flash: flash data sit at any alignment, so fields are copied
// into locals rather than read through typed pointers.
#pragma once
#include "Unaligned.h"
#include "platform/Platform.h"

// Copies Length bytes at Address into Dest. FALSE, and nothing copied, when the
// range is not wholly inside the flash window (FlashRange's bounds).
BOOLEAN FlashRead(UINT64 Address, VOID *Dest, UINT32 Length);

// FlashRange of the Length bytes Offset bytes above Base, the sum taken in 64
// bits so that it cannot wrap. Out of line: a caller passes two 32-bit words
// rather than carrying the 64-bit sum itself.
CONST VOID *FlashRangeAt(UINT32 Base, UINT32 Offset, UINT32 Length);

// The field at Src, which the window granted (or null: FALSE), copied into
// *Value.
template <typename FIELD>
BOOLEAN CopyGrantedField(CONST VOID *Src, FIELD *Value) {
  if (Src == nullptr) {
    return FALSE;
  }
  *Value = ReadUnaligned<FIELD>(Src);
  return TRUE;
}

// FlashRead of one field, or of a packed run of them, inline: the window's one
// check, then moves.
template <typename FIELD>
BOOLEAN FlashReadField(UINT64 Address, FIELD *Value) {
  return CopyGrantedField(FlashRange(Address, sizeof(*Value)), Value);
}

// FlashReadField of the field Offset bytes above Base (FlashRangeAt's bounds).
template <typename FIELD>
BOOLEAN FlashReadFieldAt(UINT32 Base, UINT32 Offset, FIELD *Value) {
  return CopyGrantedField(FlashRangeAt(Base, Offset, sizeof(*Value)), Value);
}

inline BOOLEAN FlashRead16(UINT64 Address, UINT16 *Value) { return FlashReadField(Address, Value); }
inline BOOLEAN FlashRead32(UINT64 Address, UINT32 *Value) { return FlashReadField(Address, Value); }
inline BOOLEAN FlashRead64(UINT64 Address, UINT64 *Value) { return FlashReadField(Address, Value); }
