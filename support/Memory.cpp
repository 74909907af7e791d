// SPDX-License-Identifier: Apache-2.0
#include "support/Memory.h"
#include "Unaligned.h"

#if defined(__i386__)
// The firmware build: one string move in the direction the overlap needs, a
// fraction of the loops' bytes, and a record copy from flash is short. The
// direction flag is left clear, as every caller in PEI expects it.
VOID *MemCopy(VOID *Dest, CONST VOID *Src, UINTN Len) {
  UINT8 *D = (UINT8 *)Dest;
  CONST UINT8 *S = (CONST UINT8 *)Src;
  if (D == S) {
    return Dest;  // a copy over itself writes nothing, as into read-only memory it must not
  }
  if ((UINTN)D - (UINTN)S < Len) {
    // Dest starts inside Src: from the last byte down, so no byte is
    // overwritten before it is read.
    D += Len - 1;
    S += Len - 1;
    __asm__ __volatile__("std\n\trep movsb\n\tcld" : "+D"(D), "+S"(S), "+c"(Len) : : "memory");
  } else {
    __asm__ __volatile__("rep movsb" : "+D"(D), "+S"(S), "+c"(Len) : : "memory");
  }
  return Dest;
}
#else
namespace {

// One word, at any alignment.
VOID CopyWord(UINT8 *Dest, CONST UINT8 *Src) { WriteUnaligned(Dest, ReadUnaligned<UINTN>(Src)); }

}  // namespace

VOID *MemCopy(VOID *Dest, CONST VOID *Src, UINTN Len) {
  UINT8 *D = (UINT8 *)Dest;
  CONST UINT8 *S = (CONST UINT8 *)Src;
  if (Len >= sizeof(UINTN) && (D >= S + Len || S >= D + Len)) {
    // Disjoint, as a record copied from flash into new pool is: the first and
    // the last words, which may overlap one another and rewrite bytes already
    // copied with the same values, and the words between. A record of up to
    // four words takes four moves and no loop.
    CONST UINTN Word = sizeof(UINTN);
    CONST UINTN Last = Len - Word;
    CopyWord(D, S);
    if (Len > 2 * Word) {
      CopyWord(D + Word, S + Word);
      for (UINTN At = 2 * Word; At < Last - Word; At += Word) {
        CopyWord(D + At, S + At);
      }
      CopyWord(D + Last - Word, S + Last - Word);
    }
    CopyWord(D + Last, S + Last);
    return Dest;
  }
  if (D == S || Len == 0) {
    return Dest;
  }
  if (D > S && D <= S + (Len - 1)) {
    while (Len > 0) {
      Len--;
      D[Len] = S[Len];
    }
  } else {
    for (UINTN I = 0; I < Len; I++) {
      D[I] = S[I];
    }
  }
  return Dest;
}
#endif

INTN MemCompare(CONST VOID *A, CONST VOID *B, UINTN Len) {
  CONST UINT8 *X = (CONST UINT8 *)A;
  CONST UINT8 *Y = (CONST UINT8 *)B;
  if (X == Y) {
    return 0;
  }
  for (UINTN I = 0; I < Len; I++) {
    if (X[I] != Y[I]) {
      return (INTN)X[I] - (INTN)Y[I];
    }
  }
  return 0;
}

UINTN MemFindByte(CONST VOID *Buf, UINTN Len, UINT8 Byte) {
  CONST UINT8 *P = (CONST UINT8 *)Buf;
  UINTN At = 0;
  while (At < Len && P[At] != Byte) {
    At++;
  }
  return At;
}

VOID *MemFill(VOID *Buf, UINTN Len, UINT8 Byte) {
  UINT8 *B = (UINT8 *)Buf;
  for (UINTN I = 0; I < Len; I++) {
    B[I] = Byte;
  }
  return Buf;
}

VOID *MemZero(VOID *Buf, UINTN Len) { return MemFill(Buf, Len, 0); }

EFI_GUID *GuidCopy(EFI_GUID *Dest, CONST EFI_GUID *Src) { return (EFI_GUID *)MemCopy(Dest, Src, sizeof(EFI_GUID)); }
