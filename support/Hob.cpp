// SPDX-License-Identifier: Apache-2.0
#include "support/Hob.h"
#include "support/Memory.h"
#include "platform/Platform.h"

EFI_HOB_GUID_TYPE *NewGuidExtHob(UINT16 Length) {
  CONST EFI_PEI_SERVICES **Services = PeiServicesPtr();
  VOID *Hob = nullptr;
  if (EFI_ERROR((*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION, Length, &Hob))) {
    return nullptr;
  }
  return (EFI_HOB_GUID_TYPE *)Hob;
}

VOID *AddGuidHob(CONST EFI_GUID *Guid, CONST VOID *Data, UINT16 DataLength) {
  // The whole length must fit HobLength: a wrapped one would make a HOB too
  // short for the Name and payload copied into it.
  if (DataLength > 0xFFFF - sizeof(EFI_HOB_GUID_TYPE)) {
    return nullptr;
  }
  EFI_HOB_GUID_TYPE *Hob = NewGuidExtHob((UINT16)(sizeof(EFI_HOB_GUID_TYPE) + DataLength));
  if (Hob == nullptr) {
    return nullptr;
  }
  GuidCopy(&Hob->Name, Guid);
  VOID *Payload = Hob + 1;
  if (DataLength != 0) {
    MemCopy(Payload, Data, DataLength);
  }
  return Payload;
}
