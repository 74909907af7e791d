// The one search over the HOB list that every reader of flash area records uses.
#include "flashmap/AreaRecordSearch.h"
#include "support/Hob.h"
#include "support/Memory.h"

UINT8 *FindAreaRecord(CONST EFI_GUID *Name, UINT16 AreaType) {
  CONST VOID *Head = HobListHead();
  UINTN End = HobListEnd(Head);
  for (EFI_HOB_GUID_TYPE *Hob = FindGuidHob(Name, Head, End); Hob != nullptr;
       Hob = FindGuidHob(Name, HobAfter(Hob), End)) {
    if (Hob->Header.HobLength < FLASH_AREA_HOB_LENGTH) {
      continue;
    }
    UINT8 *Record = (UINT8 *)(Hob + 1);
    if (AreaType == FLASH_AREA_TYPE_ANY || Record[OFFSET_OF(FLASH_AREA_RECORD, AreaType)] == AreaType) {
      return Record;
    }
  }
  return nullptr;
}

VOID ReadAreaRange(CONST UINT8 *Record, UINT64 *Base, UINT64 *Length) {
  CONST UINT8 *Entry = Record + OFFSET_OF(FLASH_AREA_RECORD, Entries);
  // Two words each, at any alignment: __builtin_memcpy of a field's size is
  // moves, never a library call.
  __builtin_memcpy(Base, Entry + OFFSET_OF(FLASH_AREA_ENTRY, Base), sizeof(*Base));
  __builtin_memcpy(Length, Entry + OFFSET_OF(FLASH_AREA_ENTRY, Length), sizeof(*Length));
}
