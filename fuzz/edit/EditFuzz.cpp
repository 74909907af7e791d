// SPDX-License-Identifier: Apache-2.0
// The image editor over images built like OVMF's and then damaged: a volume
// in flash holding an FV image file whose volume lies in an LZMA section (or
// a plain volume image section), that volume holding another the same way,
// pad files, an apriori file; then byte patches at any level, applied before
// that level is compressed into the one above. Insert, replace, extract
// and remove run on the result. What must hold for every input:
// - each either succeeds or refuses with an EditError, and a refusal leaves
//   the image as it was;
// - an insert or replace gives an image in which every volume the search read
//   before it reads again, the edited one holds the new file where the report
//   says, with its name, and every valid file the edit does not name (the
//   replaced one, pad files, the apriori file, the files that hold the edited
//   volume) is where it was with the same bytes, in every volume, however deep;
// - that image's layout builds back into it byte for byte;
// - a remove leaves no valid file of that name in its volume, and the rest
//   as a replace does;
// - extract gives the volume's FvLength bytes, which read as a volume, and a
//   file's bytes with its own name.
#include <algorithm>
#include <cstring>
#include <optional>

#include "PiFirmwareVolume.h"
#include "edit/EditError.h"
#include "edit/FfsLayouts.h"
#include "edit/Insert.h"
#include "edit/Lzma.h"
#include "edit/Remove.h"
#include "edit/Replace.h"
#include "edit/VolumeFiles.h"
#include "edit/VolumeTree.h"
#include "fuzz/lib/FuzzBodies.h"
#include "guid/GuidText.h"
#include "image/ImageBuilder.h"
#include "image/PeimPlacement.h"
#include "layout/Layout.h"
#include "layout/LayoutExport.h"
#include "text/HexText.h"

