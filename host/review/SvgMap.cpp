// SPDX-License-Identifier: Apache-2.0
#include "review/SvgMap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <tuple>
#include <vector>

#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "run/Run.h"
#include "text/HexText.h"

namespace portolan::inspect {
namespace {

using text::HexText;

constexpr std::uint64_t k4GiB = 0x100000000ULL;
constexpr double kTop = 92;
constexpr double kAxisX = 120;
constexpr double kLabelX = 560;
constexpr double kWidth = 1080;
constexpr double kLineHeight = 13;
constexpr double kLabelGap = 8;
// The bar grows with the number of regions so that labels stay near their
// boxes, within bounds that keep the picture printable.
constexpr double kMinBar = 760, kMaxBar = 4000, kBarPerItem = 40;
// Every span between two region edges gets at least this height, so a 4 KiB
// store in a 16 MiB part is as legible as the main volume.
constexpr double kMinSpan = 18;
// A hostile table can name thousands of areas; past this many regions the
// picture shows a count instead.
constexpr std::size_t kMaxItems = 240;
constexpr std::size_t kMaxOutside = 16;
constexpr std::size_t kReasonChars = 70;
constexpr unsigned kMaxLanes = 6;

struct Column {
  const char *Name;
  double X, W;
};
constexpr std::array<Column, 3> kColumns{{{"flash map areas", 130, 170}, {"volumes", 310, 110}, {"stores", 430, 80}}};
enum { kAreas, kVolumes, kStores };

// The fills, in legend order.
enum Swatch { kMain, kType0, kTypeFe, kStoreArea, kGuidArea, kOtherArea, kVolume, kStore, kSwatches };
constexpr std::array<std::pair<const char *, const char *>, kSwatches> kSwatchText{{
    {"#90caf9", "main (type 1)"},
    {"#80cbc4", "type 0"},
    {"#ffcc80", "type 0xFE"},
    {"#b39ddb", "primary store area"},
    {"#cfd8dc", "other Kind 1 area"},
    {"#e0e0e0", "other area"},
    {"#a5d6a7", "firmware volume"},
    {"#fff59d", "configuration store"},
}};

// The length of the well-formed UTF-8 sequence at Text[At], or 0.
std::size_t Utf8Length(const std::string &Text, std::size_t At) {
  const auto Byte = [&](std::size_t I) { return static_cast<unsigned char>(Text[I]); };
  const unsigned char Lead = Byte(At);
  const std::size_t Length = Lead < 0x80   ? 1
                             : Lead < 0xC2 ? 0
                             : Lead < 0xE0 ? 2
                             : Lead < 0xF0 ? 3
                             : Lead < 0xF5 ? 4
                                           : 0;
  if (Length == 0 || At + Length > Text.size()) return 0;
  for (std::size_t I = At + 1; I < At + Length; ++I) {
    if ((Byte(I) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  const unsigned char Second = Length > 1 ? Byte(At + 1) : 0;
  if ((Lead == 0xE0 && Second < 0xA0) || (Lead == 0xED && Second > 0x9F) || (Lead == 0xF0 && Second < 0x90) ||
      (Lead == 0xF4 && Second > 0x8F)) {
    return 0;
  }
  return Length;
}

// Text as XML character data. An image's file name need not be UTF-8, and
// XML takes no control characters: those bytes become U+FFFD, so the picture
// still parses.
std::string Escape(const std::string &Text) {
  std::string Out;
  for (std::size_t At = 0; At < Text.size();) {
    const char C = Text[At];
    const std::size_t Length = Utf8Length(Text, At);
    if (Length == 0 || (Length == 1 && static_cast<unsigned char>(C) < 0x20 && C != '\t' && C != '\n')) {
      Out += "\xEF\xBF\xBD";
      ++At;
      continue;
    }
    switch (C) {
      case '&':
        Out += "&amp;";
        break;
      case '<':
        Out += "&lt;";
        break;
      case '>':
        Out += "&gt;";
        break;
      case '"':
        Out += "&quot;";
        break;
      default:
        Out.append(Text, At, Length);
    }
    At += Length;
  }
  return Out;
}

std::string SizeText(std::uint64_t Bytes) {
  if (Bytes != 0 && Bytes % (1024 * 1024) == 0) return std::to_string(Bytes / (1024 * 1024)) + " MiB";
  if (Bytes != 0 && Bytes % 1024 == 0) return std::to_string(Bytes / 1024) + " KiB";
  return std::to_string(Bytes) + " B";
}

std::string Num(double V) {
  std::ostringstream S;
  S.setf(std::ios::fixed);
  S.precision(1);
  S << V;
  return S.str();
}

// Message split at spaces into lines of at most Width characters (a longer
// word stands alone), at most MaxLines of them, the last ending in "..." when
// text was cut.
std::vector<std::string> Wrap(const std::string &Message, std::size_t Width, std::size_t MaxLines) {
  std::vector<std::string> Lines;
  std::istringstream Words(Message);
  std::string Word, Line;
  bool Cut = false;
  while (Words >> Word) {
    if (!Line.empty() && Line.size() + 1 + Word.size() > Width) {
      if (Lines.size() + 1 == MaxLines) {
        Cut = true;
        break;
      }
      Lines.push_back(Line);
      Line.clear();
    }
    Line += (Line.empty() ? "" : " ") + Word;
  }
  if (!Line.empty()) Lines.push_back(Cut ? Line + " ..." : Line);
  return Lines;
}

struct Item {
  int Col = 0;
  unsigned Lane = 0;
  std::uint64_t Base = 0, End = 0;  // clipped to the image
  bool BelowWindow = false;         // wholly below the flash window: the module cannot read it
  Swatch Fill = kOtherArea;
  std::string Title, Detail, Key;
  Level Verdict = Level::Ok;
  std::vector<std::string> Reason;
  double LabelY = 0;
};

// A region outside the image, listed under the picture instead.
struct Outside {
  std::string Text;
  Level Verdict;
};

Swatch AreaSwatch(const AreaInfo &A) {
  if (A.Kind == 1) return guid::SameGuid(A.AreaGuid, gConfigStoreAreaGuid) ? kStoreArea : kGuidArea;
  switch (A.AreaType) {
    case 0:
      return kType0;
    case 1:
      return kMain;
    case 0xFE:
      return kTypeFe;
    default:
      return kOtherArea;
  }
}

std::string AreaTitle(const AreaInfo &A) {
  std::string T = "area [" + std::to_string(A.Index) + "] " + A.Name + " (";
  if (A.Kind == 1) T += "Kind 1, ";
  if (A.Kind > 1) T += "Kind " + std::to_string(A.Kind) + ", unpublished, ";
  return T + "type " + HexText(A.AreaType, 2) + ")";
}

bool IsRegionOf(const std::string &Region, const std::string &Key) {
  return Region.compare(0, Key.size(), Key) == 0 && (Region.size() == Key.size() || Region[Key.size()] == ' ');
}

// Why a region has its verdict: the first finding of that level on the region
// or on what it holds, else the first that names it (an overlap is reported
// on the later area only), with a count of the others.
std::string ReasonFor(const Report &R, const std::string &Key, Level Verdict) {
  if (Verdict != Level::Error && Verdict != Level::Warning) return {};
  const Finding *First = nullptr;
  std::size_t Count = 0;
  for (const Finding &F : R.Findings) {
    if (F.Severity == Verdict && IsRegionOf(F.Region, Key)) {
      if (!First) First = &F;
      ++Count;
    }
  }
  if (First) {
    std::string Text =
        First->Region == Key ? First->Message : First->Region.substr(Key.size() + 1) + ": " + First->Message;
    return Count > 1 ? Text + " (+" + std::to_string(Count - 1) + " more)" : Text;
  }
  for (const Finding &F : R.Findings) {
    const std::size_t At = F.Message.find(Key);
    if (F.Severity == Verdict && At != std::string::npos) return F.Region + ": " + F.Message;
  }
  return {};
}

// Lanes within a column: a region goes into the leftmost lane where it
// overlaps nothing, so that one region never hides another.
unsigned AssignLanes(std::vector<Item *> Column) {
  std::sort(Column.begin(), Column.end(),
            [](const Item *A, const Item *B) { return A->Base != B->Base ? A->Base < B->Base : A->End > B->End; });
  std::vector<std::uint64_t> LaneEnd;
  for (Item *I : Column) {
    unsigned Lane = 0;
    while (Lane < LaneEnd.size() && LaneEnd[Lane] > I->Base) ++Lane;
    if (Lane == kMaxLanes) {
      // More overlap than lanes: the lane that frees up first.
      Lane = static_cast<unsigned>(std::min_element(LaneEnd.begin(), LaneEnd.end()) - LaneEnd.begin());
    }
    if (Lane == LaneEnd.size()) LaneEnd.push_back(0);
    LaneEnd[Lane] = std::max(LaneEnd[Lane], I->End);
    I->Lane = Lane;
  }
  return static_cast<unsigned>(std::max<std::size_t>(LaneEnd.size(), 1));
}

// The vertical scale: piecewise linear between the edges of the regions, each
// span at least kMinSpan (less when there are too many spans for the bar),
// the rest of the bar shared by the square roots of the spans' sizes, so that
// a 6 MiB volume still looks larger than a 64 KiB one without dwarfing it.
class Scale {
 public:
  Scale(std::vector<std::uint64_t> Edges, double Bar) : Edges_(std::move(Edges)) {
    std::sort(Edges_.begin(), Edges_.end());
    Edges_.erase(std::unique(Edges_.begin(), Edges_.end()), Edges_.end());
    const std::size_t Spans = Edges_.size() - 1;
    const double Min = std::min(kMinSpan, Bar / 2 / static_cast<double>(Spans));
    auto Weight = [&](std::size_t I) { return std::sqrt(static_cast<double>(Edges_[I + 1] - Edges_[I])); };
    double Total = 0;
    for (std::size_t I = 0; I < Spans; ++I) Total += Weight(I);
    Ys_.assign(Edges_.size(), kTop);
    // From the top (4 GiB) down.
    for (std::size_t I = Spans; I-- > 0;) {
      const double Share = Weight(I) / Total;
      Ys_[I] = Ys_[I + 1] + Min + (Bar - Min * static_cast<double>(Spans)) * Share;
    }
  }
  double Y(std::uint64_t Address) const {
    Address = std::clamp(Address, Edges_.front(), Edges_.back());
    const std::size_t I =
        static_cast<std::size_t>(std::upper_bound(Edges_.begin(), Edges_.end(), Address) - Edges_.begin());
    if (I >= Edges_.size()) return Ys_.back();
    const double Part = static_cast<double>(Address - Edges_[I - 1]) / static_cast<double>(Edges_[I] - Edges_[I - 1]);
    return Ys_[I - 1] + (Ys_[I] - Ys_[I - 1]) * Part;
  }
  const std::vector<std::uint64_t> &Edges() const { return Edges_; }
  double Bottom() const { return Ys_.front(); }

 private:
  std::vector<std::uint64_t> Edges_;
  std::vector<double> Ys_;
};

constexpr const char *kBelowWindow = "#bdbdbd";

const char *Stroke(Level L) { return L == Level::Error ? "#d32f2f" : L == Level::Warning ? "#f57c00" : "#424242"; }

// What the picture shows: the regions drawn, those outside the image listed
// under it, and a count of those past kMaxItems.
struct Regions {
  const Report &R;
  std::vector<Item> Items;
  std::vector<Outside> Off;
  std::size_t Left = 0;

  void Add(int Col, std::uint64_t B, std::uint64_t Len, Swatch Fill, std::string Title, std::string Key,
           Level Verdict) {
    if (Len == 0) return;
    std::string Detail = HexText(B, 8) + " + " + HexText(Len) + " (" + SizeText(Len) + ")";
    const std::uint64_t End = std::min<std::uint64_t>(B + Len, k4GiB);
    if (End <= R.Base || B >= k4GiB) {
      if (Off.size() < kMaxOutside) {
        std::string Text = Title + ": " + Detail + ", outside the image";
        if (std::string Why = ReasonFor(R, Key, Verdict); !Why.empty()) Text += " (" + Why + ")";
        Off.push_back(Outside{Text, Verdict});
      }
      return;
    }
    if (Items.size() == kMaxItems) {
      ++Left;
      return;
    }
    Item I;
    I.Col = Col;
    I.Base = std::max<std::uint64_t>(B, R.Base);
    I.End = End;
    I.BelowWindow = End <= R.WindowBase;
    I.Fill = Fill;
    I.Title = std::move(Title);
    I.Detail = std::move(Detail);
    I.Key = std::move(Key);
    I.Verdict = Verdict;
    I.Reason = Wrap(ReasonFor(R, I.Key, Verdict), kReasonChars, 3);
    Items.push_back(std::move(I));
  }
};

Regions CollectRegions(const Report &R) {
  Regions Out{R, {}, {}, 0};
  // Volumes and stores first: a table with thousands of areas must not crowd them out.
  for (const VolumeInfo &V : R.Volumes) {
    std::string Title = "volume";
    if (R.ModuleTable && *R.ModuleTable >= V.Base && *R.ModuleTable < V.Base + V.FvLength)
      Title += ", holds the flash map";
    if (R.BootFv && *R.BootFv == V.Base) Title += ", boot";
    Title += ", " + std::to_string(V.Files.size()) + (V.Files.size() == 1 ? " file" : " files");
    Out.Add(kVolumes, V.Base, V.FvLength, kVolume, Title, "volume " + HexText(V.Base, 8), V.Verdict);
  }
  for (const StoreInfo &S : R.Stores) {
    Out.Add(kStores, S.Base, S.Size, kStore,
            S.Role + " store, " + std::to_string(S.Records.size()) + (S.Records.size() == 1 ? " record" : " records"),
            "store " + S.Role + " " + HexText(S.Base, 8), S.Verdict);
  }
  for (const TableInfo &T : R.Tables) {
    if (!T.UsedByModule) continue;
    for (const AreaInfo &A : T.Areas) {
      Out.Add(kAreas, A.Base, A.Length, AreaSwatch(A), AreaTitle(A), "area [" + std::to_string(A.Index) + "]",
              A.Verdict);
    }
  }
  return Out;
}

// The lanes of each column, after giving each item its lane.
std::array<unsigned, kColumns.size()> AssignColumnLanes(std::vector<Item> &Items) {
  std::array<unsigned, kColumns.size()> Lanes{};
  for (std::size_t Col = 0; Col < kColumns.size(); ++Col) {
    std::vector<Item *> In;
    for (Item &I : Items) {
      if (I.Col == static_cast<int>(Col)) In.push_back(&I);
    }
    Lanes[Col] = AssignLanes(In);
  }
  return Lanes;
}

// Labels in one column, in address order from the top, pushed apart so none
// overlap; a leader line joins each to its box. Returns where the last ends.
double PlaceLabels(std::vector<Item> &Items, const Scale &S) {
  auto Y = [&](std::uint64_t Address) { return S.Y(Address); };
  std::vector<Item *> Order;
  for (Item &I : Items) Order.push_back(&I);
  std::stable_sort(Order.begin(), Order.end(), [&](const Item *A, const Item *B) {
    const double Ya = (Y(A->End) + Y(A->Base)) / 2, Yb = (Y(B->End) + Y(B->Base)) / 2;
    return Ya != Yb ? Ya < Yb : A->Col != B->Col ? A->Col < B->Col : A->Lane < B->Lane;
  });
  double Next = kTop;
  for (Item *I : Order) {
    I->LabelY = std::max((Y(I->End) + Y(I->Base)) / 2, Next);
    Next = I->LabelY + kLineHeight * static_cast<double>(2 + I->Reason.size()) + kLabelGap;
  }
  return Next;
}

void WriteHeading(std::ostringstream &Out, const Report &R, const Scale &S, double Bar, double Height) {
  const std::uint64_t Base = R.Base, Window = R.WindowBase;
  Out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Num(kWidth) << "\" height=\"" << Num(Height)
      << "\" viewBox=\"0 0 " << Num(kWidth) << " " << Num(Height) << "\" font-family=\"DejaVu Sans, Arial, sans-serif\""
      << " font-size=\"12\">\n";
  Out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  Out << "<text x=\"20\" y=\"28\" font-size=\"17\" font-weight=\"bold\">" << Escape(R.ImageName) << ": flash window "
      << HexText(Window, 8) << "-0xFFFFFFFF (" << SizeText(k4GiB - Window) << ")</text>\n";
  Out << "<text x=\"20\" y=\"48\" fill=\"#555\">" << SizeText(R.Size) << " image " << HexText(Base, 8)
      << "-0xFFFFFFFF, flash base " << HexText(R.FlashBase, 8) << (R.FlashBase < Base ? " (below the image)" : "")
      << "; verdict: " << LevelName(R.Verdict) << ", " << R.Findings.size()
      << (R.Findings.size() == 1 ? " finding" : " findings") << " (portolan inspect lists them)</text>\n";
  Out << "<text x=\"20\" y=\"64\" fill=\"#555\">not to scale: each span between region edges is at least "
      << Num(std::min(kMinSpan, Bar / 2 / static_cast<double>(S.Edges().size() - 1)))
      << " px high, the rest shared by the square root of its size; the labels give true sizes</text>\n";
}

// The window and its address axis, a tick at every region edge.
void WriteAxis(std::ostringstream &Out, const Report &R, const Scale &S) {
  auto Y = [&](std::uint64_t Address) { return S.Y(Address); };
  const std::uint64_t Base = R.Base, Window = R.WindowBase;
  const double BarX = kColumns.front().X, BarW = kColumns.back().X + kColumns.back().W - BarX;
  Out << "<rect x=\"" << Num(BarX) << "\" y=\"" << Num(kTop) << "\" width=\"" << Num(BarW) << "\" height=\""
      << Num(S.Bottom() - kTop) << "\" fill=\"#fafafa\" stroke=\"#9e9e9e\"/>\n";
  // Below the window: greyed, with the window's base marked across the bar.
  if (Window > Base) {
    Out << "<rect x=\"" << Num(BarX) << "\" y=\"" << Num(Y(Window)) << "\" width=\"" << Num(BarW) << "\" height=\""
        << Num(Y(Base) - Y(Window)) << "\" fill=\"" << kBelowWindow << "\"><title>below the flash window "
        << HexText(Window, 8) << ": the module cannot read it</title></rect>\n";
    Out << "<line x1=\"" << Num(kAxisX) << "\" y1=\"" << Num(Y(Window)) << "\" x2=\"" << Num(BarX + BarW) << "\" y2=\""
        << Num(Y(Window)) << "\" stroke=\"#424242\" stroke-width=\"2\" stroke-dasharray=\"6 3\"/>\n";
    Out << "<text x=\"" << Num(kAxisX - 4) << "\" y=\"" << Num(Y(Window) + 16)
        << "\" text-anchor=\"end\" fill=\"#555\" "
        << "font-size=\"10\">window base</text>\n";
  }
  for (const Column &C : kColumns) {
    Out << "<text x=\"" << Num(C.X + 2) << "\" y=\"" << Num(kTop - 6) << "\" fill=\"#555\">" << C.Name << "</text>\n";
  }
  double LastLabel = -1e9;
  for (auto It = S.Edges().rbegin(); It != S.Edges().rend(); ++It) {
    const double Ty = Y(*It);
    Out << "<line x1=\"" << Num(kAxisX) << "\" y1=\"" << Num(Ty) << "\" x2=\"" << Num(BarX) << "\" y2=\"" << Num(Ty)
        << "\" stroke=\"#9e9e9e\"/>\n";
    if (Ty - LastLabel < 12) continue;
    LastLabel = Ty;
    Out << "<text x=\"" << Num(kAxisX - 4) << "\" y=\"" << Num(Ty + 4) << "\" text-anchor=\"end\" fill=\"#555\" "
        << "font-family=\"DejaVu Sans Mono, monospace\" font-size=\"11\">"
        << (*It == k4GiB ? std::string("4 GiB") : HexText(*It, 8)) << "</text>\n";
  }
  if (!R.ModuleTable) {
    const Column &C = kColumns[kAreas];
    const double Mid = (kTop + S.Bottom()) / 2;
    Out << "<text x=\"" << Num(C.X + C.W / 2) << "\" y=\"" << Num(Mid) << "\" text-anchor=\"middle\" "
        << "fill=\"#d32f2f\">no flash map table</text>\n";
    Out << "<text x=\"" << Num(C.X + C.W / 2) << "\" y=\"" << Num(Mid + 16) << "\" text-anchor=\"middle\" "
        << "fill=\"#d32f2f\">the module finds</text>\n";
  }
}

// What the drawn regions use, for the legend.
struct Shown {
  std::array<bool, kSwatches> Used{};
  bool AnyError = false, AnyWarning = false;
};

// Each region's box in its column and lane, and its label with a leader line.
Shown WriteRegions(std::ostringstream &Out, const std::vector<Item> &Items,
                   const std::array<unsigned, kColumns.size()> &Lanes, const Scale &S) {
  Shown Seen;
  for (const Item &I : Items) {
    Seen.Used[I.Fill] = true;
    Seen.AnyError |= I.Verdict == Level::Error;
    Seen.AnyWarning |= I.Verdict == Level::Warning;
    const Column &C = kColumns[static_cast<std::size_t>(I.Col)];
    const double LaneW = C.W / Lanes[static_cast<std::size_t>(I.Col)];
    const double X = C.X + LaneW * I.Lane;
    const double Y0 = S.Y(I.End), Y1 = S.Y(I.Base);
    // A region too small to see still shows, grown upward from its base.
    const double H = std::max(Y1 - Y0, 1.5);
    const bool Marked = I.Verdict == Level::Error || I.Verdict == Level::Warning;
    Out << "<rect x=\"" << Num(X) << "\" y=\"" << Num(Y1 - H) << "\" width=\"" << Num(LaneW) << "\" height=\"" << Num(H)
        << "\" fill=\"" << kSwatchText[I.Fill].first << "\" fill-opacity=\"" << (I.BelowWindow ? "0.3" : "0.85")
        << "\" stroke=\"" << Stroke(I.Verdict) << "\" stroke-width=\"" << (Marked ? 2.5 : 1) << "\"><title>"
        << Escape(I.Title + ": " + I.Detail) << "</title></rect>\n";
    const double Mid = Y1 - H / 2;
    Out << "<polyline points=\"" << Num(X + LaneW) << "," << Num(Mid) << " " << Num(kLabelX - 14) << ","
        << Num(I.LabelY) << " " << Num(kLabelX - 4) << "," << Num(I.LabelY)
        << "\" fill=\"none\" stroke=\"#9e9e9e\"/>\n";
    Out << "<text x=\"" << Num(kLabelX) << "\" y=\"" << Num(I.LabelY - 2) << "\""
        << (I.Verdict == Level::Error ? " fill=\"#d32f2f\"" : "") << ">" << Escape(I.Title)
        << (I.Verdict == Level::Error     ? " (error)"
            : I.Verdict == Level::Warning ? " (warning)"
                                          : "")
        << "</text>\n";
    Out << "<text x=\"" << Num(kLabelX) << "\" y=\"" << Num(I.LabelY + 11) << "\" fill=\"#555\" "
        << "font-family=\"DejaVu Sans Mono, monospace\" font-size=\"11\">" << Escape(I.Detail) << "</text>\n";
    for (std::size_t L = 0; L < I.Reason.size(); ++L) {
      Out << "<text x=\"" << Num(kLabelX + 8) << "\" y=\"" << Num(I.LabelY + 11 + kLineHeight * (L + 1)) << "\" fill=\""
          << Stroke(I.Verdict) << "\" font-size=\"11\">" << Escape(I.Reason[L]) << "</text>\n";
    }
  }
  return Seen;
}

// Under the picture, from Ty: how many regions were not drawn, and those outside the image.
void WriteNotDrawn(std::ostringstream &Out, const Regions &All, double Ty) {
  if (All.Left > 0) {
    Out << "<text x=\"20\" y=\"" << Num(Ty) << "\" fill=\"#555\">" << All.Left
        << (All.Left == 1 ? " more region" : " more regions") << " not drawn (portolan inspect lists them)</text>\n";
    Ty += kLineHeight + 4;
  }
  if (!All.Off.empty()) {
    Out << "<text x=\"20\" y=\"" << Num(Ty) << "\" fill=\"#555\">outside the image:</text>\n";
    for (const Outside &O : All.Off) {
      Ty += kLineHeight;
      Out << "<text x=\"32\" y=\"" << Num(Ty) << "\" font-size=\"11\" fill=\"" << Stroke(O.Verdict) << "\">"
          << Escape(O.Text) << "</text>\n";
    }
  }
}

// The legend names only what the picture shows.
void WriteLegend(std::ostringstream &Out, const Shown &Seen, bool BelowWindowShown, double LegendY) {
  double Lx = 20, Ly = LegendY;
  auto Wide = [&](double W) {
    if (Lx + W > kWidth - 20) {
      Lx = 20;
      Ly += 18;
    }
  };
  auto Swatch = [&](const char *Fill, const std::string &Name) {
    const double W = 40 + 7.0 * static_cast<double>(Name.size());
    Wide(W);
    Out << "<rect x=\"" << Num(Lx) << "\" y=\"" << Num(Ly - 10) << "\" width=\"14\" height=\"12\" fill=\"" << Fill
        << "\" stroke=\"#424242\"/><text x=\"" << Num(Lx + 18) << "\" y=\"" << Num(Ly) << "\">" << Name << "</text>\n";
    Lx += W;
  };
  for (std::size_t K = 0; K < kSwatches; ++K) {
    if (Seen.Used[K]) Swatch(kSwatchText[K].first, kSwatchText[K].second);
  }
  if (BelowWindowShown) Swatch(kBelowWindow, "below the flash window: the module cannot read it");
  for (auto [Drawn, L, Name] :
       {std::tuple<bool, Level, const char *>{Seen.AnyError, Level::Error, "red outline: error"},
        {Seen.AnyWarning, Level::Warning, "orange outline: warning"}}) {
    if (!Drawn) continue;
    Wide(150);
    Out << "<text x=\"" << Num(Lx) << "\" y=\"" << Num(Ly) << "\" fill=\"" << Stroke(L) << "\">" << Name << "</text>\n";
    Lx += 170;
  }
}

}  // namespace

std::string FlashMapSvg(const Report &R) {
  // The whole image is drawn; what lies below the window the module reads,
  // greyed.
  Regions All = CollectRegions(R);
  const std::array<unsigned, kColumns.size()> Lanes = AssignColumnLanes(All.Items);

  std::vector<std::uint64_t> Edges{R.Base, R.WindowBase, k4GiB};
  for (const Item &I : All.Items) {
    Edges.push_back(I.Base);
    Edges.push_back(I.End);
  }
  const double Bar = std::clamp(kBarPerItem * static_cast<double>(All.Items.size()), kMinBar, kMaxBar);
  const Scale S(Edges, Bar);
  const double Next = PlaceLabels(All.Items, S);

  double Below = std::max(S.Bottom(), Next) + 30;
  if (All.Left > 0) Below += kLineHeight + 4;
  if (!All.Off.empty()) Below += 18 + kLineHeight * static_cast<double>(All.Off.size());
  const double LegendY = Below + 12;
  const double Height = LegendY + 44;

  std::ostringstream Out;
  WriteHeading(Out, R, S, Bar, Height);
  WriteAxis(Out, R, S);
  const Shown Seen = WriteRegions(Out, All.Items, Lanes, S);
  WriteNotDrawn(Out, All, std::max(S.Bottom(), Next) + 24);
  WriteLegend(Out, Seen, R.WindowBase > R.Base, LegendY);
  Out << "</svg>\n";
  return Out.str();
}

}  // namespace portolan::inspect
