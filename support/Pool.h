// Pool memory from the PEI Foundation. Nothing is ever released: PEI offers no
// way to give pool back.
#pragma once
#include "Base.h"

// AllocatePool's memory, or null when it returns an error status.
VOID *PoolAlloc(UINTN Size);
// As PoolAlloc, with the Size bytes set to 0.
VOID *PoolAllocZero(UINTN Size);
