// SPDX-License-Identifier: Apache-2.0
// FMAPs in an image: each "__FMAP__" at a 4-byte step, its header and areas
// checked as the FMAP tools would need them, and the first one that reads
// held against the flash map the module finds.
#include <algorithm>
#include <map>

#include "review/FmapExport.h"
#include "review/ImageBytes.h"
#include "run/Run.h"
#include "text/HexText.h"

namespace portolan::inspect {
namespace {

using text::HexText;

// Walks the image's FMAP signatures in ascending offset, records each in the report and files
// findings through the Collector. An FMAP that reads has its window and areas checked, and the
// first such FMAP is also compared, area by area, with the FMAP form of the flash map. That form
// is built from the report at the start, so the flash map must be in the report before
// InspectFmaps runs. Findings go out with a pointer to the verdict of the area or FMAP they
// concern, and area verdicts are folded into their FMAP's at the end.
std::string Hex8(std::uint64_t V) { return HexText(V, 8); }

std::string NameText(const std::string &Name) { return image::FmapNameText(Name); }

std::string Extent(std::uint64_t Offset, std::uint64_t Size) {
  return "offset " + HexText(Offset) + " size " + HexText(Size);
}

std::string AreaRegion(const FmapInfo &F, std::size_t Index) {
  return "fmap " + Hex8(F.Address) + " area [" + std::to_string(Index) + "]";
}

// The flash address of an FMAP area, when it has one; else the FMAP's own.
std::uint32_t AreaAddress(const Report &R, const FmapInfo &F, const image::FmapArea &A) {
  // Added in 64 bits because an Offset can reach past 4 GiB: base 0xFF800000 plus Offset
  // 0x00800000 is 0x100000000, which no 32-bit address holds, so the FMAP's own address is used.
  const std::uint64_t At = std::uint64_t{R.Base} + A.Offset;
  return At < 0x100000000ULL ? static_cast<std::uint32_t>(At) : F.Address;
}

// The if chain gives an area at most one finding about the form of its name; the duplicate, range
// and overlap checks run whatever the chain found.
void CheckFmapAreas(const Report &R, FmapInfo &F, Collector &C) {
  std::map<std::string, std::size_t> FirstOfName;
  for (std::size_t I = 0; I < F.Areas.size(); ++I) {
    FmapAreaInfo &Info = F.Areas[I];
    const image::FmapArea &A = Info.Area;
    const std::string Region = AreaRegion(F, I);
    const std::uint32_t At = AreaAddress(R, F, A);
    const std::string Named = "\"" + NameText(A.Name) + "\"";
    if (!A.NameTerminated) {
      C.Add(Level::Warning, "fmap-area-name", At, Region, "the name has no terminating NUL in its 32 bytes",
            &Info.Verdict);
    } else if (A.Name.empty()) {
      C.Add(Level::Warning, "fmap-area-name", At, Region, "the name is empty: no tool can select the area",
            &Info.Verdict);
    } else if (NameText(A.Name) != A.Name) {
      C.Add(Level::Warning, "fmap-area-name", At, Region, "the name " + Named + " holds spaces or unprintable bytes",
            &Info.Verdict);
    }
    // emplace leaves an existing entry alone, so each repeat points at the first holder: with one
    // name on areas 1, 4 and 6, both 4 and 6 name area 1.
    if (auto [It, New] = FirstOfName.emplace(A.Name, I); !New) {
      C.Add(Level::Warning, "fmap-area-name", At, Region,
            "the name " + Named + " is also area [" + std::to_string(It->second) + "]'s: a tool selects only one",
            &Info.Verdict);
    }
    // A 32-bit sum would wrap: Offset 0xFFFFF000 with Size 0x2000 would end at 0x1000 and pass. An
    // area that ends exactly at the limit is accepted.
    const std::uint64_t End = std::uint64_t{A.Offset} + A.Size;
    if (End > R.Size || End > F.Header.Size) {
      C.Add(Level::Warning, "fmap-area-past-image", At, Region,
            Named + " " + Extent(A.Offset, A.Size) + " runs past the " +
                (End > R.Size ? "image (" + HexText(R.Size) + " bytes)"
                              : "flash size the FMAP gives (" + HexText(F.Header.Size) + ")"),
            &Info.Verdict);
    }
    // Looks only at earlier areas, so a pair is tested once and reported on the later one. The
    // break leaves one overlap finding per area, against the lowest index that straddles it.
    for (std::size_t J = 0; J < I; ++J) {
      const image::FmapArea &B = F.Areas[J].Area;
      if (Straddle(A.Offset, A.Size, B.Offset, B.Size)) {
        C.Add(Level::Warning, "fmap-area-overlap", At, Region,
              Named + " overlaps area [" + std::to_string(J) + "] \"" + NameText(B.Name) +
                  "\" without either holding the other",
              &Info.Verdict);
        break;
      }
    }
  }
}

// Where F and the module's flash map, as FlashMapAsFmap writes it, disagree
// about an area. Areas are the same when their offset and size are; a name
// only tells which area an FMAP meant where the range differs.
void Compare(const Report &R, FmapInfo &F, const FmapExport &Want, Collector &C) {
  const std::vector<image::FmapArea> &Wanted = Want.Map.Areas;
  // InFmap marks flash map areas whose exact range an FMAP area has, Told those already reported
  // as differing. The last loop skips both, so a moved area is not also called missing.
  std::vector<bool> InFmap(Wanted.size(), false), Told(Wanted.size(), false);
  for (std::size_t I = 0; I < F.Areas.size(); ++I) {
    FmapAreaInfo &Info = F.Areas[I];
    const image::FmapArea &A = Info.Area;
    std::optional<std::size_t> ByRange, ByName;
    for (std::size_t W = 0; W < Wanted.size(); ++W) {
      if (Wanted[W].Offset == A.Offset && Wanted[W].Size == A.Size) {
        InFmap[W] = true;
        // Several flash map areas may share a range. The first match is taken, then replaced by
        // one that also has the name, so a rename is reported only if none of them bears it.
        if (!ByRange || Wanted[W].Name == A.Name) ByRange = W;
      }
      if (Wanted[W].Name == A.Name) ByName = W;
    }
    const std::string Region = AreaRegion(F, I);
    const std::uint32_t At = AreaAddress(R, F, A);
    const std::string Named = "\"" + NameText(A.Name) + "\" " + Extent(A.Offset, A.Size);
    if (ByRange) {
      if (Wanted[*ByRange].Name != A.Name) {
        C.Add(Level::Info, "fmap-area-renamed", At, Region,
              Named + " is the flash map's area that inspect names \"" + Wanted[*ByRange].Name + "\"", &Info.Verdict);
      }
    } else if (ByName) {
      Told[*ByName] = true;
      C.Add(Level::Warning, "fmap-area-differs", At, Region,
            Named + ", but the flash map's \"" + A.Name + "\" is at " +
                Extent(Wanted[*ByName].Offset, Wanted[*ByName].Size),
            &Info.Verdict);
    } else {
      C.Add(Level::Warning, "fmap-area-unmapped", At, Region, Named + " matches no area of the module's flash map",
            &Info.Verdict);
    }
  }
  for (const FmapLeftOut &L : Want.LeftOut) {
    C.Add(Level::Info, "fmap-area-left-out", L.Address, "fmap " + Hex8(F.Address),
          L.Text + ": no FMAP can hold it, so it is in none", &F.Verdict);
  }
  for (std::size_t W = 0; W < Wanted.size(); ++W) {
    if (InFmap[W] || Told[W]) continue;
    const std::uint64_t At = std::uint64_t{R.Base} + Wanted[W].Offset;
    C.Add(Level::Warning, "fmap-area-missing", Addr(At), "fmap " + Hex8(F.Address),
          "the flash map's area \"" + Wanted[W].Name + "\" (" + Extent(Wanted[W].Offset, Wanted[W].Size) +
              ") is no area of the FMAP",
          &F.Verdict);
  }
}

}  // namespace

void InspectFmaps(std::span<const std::uint8_t> Bytes, Report &R, Collector &C) {
  const std::optional<FmapExport> Want = FlashMapAsFmap(R);
  // An index and not a pointer, since emplace_back may move the elements of R.Fmaps.
  std::optional<std::size_t> Compared;  // in R.Fmaps
  // Resumes 4 bytes past the last hit, not past the FMAP found there, so a signature lying inside
  // it is still met.
  for (auto At = image::FindFmapSignature(Bytes, 0); At; At = image::FindFmapSignature(Bytes, *At + 4)) {
    if (R.Fmaps.size() == kListedTables) {
      ++R.FmapsNotListed;
      continue;
    }
    FmapInfo &F = R.Fmaps.emplace_back();
    F.Address = static_cast<std::uint32_t>(R.Base + *At);
    // Until an FMAP has been compared, up to the format's maximum of areas is read, as Compare
    // would report areas cut off here as missing. Later ones are only listed, so fewer do.
    image::FmapRead Read = image::ReadFmap(Bytes, *At, Compared ? kListedEntries : image::kFmapMaxAreas);
    F.Fault = std::move(Read.Fault);
    F.Header = std::move(Read.Map);
    // Each area moves into an FmapAreaInfo to get a verdict of its own. The header's emptied list
    // is cleared, while NumAreas still gives the count.
    for (image::FmapArea &A : F.Header.Areas) F.Areas.push_back(FmapAreaInfo{std::move(A)});
    F.Header.Areas.clear();
    const std::string Region = "fmap " + Hex8(F.Address);
    if (!F.Fault.empty()) {
      C.Add(Level::Warning, "fmap-header", F.Address, Region, "\"__FMAP__\" here is not read as an FMAP: " + F.Fault,
            &F.Verdict);
      // Leaves Compared unset, so a stray signature does not take the place of a later FMAP that
      // reads.
      continue;
    }
    const image::Fmap &H = F.Header;
    if (H.Base != R.Base || H.Size != R.Size) {
      C.Add(Level::Warning, "fmap-window", F.Address, Region,
            "the FMAP gives the flash as " + HexText(H.Size) + " bytes at " + HexText(H.Base) + ", the image is " +
                HexText(R.Size) + " bytes at " + Hex8(R.Base),
            &F.Verdict);
    }
    CheckFmapAreas(R, F, C);
    if (Compared) {
      C.Add(Level::Info, "fmap-other", F.Address, Region,
            "another FMAP; dump_fmap and fwupd read the one at " + Hex8(R.Fmaps[*Compared].Address) +
                ", flashrom's search may read either");
    } else {
      Compared = R.Fmaps.size() - 1;
      F.Compared = true;
      if (Want) Compare(R, F, *Want, C);
    }
    // Has to come after CheckFmapAreas and Compare, which both pass out pointers to the area
    // verdicts.
    for (const FmapAreaInfo &A : F.Areas) F.Verdict = std::max(F.Verdict, A.Verdict);
  }
  if (R.FmapsNotListed != 0) {
    C.Add(Level::Info, "fmaps-not-listed", std::nullopt, "image",
          std::to_string(R.FmapsNotListed) + " more \"__FMAP__\" signatures past the first " +
              std::to_string(kListedTables) + " are not listed");
  }
}

}  // namespace portolan::inspect
