// SPDX-License-Identifier: Apache-2.0
// Walking and extending the PI HOB list.
#pragma once
#include "PiHob.h"
#include "platform/Platform.h"
#include "support/Memory.h"

// The list start that GetHobList yields (its status is not tested).
inline VOID *HobListHead(VOID) {
  CONST EFI_PEI_SERVICES **Services = PeiServicesPtr();
  VOID *HobList = nullptr;
  (*Services)->GetHobList(Services, &HobList);
  return HobList;
}

// The address of the end HOB as the PHIT at Head records it, or 0 when Head is
// null or no PHIT (then only the zero-length guard bounds a walk). A search
// takes it once, from the head it already fetched, and hands it to every step.
inline UINTN HobListEnd(CONST VOID *Head) {
  CONST EFI_HOB_HANDOFF_INFO_TABLE *Phit = (CONST EFI_HOB_HANDOFF_INFO_TABLE *)Head;
  if (Phit == nullptr || Phit->Header.HobType != EFI_HOB_TYPE_HANDOFF ||
      Phit->Header.HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return 0;
  }
  return (UINTN)Phit->EfiEndOfHobList;
}

// The first GUID-extension HOB at or after Hob, stepping by HobLength; null at
// the end HOB. The walk also stops, as at the end, at a HOB whose length is
// below its generic header or that reaches past End (HobListEnd of the list's
// head; 0 for none), so a broken list can neither hang nor overrun it. A GUID
// HOB too short to hold its Name is stepped over.
inline EFI_HOB_GUID_TYPE *NextGuidExtHob(CONST VOID *Hob, UINTN End) {
  CONST UINT8 *Cursor = (CONST UINT8 *)Hob;
  // Without an end a HOB may still not reach the address space's top (a HOB
  // list lies in RAM, never there); one bound for both keeps the loop free of
  // a test per step.
  UINTN Limit = End != 0 ? End : ~(UINTN)0;
  while (Cursor != nullptr) {
    if ((UINTN)Cursor >= Limit) {
      return nullptr;  // at (or, after a bad length, beyond) the end HOB
    }
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Cursor;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    UINT16 Length = Header->HobLength;
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || Length > Limit - (UINTN)Cursor) {
      return nullptr;  // a broken HOB ends the walk
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE)) {
      return (EFI_HOB_GUID_TYPE *)Cursor;
    }
    Cursor += Length;
  }
  return nullptr;
}

// The HOB after Hob (Hob's address plus its HobLength), for resuming a search.
inline CONST VOID *HobAfter(CONST VOID *Hob) {
  return (CONST UINT8 *)Hob + ((CONST EFI_HOB_GENERIC_HEADER *)Hob)->HobLength;
}

// The first GUID-extension HOB at or after Hob named Guid, or null; End as for
// NextGuidExtHob. Resume a search at the found HOB's address plus its HobLength.
inline EFI_HOB_GUID_TYPE *FindGuidHob(CONST EFI_GUID *Guid, CONST VOID *Hob, UINTN End) {
  // The step is called from one place only, which lets it stay inline.
  for (CONST VOID *Cursor = Hob;;) {
    EFI_HOB_GUID_TYPE *GuidHob = NextGuidExtHob(Cursor, End);
    if (GuidHob == nullptr || GuidEquals(&GuidHob->Name, Guid)) {
      return GuidHob;
    }
    Cursor = HobAfter(GuidHob);
  }
}

// CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, Length): the new HOB, or null on error.
// Length is the whole HOB length, header included.
EFI_HOB_GUID_TYPE *NewGuidExtHob(UINT16 Length);

// A HOB of length 24 + DataLength named Guid, carrying DataLength bytes of Data;
// returns the payload's address, or null when no HOB was made (also when
// 24 + DataLength does not fit a HobLength).
VOID *AddGuidHob(CONST EFI_GUID *Guid, CONST VOID *Data, UINT16 DataLength);
