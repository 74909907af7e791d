// SPDX-License-Identifier: Apache-2.0
// GUIDs as text, in the registry form "dab78572-e8d1-4c3f-9a1e-f27e9caf686d".
// A low host library: it includes nothing of host/ but the error base, so every
// host folder may name GUIDs without pulling in the builder or the layout reader.
#pragma once

#include <string>
#include <string_view>

#include "Guid.h"
#include "error/HostError.h"

namespace portolan::guid {

// Text that is no GUID; the message quotes it and says what is wrong.
struct GuidTextError : HostError {
  using HostError::HostError;
};

// Accepts the 36-character registry form, either case, optionally in braces.
// Throws GuidTextError quoting the text and saying what is wrong with it.
EFI_GUID ParseGuid(std::string_view Text);

// Lower-case registry form, no braces.
std::string FormatGuid(const EFI_GUID &Guid);

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);

}  // namespace portolan::guid
