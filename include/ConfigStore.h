// SPDX-License-Identifier: Apache-2.0
// Layout of a configuration store region in flash: a header, then records back
// to back until a Type byte of 0xFF or the region's end.
#pragma once
#include "Guid.h"

#define STORE_HEADER_SIZE 20
#define STORE_END_TYPE 0xFF

#define STORE_TYPE_LIVE 0x40        // set on a live record...
#define STORE_TYPE_SUPERSEDED 0x10  // ...unless this one is set too
#define STORE_TYPE_SHORT_SKIP 0x08  // with 0x40 and 0x10: a skipped record 4 bytes long
#define STORE_TYPE_KIND_MASK 0x03

#define GUID_RECORD 1
#define NAME_RECORD 2
#define VALUE_RECORD 3

#define VALUE_SCALE_MASK 0x30000000U
#define VALUE_SCALE_SHIFT 28

#define STORE_INDEX_NONE 0xFFFF

#pragma pack(push, 1)
struct STORE_HEADER {
  UINT8 Reserved0;
  UINT8 Checksum;       // over bytes 1 .. HeaderLength - 1; not verified by the reader
  UINT16 HeaderLength;  // offset of the first record
  UINT8 Reserved[16];
};

struct STORE_RECORD_HEADER {
  UINT8 Type;
  UINT8 Checksum;  // makes bytes 1 .. Size - 1 sum to 0; not verified by the reader
  UINT16 Size;
};

struct STORE_GUID_RECORD {
  STORE_RECORD_HEADER Header;
  UINT16 Index;
  EFI_GUID Guid;
};

struct STORE_NAME_RECORD {
  STORE_RECORD_HEADER Header;
  UINT16 Index;
  // CHAR16 Name[], ending with 0x0000
};

struct STORE_VALUE_RECORD {
  STORE_RECORD_HEADER Header;
  UINT16 GuidIndex;
  UINT16 NameIndex;
  UINT32 Attributes;
  // Scale code 0: the data follow here. Otherwise UINT32 DataLength, then the data.
};
#pragma pack(pop)

#define STORE_VALUE_DATA_OFFSET 12         // scale code 0
#define STORE_VALUE_SCALED_DATA_OFFSET 16  // scale codes 1 to 3, after DataLength

static_assert(sizeof(STORE_HEADER) == STORE_HEADER_SIZE && OFFSET_OF(STORE_HEADER, HeaderLength) == 2, "store header");
static_assert(sizeof(STORE_RECORD_HEADER) == 4 && OFFSET_OF(STORE_RECORD_HEADER, Size) == 2, "record header");
static_assert(OFFSET_OF(STORE_GUID_RECORD, Index) == 4 && OFFSET_OF(STORE_GUID_RECORD, Guid) == 6 &&
                  sizeof(STORE_GUID_RECORD) == 22,
              "GUID record");
static_assert(OFFSET_OF(STORE_NAME_RECORD, Index) == 4 && sizeof(STORE_NAME_RECORD) == 6, "name record");
static_assert(OFFSET_OF(STORE_VALUE_RECORD, GuidIndex) == 4 && OFFSET_OF(STORE_VALUE_RECORD, NameIndex) == 6 &&
                  OFFSET_OF(STORE_VALUE_RECORD, Attributes) == 8 &&
                  sizeof(STORE_VALUE_RECORD) == STORE_VALUE_DATA_OFFSET,
              "value record");
