// SPDX-License-Identifier: Apache-2.0
#include "support/Pool.h"
#include "support/Memory.h"

// Null from PoolAlloc skips the clearing and goes back to the caller.
VOID *PoolAllocZero(UINTN Size) {
  VOID *Buffer = PoolAlloc(Size);
  if (Buffer != nullptr) {
    MemZero(Buffer, Size);
  }
  return Buffer;
}
