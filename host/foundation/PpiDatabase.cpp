// SPDX-License-Identifier: Apache-2.0
// The PPI database: descriptors recorded in installation order, found again
// by GUID and instance.

#include "FoundationImpl.h"
#include "guid/GuidText.h"
#include "text/HexText.h"

namespace portolan::host {

using text::HexText;

namespace {

// PI lets a list run until the descriptor with the terminate flag. A list that
// lacks it would send the walk through whatever memory follows, so the walk
// gives up after this many descriptors and refuses the list.
constexpr std::size_t kMaxPpiListLength = 64;

}  // namespace

EFI_STATUS Foundation::Impl::Install(const EFI_PEI_PPI_DESCRIPTOR *List, std::string *Args) {
  if (List == nullptr) {
    if (Args != nullptr) *Args = "PpiList=null";
    return EFI_INVALID_PARAMETER;
  }
  std::vector<InstalledPpi> Pending;
  for (std::size_t I = 0; I < kMaxPpiListLength; I++) {
    const EFI_PEI_PPI_DESCRIPTOR *D = List + I;
    UINTN Flags = D->Flags;
    const EFI_GUID *Guid = D->Guid;
    if (Args != nullptr) {
      if (!Args->empty()) *Args += "; ";
      *Args += "Guid=" + (Guid == nullptr ? std::string("null") : GuidString(*Guid)) + " Flags=" + HexText(Flags, 8);
    }
    if ((Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || Guid == nullptr) {
      return EFI_INVALID_PARAMETER;  // nothing of the list is recorded
    }
    Pending.push_back(InstalledPpi{D, Flags, *Guid, D->Ppi});
    if ((Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      Ppis.insert(Ppis.end(), Pending.begin(), Pending.end());
      return EFI_SUCCESS;
    }
  }
  if (Args != nullptr) *Args += "; no terminating descriptor within " + std::to_string(kMaxPpiListLength);
  return EFI_INVALID_PARAMETER;
}

const InstalledPpi *Foundation::Impl::Find(const EFI_GUID &Guid, std::size_t Instance) const {
  for (const InstalledPpi &P : Ppis) {
    if (guid::SameGuid(P.Guid, Guid) && Instance-- == 0) {
      return &P;
    }
  }
  return nullptr;
}

const std::vector<InstalledPpi> &Foundation::Ppis() const { return Self->Ppis; }

const InstalledPpi *Foundation::FindPpi(const EFI_GUID &Guid, unsigned Instance) const {
  return Self->Find(Guid, Instance);
}

std::vector<std::string> Foundation::ValidatePpis() const {
  std::vector<std::string> Problems;
  for (std::size_t I = 0; I < Self->Ppis.size(); I++) {
    const InstalledPpi &P = Self->Ppis[I];
    const EFI_PEI_PPI_DESCRIPTOR *D = P.Descriptor;
    std::string Which = "PPI " + std::to_string(I) + " (" + GuidString(P.Guid) + "): descriptor ";
    if (D->Flags != P.Flags) {
      Problems.push_back(Which + "Flags are now " + HexText(D->Flags, 8) + ", installed as " + HexText(P.Flags, 8));
    }
    if (D->Guid == nullptr) {
      Problems.push_back(Which + "Guid is now null");
    } else if (!guid::SameGuid(*D->Guid, P.Guid)) {
      Problems.push_back(Which + "Guid now names " + GuidString(*D->Guid));
    }
    if (D->Ppi != P.Ppi) {
      Problems.push_back(Which + "Ppi pointer has changed");
    }
  }
  return Problems;
}

}  // namespace portolan::host
