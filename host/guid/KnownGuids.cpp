// SPDX-License-Identifier: Apache-2.0
#include "guid/KnownGuids.h"

#include "guid/GuidText.h"

namespace portolan::guid {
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
    {"gPortolanPeimFileGuid", &kPeimFileGuid},
};

}  // namespace

EFI_GUID GuidFromText(std::string_view Text) {
  for (const Named &N : kKnown) {
    if (Text == N.Name) return *N.Guid;
  }
  // Registry text starts with a hex digit or a brace, so a leading g without any dash is taken for
  // an unknown name and gets its own message. A text such as "gFoo-1" still goes to ParseGuid.
  if (!Text.empty() && Text[0] == 'g' && Text.find('-') == std::string_view::npos) {
    throw GuidTextError("unknown GUID name \"" + std::string(Text) + "\"");
  }
  return ParseGuid(Text);
}

std::string_view KnownGuidName(const EFI_GUID &Guid) {
  for (const Named &N : kKnown) {
    if (SameGuid(Guid, *N.Guid)) return N.Name;
  }
  return {};
}

std::string DescribeGuid(const EFI_GUID &Guid) {
  std::string Text = FormatGuid(Guid);
  std::string_view Name = KnownGuidName(Guid);
  if (!Name.empty()) {
    Text += " (";
    Text += Name;
    Text += ")";
  }
  return Text;
}

}  // namespace portolan::guid
