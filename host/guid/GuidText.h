// GUIDs as text, in the registry form "dab78572-e8d1-4c3f-9a1e-f27e9caf686d".
// The lowest host library: it includes nothing of host/, so every host folder
// may name GUIDs without pulling in the builder or the layout reader.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "Guid.h"

namespace portolan::guid {

// Text that is no GUID; the message quotes it and says what is wrong.
struct GuidTextError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Accepts the 36-character registry form, either case, optionally in braces.
// Throws GuidTextError quoting the text and saying what is wrong with it.
EFI_GUID ParseGuid(std::string_view Text);

// Lower-case registry form, no braces.
std::string FormatGuid(const EFI_GUID &Guid);

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);

}  // namespace portolan::guid
