#include "review/SvgMap.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "image/GuidText.h"
#include "layout/KnownGuids.h"
#include "run/Run.h"

namespace portolan::inspect {
namespace {

using run::HexText;

constexpr double kTop = 70;
constexpr double kBarHeight = 760;
constexpr double kAxisX = 120;
constexpr double kAreaX = 130, kAreaW = 170;
constexpr double kVolumeX = 310, kVolumeW = 110;
constexpr double kStoreX = 430, kStoreW = 80;
constexpr double kLabelX = 560;
constexpr double kLabelGap = 34;  // two lines of label text
constexpr double kWidth = 1040;

// The length of the well-formed UTF-8 sequence at Text[At], or 0.
std::size_t Utf8Length(const std::string &Text, std::size_t At) {
  const auto Byte = [&](std::size_t I) { return static_cast<unsigned char>(Text[I]); };
  const unsigned char Lead = Byte(At);
  const std::size_t Length = Lead < 0x80 ? 1 : Lead < 0xC2 ? 0 : Lead < 0xE0 ? 2 : Lead < 0xF0 ? 3 : Lead < 0xF5 ? 4 : 0;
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
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      default: Out.append(Text, At, Length);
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

struct Item {
  double X, W;
  std::uint64_t Base, End;  // clipped to the window
  std::string Fill, Title, Detail;
  Level Verdict;
  double LabelY = 0;
};

const char *AreaFill(const AreaInfo &A) {
  if (A.Kind == 1) return layout::SameGuid(A.AreaGuid, gConfigStoreAreaGuid) ? "#b39ddb" : "#cfd8dc";
  switch (A.AreaType) {
    case 0: return "#80cbc4";
    case 1: return "#90caf9";
    case 0xFE: return "#ffcc80";
    default: return "#e0e0e0";
  }
}

std::string AreaTitle(const AreaInfo &A) {
  std::string T = "area [" + std::to_string(A.Index) + "] ";
  if (A.Kind == 1) {
    std::string_view Name = layout::KnownGuidName(A.AreaGuid);
    T += Name.empty() ? "GUID " + image::FormatGuid(A.AreaGuid).substr(0, 8) : std::string(Name);
    T += ", type " + HexText(A.AreaType, 2);
  } else if (A.Kind == 0) {
    T += "type " + HexText(A.AreaType, 2);
    if (A.AreaType == 1) T += " main";
    if (A.AreaType == 0xFE) T += " (gAreaTypeFeGuid)";
  } else {
    T += "kind " + std::to_string(A.Kind) + " (unpublished)";
  }
  return T;
}

}  // namespace

std::string FlashMapSvg(const Report &R) {
  const std::uint64_t Top = 0x100000000ULL;
  const std::uint64_t Base = R.Base;
  auto Y = [&](std::uint64_t Address) {
    return kTop + static_cast<double>(Top - std::clamp<std::uint64_t>(Address, Base, Top)) / static_cast<double>(R.Size) *
                      kBarHeight;
  };

  std::vector<Item> Items;
  auto Add = [&](double X, double W, std::uint64_t B, std::uint64_t Len, std::string Fill, std::string Title,
                 Level Verdict) {
    const std::uint64_t End = std::min<std::uint64_t>(B + Len, Top);
    if (End <= Base || B >= Top || Len == 0) return;
    Items.push_back(Item{X, W, std::max<std::uint64_t>(B, Base), End, std::move(Fill), std::move(Title),
                         HexText(B, 8) + " + " + HexText(Len) + " (" + SizeText(Len) + ")", Verdict});
  };
  for (const TableInfo &T : R.Tables) {
    if (!T.UsedByModule) continue;
    for (const AreaInfo &A : T.Areas) Add(kAreaX, kAreaW, A.Base, A.Length, AreaFill(A), AreaTitle(A), A.Verdict);
  }
  for (const VolumeInfo &V : R.Volumes) {
    std::string Title = "volume";
    if (R.ModuleTable && *R.ModuleTable >= V.Base && *R.ModuleTable < V.Base + V.FvLength) Title += ", holds the flash map";
    if (R.BootFv && *R.BootFv == V.Base) Title += ", boot";
    Add(kVolumeX, kVolumeW, V.Base, V.FvLength, "#a5d6a7", Title + ", " + std::to_string(V.Files.size()) + (V.Files.size() == 1 ? " file" : " files"),
        V.Verdict);
  }
  for (const StoreInfo &S : R.Stores) {
    Add(kStoreX, kStoreW, S.Base, S.Size, "#fff59d", S.Role + " store, " + std::to_string(S.Records.size()) + (S.Records.size() == 1 ? " record" : " records"),
        S.Verdict);
  }

  // Labels in one column, in address order from the top, pushed apart so none
  // overlap; a leader line joins each to its box.
  std::vector<Item *> Order;
  for (Item &I : Items) Order.push_back(&I);
  std::stable_sort(Order.begin(), Order.end(), [&](const Item *A, const Item *B) {
    const double Ya = (Y(A->End) + Y(A->Base)) / 2, Yb = (Y(B->End) + Y(B->Base)) / 2;
    return Ya != Yb ? Ya < Yb : A->X < B->X;
  });
  double Next = kTop;
  for (Item *I : Order) {
    I->LabelY = std::max((Y(I->End) + Y(I->Base)) / 2, Next);
    Next = I->LabelY + kLabelGap;
  }
  const double LabelsBottom = Next;
  const double Height = std::max(kTop + kBarHeight + 110, LabelsBottom + 60);

  std::ostringstream Out;
  Out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Num(kWidth) << "\" height=\"" << Num(Height)
      << "\" viewBox=\"0 0 " << Num(kWidth) << " " << Num(Height) << "\" font-family=\"DejaVu Sans, Arial, sans-serif\""
      << " font-size=\"12\">\n";
  Out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  Out << "<text x=\"20\" y=\"28\" font-size=\"17\" font-weight=\"bold\">" << Escape(R.ImageName) << ": "
      << SizeText(R.Size) << " flash window " << HexText(Base, 8) << "-0xFFFFFFFF</text>\n";
  Out << "<text x=\"20\" y=\"48\" fill=\"#555\">verdict: " << LevelName(R.Verdict) << ", " << R.Findings.size()
      << (R.Findings.size() == 1 ? " finding" : " findings") << " (portolan inspect lists them)</text>\n";

  // The window and its address axis.
  Out << "<rect x=\"" << Num(kAreaX) << "\" y=\"" << Num(kTop) << "\" width=\"" << Num(kStoreX + kStoreW - kAreaX)
      << "\" height=\"" << Num(kBarHeight) << "\" fill=\"#fafafa\" stroke=\"#9e9e9e\"/>\n";
  for (auto [X, Name] : {std::pair<double, const char *>{kAreaX, "flash map areas"}, {kVolumeX, "volumes"},
                         {kStoreX, "stores"}}) {
    Out << "<text x=\"" << Num(X + 2) << "\" y=\"" << Num(kTop - 6) << "\" fill=\"#555\">" << Name << "</text>\n";
  }
  std::uint64_t Step = 0x1000;
  while (R.Size / Step > 16) Step *= 2;
  for (std::uint64_t A = Base; A <= Top; A += Step) {
    const double Ty = Y(A);
    Out << "<line x1=\"" << Num(kAxisX) << "\" y1=\"" << Num(Ty) << "\" x2=\"" << Num(kAreaX) << "\" y2=\"" << Num(Ty)
        << "\" stroke=\"#9e9e9e\"/>\n";
    Out << "<text x=\"" << Num(kAxisX - 4) << "\" y=\"" << Num(Ty + 4) << "\" text-anchor=\"end\" fill=\"#555\" "
        << "font-family=\"DejaVu Sans Mono, monospace\" font-size=\"11\">"
        << (A == Top ? std::string("4 GiB") : HexText(A, 8)) << "</text>\n";
  }

  if (!R.ModuleTable) {
    Out << "<text x=\"" << Num(kAreaX + kAreaW / 2) << "\" y=\"" << Num(kTop + kBarHeight / 2)
        << "\" text-anchor=\"middle\" fill=\"#d32f2f\">no flash map table</text>\n";
    Out << "<text x=\"" << Num(kAreaX + kAreaW / 2) << "\" y=\"" << Num(kTop + kBarHeight / 2 + 16)
        << "\" text-anchor=\"middle\" fill=\"#d32f2f\">the module finds</text>\n";
  }
  for (const Item &I : Items) {
    const double Y0 = Y(I.End), Y1 = Y(I.Base);
    const bool Bad = I.Verdict == Level::Error;
    const bool Warn = I.Verdict == Level::Warning;
    Out << "<rect x=\"" << Num(I.X) << "\" y=\"" << Num(Y0) << "\" width=\"" << Num(I.W) << "\" height=\""
        << Num(std::max(Y1 - Y0, 1.5)) << "\" fill=\"" << I.Fill << "\" fill-opacity=\"0.85\" stroke=\""
        << (Bad ? "#d32f2f" : Warn ? "#f57c00" : "#424242") << "\" stroke-width=\"" << (Bad || Warn ? 2.5 : 1)
        << "\"><title>" << Escape(I.Title + ": " + I.Detail) << "</title></rect>\n";
    const double Mid = (Y0 + Y1) / 2;
    Out << "<polyline points=\"" << Num(I.X + I.W) << "," << Num(Mid) << " " << Num(kLabelX - 14) << ","
        << Num(I.LabelY) << " " << Num(kLabelX - 4) << "," << Num(I.LabelY)
        << "\" fill=\"none\" stroke=\"#9e9e9e\"/>\n";
    Out << "<text x=\"" << Num(kLabelX) << "\" y=\"" << Num(I.LabelY - 2) << "\""
        << (Bad ? " fill=\"#d32f2f\"" : "") << ">" << Escape(I.Title)
        << (Bad ? " (error)" : Warn ? " (warning)" : "") << "</text>\n";
    Out << "<text x=\"" << Num(kLabelX) << "\" y=\"" << Num(I.LabelY + 12) << "\" fill=\"#555\" "
        << "font-family=\"DejaVu Sans Mono, monospace\" font-size=\"11\">" << Escape(I.Detail) << "</text>\n";
  }

  // Legend.
  double Lx = 20;
  const double Ly = Height - 30;
  for (auto [Fill, Name] : {std::pair<const char *, const char *>{"#90caf9", "main (type 1)"},
                            {"#80cbc4", "type 0"},
                            {"#ffcc80", "type 0xFE"},
                            {"#b39ddb", "primary store area"},
                            {"#e0e0e0", "other area"},
                            {"#a5d6a7", "firmware volume"},
                            {"#fff59d", "configuration store"}}) {
    Out << "<rect x=\"" << Num(Lx) << "\" y=\"" << Num(Ly - 10) << "\" width=\"14\" height=\"12\" fill=\"" << Fill
        << "\" stroke=\"#424242\"/><text x=\"" << Num(Lx + 18) << "\" y=\"" << Num(Ly) << "\">" << Name << "</text>\n";
    Lx += 40 + 7.0 * std::string(Name).size();
  }
  Out << "<text x=\"" << Num(Lx) << "\" y=\"" << Num(Ly) << "\" fill=\"#d32f2f\">red outline: error</text>\n";
  Out << "</svg>\n";
  return Out.str();
}

}  // namespace portolan::inspect
