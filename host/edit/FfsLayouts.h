// The PI firmware file system layouts the editor handles beyond those the
// module reads (include/PiFirmwareVolume.h): encapsulation sections, the
// firmware volume image file and the PEI apriori file (file data alignment is
// the image builder's: image/ImageBuilder.h).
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

// The file a PEI Foundation dispatches first: a freeform file whose raw
// section lists the names of the PEIMs to run before all others, in order.
inline constexpr EFI_GUID kPeiAprioriFileGuid = {
    0x1b45cc0a, 0x156a, 0x428a, {0xaf, 0x62, 0x49, 0x86, 0x4d, 0xa0, 0xe6, 0xe6}};
// Its DXE counterpart, of the same layout.
inline constexpr EFI_GUID kDxeAprioriFileGuid = {
    0xfc510ee7, 0xffdc, 0x11d4, {0xbd, 0x41, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};

}  // namespace portolan::edit
