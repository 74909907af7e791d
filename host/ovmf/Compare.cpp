// SPDX-License-Identifier: Apache-2.0
#include "ovmf/Compare.h"

#include <algorithm>
#include <cstring>

#include "FlashMap.h"
#include "PiHob.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "review/Review.h"
#include "text/HexText.h"

namespace portolan::ovmf {
namespace {

using text::HexText;

std::string StatusText(EFI_STATUS S) { return host::StatusName(S); }

std::string GuidName(const EFI_GUID &G) {
  const std::string_view Name = guid::KnownGuidName(G);
  return Name.empty() ? guid::FormatGuid(G) : std::string(Name);
}

std::string HexBytes(std::span<const std::uint8_t> B) { return B.empty() ? "nothing" : text::HexBytes(B); }

run::RunReport HostRun(std::span<const std::uint8_t> Flash, const std::vector<run::Query> &Queries, run::Arch Target,
                       std::uint32_t BootFv, std::uint8_t Fill) {
  run::RunOptions O;
  O.BootFv = BootFv;
  O.RoundHobLengths = true;
  O.HobFill = Fill;
  O.Queries = Queries;
  O.Target = Target;
  return run::RunImage(Flash, O, "the flash the processor saw");
}

// Every name the module could give a HOB on this flash: its own two, the
// area GUID of every Kind 1 entry of every table there, and whatever the host made.
std::vector<EFI_GUID> ModuleNames(std::span<const std::uint8_t> Flash, const run::RunReport &Host) {
  std::vector<EFI_GUID> Names = {gFlashMapHobGuid, gFlashMapFileGuid};
  for (const inspect::TableInfo &T : inspect::InspectImage(Flash, {}, "flash").Tables) {
    for (const inspect::AreaInfo &A : T.Areas) {
      if (A.Kind == FLASH_MAP_KIND_AREA) Names.push_back(A.AreaGuid);
    }
  }
  for (const run::HobRecord &H : Host.Hobs) {
    if (H.Name) Names.push_back(*H.Name);
  }
  return Names;
}

// The indexes of the module's GUID-extension HOBs in Hobs.
std::vector<std::size_t> ModuleHobs(const std::vector<run::HobRecord> &Hobs, const std::vector<EFI_GUID> &Names) {
  std::vector<std::size_t> Out;
  for (std::size_t I = 0; I < Hobs.size(); ++I) {
    const auto &Name = Hobs[I].Name;
    if (Hobs[I].Type == EFI_HOB_TYPE_GUID_EXTENSION && Name &&
        std::any_of(Names.begin(), Names.end(), [&](const EFI_GUID &G) { return guid::SameGuid(G, *Name); })) {
      Out.push_back(I);
    }
  }
  return Out;
}

// The HOB as the module's reader knows it, from the host's bytes.
std::string HobLabel(const run::HobRecord &H) {
  if (guid::SameGuid(*H.Name, gFlashMapFileGuid)) return "the file-data HOB";
  const std::string Type = H.Payload.size() > 3 ? " of area type " + HexText(H.Payload[3], 2) : "";
  if (guid::SameGuid(*H.Name, gFlashMapHobGuid)) return "the flash map HOB" + Type;
  return "the area HOB " + GuidName(*H.Name) + Type;
}

// The field of the payload at Offset, and its extent.
struct Field {
  const char *Name;
  std::size_t From, To;
};
Field FieldAt(const EFI_GUID &Name, std::size_t Offset) {
  static const Field kFileData[] = {{"Base", 0, 8}, {"Size", 8, 12}};
  static const Field kRecord[] = {{"a reserved byte", 0, 3},
                                  {"AreaType", 3, 4},
                                  {"AreaTypeGuid", 4, 20},
                                  {"NumEntries", 20, 24},
                                  {"Entries[0].Attributes", 24, 28},
                                  {"Entries[0]'s reserved word", 28, 32},
                                  {"Entries[0].Base", 32, 40},
                                  {"Entries[0].Length", 40, 48},
                                  {"Entries[0].FileSystemGuid", 48, 64}};
  const bool FileData = guid::SameGuid(Name, gFlashMapFileGuid);
  for (const Field &F : FileData ? std::span<const Field>(kFileData) : std::span<const Field>(kRecord)) {
    if (Offset >= F.From && Offset < F.To) return F;
  }
  return {"the bytes past the payload", FileData ? 12u : 64u, Offset + 1};
}

// The payload's bytes with those the two fills disagree on set to the one fill's.
std::vector<std::uint8_t> Masked(std::vector<std::uint8_t> Payload, const std::vector<std::uint8_t> &A,
                                 const std::vector<std::uint8_t> &B) {
  for (std::size_t I = 0; I < Payload.size() && I < A.size() && I < B.size(); ++I) {
    if (A[I] != B[I]) Payload[I] = A[I];
  }
  return Payload;
}

std::string QueryLabel(const run::Answer &Any) {
  if (const auto *A = std::get_if<run::AreaAnswer>(&Any)) return "FindAreaEntries(" + HexText(A->AreaType, 2) + ")";
  const auto &G = std::get<run::GetAnswer>(Any);
  std::string Name(G.Name.begin(), G.Name.end());
  return "GetConfigValue(\"" + Name + "\"" + (G.SizeIn ? ", size " + std::to_string(*G.SizeIn) : "") + ")";
}

// The differences between two answers to the same query, each "what: real, host".
std::vector<std::string> AnswerDifferences(const run::Answer &Real, const run::Answer &Host,
                                           const std::vector<std::size_t> &RealHobs,
                                           const std::vector<std::size_t> &HostHobs) {
  std::vector<std::string> Out;
  auto Differ = [&](const std::string &What, const std::string &R, const std::string &H) {
    if (R != H) Out.push_back(What + " is " + R + " under the real core, " + H + " on the host");
  };
  auto Number = [](const auto &V) { return V ? std::to_string(*V) : std::string("unwritten"); };
  if (Real.index() != Host.index()) return {"the query is another one"};
  if (const auto *R = std::get_if<run::AreaAnswer>(&Real)) {
    const auto &H = std::get<run::AreaAnswer>(Host);
    Differ("the flash map PPI", R->PpiLocated ? "located" : "not installed",
           H.PpiLocated ? "located" : "not installed");
    Differ("the status", StatusText(R->Status), StatusText(H.Status));
    Differ("NumEntries", Number(R->NumEntries), Number(H.NumEntries));
    auto Place = [](const std::optional<std::size_t> &Index, const std::vector<std::size_t> &Module) {
      if (!Index) return std::string("no HOB");
      const auto At = std::find(Module.begin(), Module.end(), *Index);
      return At == Module.end() ? "a HOB not the module's" : "module HOB " + std::to_string(At - Module.begin());
    };
    Differ("*Entries", Place(R->HobIndex, RealHobs), Place(H.HobIndex, HostHobs));
    auto EntryText = [](const std::optional<FLASH_AREA_ENTRY> &E) {
      if (!E) return std::string("none");
      return "base " + HexText(E->Base) + ", length " + HexText(E->Length) + ", attributes " +
             std::to_string(E->Attributes) + ", " + guid::FormatGuid(E->FileSystemGuid);
    };
    Differ("the entry", EntryText(R->Entry), EntryText(H.Entry));
    return Out;
  }
  const auto &R = std::get<run::GetAnswer>(Real);
  const auto &H = std::get<run::GetAnswer>(Host);
  Differ("the configuration PPI", R.PpiLocated ? "located" : "not installed",
         H.PpiLocated ? "located" : "not installed");
  if (R.SizeQuery && H.SizeQuery) {
    Differ("the size query's status", StatusText(R.SizeQuery->Status), StatusText(H.SizeQuery->Status));
    Differ("the size query's DataSize", std::to_string(R.SizeQuery->SizeOut), std::to_string(H.SizeQuery->SizeOut));
  }
  Differ("the status", StatusText(R.Final.Status), StatusText(H.Final.Status));
  Differ("DataSize", std::to_string(R.Final.SizeOut), std::to_string(H.Final.SizeOut));
  auto Data = [](const std::optional<std::vector<std::uint8_t>> &D) { return D ? HexBytes(*D) : std::string("none"); };
  Differ("the value", Data(R.Final.Data), Data(H.Final.Data));
  return Out;
}

// The lengths of the pool HOBs the host's queries made: those after the
// entry's (its successful AllocatePool calls before the first LocatePpi).
std::vector<std::uint16_t> QueryPool(const run::RunReport &Host) {
  std::size_t Entry = 0;
  for (const run::CallLogEntry &C : Host.Calls) {
    if (C.Which == host::Service::LocatePpi) break;
    if (C.Which == host::Service::AllocatePool && C.Status == EFI_SUCCESS) ++Entry;
  }
  std::vector<std::uint16_t> Pool;
  for (const run::HobRecord &H : Host.Hobs) {
    if (H.Type == EFI_HOB_TYPE_MEMORY_POOL) Pool.push_back(H.Length);
  }
  Pool.erase(Pool.begin(), Pool.begin() + static_cast<std::ptrdiff_t>(std::min(Entry, Pool.size())));
  return Pool;
}

// The last Count pool HOB lengths of the real list: the observer takes pages, not pool.
std::vector<std::uint16_t> LastPool(const run::RunReport &Real, std::size_t Count) {
  std::vector<std::uint16_t> Pool;
  for (const run::HobRecord &H : Real.Hobs) {
    if (H.Type == EFI_HOB_TYPE_MEMORY_POOL) Pool.push_back(H.Length);
  }
  Pool.erase(Pool.begin(), Pool.end() - static_cast<std::ptrdiff_t>(std::min(Count, Pool.size())));
  return Pool;
}

std::string PpiText(const run::PpiRecord &P) {
  return GuidName(P.Guid) + " (flags " + HexText(P.Flags, 8) + (P.PpiNull ? ", no interface" : "") + ")";
}

std::string Plural(std::size_t N, const std::string &One, const std::string &Many) {
  return std::to_string(N) + " " + (N == 1 ? One : Many);
}

std::string PpiList(const std::vector<run::PpiRecord> &Ppis) {
  std::string Out;
  for (const run::PpiRecord &P : Ppis) Out += (Out.empty() ? "" : ", ") + PpiText(P);
  return Out.empty() ? std::string("none") : Out;
}

bool SamePpis(const std::vector<run::PpiRecord> &A, const std::vector<run::PpiRecord> &B) {
  bool Same = A.size() == B.size();
  for (std::size_t I = 0; Same && I < B.size(); ++I) {
    Same = guid::SameGuid(A[I].Guid, B[I].Guid) && A[I].Flags == B[I].Flags && A[I].PpiNull == B[I].PpiNull;
  }
  return Same;
}

// Where the module's HOBs stand in the real list and in the host's.
struct ModuleHobIndexes {
  std::vector<std::size_t> Real, Host;
};

// The module's GUID-extension HOBs under the real core against the host's,
// byte for byte, the bytes the module left unwritten masked: those that
// differ between the host's runs with two HOB fills (C.Host and Other).
ModuleHobIndexes CompareModuleHobs(Comparison &C, const run::RunReport &Real, const run::RunReport &Other,
                                   std::span<const std::uint8_t> Flash) {
  const run::RunReport &H = C.Host;
  const std::vector<EFI_GUID> Names = ModuleNames(Flash, H);
  ModuleHobIndexes At{ModuleHobs(Real.Hobs, Names), ModuleHobs(H.Hobs, Names)};
  const std::vector<std::size_t> &RealHobs = At.Real, &HostHobs = At.Host;
  const std::vector<std::size_t> OtherHobs = ModuleHobs(Other.Hobs, Names);
  C.ModuleHobs = HostHobs.size();
  bool HobsSame = RealHobs.size() == HostHobs.size() && OtherHobs.size() == HostHobs.size();
  if (!HobsSame) {
    C.Differences.push_back("the module made " + Plural(RealHobs.size(), "GUID-extension HOB", "GUID-extension HOBs") +
                            " under the real core, " + std::to_string(HostHobs.size()) + " on the host");
  }
  for (std::size_t I = 0; HobsSame && I < HostHobs.size(); ++I) {
    const run::HobRecord &R = Real.Hobs[RealHobs[I]], &Hh = H.Hobs[HostHobs[I]], &O = Other.Hobs[OtherHobs[I]];
    const std::string Label = "module HOB " + std::to_string(I) + " (" + HobLabel(Hh) + ")";
    if (!guid::SameGuid(*R.Name, *Hh.Name)) {
      C.Differences.push_back(Label + " is named " + GuidName(*R.Name) + " under the real core");
      continue;
    }
    if (R.Length != Hh.Length) {
      C.Differences.push_back(Label + " is " + std::to_string(R.Length) + " bytes long under the real core, " +
                              std::to_string(Hh.Length) + " on the host");
      continue;
    }
    for (std::size_t B = 0; B < Hh.Payload.size() && B < O.Payload.size(); ++B)
      C.MaskedBytes += Hh.Payload[B] != O.Payload[B];
    const std::vector<std::uint8_t> RealBytes = Masked(R.Payload, Hh.Payload, O.Payload);
    const auto Mismatch = std::mismatch(RealBytes.begin(), RealBytes.end(), Hh.Payload.begin(), Hh.Payload.end());
    if (Mismatch.first == RealBytes.end() && Mismatch.second == Hh.Payload.end()) continue;
    const Field F = FieldAt(*Hh.Name, static_cast<std::size_t>(Mismatch.first - RealBytes.begin()));
    auto Slice = [&](const std::vector<std::uint8_t> &P) {
      return HexBytes(
          std::span(P).subspan(std::min(F.From, P.size()), std::min(F.To, P.size()) - std::min(F.From, P.size())));
    };
    C.Differences.push_back(Label + ": " + F.Name + " holds " + Slice(R.Payload) + " under the real core, " +
                            Slice(Hh.Payload) + " on the host");
  }
  if (HobsSame && std::none_of(C.Differences.begin(), C.Differences.end(),
                               [](const std::string &D) { return D.rfind("module HOB", 0) == 0; })) {
    C.Agreed.push_back(Plural(HostHobs.size(), "GUID-extension HOB", "GUID-extension HOBs") +
                       " of the module byte for byte (" + std::to_string(C.MaskedBytes) + " unwritten bytes masked)");
  }
  return At;
}

}  // namespace

Comparison CompareWithHost(const run::RunReport &Real, std::span<const std::uint8_t> Flash,
                           const std::vector<run::Query> &Queries, run::Arch Target) {
  Comparison C;
  C.Host = HostRun(Flash, Queries, Target, Real.BootFv, 0xA5);
  const run::RunReport Other = HostRun(Flash, Queries, Target, Real.BootFv, 0x5A);
  const run::RunReport &H = C.Host;
  auto Check = [&](bool Same, const std::string &Agreed, const std::string &Differs) {
    (Same ? C.Agreed : C.Differences).push_back(Same ? Agreed : Differs);
  };
  const run::FirmwareSource Fw = Real.Firmware.value_or(run::FirmwareSource{});

  if (Fw.StatusKnown) {
    Check(Real.Status == H.Status, "the entry's status",
          "the entry's status is " + StatusText(Real.Status) + " under the real core (" + Fw.StatusWhy + "), " +
              StatusText(H.Status) + " on the host");
  }
  if (Fw.FileDataKnown) {
    Check(Real.Found.FileDataBase == H.Found.FileDataBase && Real.Found.FileDataSize == H.Found.FileDataSize,
          "the flash-map file's data",
          "the flash-map file's data is " + HexText(Real.Found.FileDataBase) + " + " +
              std::to_string(Real.Found.FileDataSize) + " under the real core, " + HexText(H.Found.FileDataBase) +
              " + " + std::to_string(H.Found.FileDataSize) + " on the host");
  }
  Check(Real.BootModeAfter == H.BootModeAfter, "the boot mode after the entry",
        "the boot mode after the entry is " + HexText(Real.BootModeAfter, 2) + " under the real core, " +
            HexText(H.BootModeAfter, 2) + " on the host");
  Check(SamePpis(Real.Ppis, H.Ppis), Plural(H.Ppis.size(), "PPI", "PPIs"),
        "the PPIs installed are " + PpiList(Real.Ppis) + " under the real core, " + PpiList(H.Ppis) + " on the host");

  const ModuleHobIndexes ModuleAt = CompareModuleHobs(C, Real, Other, Flash);

  bool AnswersSame = Real.Answers.size() == H.Answers.size();
  if (!AnswersSame) {
    C.Differences.push_back(Plural(Real.Answers.size(), "answer", "answers") + " under the real core, " +
                            std::to_string(H.Answers.size()) + " on the host");
  }
  for (std::size_t I = 0; I < std::min(Real.Answers.size(), H.Answers.size()); ++I) {
    for (const std::string &D : AnswerDifferences(Real.Answers[I], H.Answers[I], ModuleAt.Real, ModuleAt.Host)) {
      C.Differences.push_back("query " + std::to_string(I) + ", " + QueryLabel(H.Answers[I]) + ": " + D);
      AnswersSame = false;
    }
  }
  if (AnswersSame) C.Agreed.push_back(Plural(H.Answers.size(), "answer", "answers"));

  const std::vector<std::uint16_t> HostPool = QueryPool(H), RealPool = LastPool(Real, HostPool.size());
  auto Lengths = [](const std::vector<std::uint16_t> &L) {
    std::string Out;
    for (std::uint16_t N : L) Out += (Out.empty() ? "" : " ") + std::to_string(N);
    return "[" + Out + "]";
  };
  Check(RealPool == HostPool, "the pool the queries took (" + Plural(HostPool.size(), "pool HOB", "pool HOBs") + ")",
        "the pool HOBs the queries made are " + Lengths(RealPool) + " bytes long under the real core, " +
            Lengths(HostPool) + " on the host");
  return C;
}

}  // namespace portolan::ovmf
