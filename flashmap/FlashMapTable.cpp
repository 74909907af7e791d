// SPDX-License-Identifier: Apache-2.0
// The flash map table as read in place: a count, then entries back to back.
#include "flashmap/FlashMapTable.h"
#include "platform/FlashRead.h"
#include "support/Memory.h"
#include "Unaligned.h"

UINT16 FlashMapEntryCount(UINT32 FlashMap) {
  UINT16 NumEntries;
  if (!FlashReadFieldAt(FlashMap, OFFSET_OF(FLASH_MAP_TABLE_HEADER, NumEntries), &NumEntries)) {
    return 0;
  }
  return NumEntries;
}

CONST UINT8 *FlashMapEntryAt(UINT32 FlashMap, UINT16 Index) {
  // A UINT16 Index keeps the offset below 2.4 MiB: the 32-bit sum cannot wrap.
  return (CONST UINT8 *)FlashRangeAt(FlashMap, sizeof(FLASH_MAP_TABLE_HEADER) + Index * sizeof(FLASH_MAP_ENTRY),
                                     sizeof(FLASH_MAP_ENTRY));
}

UINT16 FlashMapEntryKind(CONST UINT8 *Entry) { return ReadUnaligned16(Entry + OFFSET_OF(FLASH_MAP_ENTRY, Kind)); }

UINT32 FlashMapEntryBase(CONST UINT8 *Entry) { return ReadUnaligned32(Entry + OFFSET_OF(FLASH_MAP_ENTRY, Base)); }

UINT32 FlashMapEntryLength(CONST UINT8 *Entry) { return ReadUnaligned32(Entry + OFFSET_OF(FLASH_MAP_ENTRY, Length)); }

CONST UINT8 *FindMainAreaEntry(UINT32 FlashMap) {
  UINT16 NumEntries = FlashMapEntryCount(FlashMap);
  for (UINT32 Index = 0; Index < NumEntries; Index++) {
    CONST UINT8 *Entry = FlashMapEntryAt(FlashMap, Index);
    if (Entry == nullptr) {
      return nullptr;
    }
    if (FlashMapEntryKind(Entry) == FLASH_MAP_KIND_HOB && FlashMapEntryAreaType(Entry) == FLASH_AREA_TYPE_MAIN) {
      return Entry;
    }
  }
  return nullptr;
}
