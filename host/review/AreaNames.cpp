// SPDX-License-Identifier: Apache-2.0
#include "review/AreaNames.h"

#include <cctype>
#include <map>

#include "FlashMap.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "text/HexText.h"

namespace portolan::inspect {
namespace {

// "gConfigStoreAreaGuid" -> "config_store_area".
std::string Snake(std::string_view Constant) {
  // The prefix and suffix go first, then each capital but the first gets an underscore before it.
  // Capitals in a row are split too: "gFVGuid" becomes "f_v".
  if (Constant.size() > 1 && Constant.front() == 'g') Constant.remove_prefix(1);
  if (Constant.size() > 4 && Constant.substr(Constant.size() - 4) == "Guid") Constant.remove_suffix(4);
  std::string Out;
  for (const char C : Constant) {
    const auto U = static_cast<unsigned char>(C);
    if (std::isupper(U) && !Out.empty()) Out += '_';
    Out += static_cast<char>(std::tolower(U));
  }
  return Out;
}

// Subtracting the base instead of adding the length avoids a 32-bit wrap for an area that ends at
// 4 GiB, such as base 0xFFFF0000 with length 0x10000.
bool Holds(const AreaInfo &A, std::optional<std::uint32_t> Address) {
  return Address && *Address >= A.Base && *Address - A.Base < A.Length;
}

std::string BaseName(const AreaInfo &A, std::optional<std::uint32_t> ModuleTable, std::optional<std::uint32_t> BootFv) {
  if (A.Kind == 1) {
    const std::string_view Known = guid::KnownGuidName(A.AreaGuid);
    return Known.empty() ? "guid_" + guid::FormatGuid(A.AreaGuid).substr(0, 8) : Snake(Known);
  }
  if (A.Kind != 0) return "kind_" + std::to_string(A.Kind);
  switch (A.AreaType) {
    case FLASH_AREA_TYPE_MAIN:
      return "main";
    case 0:
      // The table is asked about first, so a volume that holds both the table and the boot volume
      // is "flash_map".
      return Holds(A, ModuleTable) ? "flash_map" : Holds(A, BootFv) ? "boot" : "volume";
    case 0xFE:
      return Snake(guid::KnownGuidName(gAreaTypeFeGuid));
    default:
      return "type_" + text::HexBytes({&A.AreaType, 1}, text::LetterCase::Lower);
  }
}

}  // namespace

void NameAreas(std::vector<AreaInfo> &Areas, std::optional<std::uint32_t> ModuleTable,
               std::optional<std::uint32_t> BootFv) {
  std::map<std::string, std::size_t> Uses;
  for (AreaInfo &A : Areas) {
    // Cut before it is counted, so two long names that agree in their first 31 characters count as
    // one name and both get an index.
    A.Name = BaseName(A, ModuleTable, BootFv).substr(0, kAreaNameMax);
    ++Uses[A.Name];
  }
  // The index is unique within the table, and no base name is another with
  // an index appended, so the names stay apart.
  for (AreaInfo &A : Areas) {
    if (Uses[A.Name] == 1) continue;
    const std::string Index = "_" + std::to_string(A.Index);
    // The name gives way to the index, never the reverse: "_12" leaves 28 characters of the name,
    // 31 in all.
    A.Name = A.Name.substr(0, kAreaNameMax - Index.size()) + Index;
  }
}

}  // namespace portolan::inspect
