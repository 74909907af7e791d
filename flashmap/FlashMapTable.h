// SPDX-License-Identifier: Apache-2.0
// Reading the flash map table in flash.
#pragma once
#include "FlashMap.h"

// The table's NumEntries; 0, as for a table with no entries, when the table
// header does not lie in the window.
UINT16 FlashMapEntryCount(UINT32 FlashMap);

// Entry Index of the table, in place: its 36 bytes, all inside the window, or
// null when they would run past the window's end (NumEntries is trusted only as
// far as the window reaches). Its fields sit at any alignment and are read one
// by one with the readers below, so that an entry costs the loads of the
// fields its Kind makes use of and no more.
CONST UINT8 *FlashMapEntryAt(UINT32 FlashMap, UINT16 Index);

UINT16 FlashMapEntryKind(CONST UINT8 *Entry);
UINT32 FlashMapEntryBase(CONST UINT8 *Entry);
UINT32 FlashMapEntryLength(CONST UINT8 *Entry);
inline UINT8 FlashMapEntryAreaType(CONST UINT8 *Entry) { return Entry[OFFSET_OF(FLASH_MAP_ENTRY, AreaType)]; }
// The entry's 16 AreaGuid bytes, in place: a Kind 1 entry's HOB name.
inline CONST UINT8 *FlashMapEntryAreaGuid(CONST UINT8 *Entry) { return Entry + OFFSET_OF(FLASH_MAP_ENTRY, AreaGuid); }

// The table's first Kind 0 entry of the main area type, in place; null when
// there is none inside the window.
CONST UINT8 *FindMainAreaEntry(UINT32 FlashMap);
