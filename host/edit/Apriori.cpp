// SPDX-License-Identifier: Apache-2.0
#include "edit/Apriori.h"

#include <algorithm>

#include "edit/EditError.h"
#include "edit/VolumeFiles.h"
#include "text/HexText.h"

namespace portolan::edit {

using text::HexText;

std::vector<EFI_GUID> AprioriNames(const image::FfsFile &Apriori, const std::string &Where) {
  std::vector<EFI_GUID> Names;
  for (const image::Section &S : Apriori.Sections) {
    if (S.Type != EFI_SECTION_RAW) continue;
    if (S.Data.size() % sizeof(EFI_GUID) != 0) {
      throw EditError(Where + ": the apriori file's list of " + HexText(S.Data.size()) +
                      " bytes is not a whole number of GUIDs");
    }
    for (std::size_t At = 0; At < S.Data.size(); At += sizeof(EFI_GUID)) Names.push_back(ReadGuid(S.Data, At));
    break;
  }
  return Names;
}

image::FfsFile AprioriFile(const EFI_GUID &Name, const std::vector<EFI_GUID> &Names, const image::FfsFile *Old) {
  image::Bytes List(Names.size() * sizeof(EFI_GUID));
  for (std::size_t I = 0; I < Names.size(); ++I) WriteGuid(List, I * sizeof(EFI_GUID), Names[I]);
  image::FfsFile F;
  if (Old) F = *Old;
  F.Name = Name;
  F.Type = EFI_FV_FILETYPE_FREEFORM;
  F.State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  auto Raw = std::find_if(F.Sections.begin(), F.Sections.end(),
                          [](const image::Section &S) { return S.Type == EFI_SECTION_RAW; });
  if (Raw == F.Sections.end()) {
    F.Sections.insert(F.Sections.begin(), image::Section{EFI_SECTION_RAW, List});
  } else {
    Raw->Data = List;
  }
  return F;
}

}  // namespace portolan::edit
