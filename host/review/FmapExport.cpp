#include "review/FmapExport.h"

#include "run/Run.h"

namespace portolan::inspect {
namespace {

constexpr std::uint64_t k4GiB = 0x100000000ULL;

std::string AreaText(const AreaInfo &A) {
  std::string Text = "area [" + std::to_string(A.Index) + "] " + A.Name + " " + run::HexText(A.Base, 8);
  if (A.Length != 0) Text += "-" + run::HexText(std::uint64_t{A.Base} + A.Length - 1, 8);
  return Text;
}

}  // namespace

bool Straddle(std::uint64_t ABase, std::uint64_t ASize, std::uint64_t BBase, std::uint64_t BSize) {
  const std::uint64_t AEnd = ABase + ASize, BEnd = BBase + BSize;
  const bool Apart = AEnd <= BBase || BEnd <= ABase;
  const bool Nested = (ABase <= BBase && BEnd <= AEnd) || (BBase <= ABase && AEnd <= BEnd);
  return !Apart && !Nested;
}

std::optional<FmapExport> FlashMapAsFmap(const Report &R) {
  const TableInfo *Used = nullptr;
  for (const TableInfo &T : R.Tables) {
    if (T.UsedByModule) Used = &T;
  }
  if (!Used) return std::nullopt;
  FmapExport E;
  E.Map.Base = R.Base;
  E.Map.Size = R.Size;
  E.Map.Name = kFmapName;
  std::vector<const AreaInfo *> Taken;
  for (const AreaInfo &A : Used->Areas) {
    std::string Why;
    if (A.Length == 0) {
      Why = "Length is 0";
    } else if (A.Base < R.Base || std::uint64_t{A.Base} + A.Length > k4GiB) {
      Why = "does not lie inside the image";
    } else {
      for (const AreaInfo *T : Taken) {
        if (Straddle(A.Base, A.Length, T->Base, T->Length)) {
          Why = "overlaps " + AreaText(*T) + " without either holding the other, which no FMAP can say";
          break;
        }
      }
    }
    if (!Why.empty()) {
      E.LeftOut.push_back(FmapLeftOut{A.Base, AreaText(A) + ": " + Why});
      continue;
    }
    Taken.push_back(&A);
    E.Map.Areas.push_back(image::FmapArea{A.Base - R.Base, A.Length, A.Name});
  }
  if (Used->Areas.size() < Used->NumEntries) {
    E.LeftOut.push_back(FmapLeftOut{std::nullopt, "areas [" + std::to_string(Used->Areas.size()) + "] to [" +
                                                      std::to_string(Used->NumEntries - 1) +
                                                      "]: past the image's end"});
  }
  E.Map.NumAreas = static_cast<std::uint16_t>(E.Map.Areas.size());
  return E;
}

}  // namespace portolan::inspect
