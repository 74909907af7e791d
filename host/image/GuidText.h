// GUIDs as text, in the registry form "dab78572-e8d1-4c3f-9a1e-f27e9caf686d".
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "Guid.h"

namespace portolan::image {

// Every problem the image builder finds; the message names what and where.
struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Accepts the 36-character registry form, either case, optionally in braces.
// Throws BuildError quoting the text and saying what is wrong with it.
EFI_GUID ParseGuid(std::string_view Text);

// Lower-case registry form, no braces.
std::string FormatGuid(const EFI_GUID &Guid);

}  // namespace portolan::image
