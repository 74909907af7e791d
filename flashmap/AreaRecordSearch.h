// SPDX-License-Identifier: Apache-2.0
// Finding published flash area records in the HOB list.
#pragma once
#include "FlashMap.h"
#include "support/Hob.h"

#define FLASH_AREA_TYPE_ANY 0x100U  // for FindAreaRecord: a record of any area type

// The record carried by the first HOB named Name, searched from the list's
// start, whose AreaType is AreaType (any type for FLASH_AREA_TYPE_ANY); null
// when there is none or the list is null. A HOB of that name too short for a
// record is some other module's and is passed over. One GetHobList per search.
// The record may sit at any 4-byte boundary.
inline UINT8 *FindAreaRecord(CONST EFI_GUID *Name, UINT16 AreaType) {
  CONST VOID *Head = HobListHead();
  UINTN End = HobListEnd(Head);
  // The search is called from one place only, which lets it stay inline.
  for (CONST VOID *Cursor = Head;;) {
    EFI_HOB_GUID_TYPE *Hob = FindGuidHob(Name, Cursor, End);
    if (Hob == nullptr) {
      return nullptr;
    }
    Cursor = HobAfter(Hob);
    UINT8 *Record = (UINT8 *)(Hob + 1);
    if (Hob->Header.HobLength >= FLASH_AREA_HOB_LENGTH &&
        (AreaType == FLASH_AREA_TYPE_ANY || Record[OFFSET_OF(FLASH_AREA_RECORD, AreaType)] == AreaType)) {
      return Record;
    }
  }
}

// The Base and Length of a found record's first entry, copied out: the record
// may sit at any 4-byte boundary.
VOID ReadAreaRange(CONST UINT8 *Record, UINT64 *Base, UINT64 *Length);
