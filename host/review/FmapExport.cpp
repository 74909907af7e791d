// SPDX-License-Identifier: Apache-2.0
#include "review/FmapExport.h"

#include <algorithm>
#include <map>
#include <utility>

#include "run/Run.h"
#include "text/HexText.h"

namespace portolan::inspect {
namespace {

constexpr std::uint64_t k4GiB = 0x100000000ULL;

std::string AreaText(const AreaInfo &A) {
  std::string Text = "area [" + std::to_string(A.Index) + "] " + A.Name + " " + text::HexText(A.Base, 8);
  if (A.Length != 0) Text += "-" + text::HexText(std::uint64_t{A.Base} + A.Length - 1, 8);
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
  // The areas taken so far, by base and by end, each span once with the first
  // area that has it: an area straddles a taken one exactly when one starts
  // inside it and ends past it, or ends inside it and starts before it, so
  // only the spans taken within its range are looked at (a table holds up to
  // 65,535 areas, most of them apart or repeated).
  std::vector<const AreaInfo *> Taken;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> ByBase, ByEnd;  // (base, end), (end, base)
  for (const AreaInfo &A : Used->Areas) {
    std::string Why;
    const std::uint64_t End = std::uint64_t{A.Base} + A.Length;
    if (A.Length == 0) {
      Why = "Length is 0";
    } else if (A.Base < R.Base || End > k4GiB) {
      Why = "does not lie inside the image";
    } else {
      std::size_t First = Taken.size();  // the first taken area it straddles, in table order
      for (auto It = ByBase.lower_bound({std::uint64_t{A.Base} + 1, 0}); It != ByBase.end() && It->first.first < End;
           ++It) {
        if (It->first.second > End) First = std::min(First, It->second);
      }
      for (auto It = ByEnd.lower_bound({std::uint64_t{A.Base} + 1, 0}); It != ByEnd.end() && It->first.first < End;
           ++It) {
        if (It->first.second < A.Base) First = std::min(First, It->second);
      }
      if (First != Taken.size()) {
        Why = "overlaps " + AreaText(*Taken[First]) + " without either holding the other, which no FMAP can say";
      }
    }
    if (!Why.empty()) {
      E.LeftOut.push_back(FmapLeftOut{A.Base, AreaText(A) + ": " + Why});
      continue;
    }
    ByBase.try_emplace({A.Base, End}, Taken.size());
    ByEnd.try_emplace({End, A.Base}, Taken.size());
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
