// The PI firmware file system layouts the editor handles beyond those the
// module reads (include/PiFirmwareVolume.h): encapsulation sections, the
// firmware volume image file, file data alignment, and the PEI apriori file.
// PI volume 3; all fields little-endian.
#pragma once

#include <cstdint>

#include "PiFirmwareVolume.h"

namespace portolan::edit {

inline constexpr std::uint8_t kSectionCompression = 0x01;
inline constexpr std::uint8_t kSectionGuidDefined = 0x02;
inline constexpr std::uint8_t kSectionTe = 0x12;
inline constexpr std::uint8_t kSectionFvImage = 0x17;

inline constexpr std::uint8_t kFileTypeFvImage = 0x0B;  // EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE

// EFI_GUID_DEFINED_SECTION behind a 4-byte common header; with the 8-byte
// header every field moves by 4.
struct GUID_DEFINED_SECTION_FIELDS {
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;  // from the section's start to its data
  UINT16 Attributes;
};
static_assert(sizeof(GUID_DEFINED_SECTION_FIELDS) == 20 && OFFSET_OF(GUID_DEFINED_SECTION_FIELDS, DataOffset) == 16,
              "GUID-defined section fields");
inline constexpr std::uint16_t kGuidedProcessingRequired = 0x01;  // EFI_GUIDED_SECTION_PROCESSING_REQUIRED

// FFS_ATTRIB_DATA_ALIGNMENT (bits 3-5) and FFS_ATTRIB_DATA_ALIGNMENT_2 (bit 1):
// the file's data, just after its header, lies at a multiple of
// kDataAlignment[bits 3-5] (or kDataAlignment2[...] with bit 1) from the
// volume's start.
inline constexpr std::uint8_t kFfsAttribDataAlignment = 0x38;
inline constexpr std::uint8_t kFfsAttribDataAlignment2 = 0x02;
inline constexpr std::uint32_t kDataAlignment[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
inline constexpr std::uint32_t kDataAlignment2[8] = {1u << 17, 1u << 18, 1u << 19, 1u << 20,
                                                     1u << 21, 1u << 22, 1u << 23, 1u << 24};

// The file a PEI Foundation dispatches first: a freeform file whose raw
// section lists the names of the PEIMs to run before all others, in order.
inline constexpr EFI_GUID kPeiAprioriFileGuid = {
    0x1b45cc0a, 0x156a, 0x428a, {0xaf, 0x62, 0x49, 0x86, 0x4d, 0xa0, 0xe6, 0xe6}};

}  // namespace portolan::edit
