// SPDX-License-Identifier: Apache-2.0
// The headers of an execute-in-place PE32 image made as small as the format
// allows, for the firmware build (tools/CompactPe32.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "image/ImageBuilder.h"

namespace portolan::image {

// A copy of an execute-in-place image whose headers take no more than the
// format needs: the MS-DOS header alone (no stub program, e_lfanew 0x40), the
// data directories up to the base relocation table, one header per section.
// Every section moves down by the bytes saved, in memory and in the file alike
// (a multiple of the alignment, so each RVA is still its file offset); the
// entry point, BaseOfCode, the directory and every HIGHLOW word move with
// them (HIGHLOW words in PE32, DIR64 words in PE32+), and the base relocation
// table is written afresh for the new pages. So
// the copy, based Delta bytes above the image, holds the image's section bytes
// at the same addresses, Delta being SizeOfHeaders less the copy's. BuildError
// for an image that is not executable in place or whose file and section
// alignments differ; that uses a directory other than the base relocations or
// has a COFF symbol table (both would hold offsets that do not move); whose
// base relocation table is not the whole of its last section or has a type
// other than ABSOLUTE and the format's own; a relocated word that points outside the
// sections; or bytes after the last section.
//
// InSectionBefore: the table goes instead into the section before its own, on
// a 32-bit boundary after that section's bytes, and its section header goes
// (a header and the padding after that section fewer). The data directory is
// what loaders follow, so the table needs no section of its own. BuildError
// when the image has no section before the table's.
enum class Pe32TablePlacement { OwnSection, InSectionBefore };
Bytes CompactPe32Headers(std::span<const std::uint8_t> Image, const std::string &What = "PE32 image",
                         Pe32TablePlacement Placement = Pe32TablePlacement::OwnSection);

}  // namespace portolan::image
