// Walking and extending the PI HOB list.
#pragma once
#include "PiHob.h"

// The list start that GetHobList yields (its status is not tested).
VOID *HobListHead(VOID);

// The address of the end HOB as the PHIT at Head records it, or 0 when Head is
// null or no PHIT (then only the zero-length guard bounds a walk). A search
// takes it once, from the head it already fetched, and hands it to every step.
UINTN HobListEnd(CONST VOID *Head);

// The first GUID-extension HOB at or after Hob, stepping by HobLength; null at
// the end HOB. The walk also stops, as at the end, at a HOB whose length is
// below its generic header or that reaches past End (HobListEnd of the list's
// head; 0 for none), so a broken list can neither hang nor overrun it. A GUID
// HOB too short to hold its Name is stepped over.
EFI_HOB_GUID_TYPE *NextGuidExtHob(CONST VOID *Hob, UINTN End);

// The first GUID-extension HOB at or after Hob named Guid, or null; End as for
// NextGuidExtHob. Resume a search at the found HOB's address plus its HobLength.
EFI_HOB_GUID_TYPE *FindGuidHob(CONST EFI_GUID *Guid, CONST VOID *Hob, UINTN End);

// The HOB after Hob (Hob's address plus its HobLength), for resuming a search.
inline CONST VOID *HobAfter(CONST VOID *Hob) {
  return (CONST UINT8 *)Hob + ((CONST EFI_HOB_GENERIC_HEADER *)Hob)->HobLength;
}

// CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, Length): the new HOB, or null on error.
// Length is the whole HOB length, header included.
EFI_HOB_GUID_TYPE *NewGuidExtHob(UINT16 Length);

// A HOB of length 24 + DataLength named Guid, carrying DataLength bytes of Data;
// returns the payload's address, or null when no HOB was made (also when
// 24 + DataLength does not fit a HobLength).
VOID *AddGuidHob(CONST EFI_GUID *Guid, CONST VOID *Data, UINT16 DataLength);
