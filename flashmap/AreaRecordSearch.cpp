// Reading a found flash area record; the search itself is inline in the header.
#include "flashmap/AreaRecordSearch.h"
#include "support/Hob.h"
#include "support/Memory.h"

VOID ReadAreaRange(CONST UINT8 *Record, UINT64 *Base, UINT64 *Length) {
  CONST UINT8 *Entry = Record + OFFSET_OF(FLASH_AREA_RECORD, Entries);
  // Two words each, at any alignment: __builtin_memcpy of a field's size is
  // moves, never a library call.
  __builtin_memcpy(Base, Entry + OFFSET_OF(FLASH_AREA_ENTRY, Base), sizeof(*Base));
  __builtin_memcpy(Length, Entry + OFFSET_OF(FLASH_AREA_ENTRY, Length), sizeof(*Length));
}
