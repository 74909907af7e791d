// SPDX-License-Identifier: Apache-2.0
// Pool memory from the PEI Foundation. Nothing is ever released: PEI offers no
// way to give pool back.
#pragma once
#include "Base.h"
#include "platform/Platform.h"

// AllocatePool's memory, or null when it returns an error status. Inline: a
// lookup asks for pool twice per live record, and the call is most of it.
inline VOID *PoolAlloc(UINTN Size) {
  CONST EFI_PEI_SERVICES **Services = PeiServicesPtr();
  VOID *Buffer = nullptr;
  if (EFI_ERROR((*Services)->AllocatePool(Services, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

// As PoolAlloc, with the Size bytes set to 0.
VOID *PoolAllocZero(UINTN Size);
