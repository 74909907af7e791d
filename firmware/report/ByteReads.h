// SPDX-License-Identifier: Apache-2.0
// Flash and RAM read a byte at a time, little-endian: fields in flash lie at
// any alignment, and a volatile read is never merged into a wider one.
#pragma once
#include "Base.h"

inline UINT8 Read8(UINT32 Address) { return *(volatile CONST UINT8 *)(UINTN)Address; }
inline UINT16 Read16(UINT32 Address) { return (UINT16)(Read8(Address) | (Read8(Address + 1) << 8)); }
inline UINT32 Read24(UINT32 Address) { return Read16(Address) | ((UINT32)Read8(Address + 2) << 16); }
inline UINT32 Read32(UINT32 Address) { return Read16(Address) | ((UINT32)Read16(Address + 2) << 16); }
inline UINT64 Read64(UINT32 Address) { return Read32(Address) | ((UINT64)Read32(Address + 4) << 32); }
