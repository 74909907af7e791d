// SPDX-License-Identifier: Apache-2.0
// The flash map the module finds, as an FMAP for coreboot's and ChromeOS's
// tools: one area per entry, in table order, named as inspect names it, its
// offset from the image's start. Each area is one FMAP area over its whole
// range, never cut where another begins (the flash-map volume stays one area
// though the table lies inside it). What an FMAP cannot say of an entry (its
// Kind, area type, GUIDs and the attributes of its record) is only in its
// name; an entry it cannot hold at all is left out and named, never written
// wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/Fmap.h"
#include "review/Review.h"

namespace portolan::inspect {

// The FMAP's own name, as coreboot names the whole flash.
inline constexpr char kFmapName[] = "FLASH";

// An entry missing from the FMAP: where it is, when it has an address, and
// which and why in one line ("area [5] type_05 0xFE000000-0xFE000FFF: does
// not lie inside the image").
struct FmapLeftOut {
  std::optional<std::uint32_t> Address;
  std::string Text;
};

struct FmapExport {
  image::Fmap Map;
  std::vector<FmapLeftOut> LeftOut;
};

// Whether [ABase, ABase + ASize) and [BBase, BBase + BSize) overlap with
// neither holding the other: what FMAP areas may not do.
bool Straddle(std::uint64_t ABase, std::uint64_t ASize, std::uint64_t BBase, std::uint64_t BSize);

// R's table that the module uses as an FMAP whose base and size are the
// image's. Left out: an entry of Length 0, one that does not lie inside the
// image, one that overlaps an area already taken without either holding the
// other (FMAP areas nest or stay apart), and entries past those inspect reads.
// nullopt when the module finds no table.
std::optional<FmapExport> FlashMapAsFmap(const Report &R);

}  // namespace portolan::inspect