namespace portolan::fuzz {
namespace {

using edit::FileEntry;
using edit::VolumeRef;
using image::FfsFile;

// Names: the last two bytes say which level and which file.
EFI_GUID NameOf(std::uint8_t Level, std::uint8_t Index) {
  return {0x7a1e3c55, 0x4f02, 0x4b6d, {0x8e, 0x19, 0x2c, 0x71, 0x5d, 0x33, Level, Index}};
}
constexpr std::uint8_t kImageFileIndex = 0xF0;  // + level: the FV image file holding the next level
constexpr std::uint8_t kVolumeIndex = 0xE0;     // + level: the volume's own name
constexpr std::uint8_t kSiblingIndex = 0xD0;    // + level: the empty volume beside the next level
constexpr std::uint8_t kNewLevel = 0x0F;        // the inserted file's level byte, unless it takes a level's

std::uint32_t LevelLength(std::size_t Level, std::uint8_t Units) {
  return Level == 0 ? (Units % 8u + 2u) * 0x1000u : (Units % 4u + 1u) * 0x1000u;
}

FfsFile FileOf(const EditFile &F, const EFI_GUID &Name, bool ErasePolarity) {
  FfsFile File;
  File.Name = Name;
  File.Attributes = static_cast<std::uint8_t>(F.Attributes & (FFS_ATTRIB_CHECKSUM | image::kFfsAttribDataAlignment));
  const image::Bytes Data(F.Data.begin(), F.Data.end());
  switch (F.Kind % 5) {
    case 0:
      File.Sections.push_back({EFI_SECTION_RAW, Data});
      break;
    case 1:
      File.Type = EFI_FV_FILETYPE_RAW;
      File.Body = Data;
      break;
    case 2:
      File.Type = EFI_FV_FILETYPE_PEIM;
      File.Sections.push_back({EFI_SECTION_PEI_DEPEX, {image::kDepexTrue, image::kDepexEnd}});
      File.Sections.push_back({EFI_SECTION_RAW, Data});
      break;
    case 3:
      File.Type = EFI_FV_FILETYPE_PEIM;
      File.Sections.push_back({EFI_SECTION_PE32, Data});
      break;
    default:
      File = image::PadFile(static_cast<std::uint32_t>((F.Data.size() + 7) / 8 * 8 + 24), ErasePolarity);
      break;
  }
  return File;
}

// A section holding Volume the way Level's image file holds the next level:
// LZMA GUID-defined around volume image sections, or a volume image section.
image::Section Holding(const EditLevel &P, const Bytes &Volume, const std::optional<Bytes> &Sibling) {
  if (!P.Compressed) return {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Volume};
  Bytes Inner = image::SectionBytes({EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Volume});
  if (Sibling) {
    Inner.resize((Inner.size() + 3) & ~std::size_t{3}, 0);
    const Bytes Second = image::SectionBytes({EFI_SECTION_FIRMWARE_VOLUME_IMAGE, *Sibling});
    Inner.insert(Inner.end(), Second.begin(), Second.end());
  }
  edit::LzmaHeader Header;
  Header.DictionarySize = 1u << 16;
  const Bytes Stream = edit::LzmaCompress(Inner, Header, "fuzz");
  Bytes Guided(sizeof(edit::GUID_DEFINED_SECTION_FIELDS), 0);
  std::memcpy(Guided.data(), &edit::kLzmaSectionGuid, sizeof(EFI_GUID));
  Guided[16] = static_cast<std::uint8_t>(sizeof(EFI_COMMON_SECTION_HEADER) + sizeof(edit::GUID_DEFINED_SECTION_FIELDS));
  Guided[18] = edit::kGuidedProcessingRequired;
  Guided.insert(Guided.end(), Stream.begin(), Stream.end());
  return {EFI_SECTION_GUID_DEFINED, Guided};
}

void Patch(Bytes &Volume, const EditInput &In, std::size_t Level) {
  for (const EditPatch &P : In.Patches) {
    if (P.Level % 3 == Level && !Volume.empty()) Volume[P.Offset % Volume.size()] = P.Value;
  }
}

// The volume of Level with everything below it, patched; nullopt when the
// builder cannot lay it out (files that do not fit).
std::optional<Bytes> BuildLevel(const EditInput &In, std::size_t Level) {
  const EditLevel &P = In.Levels[Level];
  const std::size_t Depth = In.Depth % 3;
  image::Image Img(LevelLength(Level, P.Units));
  image::Volume V;
  V.Base = Img.Base();
  V.Length = LevelLength(Level, P.Units);
  V.ErasePolarity = !P.ZeroPolarity;
  V.ExtHeader = Level != 0 || P.ExtHeader;
  V.FvName = NameOf(static_cast<std::uint8_t>(Level), static_cast<std::uint8_t>(kVolumeIndex + Level));
  std::vector<EFI_GUID> Peims;
  for (std::size_t I = 0; I < P.Files.size(); ++I) {
    V.Files.push_back(FileOf(P.Files[I], NameOf(static_cast<std::uint8_t>(Level), P.Files[I].Name), V.ErasePolarity));
    if (V.Files.back().Type == EFI_FV_FILETYPE_PEIM) Peims.push_back(V.Files.back().Name);
  }
  if (Level < Depth) {
    const std::optional<Bytes> Next = BuildLevel(In, Level + 1);
    if (!Next) return std::nullopt;
    std::optional<Bytes> Sibling;
    if (P.Sibling) {
      image::Image Empty(0x1000);
      Empty.AddVolume(image::Volume{
          .Base = Empty.Base(),
          .Length = 0x1000,
          .ExtHeader = true,
          .FvName = NameOf(static_cast<std::uint8_t>(Level), static_cast<std::uint8_t>(kSiblingIndex + Level))});
      Sibling = Empty.Build();
    }
    FfsFile File;
    File.Name = NameOf(static_cast<std::uint8_t>(Level), static_cast<std::uint8_t>(kImageFileIndex + Level));
    File.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
    File.Sections.push_back(Holding(P, *Next, Sibling));
    V.Files.insert(V.Files.begin() + static_cast<std::ptrdiff_t>(P.ImageFileAt % (V.Files.size() + 1)), File);
  }
  if (Level == 1 && In.Apriori) {
    FfsFile Apriori;
    Apriori.Name = gPeiAprioriFileGuid;
    Bytes List(Peims.size() * sizeof(EFI_GUID));
    for (std::size_t I = 0; I < Peims.size(); ++I) std::memcpy(&List[I * sizeof(EFI_GUID)], &Peims[I], 16);
    Apriori.Sections.push_back({EFI_SECTION_RAW, List});
    V.Files.insert(V.Files.begin(), Apriori);
  }
  try {
    Img.AddVolume(V);
  } catch (const image::BuildError &) {
    return std::nullopt;
  }
  Bytes Out = Img.Build();
  Patch(Out, In, Level);
  return Out;
}

// How the commands name a volume: its flash address, else its own name,
// else the name of the file that holds it.
std::string WhichOf(const VolumeRef &V) {
  if (V.Path.empty() && V.FlashAddress) return text::HexText(*V.FlashAddress);
  if (V.FvName) return guid::FormatGuid(*V.FvName);
  return V.ImageFile ? guid::FormatGuid(*V.ImageFile) : std::string("none");
}

const VolumeRef *Named(const edit::ImageVolumes &Found, const std::string &Where) {
  for (const VolumeRef &V : Found.Volumes) {
    if (V.Where == Where) return &V;
  }
  return nullptr;
}

bool SamePath(const VolumeRef &A, const VolumeRef &B, std::size_t Depth) {
  for (std::size_t I = 0; I < Depth; ++I) {
    if (A.Path[I].VolumeOffset != B.Path[I].VolumeOffset || A.Path[I].FileOffset != B.Path[I].FileOffset ||
        A.Path[I].SectionOffset != B.Path[I].SectionOffset) {
      return false;
    }
  }
  return true;
}

// Where Target lies in the bytes that hold W, when W holds it: the offset of
// the file in W that leads to it.
std::optional<std::uint64_t> HoldsAt(const VolumeRef &W, const VolumeRef &Target) {
  const std::size_t Depth = W.Path.size();
  if (&W == &Target || Depth > Target.Path.size() || !SamePath(W, Target, Depth)) return std::nullopt;
  const std::uint64_t At =
      Depth < Target.Path.size() ? Target.Path[Depth].VolumeOffset + Target.Path[Depth].FileOffset : Target.Offset;
  if (At < W.Offset || At >= W.Offset + W.Length) return std::nullopt;
  return At - W.Offset;
}

// Every valid file of every volume of Before is where it was in After with
// the same bytes, but the one Replaced names in the target volume, the pad
// files and apriori file there, and the files that hold the target; volumes
// inside the replaced file go with it.
void CheckNothingElseChanged(std::span<const std::uint8_t> Before, const edit::ImageVolumes &Was,
                             std::span<const std::uint8_t> After, const edit::ImageVolumes &Is, const VolumeRef &Target,
                             const FileEntry *Replaced) {
  for (const VolumeRef &W : Was.Volumes) {
    if (W.Unreadable) continue;
    if (Replaced) {
      const std::optional<std::uint64_t> In = HoldsAt(Target, W);
      if (In && *In >= Replaced->Offset && *In < std::uint64_t{Replaced->Offset} + Replaced->Size) continue;
    }
    const VolumeRef *Now = Named(Is, W.Where);
    FUZZ_CHECK(Now != nullptr && !Now->Unreadable, "a volume read before the edit is gone or unreadable after it");
    const Bytes Old = edit::ReadVolume(Before, W), New = edit::ReadVolume(After, *Now);
    FUZZ_CHECK(Old.size() == New.size(), "a volume changed its length");
    const bool IsTarget = &W == &Target;
    const std::optional<std::uint64_t> Holds = HoldsAt(W, Target);
    for (const FileEntry &F : W.Files) {
      if (!F.Valid()) continue;
      if (IsTarget && (F.Type == EFI_FV_FILETYPE_FFS_PAD || guid::SameGuid(F.Name, gPeiAprioriFileGuid) ||
                       (Replaced && F.Offset == Replaced->Offset))) {
        continue;
      }
      // A file that holds the target is rewritten, and may grow into the pad files after it.
      if (Holds && (F.Type == EFI_FV_FILETYPE_FFS_PAD || (F.Offset <= *Holds && *Holds < F.Offset + F.Size))) continue;
      FUZZ_CHECK(std::equal(Old.begin() + F.Offset, Old.begin() + F.Offset + F.Size, New.begin() + F.Offset),
                 "an edit changed a file it does not name");
    }
  }
}

void CheckRoundTrip(std::span<const std::uint8_t> Image) {
  const layout::ExportedLayout E = layout::ExportLayout(Image, "edited");
  FUZZ_CHECK(E.Text.size() <= layout::kMaxLayoutFileBytes, "layout wrote more than build reads");
  FUZZ_CHECK(layout::BuildLayout(E.Text, "edited", ".").Build() == Bytes(Image.begin(), Image.end()),
             "the edited image's layout does not build back into it");
}

// What holds after any edit that succeeded.
void CheckEdited(std::span<const std::uint8_t> Before, const edit::ImageVolumes &Was, const Bytes &After,
                 const VolumeRef &Target, const std::string &ReportedWhere,
                 const std::vector<edit::InsertedFile> &Placed, const FileEntry *Replaced) {
  FUZZ_CHECK(After.size() == Before.size(), "an edit changed the image's size");
  FUZZ_CHECK(ReportedWhere == Target.Where, "an edit reports another volume than it edited");
  const edit::ImageVolumes Is = edit::FindVolumes(After);
  const VolumeRef *Now = Named(Is, Target.Where);
  FUZZ_CHECK(Now != nullptr && !Now->Unreadable, "the edited volume does not read back");
  for (const edit::InsertedFile &P : Placed) {
    const auto F = std::find_if(Now->Files.begin(), Now->Files.end(), [&](const FileEntry &E) {
      return E.Offset == P.Offset && E.Valid() && guid::SameGuid(E.Name, P.Name);
    });
    FUZZ_CHECK(F != Now->Files.end() && F->Size == P.Size, "the new file is not where the report says");
  }
  CheckNothingElseChanged(Before, Was, After, Is, Target, Replaced);
  CheckRoundTrip(After);
}

image::FfsFile NewFile(const EditInput &In, const EFI_GUID &Name, bool ErasePolarity) {
  return FileOf(In.New, Name, ErasePolarity);
}

// The volume the commands take Target's name for (a damaged image can show a
// nested volume at a flash volume's address, say), or null when they refuse it.
const VolumeRef *Chosen(const edit::ImageVolumes &Found, const VolumeRef &Target) {
  try {
    return &edit::SelectVolume(Found, WhichOf(Target));
  } catch (const edit::EditError &) {
    return nullptr;
  }
}

void RunInsert(const Bytes &Image, const edit::ImageVolumes &Found, const VolumeRef &Named, const EditInput &In) {
  const VolumeRef *Picked = Chosen(Found, Named);
  const VolumeRef &Target = Picked ? *Picked : Named;
  const std::uint8_t Level = In.NewTakesLevel ? static_cast<std::uint8_t>(Target.Path.size()) : kNewLevel;
  const Bytes Ffs = image::FileBytes(NewFile(In, NameOf(Level, In.New.Name), true));
  Bytes Edited = Image;
  edit::InsertOptions O;
  O.Volume = WhichOf(Target);
  O.Apriori = In.InsertApriori;
  if (!Target.Path.empty() || In.GiveRunBase) O.RunBase = In.RunBase;
  edit::InsertReport R;
  try {
    R = edit::InsertFiles(Edited, {edit::ReadFfsInput(Ffs, "new.ffs")}, O);
  } catch (const edit::EditError &) {
    FUZZ_CHECK(Edited == Image, "a refused insert changed the image");
    return;
  }
  FUZZ_CHECK(Picked != nullptr, "an insert into a volume that cannot be chosen");
  CheckEdited(Image, Found, Edited, Target, R.Volume, R.Files, nullptr);
}

// The valid file other than a pad file that Which picks in Target, or null.
const FileEntry *PickFile(const VolumeRef &Target, std::uint8_t Which) {
  std::vector<const FileEntry *> Files;
  for (const FileEntry &F : Target.Files) {
    if (F.Valid() && F.Type != EFI_FV_FILETYPE_FFS_PAD) Files.push_back(&F);
  }
  return Files.empty() ? nullptr : Files[Which % Files.size()];
}

void RunReplace(const Bytes &Image, const edit::ImageVolumes &Found, const VolumeRef &Named, const EditInput &In) {
  const VolumeRef *Picked = Chosen(Found, Named);
  const VolumeRef &Target = Picked ? *Picked : Named;
  const FileEntry *Picks = PickFile(Target, In.Replaced);
  if (Picks == nullptr) return;
  const FileEntry &Old = *Picks;
  Bytes Edited = Image;
  edit::ReplaceOptions O;
  O.File = guid::FormatGuid(Old.Name);
  if (In.ReplaceWithin) O.Volume = WhichOf(Target);
  if (!Target.Path.empty() || In.GiveRunBase) O.RunBase = In.RunBase;
  edit::ReplaceReport R;
  try {
    R = edit::ReplaceFile(Edited, edit::InsertInput{"new.ffs", NewFile(In, Old.Name, true)}, O);
  } catch (const edit::EditError &) {
    FUZZ_CHECK(Edited == Image, "a refused replace changed the image");
    return;
  }
  // Without --volume the name may have led to the same file in another volume.
  const edit::FoundFile Chosen = edit::SelectFile(Found, O.File, O.Volume);
  CheckEdited(Image, Found, Edited, *Chosen.Volume, R.Volume, {R.New}, &Chosen.File);
}

// The file the replace would swap, taken out instead: gone from its volume,
// and everything else as after a replace.
void RunRemove(const Bytes &Image, const edit::ImageVolumes &Found, const VolumeRef &Asked, const EditInput &In) {
  const VolumeRef *Picked = Chosen(Found, Asked);
  const FileEntry *Old = PickFile(Picked ? *Picked : Asked, In.Replaced);
  if (Old == nullptr) return;
  Bytes Edited = Image;
  edit::RemoveOptions O;
  O.File = guid::FormatGuid(Old->Name);
  if (In.ReplaceWithin) O.Volume = WhichOf(Picked ? *Picked : Asked);
  edit::RemoveReport R;
  try {
    R = edit::RemoveFile(Edited, O);
  } catch (const edit::EditError &) {
    FUZZ_CHECK(Edited == Image, "a refused remove changed the image");
    return;
  }
  const edit::FoundFile Chosen = edit::SelectFile(Found, O.File, O.Volume);
  CheckEdited(Image, Found, Edited, *Chosen.Volume, R.Volume, {}, &Chosen.File);
  const edit::ImageVolumes Is = edit::FindVolumes(Edited);
  const VolumeRef *Now = Named(Is, Chosen.Volume->Where);
  FUZZ_CHECK(std::none_of(Now->Files.begin(), Now->Files.end(),
                          [&](const FileEntry &F) { return F.Valid() && guid::SameGuid(F.Name, Old->Name); }),
             "the removed file is still in its volume");
}

void RunExtract(const Bytes &Image, const edit::ImageVolumes &Found, const VolumeRef &Named) {
  const VolumeRef *V = Chosen(Found, Named);
  if (V == nullptr) return;
  const Bytes Volume = edit::ReadVolume(Image, *V);
  FUZZ_CHECK(Volume.size() == V->Length, "an extracted volume is not its FvLength bytes");
  const edit::VolumeFiles Files = edit::ReadVolumeFiles(Volume, "extracted");
  for (const FileEntry &F : Files.Files) {
    if (F.Valid()) FUZZ_CHECK(guid::SameGuid(edit::ReadGuid(Volume, F.Offset), F.Name), "an extracted file's name");
  }
}

EditFile ReadEditFile(InputReader &R) {
  EditFile F;
  F.Kind = R.U8();
  F.Name = R.U8();
  F.Attributes = R.U8();
  const std::span<const std::uint8_t> Data = R.Take(R.U16() % (kEditMaxData + 1));
  F.Data.assign(Data.begin(), Data.end());
  return F;
}

void WriteEditFile(InputWriter &W, const EditFile &F) {
  W.U8(F.Kind).U8(F.Name).U8(F.Attributes).U16(static_cast<std::uint16_t>(F.Data.size())).Append(F.Data);
}

}  // namespace

Bytes EncodeEditInput(const EditInput &In) {
  InputWriter W;
  W.U8(static_cast<std::uint8_t>(In.Depth | (In.Apriori ? 4 : 0) | (In.InsertApriori ? 8 : 0) |
                                 (In.GiveRunBase ? 16 : 0) | (In.ReplaceWithin ? 32 : 0) |
                                 (In.NewTakesLevel ? 64 : 0)));
  W.U8(In.Target).U8(In.Replaced).U32(In.RunBase);
  for (const EditLevel &L : In.Levels) {
    W.U8(static_cast<std::uint8_t>((L.ZeroPolarity ? 1 : 0) | (L.ExtHeader ? 2 : 0) | (L.Compressed ? 4 : 0) |
                                   (L.Sibling ? 8 : 0)));
    W.U8(L.Units).U8(L.ImageFileAt).U8(static_cast<std::uint8_t>(L.Files.size()));
  }
  W.U8(static_cast<std::uint8_t>(In.Patches.size()));
  for (const EditPatch &P : In.Patches) W.U8(P.Level).U16(P.Offset).U8(P.Value);
  WriteEditFile(W, In.New);
  for (const EditLevel &L : In.Levels) {
    for (const EditFile &F : L.Files) WriteEditFile(W, F);
  }
  return W.Data();
}

EditInput DecodeEditInput(InputReader &R) {
  EditInput In;
  const std::uint8_t Flags = R.U8();
  In.Depth = Flags & 3;
  In.Apriori = Flags & 4;
  In.InsertApriori = Flags & 8;
  In.GiveRunBase = Flags & 16;
  In.ReplaceWithin = Flags & 32;
  In.NewTakesLevel = Flags & 64;
  In.Target = R.U8();
  In.Replaced = R.U8();
  In.RunBase = R.U32();
  std::size_t Counts[3];
  for (std::size_t I = 0; I < 3; ++I) {
    EditLevel &L = In.Levels[I];
    const std::uint8_t LevelFlags = R.U8();
    L.ZeroPolarity = LevelFlags & 1;
    L.ExtHeader = LevelFlags & 2;
    L.Compressed = LevelFlags & 4;
    L.Sibling = LevelFlags & 8;
    L.Units = R.U8();
    L.ImageFileAt = R.U8();
    Counts[I] = R.U8() % (kEditMaxFiles + 1);
  }
  const std::size_t Patches = R.U8() % (kEditMaxPatches + 1);
  for (std::size_t I = 0; I < Patches; ++I) {
    EditPatch P;
    P.Level = R.U8();
    P.Offset = R.U16();
    P.Value = R.U8();
    In.Patches.push_back(P);
  }
  In.New = ReadEditFile(R);
  for (std::size_t I = 0; I < 3; ++I) {
    for (std::size_t J = 0; J < Counts[I]; ++J) In.Levels[I].Files.push_back(ReadEditFile(R));
  }
  return In;
}

void RunEdit(std::span<const std::uint8_t> Input) {
  InputReader R(Input);
  const EditInput In = DecodeEditInput(R);
  const std::optional<Bytes> Built = BuildLevel(In, 0);
  if (!Built) return;
  const Bytes &Image = *Built;
  const edit::ImageVolumes Found = edit::FindVolumes(Image);
  if (Found.Volumes.empty()) return;
  const VolumeRef &Target = Found.Volumes[In.Target % Found.Volumes.size()];
  RunExtract(Image, Found, Target);
  RunInsert(Image, Found, Target, In);
  RunReplace(Image, Found, Target, In);
  RunRemove(Image, Found, Target, In);
}

}  // namespace portolan::fuzz
