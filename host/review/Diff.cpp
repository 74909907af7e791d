// SPDX-License-Identifier: Apache-2.0
#include "review/Diff.h"

#include <algorithm>
#include <map>
#include <set>

#include "PiFirmwareVolume.h"
#include "PiNames.h"
#include "edit/EditError.h"
#include "edit/VolumeTree.h"
#include "foundation/Foundation.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "review/Review.h"
#include "run/Run.h"
#include "text/HexText.h"

namespace portolan::inspect {
namespace {

// Compares two flash images and lists what differs, each entry with a kind, a place, a field and
// the text of either side. DiffImages inspects both images, runs the module's entry on each and
// looks up each stored value in a run of its own. The results are turned into named text
// properties, which Differ pairs by key, so volumes, files, areas, stores and findings go through
// the same few steps. The differences are appended to one list in the order of the calls. The raw
// bytes are compared last, apart from any structure.
constexpr std::size_t kShownValueBytes = 32;

using text::HexText;

std::string Hex8(std::uint64_t V) { return HexText(V, 8); }

// CRC-32 as UEFIExtract lists it (IEEE 802.3, reflected), to name contents.
std::uint32_t Crc32(std::span<const std::uint8_t> Bytes) {
  std::uint32_t Crc = 0xFFFFFFFFu;
  for (std::uint8_t B : Bytes) {
    Crc ^= B;
    // 0u - (Crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

std::string Ascii(const std::u16string &Text) {
  std::string Out;
  // Works by UTF-16 unit, so a character outside the basic plane shows as two question marks.
  for (char16_t C : Text) Out.push_back(C >= 0x20 && C < 0x7F ? static_cast<char>(C) : '?');
  return Out;
}

std::string HexBytes(std::span<const std::uint8_t> Bytes) {
  // first() must not be asked for more bytes than there are, hence the min; a value of exactly 32
  // bytes is shown whole, without the dots.
  std::string Out = text::HexBytes(Bytes.first(std::min(Bytes.size(), kShownValueBytes)));
  if (Bytes.size() > kShownValueBytes) Out += "...";
  return Out;
}

// One image as the comparison reads it.
struct Side {
  // Held by reference: the caller's window has to outlive the Side, and so do the spans that
  // FlashFiles takes from it.
  const host::FlashWindow &Window;
  Report Inspection;
  std::optional<run::RunReport> Run;  // the entry alone; empty when it cannot run
  std::string NotRun;                 // why
  // What GetConfigValue answered, by variable name, as text that can be compared directly.
  std::map<std::u16string, std::string> Values;
};

// Adds the differences between two sets of properties of one thing.
class Differ {
 public:
  // Keeps a reference to the caller's list. Some functions below also push to that same list
  // directly, and the entries stay in the order in which they were made.
  explicit Differ(std::vector<Difference> &Out) : Out_(Out) {}

  using Properties = std::vector<std::pair<std::string, std::string>>;

  // Fields are paired by name, not by position. A field that only one side has is reported with no
  // value for the other, so a property list may leave out what does not apply. Fields of A come
  // first, in A's order, then those only B has.
  void Compare(const std::string &Kind, const std::string &Where, const Properties &A, const Properties &B) {
    auto Find = [](const Properties &In, const std::string &Field) {
      return std::find_if(In.begin(), In.end(), [&](const auto &P) { return P.first == Field; });
    };
    for (const auto &[Field, Value] : A) {
      auto It = Find(B, Field);
      if (It == B.end()) {
        Out_.push_back({Kind, Where, Field, Value, std::nullopt});
      } else if (It->second != Value) {
        Out_.push_back({Kind, Where, Field, Value, It->second});
      }
    }
    for (const auto &[Field, Value] : B) {
      if (Find(A, Field) == A.end()) Out_.push_back({Kind, Where, Field, std::nullopt, Value});
    }
  }
  // The empty field name marks the thing as a whole; the summary stands on the side that has it
  // and the other side stays empty.
  void OnlyIn(bool InA, const std::string &Kind, const std::string &Where, const std::string &Summary) {
    Out_.push_back(
        {Kind, Where, "", InA ? std::optional(Summary) : std::nullopt, InA ? std::nullopt : std::optional(Summary)});
  }

  // Keyed things of both sides: each key's pair compared, the rest only in one.
  template <typename T, typename KeyOf, typename Each, typename Summary>
  void Match(const std::vector<T> &A, const std::vector<T> &B, const std::string &Kind, KeyOf Key, Each Both,
             Summary Sum) {
    // The pointers lead into B, which must stay unchanged until the last loop has used them.
    // OrderB keeps B's own order, which the sorted map would lose.
    std::map<std::string, const T *> InB;
    std::vector<std::string> OrderB;
    for (const T &X : B) {
      const std::string K = Key(X);
      // emplace leaves an existing entry alone, so of several items with one key the first stands
      // for it. The Seen set below does the same for A.
      if (InB.emplace(K, &X).second) OrderB.push_back(K);
    }
    std::set<std::string> Seen;
    for (const T &X : A) {
      const std::string K = Key(X);
      if (!Seen.insert(K).second) continue;
      auto It = InB.find(K);
      if (It == InB.end()) {
        OnlyIn(true, Kind, K, Sum(X));
      } else {
        Both(K, X, *It->second);
      }
    }
    // Seen now holds all of A's keys, so what is left here exists in B alone and is listed after
    // everything from A.
    for (const std::string &K : OrderB) {
      if (!Seen.count(K)) OnlyIn(false, Kind, K, Sum(*InB[K]));
    }
  }

 private:
  std::vector<Difference> &Out_;
};

// Keys that tell things of the same name apart by their order: "#2" for the second.
template <typename T, typename NameOf>
std::vector<std::pair<std::string, const T *>> Ordinals(const std::vector<T> &Items, NameOf Name) {
  // Files named X, Y, X get the keys "X", "Y", "X #2". The result points into Items, so Items must
  // not be moved or grown while the keys are in use.
  std::map<std::string, int> Count;
  std::vector<std::pair<std::string, const T *>> Out;
  for (const T &X : Items) {
    const std::string N = Name(X);
    const int C = ++Count[N];
    Out.emplace_back(C == 1 ? N : N + " #" + std::to_string(C), &X);
  }
  return Out;
}

std::string StateText(std::uint8_t State, std::optional<std::uint8_t> Raw) {
  return std::string(FfsFileStateName(State)) + (Raw ? " (State " + HexText(*Raw, 2) + ")" : std::string());
}

// The names of a volume's valid files, to say what an apriori list names.
using UiNames = std::map<std::string, std::string>;

// The order of the list is kept in the text, so the same files in another order show up as a
// difference. A GUID without a known name stands alone.
std::string AprioriText(const std::vector<EFI_GUID> &List, const UiNames &Names) {
  std::string Out;
  for (const EFI_GUID &G : List) {
    Out += (Out.empty() ? "" : ", ") + guid::DescribeGuid(G);
    if (auto It = Names.find(guid::FormatGuid(G)); It != Names.end()) Out += " \"" + It->second + "\"";
  }
  return Out.empty() ? "empty" : Out;
}

std::string FileLabel(const EFI_GUID &Name, const std::optional<std::string> &UiName) {
  std::string Text = "file " + guid::DescribeGuid(Name);
  if (UiName) Text += " \"" + *UiName + "\"";
  return Text;
}

bool IsPad(std::uint8_t Type) { return Type == EFI_FV_FILETYPE_FFS_PAD; }

// If only one side could run, that side's run properties have no counterpart and Compare lists
// each of them as present on one side only, next to the "entry" line with the reason.
Differ::Properties ModuleProperties(const Side &S) {
  Differ::Properties P;
  const Report &I = S.Inspection;
  if (!S.Run) {
    P.emplace_back("entry", "not run: " + S.NotRun);
  } else {
    const run::RunReport &R = *S.Run;
    P.emplace_back("entry status", host::StatusName(R.Status));
    P.emplace_back("boot mode after the entry",
                   HexText(R.BootModeAfter) + (R.BootModeAfter == BOOT_IN_RECOVERY_MODE ? " (recovery)" : ""));
    P.emplace_back("flash map found", R.Found.FlashMap
                                          ? Hex8(*R.Found.FlashMap) + " (" + run::StageName(R.Found.FoundBy) + ")"
                                          : std::string("none"));
    // Tested is asked before Sound, because a volume that was not tested must not be shown as
    // damaged.
    P.emplace_back("main volume", !R.MainVolume.Tested ? "not tested: " + R.MainVolume.Reason
                                  : R.MainVolume.Sound ? "sound"
                                                       : "damaged: " + R.MainVolume.Reason);
    // Joined in the order of the report's list, so a changed order of installation counts as a
    // difference.
    std::string Ppis;
    for (const run::PpiRecord &Ppi : R.Ppis) Ppis += (Ppis.empty() ? "" : ", ") + guid::DescribeGuid(Ppi.Guid);
    P.emplace_back("PPIs installed", Ppis.empty() ? "none" : Ppis);
  }
  P.emplace_back(
      "fallback store (flash-map file data)",
      I.FileDataSize == 0 ? "none" : Hex8(I.FileDataBase) + ", " + std::to_string(I.FileDataSize) + " bytes");
  P.emplace_back("boot volume", I.BootFv ? Hex8(*I.BootFv) : "none");
  P.emplace_back("flash window", Hex8(I.WindowBase) + "-0xFFFFFFFF");
  P.emplace_back("inspect verdict", LevelName(I.Verdict));
  return P;
}

// Null when the module uses no table; DiffImages then takes an empty list of areas. The pointer
// leads into the report passed in.
const TableInfo *UsedTable(const Report &R) {
  for (const TableInfo &T : R.Tables) {
    if (T.UsedByModule) return &T;
  }
  return nullptr;
}

Differ::Properties AreaProperties(const AreaInfo &A) {
  Differ::Properties P = {{"index", std::to_string(A.Index)},    {"kind", std::to_string(A.Kind)},
                          {"area type", HexText(A.AreaType, 2)}, {"base", Hex8(A.Base)},
                          {"length", HexText(A.Length)},         {"verdict", LevelName(A.Verdict)}};
  // Only a Kind 1 area has this field, so an area that changes its kind also shows the GUID as
  // present on one side only.
  if (A.Kind == 1) P.emplace_back("area GUID", guid::DescribeGuid(A.AreaGuid));
  return P;
}

std::string AreaSummary(const AreaInfo &A) {
  return "[" + std::to_string(A.Index) + "] kind " + std::to_string(A.Kind) + ", type " + HexText(A.AreaType, 2) +
         ", " + Hex8(A.Base) + " length " + HexText(A.Length);
}

Differ::Properties StoreProperties(const StoreInfo &S) {
  return {{"base", Hex8(S.Base)},
          {"size", std::to_string(S.Size)},
          {"opens", S.Opens ? "yes" : "no"},
          {"records", std::to_string(S.Records.size() + S.RecordsNotListed)},
          {"parse end", S.End},
          {"pool per lookup", std::to_string(S.Pool.Heap) + " bytes of PEI heap"},
          {"verdict", LevelName(S.Verdict)}};
}

Differ::Properties VolumeProperties(const VolumeInfo &V) {
  return {
      {"fv_length", HexText(V.FvLength)},
      {"name", V.FvName ? guid::FormatGuid(*V.FvName) : "none"},
      {"attributes", HexText(V.Attributes, 8)},
      {"header length", HexText(V.HeaderLength)},
      {"header checksum",
       V.HeaderChecksumOk ? "ok" : HexText(V.HeaderChecksum, 4) + ", expected " + HexText(V.HeaderChecksumExpected, 4)},
      {"walk", V.WalkEnd},
      {"module", !V.SoundByModule   ? "not walked"
                 : *V.SoundByModule ? "sound"
                                    : "corrupted"},
      {"verdict", LevelName(V.Verdict)}};
}

// A common form for files in flash and files in nested volumes, so that DiffFiles can treat both
// alike. Body does not own its bytes: they belong to the flash window or to the unpacked volume,
// which must outlive the view.
struct FileView {
  EFI_GUID Name{};
  std::uint8_t Type = 0;
  std::string Position;  // "0xFFF80048" or "+0x78"
  std::uint8_t State = 0;
  std::optional<std::uint8_t> RawState;
  std::uint32_t Size = 0;
  std::optional<std::string> UiName;
  std::optional<std::vector<EFI_GUID>> Apriori;
  std::optional<std::span<const std::uint8_t>> Body;  // the bytes after its header, when readable
  Differ::Properties Extra;                           // what only files in flash have
};

Differ::Properties FileProperties(const FileView &F, const UiNames &Names) {
  Differ::Properties P = {{"at", F.Position},
                          {"type", std::string(FileTypeName(F.Type)) + " (" + HexText(F.Type, 2) + ")"},
                          {"state", StateText(F.State, F.RawState)},
                          {"size", HexText(F.Size)},
                          {"name", F.UiName ? "\"" + *F.UiName + "\"" : "none"}};
  if (F.Apriori) P.emplace_back("apriori list", AprioriText(*F.Apriori, Names));
  P.insert(P.end(), F.Extra.begin(), F.Extra.end());
  return P;
}

std::string FileSummary(const FileView &F) {
  return std::string(FileTypeName(F.Type)) + " (" + HexText(F.Type, 2) + "), " + FfsFileStateName(F.State) + ", size " +
         HexText(F.Size) + " at " + F.Position;
}

// The files of one volume on both sides, matched by name and order; pad files
// are left to the volume's walk and the bytes.
void DiffFiles(Differ &D, const std::vector<FileView> &A, const std::vector<FileView> &B, const std::string &In,
               std::vector<Difference> &Out) {
  auto Name = [](const FileView &F) { return guid::FormatGuid(F.Name); };
  // Pad files are dropped before the keys are made, so that they neither appear as files nor take
  // part in the numbering. KeysA and KeysB point into these two vectors, which stay unchanged from
  // then on.
  std::vector<FileView> RealA, RealB;
  std::copy_if(A.begin(), A.end(), std::back_inserter(RealA), [](const FileView &F) { return !IsPad(F.Type); });
  std::copy_if(B.begin(), B.end(), std::back_inserter(RealB), [](const FileView &F) { return !IsPad(F.Type); });
  const auto KeysA = Ordinals(RealA, Name), KeysB = Ordinals(RealB, Name);
  auto NamesOf = [](const std::vector<FileView> &Files) {
    UiNames Names;
    for (const FileView &F : Files) {
      // Only files in a valid state lend their names to the apriori list, so a deleted file does
      // not label a GUID. When two share a GUID, the first name stays.
      if (F.UiName && (F.State == EFI_FILE_DATA_VALID || F.State == EFI_FILE_MARKED_FOR_UPDATE))
        Names.emplace(guid::FormatGuid(F.Name), *F.UiName);
    }
    return Names;
  };
  const UiNames NamesA = NamesOf(RealA), NamesB = NamesOf(RealB);
  std::map<std::string, const FileView *> ByKeyA, ByKeyB;
  for (const auto &[K, F] : KeysA) ByKeyA[K] = F;
  for (const auto &[K, F] : KeysB) ByKeyB[K] = F;
  auto Where = [&](const std::string &Key, const FileView &F) {
    // A GUID in text form is 36 characters, so whatever follows is the ordinal: " #2" for the
    // second file of that name, nothing for the first.
    const std::string Ordinal = Key.size() > 36 ? Key.substr(36) : "";
    return FileLabel(F.Name, F.UiName) + Ordinal + " in " + In;
  };
  for (const auto &[K, F] : KeysA) {
    auto It = ByKeyB.find(K);
    if (It == ByKeyB.end()) {
      D.OnlyIn(true, "file", Where(K, *F), FileSummary(*F));
      continue;
    }
    const FileView &G = *It->second;
    // The label prefers B's name for the file and falls back on A's; a change of name itself is
    // reported by the "name" property.
    const std::string At = Where(K, G.UiName ? G : *F);
    D.Compare("file", At, FileProperties(*F, NamesA), FileProperties(G, NamesB));
    // Bodies are compared byte by byte only when both could be read and have the same size. With
    // different sizes the offsets would not correspond, and the "size" property tells of the
    // change.
    if (F->Body && G.Body && F->Body->size() == G.Body->size() &&
        !std::equal(F->Body->begin(), F->Body->end(), G.Body->begin())) {
      std::size_t First = 0, Count = 0;
      for (std::size_t I = 0; I < F->Body->size(); ++I) {
        if ((*F->Body)[I] == (*G.Body)[I]) continue;
        // The count is still 0 at the first byte that differs, so First is set exactly once.
        if (Count++ == 0) First = I;
      }
      Out.push_back({"file", At, "contents", "body crc32 " + HexText(Crc32(*F->Body), 8),
                     "body crc32 " + HexText(Crc32(*G.Body), 8) + " (" + std::to_string(Count) +
                         (Count == 1 ? " byte differs" : " bytes differ") + ", the first at body offset " +
                         HexText(First) + ")"});
    }
  }
  for (const auto &[K, F] : KeysB) {
    if (!ByKeyA.count(K)) D.OnlyIn(false, "file", Where(K, *F), FileSummary(*F));
  }
}

std::vector<FileView> FlashFiles(const Side &S, const VolumeInfo &V) {
  const auto Bytes = S.Window.Bytes();
  std::vector<FileView> Out;
  for (const FileInfo &F : V.Files) {
    FileView View;
    View.Name = F.Name;
    View.Type = F.Type;
    View.Position = Hex8(F.Address);
    View.State = F.State;
    View.RawState = F.RawState;
    // A large file carries its real size in the extended field, so that is the one to use for it.
    View.Size = F.LargeFile ? F.ExtendedSize : F.Size;
    View.UiName = F.UiName;
    View.Apriori = F.AprioriList;
    const std::uint32_t Header = F.LargeFile ? 28 : 24;
    const std::uint64_t Start = std::uint64_t{F.Address} - S.Window.Base();
    // The first test keeps View.Size - Header from wrapping below zero; the second, done in 64
    // bits, keeps the span inside the window. A file that fails either has no Body, and its
    // contents are not compared.
    if (View.Size >= Header && Start + View.Size <= Bytes.size())
      View.Body = Bytes.subspan(static_cast<std::size_t>(Start + Header), View.Size - Header);
    View.Extra = {{"attributes", HexText(F.Attributes, 2)},
                  {"header checksum", F.HeaderChecksumOk ? "ok"
                                                         : HexText(F.HeaderChecksum, 2) + ", expected " +
                                                               HexText(F.HeaderChecksumExpected, 2)},
                  {"verdict", LevelName(F.Verdict)}};
    // The property is left out when the inspection has no result for this checksum, instead of
    // claiming one.
    if (F.FileChecksumOk) {
      View.Extra.emplace_back(
          "file checksum",
          *F.FileChecksumOk ? "ok" : HexText(F.FileChecksum, 2) + ", expected " + HexText(F.FileChecksumExpected, 2));
    }
    Out.push_back(std::move(View));
  }
  return Out;
}

// Positions are offsets from the start of the volume, marked with "+", since a nested volume may
// have no flash address of its own. The views' bodies point into Bytes, so the caller has to keep
// it alive.
std::vector<FileView> NestedFiles(const edit::VolumeRef &V, const std::optional<edit::Bytes> &Bytes) {
  std::vector<FileView> Out;
  for (const edit::FileEntry &F : V.Files) {
    FileView View;
    View.Name = F.Name;
    View.Type = F.Type;
    View.Position = "+" + HexText(F.Offset);
    View.State = F.State;
    View.Size = F.Size;
    View.UiName = F.UiName;
    View.Apriori = F.AprioriList;
    if (Bytes && std::uint64_t{F.Offset} + F.Size <= Bytes->size())
      View.Body = std::span<const std::uint8_t>(*Bytes).subspan(F.Offset + F.HeaderSize, F.Size - F.HeaderSize);
    Out.push_back(std::move(View));
  }
  return Out;
}

// A volume that cannot be read gives no bytes rather than ending the comparison; its files are
// then compared by their properties alone.
std::optional<edit::Bytes> NestedBytes(const Side &S, const edit::VolumeRef &V) {
  if (V.Unreadable) return std::nullopt;
  try {
    return edit::ReadVolume(S.Window.Bytes(), V);
  } catch (const edit::EditError &) {
    return std::nullopt;
  }
}

// The names of the values the two images' stores hold, in the order first met.
std::vector<std::u16string> ValueNames(const Report &A, const Report &B) {
  std::vector<std::u16string> Names;
  std::set<std::u16string> Seen;
  // A's names are taken first, so when the limit kComparedValues is reached it is B's additional
  // names that are left out.
  for (const Report *R : {&A, &B}) {
    for (const StoreInfo &S : R->Stores) {
      for (const RecordInfo &Rec : S.Records) {
        // The limit is tested before the insert, so a name goes into Seen only if it also goes
        // into Names.
        if (Rec.Live && Rec.Kind == 2 && Rec.Name && Names.size() < kComparedValues && Seen.insert(*Rec.Name).second)
          Names.push_back(*Rec.Name);
      }
    }
  }
  return Names;
}

// What GetConfigValue answers for Name, as one lookup after the entry makes it.
std::string ValueAnswer(const host::FlashWindow &Window, const run::RunOptions &Base, const std::u16string &Name) {
  // The options are copied, so each lookup is the only query of its run and no earlier lookup can
  // influence the answer.
  run::RunOptions O = Base;
  O.Queries.emplace_back(run::GetQuery{Name, std::nullopt, false});
  const run::RunReport R = run::RunImage(Window, O);
  const auto &Get = std::get<run::GetAnswer>(R.Answers.front());
  if (!Get.PpiLocated) return "no configuration PPI";
  // A failed lookup is answered by the name of its status, so a value that is missing on one side
  // compares as different from one that is there.
  if (Get.Final.Status != EFI_SUCCESS || !Get.Final.Data) return host::StatusName(Get.Final.Status);
  std::string Text = HexBytes(*Get.Final.Data) + " (" + std::to_string(Get.Final.Data->size()) + " bytes";
  if (!R.Sources.empty() && R.Sources.front().Store) Text += ", from the " + *R.Sources.front().Store + " store";
  return Text + ")";
}

void CompareBytes(const host::FlashWindow &A, const host::FlashWindow &B, DiffReport &R) {
  // The windows are lined up by address, not by offset, and only the range both cover is compared.
  // With A from 0xFF800000 and B from 0xFF000000, the comparison starts at 0xFF800000 and skips
  // B's first 0x800000 bytes. The loop below indexes BytesB by BytesA's size, so both windows have
  // to end at the same address.
  const std::uint32_t Base = std::max(A.Base(), B.Base());
  const auto BytesA = A.Bytes().subspan(Base - A.Base()), BytesB = B.Bytes().subspan(Base - B.Base());
  std::optional<ByteRun> Open;
  // Ends the current run of differing bytes, if there is one. Past kListedByteRuns runs are only
  // counted, while BytesDiffering goes on counting their bytes.
  auto Close = [&] {
    if (!Open) return;
    if (R.Runs.size() < kListedByteRuns) {
      R.Runs.push_back(*Open);
    } else {
      ++R.RunsNotListed;
    }
    Open.reset();
  };
  for (std::size_t I = 0; I < BytesA.size(); ++I) {
    if (BytesA[I] == BytesB[I]) {
      Close();
      continue;
    }
    ++R.BytesDiffering;
    // A run starts with length 0 at the first differing address; the increment below then counts
    // that byte and each one after it.
    if (!Open) Open = ByteRun{static_cast<std::uint32_t>(Base + I), 0};
    ++Open->Length;
  }
  // A run that reaches the last byte meets no equal byte to end it, so it is closed here.
  Close();
}

// The volumes in flash and those nested in sections, by where they lie, and
// the files in each.
void CompareVolumes(Differ &D, const Side &SA, const Side &SB, std::vector<Difference> &Out) {
  // Volumes in flash are matched by base address, so one that has moved shows as a volume only in
  // A and another only in B. Files are compared just for volumes found on both sides.
  D.Match(
      SA.Inspection.Volumes, SB.Inspection.Volumes, "volume",
      [](const VolumeInfo &V) { return "volume " + Hex8(V.Base); },
      [&](const std::string &K, const VolumeInfo &X, const VolumeInfo &Y) {
        D.Compare("volume", K, VolumeProperties(X), VolumeProperties(Y));
        DiffFiles(D, FlashFiles(SA, X), FlashFiles(SB, Y), K, Out);
      },
      [](const VolumeInfo &V) {
        return "length " + HexText(V.FvLength) + ", " + std::to_string(V.Files.size() + V.FilesNotListed) + " files";
      });

  D.Match(
      SA.Inspection.NestedVolumes, SB.Inspection.NestedVolumes, "volume",
      [](const edit::VolumeRef &V) { return V.Where; },
      [&](const std::string &K, const edit::VolumeRef &X, const edit::VolumeRef &Y) {
        D.Compare("volume", K,
                  {{"fv_length", HexText(X.Length)}, {"readable", X.Unreadable ? "no: " + *X.Unreadable : "yes"}},
                  {{"fv_length", HexText(Y.Length)}, {"readable", Y.Unreadable ? "no: " + *Y.Unreadable : "yes"}});
        // Kept in named variables because the views made from them in the next line point into
        // these bytes until DiffFiles returns.
        const auto BytesX = NestedBytes(SA, X), BytesY = NestedBytes(SB, Y);
        DiffFiles(D, NestedFiles(X, BytesX), NestedFiles(Y, BytesY), K, Out);
      },
      [](const edit::VolumeRef &V) {
        return "length " + HexText(V.Length) + ", " + std::to_string(V.Files.size()) + " files";
      });
}

// Findings by code and address, which stay put while messages carry details.
void CompareFindings(Differ &D, const Report &A, const Report &B, std::vector<Difference> &Out) {
  // Several findings with the same code and address are told apart by the ordinal, so they are
  // matched in the order in which the inspection lists them.
  auto FindingKeys = [](const Report &Rep) {
    return Ordinals(Rep.Findings, [](const Finding &F) {
      return "finding " + F.Code + (F.Address ? "@" + Hex8(*F.Address) : std::string());
    });
  };
  const auto FA = FindingKeys(A), FB = FindingKeys(B);
  std::map<std::string, const Finding *> InA(FA.begin(), FA.end()), InB(FB.begin(), FB.end());
  auto Said = [](const Finding &F) { return std::string(LevelName(F.Severity)) + ": " + F.Region + ": " + F.Message; };
  for (const auto &[K, F] : FA) {
    auto It = InB.find(K);
    if (It == InB.end()) {
      D.OnlyIn(true, "finding", K, Said(*F));
    } else if (It->second->Severity != F->Severity) {
      // Only a change of level is reported for a finding both sides have; a message that merely
      // reads differently is passed over.
      Out.push_back({"finding", K, "level", LevelName(F->Severity), LevelName(It->second->Severity)});
    }
  }
  for (const auto &[K, F] : FB) {
    if (!InA.count(K)) D.OnlyIn(false, "finding", K, Said(*F));
  }
}

}  // namespace

DiffReport DiffImages(const host::FlashWindow &A, const host::FlashWindow &B, const DiffOptions &Options,
                      const std::string &NameA, const std::string &NameB) {
  DiffReport R;
  R.NameA = NameA;
  R.NameB = NameB;
  R.BaseA = A.Base();
  R.SizeA = A.Size();
  R.BaseB = B.Base();
  R.SizeB = B.Size();
  InspectOptions IO;
  IO.FlashBase = Options.FlashBase;
  Side SA{A, InspectImage(A, IO, NameA), std::nullopt, {}, {}};
  Side SB{B, InspectImage(B, IO, NameB), std::nullopt, {}, {}};
  run::RunOptions RO;
  RO.FlashBase = Options.FlashBase;
  // The names come from both images and are settled before the runs, so each side is asked for the
  // same values, including those only the other one stores.
  const std::vector<std::u16string> Names = ValueNames(SA.Inspection, SB.Inspection);
  for (Side *S : {&SA, &SB}) {
    try {
      S->Run = run::RunImage(S->Window, RO);
      for (const std::u16string &Name : Names) S->Values[Name] = ValueAnswer(S->Window, RO, Name);
    } catch (const run::RunError &E) {
      // An image without a successful run is still compared by its inspection; the reason takes
      // the place of its run properties.
      S->NotRun = E.what();
    }
  }

  // D appends to the same list that is handed to CompareVolumes and CompareFindings below, so the
  // order of these calls is the order of the report.
  Differ D(R.Differences);
  if (R.SizeA != R.SizeB) {
    // Made a difference only when the sizes differ, with size and base in one text so that they
    // appear together.
    D.Compare("image", "image", {{"size", std::to_string(R.SizeA / 1024) + " KiB at " + Hex8(R.BaseA)}},
              {{"size", std::to_string(R.SizeB / 1024) + " KiB at " + Hex8(R.BaseB)}});
  }
  D.Compare("module", "module", ModuleProperties(SA), ModuleProperties(SB));

  // The flash map the module uses, its areas by name (unique in a table).
  const TableInfo *TA = UsedTable(SA.Inspection), *TB = UsedTable(SB.Inspection);
  // Stands in for a side whose module uses no table: each area of the other side is then listed as
  // present only there. It has to live as long as Match runs, which reads it by reference.
  const std::vector<AreaInfo> NoAreas;
  D.Match(
      TA ? TA->Areas : NoAreas, TB ? TB->Areas : NoAreas, "area", [](const AreaInfo &X) { return "area " + X.Name; },
      [&](const std::string &K, const AreaInfo &X, const AreaInfo &Y) {
        D.Compare("area", K, AreaProperties(X), AreaProperties(Y));
      },
      AreaSummary);

  // Stores are matched by role, so a store that has moved is reported as a change of base, not as
  // one gone and another new.
  D.Match(
      SA.Inspection.Stores, SB.Inspection.Stores, "store", [](const StoreInfo &S) { return "store " + S.Role; },
      [&](const std::string &K, const StoreInfo &X, const StoreInfo &Y) {
        D.Compare("store", K, StoreProperties(X), StoreProperties(Y));
      },
      [](const StoreInfo &S) { return Hex8(S.Base) + ", " + std::to_string(S.Size) + " bytes"; });

  for (const std::u16string &Name : Names) {
    // at() finds the name because the values were looked up for the same list of names; a side
    // that did not run has none, so Run is tested first.
    auto Get = [&](const Side &S) { return S.Run ? S.Values.at(Name) : "not run"; };
    const std::string VA = Get(SA), VB = Get(SB);
    if (VA != VB) R.Differences.push_back({"value", "value \"" + Ascii(Name) + "\"", "GetConfigValue", VA, VB});
  }

  CompareVolumes(D, SA, SB, R.Differences);
  CompareFindings(D, SA.Inspection, SB.Inspection, R.Differences);

  CompareBytes(A, B, R);
  return R;
}

}  // namespace portolan::inspect
