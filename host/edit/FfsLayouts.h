// SPDX-License-Identifier: Apache-2.0
// The PI firmware file system layout the editor handles beyond those the
// module reads (include/PiFirmwareVolume.h, whose section and file types and
// include/Guid.h's apriori file names it uses): the GUID-defined section's
// fields (file data alignment is the image builder's: image/ImageBuilder.h).
// PI volume 3; all fields little-endian.
#pragma once

#include <cstdint>

#include "PiFirmwareVolume.h"

namespace portolan::edit {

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

}  // namespace portolan::edit
