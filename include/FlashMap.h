// SPDX-License-Identifier: Apache-2.0
// The flash map table as stored in flash, and the records that the module
// publishes for each of its entries.
#pragma once
#include "Guid.h"

#define FLASH_MAP_SIGNATURE "_FLASH_MAP"
#define FLASH_MAP_SIGNATURE_SIZE 10
#define FLASH_MAP_NONE 0U  // no table: address 0 never lies in the flash window

#define FLASH_MAP_KIND_HOB 0   // described by a flash map HOB
#define FLASH_MAP_KIND_AREA 1  // described by an area HOB named AreaGuid

#define FLASH_AREA_TYPE_MAIN 1  // the main firmware area, checked at start-up
#define FLASH_AREA_ATTRIB_FLASH_MAP_HOB 5
#define FLASH_AREA_ATTRIB_AREA_HOB 6

struct FLASH_MAP_TABLE_HEADER {
  CHAR8 Signature[FLASH_MAP_SIGNATURE_SIZE];
  UINT16 NumEntries;
  // FLASH_MAP_ENTRY[NumEntries] follows.
};

struct FLASH_MAP_ENTRY {
  UINT32 Reserved0;
  EFI_GUID AreaGuid;
  UINT16 Kind;
  UINT8 AreaType;
  UINT8 Reserved1;
  UINT32 Base;
  UINT32 Reserved2;
  UINT32 Length;
};

struct FLASH_AREA_ENTRY {
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 Base;
  UINT64 Length;
  EFI_GUID FileSystemGuid;
};

struct FLASH_AREA_RECORD {
  UINT8 Reserved[3];
  UINT8 AreaType;
  EFI_GUID AreaTypeGuid;
  UINT32 NumEntries;
  FLASH_AREA_ENTRY Entries[1];
};

// Payload of the file-data HOB: 12 bytes, nothing between or after the fields.
#pragma pack(push, 1)
struct FLASH_MAP_FILE_DATA {
  UINT64 Base;
  UINT32 Size;
};
#pragma pack(pop)

#define FLASH_AREA_HOB_LENGTH 88
#define FLASH_MAP_FILE_DATA_HOB_LENGTH 36

static_assert(sizeof(FLASH_MAP_TABLE_HEADER) == 12 && OFFSET_OF(FLASH_MAP_TABLE_HEADER, NumEntries) == 10,
              "table header");
static_assert(sizeof(FLASH_MAP_ENTRY) == 36, "table entry");
static_assert(OFFSET_OF(FLASH_MAP_ENTRY, AreaGuid) == 4 && OFFSET_OF(FLASH_MAP_ENTRY, Kind) == 20 &&
                  OFFSET_OF(FLASH_MAP_ENTRY, AreaType) == 22 && OFFSET_OF(FLASH_MAP_ENTRY, Base) == 24 &&
                  OFFSET_OF(FLASH_MAP_ENTRY, Length) == 32,
              "table entry layout");
static_assert(sizeof(FLASH_AREA_ENTRY) == 40, "area entry");
static_assert(OFFSET_OF(FLASH_AREA_ENTRY, Reserved) == 4 && OFFSET_OF(FLASH_AREA_ENTRY, Base) == 8 &&
                  OFFSET_OF(FLASH_AREA_ENTRY, Length) == 16 && OFFSET_OF(FLASH_AREA_ENTRY, FileSystemGuid) == 24,
              "area entry layout");
static_assert(sizeof(FLASH_AREA_RECORD) == 64, "area record");
static_assert(OFFSET_OF(FLASH_AREA_RECORD, AreaType) == 3 && OFFSET_OF(FLASH_AREA_RECORD, AreaTypeGuid) == 4 &&
                  OFFSET_OF(FLASH_AREA_RECORD, NumEntries) == 20 && OFFSET_OF(FLASH_AREA_RECORD, Entries) == 24,
              "area record layout");
// As seen from the start of the HOB that carries the record.
static_assert(24 + OFFSET_OF(FLASH_AREA_RECORD, AreaType) == 27, "AreaType at HOB offset 27");
static_assert(24 + OFFSET_OF(FLASH_AREA_RECORD, NumEntries) == 44, "NumEntries at HOB offset 44");
static_assert(24 + OFFSET_OF(FLASH_AREA_RECORD, Entries) == 48, "Entries[0] at HOB offset 48");
static_assert(24 + OFFSET_OF(FLASH_AREA_RECORD, Entries) + OFFSET_OF(FLASH_AREA_ENTRY, Base) == 56, "Base at 56");
static_assert(24 + OFFSET_OF(FLASH_AREA_RECORD, Entries) + OFFSET_OF(FLASH_AREA_ENTRY, Length) == 64, "Length at 64");
static_assert(24 + sizeof(FLASH_AREA_RECORD) == FLASH_AREA_HOB_LENGTH, "area HOB length");
static_assert(sizeof(FLASH_MAP_FILE_DATA) == 12 && OFFSET_OF(FLASH_MAP_FILE_DATA, Size) == 8, "file data payload");
static_assert(24 + sizeof(FLASH_MAP_FILE_DATA) == FLASH_MAP_FILE_DATA_HOB_LENGTH, "file-data HOB length");
