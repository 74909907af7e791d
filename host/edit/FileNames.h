// SPDX-License-Identifier: Apache-2.0
// What a firmware file says of itself beyond its header, for listings: the
// name its user interface section gives it, and the names an apriori file
// lists. Read leniently: a file that holds neither, or whose body is no sound
// list of sections, simply has none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Guid.h"

namespace portolan::edit {

// Names longer than this are cut ("..." marks it): a name is a label, and a
// hostile section could hold megabytes.
inline constexpr std::size_t kMaxUiNameLength = 255;

// The name in the file's user interface section (EFI_SECTION_USER_INTERFACE,
// UCS-2 up to its NUL), as UTF-8 with control characters and unpaired
// surrogates shown as '?'; looked for among the file's sections and inside
// GUID-defined sections whose data needs no processing. File starts at the
// file header, HeaderSize long, and holds the whole file.
std::optional<std::string> FileUiName(std::span<const std::uint8_t> File, std::uint32_t HeaderSize);

// Whether Name is a PEI or DXE apriori file's.
bool IsAprioriFile(const EFI_GUID &Name);

// The file names an apriori file lists, in order: its first raw section,
// which must hold whole GUIDs. Empty for another file or a list that is not
// sound.
std::optional<std::vector<EFI_GUID>> AprioriList(std::span<const std::uint8_t> File, std::uint32_t HeaderSize,
                                                 const EFI_GUID &Name);

}  // namespace portolan::edit
