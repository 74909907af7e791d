/*
 * Translates between GUIDs and the names of their constants through one table, scanned from the
 * top in both directions. Reading tries the table before the registry-form parser; describing
 * formats the GUID first and adds a name only when the table has one.
 */
#include "layout/KnownGuids.h"

#include <cstring>

#include "image/GuidText.h"
#include "image/Pe32Image.h"

namespace portolan::layout {
namespace {

struct Named {
  const char *Name;
  const EFI_GUID *Guid;
};

constexpr Named kKnown[] = {
    {"gFlashMapFileGuid", &gFlashMapFileGuid},
    {"gFlashMapHobGuid", &gFlashMapHobGuid},
    {"gFlashMapPpiGuid", &gFlashMapPpiGuid},
    {"gConfigStoreAreaGuid", &gConfigStoreAreaGuid},
    {"gAreaTypeFeGuid", &gAreaTypeFeGuid},
    {"gConfigPpiGuid", &gConfigPpiGuid},
    {"gConfigVendorGuid", &gConfigVendorGuid},
    {"gEfiPeiBootInRecoveryModePpiGuid", &gEfiPeiBootInRecoveryModePpiGuid},
    {"gEfiFirmwareFileSystem2Guid", &gEfiFirmwareFileSystem2Guid},
    {"gEfiFirmwareVolumeBlockProtocolGuid", &gEfiFirmwareVolumeBlockProtocolGuid},
    {"gPortolanPeimFileGuid", &image::kPeimFileGuid},
};

}  // namespace

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

EFI_GUID GuidFromText(std::string_view Text) {
  for (const Named &N : kKnown) {
    if (Text == N.Name) return *N.Guid;
  }
  // No registry form starts with g, which is not a hex digit, so such text without a dash is taken
  // for a mistyped constant name and reported as one, not as a malformed GUID.
  if (!Text.empty() && Text[0] == 'g' && Text.find('-') == std::string_view::npos) {
    throw image::BuildError("unknown GUID name \"" + std::string(Text) + "\"");
  }
  return image::ParseGuid(Text);
}

// The view points at the table's string literals, so it stays valid after the call.
std::string_view KnownGuidName(const EFI_GUID &Guid) {
  for (const Named &N : kKnown) {
    if (SameGuid(Guid, *N.Guid)) return N.Name;
  }
  return {};
}

std::string DescribeGuid(const EFI_GUID &Guid) {
  std::string Text = image::FormatGuid(Guid);
  std::string_view Name = KnownGuidName(Guid);
  if (!Name.empty()) {
    Text += " (";
    Text += Name;
    Text += ")";
  }
  return Text;
}

}  // namespace portolan::layout
