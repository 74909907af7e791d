// SPDX-License-Identifier: Apache-2.0
// Reading a configuration store region: parse into lists, look up, copy out.
#pragma once
#include "ConfigStore.h"

// Pool comes 4-byte aligned when the HOB list holds lengths that are not
// multiples of 8; packing to 4 lets these records live there on a 64-bit host
// too, without changing their layout on any target.
#pragma pack(push, 4)
struct STORE_LIST_LINK {
  STORE_LIST_LINK *ForwardLink;
  STORE_LIST_LINK *BackLink;
};

// One live record: the links, then the address of its copy in pool memory.
struct STORE_LIST_NODE {
  STORE_LIST_LINK Link;
  VOID *Record;
};

// An open store. Each list is circular and doubly linked through its head;
// an empty list is a head that links to itself. RecordsLeftOut counts the live
// records that found no pool memory: a lookup that misses may have missed one
// of them.
struct CONFIG_STORE {
  UINT32 Base;
  UINT32 Size;
  STORE_LIST_LINK GuidList;
  STORE_LIST_LINK NameList;
  STORE_LIST_LINK ValueList;
  UINT32 RecordsLeftOut;
};

#pragma pack(pop)

static_assert(OFFSET_OF(STORE_LIST_NODE, Record) == 2 * sizeof(VOID *) && sizeof(STORE_LIST_NODE) == 3 * sizeof(VOID *),
              "node: links, then the record");
static_assert(OFFSET_OF(CONFIG_STORE, GuidList) == 8 && OFFSET_OF(CONFIG_STORE, NameList) == 8 + 2 * sizeof(VOID *) &&
                  OFFSET_OF(CONFIG_STORE, ValueList) == 8 + 4 * sizeof(VOID *) &&
                  OFFSET_OF(CONFIG_STORE, RecordsLeftOut) == 8 + 6 * sizeof(VOID *) &&
                  sizeof(CONFIG_STORE) == 12 + 6 * sizeof(VOID *),
              "store: base and size, the three list heads, then the count of records left out");

// Parses the region [Base, Base + Size) into a new store in pool memory.
// EFI_SUCCESS with *Store set; EFI_OUT_OF_RESOURCES without pool for the
// context; otherwise the parse's error, *Store untouched and the context
// abandoned (pool is never given back).
EFI_STATUS OpenConfigStore(UINT32 Base, UINT32 Size, CONFIG_STORE **Store);

// Fills the lists of a store that OpenConfigStore has just set up. A byte past
// the region's end, past 4 GiB or outside the flash window ends the region.
// EFI_INVALID_PARAMETER for a base or size of 0; EFI_CRC_ERROR when the
// header's HeaderLength, a record header or a live record reaches past the
// region's end, or a record's length is 0 (a live value record under 12 bytes
// has none). A live record too short for its own fields, or one that finds no
// pool memory, is left out and the parse goes on; the latter are counted in
// Store->RecordsLeftOut.
EFI_STATUS ParseConfigStore(UINT32 Base, UINT32 Size, CONFIG_STORE *Store);

// The first value record that carries the Index of the first GUID record equal
// to Guid and of the first name record equal to Name. EFI_SUCCESS with *Value
// the record's copy; EFI_NOT_FOUND; EFI_INVALID_PARAMETER for a null argument.
EFI_STATUS FindConfigValue(CONFIG_STORE *Store, CONST CHAR16 *Name, CONST EFI_GUID *Guid, VOID **Value);

// Copies the value's data to Data. EFI_BUFFER_TOO_SMALL, with *DataSize set to
// the length, when it exceeds *DataSize (Data not needed); EFI_INVALID_PARAMETER
// for a null Data when it fits, or a null DataSize; FindConfigValue's errors
// with *DataSize untouched.
EFI_STATUS ReadConfigValue(CONFIG_STORE *Store, CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 *DataSize, VOID *Data);

// EFI_INVALID_PARAMETER for a null store, else EFI_SUCCESS. Releases nothing.
EFI_STATUS CloseConfigStore(CONFIG_STORE *Store);

// What the parse does at one place of a region: where the records begin, each
// record it meets, then where and why it ends. Offset is from the region's
// base; Type and Length are the record's (Length: its step to the next), 0
// where the parse has none.
enum CONFIG_STORE_EVENT {
  StoreRecordsBegin,  // Offset: HeaderLength, where the first record would lie
  // A record met; the parse goes on.
  StoreRecordKept,        // live, of kind 1 to 3: copied into its kind's list
  StoreRecordMalformed,   // live, too short for its own fields: left out
  StoreRecordNoPool,      // live and well formed, no pool for its node or copy: left out and counted (the
                          // parse's; ObserveConfigStore asks no pool)
  StoreRecordNotLive,     // 0x40 clear: stepped over
  StoreRecordSuperseded,  // 0x40 and 0x10 set: stepped over
  StoreRecordShortSkip,   // 0x40, 0x10 and 0x08 set: stepped over by 4 bytes
  StoreRecordNoKind,      // live of kind 0: stepped over
  // The parse ends: the first two open the store, the rest fail it with EFI_CRC_ERROR.
  StoreEndMarker,       // a Type of 0xFF at Offset
  StoreEndRegion,       // Offset, where the next record would lie, is at or past the region's (or the window's) end
  StoreNoHeaderLength,  // HeaderLength's bytes lie past the region's end
  StoreHeaderPastEnd,   // the record header at Offset does
  StoreFieldsPastEnd,   // a live value record's first 12 bytes do
  StoreLengthZero,      // the record at Offset would never move the parse on
  StoreRecordPastEnd,   // a live record of Length bytes reaches past the region's end
};

typedef VOID (*CONFIG_STORE_OBSERVER)(VOID *Context, CONFIG_STORE_EVENT Event, UINT64 Offset, UINT8 Type,
                                      UINT32 Length);

// ParseConfigStore's walk over [Base, Base + Size), telling Observer what it
// does at each place (the offset where it ends may lie past 4 GiB), for tools
// that show the parse. It asks no pool: a record the parse would copy is
// reported kept. ParseConfigStore's status. The module itself never calls it.
EFI_STATUS ObserveConfigStore(UINT32 Base, UINT32 Size, CONFIG_STORE_OBSERVER Observer, VOID *Context);

// The record length of a live value record: (Size - 12) x 16^scale code + 12.
// 0 when Size is below 12, as such a record has no Attributes of its own; then
// only its first 4 bytes are read, otherwise its first 12.
UINT32 ValueRecordSize(CONST VOID *Record);

// The data of a value record the parse keeps: their length, and in *DataOffset
// where they start (12, or 16 after DataLength for a scale code above 0).
UINT32 ValueDataLength(CONST VOID *Record, UINT32 *DataOffset);
