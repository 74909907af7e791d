// SPDX-License-Identifier: Apache-2.0
// The GUIDs this system names, by the names of their constants, so layouts can
// say "gConfigVendorGuid" and reports can print it.
#pragma once

#include <string>
#include <string_view>

#include "Guid.h"
#include "guid/GuidText.h"

namespace portolan::guid {

// The PEIM's firmware file name: aa7eb332-2e6f-4faa-81bb-ddd0dcd53bc5.
inline constexpr EFI_GUID kPeimFileGuid = {
    0xaa7eb332, 0x2e6f, 0x4faa, {0x81, 0xbb, 0xdd, 0xd0, 0xdc, 0xd5, 0x3b, 0xc5}};

// A GUID from its registry form (either case, braces allowed) or from the name
// of one of the system's GUID constants. Throws GuidTextError for anything
// else, quoting the text.
EFI_GUID GuidFromText(std::string_view Text);

// "gFlashMapHobGuid" for a GUID the system knows, else empty.
std::string_view KnownGuidName(const EFI_GUID &Guid);

// The registry form, followed by the constant's name in parentheses when known.
std::string DescribeGuid(const EFI_GUID &Guid);

}  // namespace portolan::guid
