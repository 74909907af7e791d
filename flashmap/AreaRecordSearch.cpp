// SPDX-License-Identifier: Apache-2.0
// Reading a found flash area record; the search itself is inline in the header.
#include "flashmap/AreaRecordSearch.h"
#include "support/Hob.h"
#include "support/Memory.h"
#include "Unaligned.h"

VOID ReadAreaRange(CONST UINT8 *Record, UINT64 *Base, UINT64 *Length) {
  CONST UINT8 *Entry = Record + OFFSET_OF(FLASH_AREA_RECORD, Entries);
  *Base = ReadUnaligned64(Entry + OFFSET_OF(FLASH_AREA_ENTRY, Base));
  *Length = ReadUnaligned64(Entry + OFFSET_OF(FLASH_AREA_ENTRY, Length));
}
