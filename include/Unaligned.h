// SPDX-License-Identifier: Apache-2.0
// Fields at any alignment. Flash data and HOB payloads sit wherever their
// producer put them, so every field the module reads or writes in place goes
// through these: a __builtin_memcpy of a fixed small size is defined at any
// alignment and compiles to plain moves on every target, never a library call.
#pragma once
#include "Base.h"

template <typename FIELD>
inline FIELD ReadUnaligned(CONST VOID *Bytes) {
  FIELD Value;
  __builtin_memcpy(&Value, Bytes, sizeof(Value));
  return Value;
}

template <typename FIELD>
inline VOID WriteUnaligned(VOID *Bytes, FIELD Value) {
  __builtin_memcpy(Bytes, &Value, sizeof(Value));
}

inline UINT16 ReadUnaligned16(CONST VOID *Bytes) { return ReadUnaligned<UINT16>(Bytes); }
inline UINT32 ReadUnaligned32(CONST VOID *Bytes) { return ReadUnaligned<UINT32>(Bytes); }
inline UINT64 ReadUnaligned64(CONST VOID *Bytes) { return ReadUnaligned<UINT64>(Bytes); }
inline VOID WriteUnaligned32(VOID *Bytes, UINT32 Value) { WriteUnaligned(Bytes, Value); }
inline VOID WriteUnaligned64(VOID *Bytes, UINT64 Value) { WriteUnaligned(Bytes, Value); }
