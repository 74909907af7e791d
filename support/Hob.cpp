#include "support/Hob.h"
#include "support/Memory.h"
#include "platform/Platform.h"

VOID *HobListHead(VOID) {
  CONST EFI_PEI_SERVICES **Services = PeiServicesPtr();
  VOID *HobList = nullptr;
  (*Services)->GetHobList(Services, &HobList);
  return HobList;
}

UINTN HobListEnd(CONST VOID *Head) {
  CONST EFI_HOB_HANDOFF_INFO_TABLE *Phit = (CONST EFI_HOB_HANDOFF_INFO_TABLE *)Head;
  if (Phit == nullptr || Phit->Header.HobType != EFI_HOB_TYPE_HANDOFF ||
      Phit->Header.HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return 0;
  }
  return (UINTN)Phit->EfiEndOfHobList;
}

EFI_HOB_GUID_TYPE *NextGuidExtHob(CONST VOID *Hob, UINTN End) {
  CONST UINT8 *Cursor = (CONST UINT8 *)Hob;
  while (Cursor != nullptr) {
    if (End != 0 && (UINTN)Cursor >= End) {
      return nullptr;  // at (or, after a bad length, beyond) the end HOB
    }
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Cursor;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    UINT16 Length = Header->HobLength;
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || (End != 0 && Length > End - (UINTN)Cursor)) {
      return nullptr;  // a broken HOB ends the walk
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE)) {
      return (EFI_HOB_GUID_TYPE *)Cursor;
    }
    Cursor += Length;
  }
  return nullptr;
}

EFI_HOB_GUID_TYPE *FindGuidHob(CONST EFI_GUID *Guid, CONST VOID *Hob, UINTN End) {
  EFI_HOB_GUID_TYPE *GuidHob = NextGuidExtHob(Hob, End);
  while (GuidHob != nullptr && !GuidEquals(&GuidHob->Name, Guid)) {
    GuidHob = NextGuidExtHob(HobAfter(GuidHob), End);
  }
  return GuidHob;
}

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
