// SPDX-License-Identifier: Apache-2.0
// Firmware volume, firmware file and section layouts of the PI specification,
// volume 3. All fields little-endian.
#pragma once
#include "Guid.h"

// Gives the byte layouts for reading a flash volume in place, from its header down to sections. A
// walk checks the volume header, passes it and the extended header if there is one, then steps
// from file to file by size, and within a file from section to section. No packing is requested,
// so the layouts rest on natural alignment, which the asserts at the end pin down.
#define EFI_FVH_SIGNATURE 0x4856465FU  // "_FVH"
// When set, erased flash reads as ones, and the State bits of the volume's files are stored
// inverted.
#define EFI_FVB2_ERASE_POLARITY 0x00000800U

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  // Counts the whole block map with its terminator: one real entry gives 0x38 + 2 * 8 = 0x48, more
  // than sizeof this struct.
  UINT16 HeaderLength;
  UINT16 Checksum;
  // Counted from the start of the volume; 0 means no extended header.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];  // ends with a {0, 0} entry
};

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};

#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_MM 0x0A
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0C
#define EFI_FV_FILETYPE_MM_CORE 0x0D
#define EFI_FV_FILETYPE_FFS_PAD 0xF0

#define FFS_ATTRIB_LARGE_FILE 0x01
#define FFS_ATTRIB_CHECKSUM 0x40
#define FFS_FIXED_CHECKSUM 0xAA

// State bits are set one after another and never cleared, so the highest set bit decides. 0x07
// means data valid; with erase polarity 1 it is stored as 0xF8.
#define EFI_FILE_HEADER_CONSTRUCTION 0x01
#define EFI_FILE_HEADER_VALID 0x02
#define EFI_FILE_DATA_VALID 0x04
#define EFI_FILE_MARKED_FOR_UPDATE 0x08
#define EFI_FILE_DELETED 0x10
#define EFI_FILE_HEADER_INVALID 0x20

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 HeaderChecksum;
  UINT8 FileChecksum;
  UINT8 Type;
  UINT8 Attributes;
  // Little-endian 24-bit length that includes the header: bytes 34 12 00 mean 0x1234. The next
  // file starts at the following 8-byte boundary.
  UINT8 Size[3];
  UINT8 State;
};

struct EFI_FFS_FILE_HEADER2 {
  EFI_FFS_FILE_HEADER Header;
  UINT32 ExtendedSize;
};

// Encapsulation sections hold other sections; the rest are leaves.
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_DISPOSABLE 0x03
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_MM_DEPEX 0x1C

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  UINT8 Type;
};

struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];  // 0xFFFFFF
  UINT8 Type;
  UINT32 ExtendedSize;
};

// This value in Size sends the reader to ExtendedSize, and the section's data then start at byte 8
// instead of 4.
#define SECTION_SIZE_EXTENDED 0xFFFFFFU

static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20, "FvLength");
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28, "Signature");
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 0x2C, "Attributes");
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30, "HeaderLength");
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32, "Checksum");
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34, "ExtHeaderOffset");
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37, "Revision");
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38, "BlockMap");
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 0x40, "volume header with one block map entry");
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 0x10 &&
                  sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20,
              "extended header");
static_assert(OFFSET_OF(EFI_FFS_FILE_HEADER, HeaderChecksum) == 16 &&
                  OFFSET_OF(EFI_FFS_FILE_HEADER, FileChecksum) == 17 && OFFSET_OF(EFI_FFS_FILE_HEADER, Type) == 18 &&
                  OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes) == 19 && OFFSET_OF(EFI_FFS_FILE_HEADER, Size) == 20 &&
                  OFFSET_OF(EFI_FFS_FILE_HEADER, State) == 23,
              "file header layout");
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24, "file header");
static_assert(OFFSET_OF(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24 && sizeof(EFI_FFS_FILE_HEADER2) == 28,
              "large file header");
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4 && sizeof(EFI_COMMON_SECTION_HEADER2) == 8, "section headers");
