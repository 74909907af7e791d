#include "support/Pool.h"
#include "support/Memory.h"
#include "platform/Platform.h"

VOID *PoolAlloc(UINTN Size) {
  CONST EFI_PEI_SERVICES **Services = PeiServicesPtr();
  VOID *Buffer = nullptr;
  if (EFI_ERROR((*Services)->AllocatePool(Services, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *PoolAllocZero(UINTN Size) {
  VOID *Buffer = PoolAlloc(Size);
  if (Buffer != nullptr) {
    MemZero(Buffer, Size);
  }
  return Buffer;
}
