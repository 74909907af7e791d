// SPDX-License-Identifier: Apache-2.0
// Names for the areas of a flash map, for people and for flashrom and FMAP
// tools: readable, the same for the same table, unique within it, and short
// enough for an FMAP area name (32 bytes with its terminating NUL).
//
// An area is named by what the module makes of it: a Kind 0 entry by its area
// type (1 "main"; 0, a firmware volume area, "flash_map" when it holds the
// table the module uses, "boot" when it holds the boot volume, else
// "volume"; another type by the name of the area type GUID the module
// publishes for it, so 0xFE is "area_type_fe", else "type_05"); a
// Kind 1 entry by the name of its GUID when the system knows it
// (gConfigStoreAreaGuid is "config_store_area"), else "guid_" and the GUID's
// first eight digits; an unpublished Kind by "kind_7". A name that two areas
// of the table would share gets each area's index ("volume_2", "volume_4").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "review/Review.h"

namespace portolan::inspect {

inline constexpr std::size_t kAreaNameMax = 31;

// Sets the Name of every area in Areas, one table's entries in table order;
// ModuleTable and BootFv are the table the module uses and the boot volume.
void NameAreas(std::vector<AreaInfo> &Areas, std::optional<std::uint32_t> ModuleTable,
               std::optional<std::uint32_t> BootFv);

}  // namespace portolan::inspect
