// SPDX-License-Identifier: Apache-2.0
// Memory and GUID routines. The module calls no library: these are its own.
#pragma once
#include "Guid.h"
#include "Unaligned.h"

// Copies Len bytes and returns Dest. Overlapping ranges are copied correctly:
// backwards when Dest lies above Src within the source, forwards otherwise;
// when Dest equals Src nothing is written.
VOID *MemCopy(VOID *Dest, CONST VOID *Src, UINTN Len);

// 0 when equal; otherwise A's byte minus B's byte at the first difference,
// both taken unsigned.
INTN MemCompare(CONST VOID *A, CONST VOID *B, UINTN Len);

// The offset of the first of the Len bytes at Buf that equals Byte; Len when
// none does.
UINTN MemFindByte(CONST VOID *Buf, UINTN Len, UINT8 Byte);

VOID *MemZero(VOID *Buf, UINTN Len);
VOID *MemFill(VOID *Buf, UINTN Len, UINT8 Byte);

// Word by word and inline: every HOB search compares one GUID per HOB it passes.
inline BOOLEAN GuidEquals(CONST EFI_GUID *A, CONST EFI_GUID *B) {
  CONST UINT8 *X = (CONST UINT8 *)A;
  CONST UINT8 *Y = (CONST UINT8 *)B;
  UINTN Differ = 0;
  for (UINTN At = 0; At < sizeof(EFI_GUID); At += sizeof(UINTN)) {
    UINTN WordX = ReadUnaligned<UINTN>(X + At);
    UINTN WordY = ReadUnaligned<UINTN>(Y + At);
    Differ |= WordX ^ WordY;
  }
  return Differ == 0;
}
EFI_GUID *GuidCopy(EFI_GUID *Dest, CONST EFI_GUID *Src);
