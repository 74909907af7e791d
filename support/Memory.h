// Memory and GUID routines. The module calls no library: these are its own.
#pragma once
#include "Guid.h"

// Copies Len bytes and returns Dest. Overlapping ranges are copied correctly:
// backwards when Dest lies above Src within the source, forwards otherwise.
VOID *MemCopy(VOID *Dest, CONST VOID *Src, UINTN Len);

// 0 when equal; otherwise A's byte minus B's byte at the first difference,
// both taken unsigned.
INTN MemCompare(CONST VOID *A, CONST VOID *B, UINTN Len);

VOID *MemZero(VOID *Buf, UINTN Len);
VOID *MemFill(VOID *Buf, UINTN Len, UINT8 Byte);

BOOLEAN GuidEquals(CONST EFI_GUID *A, CONST EFI_GUID *B);
EFI_GUID *GuidCopy(EFI_GUID *Dest, CONST EFI_GUID *Src);
