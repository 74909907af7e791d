// The GUIDs this system names, by the names of their constants, so layouts can
// say "gConfigVendorGuid" and reports can print it.
#pragma once

#include <string>
#include <string_view>

#include "Guid.h"

namespace portolan::layout {

// A GUID from its registry form (either case, braces allowed) or from the name
// of one of the system's GUID constants. Throws image::BuildError for anything
// else, quoting the text.
EFI_GUID GuidFromText(std::string_view Text);

// "gFlashMapHobGuid" for a GUID the system knows, else empty.
std::string_view KnownGuidName(const EFI_GUID &Guid);

// The registry form, followed by the constant's name in parentheses when known.
std::string DescribeGuid(const EFI_GUID &Guid);

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);

}  // namespace portolan::layout
