// SPDX-License-Identifier: Apache-2.0
// The fuzz targets' MemFindByte (the link wraps the module's symbol,
// fuzz/CMakeLists.txt). The module's byte loop over a flash-map file's data,
// an AddressSanitizer check per byte, was a third of fuzz_entry's time, most of
// it over erased flash, which is no memory the sanitizer tracks. memchr reads
// what the loop reads, up to the first match or Len bytes, so a guard page past
// the window faults here as it would there; the sanitizer's memchr interceptor
// checks exactly that range, so a pool or heap buffer is held to the loop's
// standard. The normal builds, the regression replay among them, run the loop.
#include <cstring>

#include "support/Memory.h"

extern "C" UINTN UncountedMemFindByte(CONST VOID *Buf, UINTN Len, UINT8 Byte) __asm__("__wrap__Z11MemFindBytePKvyh");

UINTN UncountedMemFindByte(CONST VOID *Buf, UINTN Len, UINT8 Byte) {
  if (Len == 0) {
    return 0;
  }
  const void *Hit = std::memchr(Buf, Byte, Len);
  return Hit == nullptr ? Len : static_cast<UINTN>(static_cast<const UINT8 *>(Hit) - static_cast<const UINT8 *>(Buf));
}
