#include "support/Memory.h"

VOID *MemCopy(VOID *Dest, CONST VOID *Src, UINTN Len) {
  UINT8 *D = (UINT8 *)Dest;
  CONST UINT8 *S = (CONST UINT8 *)Src;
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

VOID *MemFill(VOID *Buf, UINTN Len, UINT8 Byte) {
  UINT8 *B = (UINT8 *)Buf;
  for (UINTN I = 0; I < Len; I++) {
    B[I] = Byte;
  }
  return Buf;
}

VOID *MemZero(VOID *Buf, UINTN Len) { return MemFill(Buf, Len, 0); }

BOOLEAN GuidEquals(CONST EFI_GUID *A, CONST EFI_GUID *B) { return MemCompare(A, B, sizeof(EFI_GUID)) == 0; }

EFI_GUID *GuidCopy(EFI_GUID *Dest, CONST EFI_GUID *Src) { return (EFI_GUID *)MemCopy(Dest, Src, sizeof(EFI_GUID)); }
