// SPDX-License-Identifier: Apache-2.0
// The comparison of two images, as text and as JSON.
#include <algorithm>
#include <sstream>

#include "review/Diff.h"
#include "run/Run.h"
#include "text/HexText.h"
#include "text/ReportSchema.h"

namespace portolan::inspect {
namespace {

using nlohmann::ordered_json;
using text::HexText;

// The text shows the first runs only; the JSON lists kListedByteRuns.
constexpr std::size_t kShownByteRuns = 8;

std::string Hex8(std::uint64_t V) { return HexText(V, 8); }

// Whole MiB are shown as MiB and everything else as KiB by integer division: 16777216 gives "16
// MiB", 1572864 gives "1536 KiB".
std::string SizeText(std::uint32_t Bytes) {
  if (Bytes % (1024 * 1024) == 0) return std::to_string(Bytes / (1024 * 1024)) + " MiB";
  return std::to_string(Bytes / 1024) + " KiB";
}

ordered_json Side(const std::string &Name, std::uint32_t Base, std::uint32_t Size) {
  return {{"name", Name}, {"base", Hex8(Base)}, {"size", Size}};
}

// Keeps an absent side apart from an empty text: the first becomes JSON null, the second "".
ordered_json OrNull(const std::optional<std::string> &V) { return V ? ordered_json(*V) : ordered_json(nullptr); }

}  // namespace

std::string DiffText(const DiffReport &R) {
  std::ostringstream Out;
  Out << "A  " << R.NameA << ": " << SizeText(R.SizeA) << " at " << Hex8(R.BaseA) << "\n"
      << "B  " << R.NameB << ": " << SizeText(R.SizeB) << " at " << Hex8(R.BaseB) << "\n";
  // Equal size and bytes end the text here, whatever the names, bases or Differences hold;
  // DiffJson has no such early return and lists Differences regardless.
  if (R.Same()) {
    Out << "\nthe images are the same\n";
    return Out.str();
  }
  if (!R.Differences.empty()) Out << "\n";
  for (const Difference &D : R.Differences) {
    Out << D.Where << ": ";
    // At least one side must hold a value, because D.B is dereferenced whenever D.A is empty.
    if (!D.A || !D.B) {
      Out << (D.Field.empty() ? "" : D.Field + ": ") << (D.A ? "only in A: " + *D.A : "only in B: " + *D.B) << "\n";
    } else {
      Out << D.Field << ": " << *D.A << " -> " << *D.B << "\n";
    }
  }
  Out << "\nbytes: " << R.BytesDiffering << (R.BytesDiffering == 1 ? " byte differs" : " bytes differ");
  // With unequal sizes the byte count covers only the shared top, whose length is the smaller
  // image's size.
  if (R.SizeA != R.SizeB) Out << " where both images lie (the top " << SizeText(std::min(R.SizeA, R.SizeB)) << ")";
  const std::size_t Shown = std::min(R.Runs.size(), kShownByteRuns);
  for (std::size_t I = 0; I < Shown; ++I) {
    Out << (I == 0 ? ": " : ", ") << Hex8(R.Runs[I].Address);
    // The end shown is the run's last byte, hence the - 1: address 0xFF9C0000 with length 4 ends
    // at 0xFF9C0003. A run of one byte shows its address alone.
    if (R.Runs[I].Length > 1) Out << "-" << Hex8(R.Runs[I].Address + R.Runs[I].Length - 1);
  }
  // Adds the runs held but not shown to those never listed: with 64 held, 8 shown and 10 not
  // listed, 56 + 10 gives 66. Shown never exceeds Runs.size(), so the unsigned subtraction cannot
  // wrap.
  if (const std::size_t More = R.Runs.size() - Shown + R.RunsNotListed; More != 0) {
    Out << " and " << More << (More == 1 ? " more run" : " more runs");
  }
  Out << "\n\n" << R.Differences.size() << (R.Differences.size() == 1 ? " difference" : " differences") << "\n";
  return Out.str();
}

ordered_json DiffJson(const DiffReport &R) {
  ordered_json J;
  J["schema"] = text::kJsonSchemaVersion;
  J["a"] = Side(R.NameA, R.BaseA, R.SizeA);
  J["b"] = Side(R.NameB, R.BaseB, R.SizeB);
  J["same"] = R.Same();
  ordered_json Differences = ordered_json::array();
  for (const Difference &D : R.Differences) {
    Differences.push_back({{"kind", D.Kind},
                           {"where", D.Where},
                           {"field", D.Field.empty() ? ordered_json(nullptr) : ordered_json(D.Field)},
                           {"a", OrNull(D.A)},
                           {"b", OrNull(D.B)}});
  }
  J["differences"] = Differences;
  ordered_json Runs = ordered_json::array();
  // Addresses go out as hex strings, lengths as plain numbers.
  for (const ByteRun &Run : R.Runs) Runs.push_back({{"address", Hex8(Run.Address)}, {"length", Run.Length}});
  J["bytes"] = {{"differing", R.BytesDiffering}, {"runs", Runs}, {"runs_not_listed", R.RunsNotListed}};
  return J;
}

}  // namespace portolan::inspect
