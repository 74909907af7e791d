// SPDX-License-Identifier: Apache-2.0
// What the compiler may call behind the stub's back for struct copies and
// clears. The stub has no C library.
#include "Base.h"

extern "C" {

VOID *memcpy(VOID *Dest, CONST VOID *Src, UINTN Len) {
  UINT8 *D = (UINT8 *)Dest;
  CONST UINT8 *S = (CONST UINT8 *)Src;
  while (Len-- != 0) {
    *D++ = *S++;
  }
  return Dest;
}

VOID *memmove(VOID *Dest, CONST VOID *Src, UINTN Len) {
  UINT8 *D = (UINT8 *)Dest;
  CONST UINT8 *S = (CONST UINT8 *)Src;
  if (D > S && D < S + Len) {
    while (Len-- != 0) {
      D[Len] = S[Len];
    }
    return Dest;
  }
  return memcpy(Dest, Src, Len);
}

VOID *memset(VOID *Buf, int Byte, UINTN Len) {
  UINT8 *B = (UINT8 *)Buf;
  while (Len-- != 0) {
    *B++ = (UINT8)Byte;
  }
  return Buf;
}

int memcmp(CONST VOID *A, CONST VOID *B, UINTN Len) {
  CONST UINT8 *X = (CONST UINT8 *)A;
  CONST UINT8 *Y = (CONST UINT8 *)B;
  for (UINTN I = 0; I < Len; ++I) {
    if (X[I] != Y[I]) {
      return X[I] - Y[I];
    }
  }
  return 0;
}
}
