// SPDX-License-Identifier: Apache-2.0
#include "edit/Insert.h"

#include <algorithm>

#include "Guid.h"
#include "PiFirmwareVolume.h"
#include "bytes/LittleEndian.h"
#include "edit/Apriori.h"
#include "edit/EditCheck.h"
#include "edit/EditError.h"
#include "edit/ImageMachine.h"
#include "edit/VolumeFiles.h"
#include "edit/VolumeTree.h"
#include "guid/GuidText.h"
#include "image/Pe32Image.h"
#include "image/PeimPlacement.h"
#include "text/HexText.h"

namespace portolan::edit {

using text::HexText;

namespace {

using guid::FormatGuid;
using image::FfsFile;
using image::Section;

constexpr std::uint32_t kFileHeader = sizeof(EFI_FFS_FILE_HEADER);
constexpr std::uint8_t kFileTypeCombinedPeimDriver = 0x08;
constexpr std::uint8_t kDataValidState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

std::uint8_t HighestBit(std::uint8_t V) {
  for (int Bit = 7; Bit >= 0; --Bit) {
    if (V & (1u << Bit)) return static_cast<std::uint8_t>(1u << Bit);
  }
  return 0;
}

std::uint32_t HeaderSize(const FfsFile &F) { return F.LargeFile ? sizeof(EFI_FFS_FILE_HEADER2) : kFileHeader; }

// The attribute bits of the largest PI data alignment that is no more than
// the volume's own alignment (a power of two).
std::uint8_t CappedAlignmentBits(std::uint32_t VolumeAlignment) {
  for (std::uint32_t A = std::min(VolumeAlignment, image::kFfsMaxDataAlignment); A > 1; A >>= 1) {
    const std::uint8_t Bits = image::FfsDataAlignmentAttributes(A);
    if (image::FfsDataAlignment(Bits) == A) return Bits;
  }
  return 0;
}

constexpr std::uint8_t kAlignmentBits = image::kFfsAttribDataAlignment | image::kFfsAttribDataAlignment2;

// Offset from the file's start of each section's data, as the file is written.
std::vector<std::uint32_t> SectionDataOffsets(const FfsFile &F, const std::string &What) {
  const Bytes B = image::FileBytes(F, true, What);
  std::vector<std::uint32_t> Offsets;
  for (const SectionEntry &S : ReadSections(B, HeaderSize(F), What)) Offsets.push_back(S.Offset + S.HeaderSize);
  return Offsets;
}

std::optional<std::size_t> Pe32Index(const FfsFile &F, const std::string &What) {
  std::optional<std::size_t> Found;
  for (std::size_t I = 0; I < F.Sections.size(); ++I) {
    if (F.Sections[I].Type == EFI_SECTION_TE) {
      throw EditError(What + ": holds a TE image, which cannot be rebased here; use a PE32 image");
    }
    if (F.Sections[I].Type != EFI_SECTION_PE32) continue;
    if (Found) throw EditError(What + ": holds more than one PE32 section");
    Found = I;
  }
  return Found;
}

// Makes the PE32 image's alignment independent of where the file goes, as
// PeimFile does for the files it makes: its data at a multiple of
// SectionAlignment from the file data's start (a raw pad section before it
// where needed) and a data alignment attribute at least that large. Returns
// the bytes of the pad section added (0 when the file was already so).
std::uint32_t KeepPe32Aligned(FfsFile &F, std::size_t Pe32, std::uint32_t Alignment, const std::string &What) {
  if (Alignment <= 8) return 0;  // files and their data lie on 8-byte boundaries anyway
  std::uint32_t Added = 0;
  const std::uint32_t FromData = SectionDataOffsets(F, What)[Pe32] - HeaderSize(F);
  if (FromData % Alignment != 0) {
    // The pad section takes the PE32 section's place and pushes it on by its size.
    std::uint32_t Pad = (Alignment - FromData % Alignment) % Alignment;
    while (Pad < sizeof(EFI_COMMON_SECTION_HEADER)) Pad += Alignment;
    F.Sections.insert(F.Sections.begin() + static_cast<std::ptrdiff_t>(Pe32),
                      Section{EFI_SECTION_RAW, Bytes(Pad - sizeof(EFI_COMMON_SECTION_HEADER), 0)});
    Added = Pad;
  }
  if (image::FfsDataAlignment(F.Attributes) < Alignment) {
    F.Attributes =
        static_cast<std::uint8_t>((F.Attributes & ~kAlignmentBits) | image::FfsDataAlignmentAttributes(Alignment));
  }
  return Added;
}

bool Dispatchable(std::uint8_t Type) { return Type == EFI_FV_FILETYPE_PEIM || Type == kFileTypeCombinedPeimDriver; }

// The header checksum, file checksum and State byte of the file as written.
constexpr std::size_t kHeaderChecksumAt = 16, kFileChecksumAt = 17, kStateAt = 23;

// File as Given, where it differs from it only in the bytes the builder
// derives (its checksums, which ReadFfsFile found sound, and its State) and
// Given's State reads as data valid in a volume of ErasePolarity: a tool may
// write 0xFB or 0xF8, and a large file's header checksum with or without the
// extended size.
void KeepAsGiven(std::span<std::uint8_t> File, std::span<const std::uint8_t> Given, bool ErasePolarity) {
  if (Given.size() < File.size()) return;
  for (std::size_t I = 0; I < File.size(); ++I) {
    if (I != kHeaderChecksumAt && I != kFileChecksumAt && I != kStateAt && File[I] != Given[I]) return;
  }
  const std::uint8_t State = ErasePolarity ? static_cast<std::uint8_t>(~Given[kStateAt]) : Given[kStateAt];
  if (HighestBit(State) != EFI_FILE_DATA_VALID) return;
  for (std::size_t I : {kHeaderChecksumAt, kFileChecksumAt, kStateAt}) File[I] = Given[I];
}

// The valid apriori file's index among Files, after refusing an input whose
// name a valid file of the volume has already.
std::optional<std::size_t> CheckNames(const VolumeFiles &Files, const std::vector<InsertInput> &Inputs,
                                      const std::string &Where) {
  std::optional<std::size_t> Apriori;
  for (std::size_t I = 0; I < Files.Files.size(); ++I) {
    const FileEntry &F = Files.Files[I];
    if (!F.Valid()) continue;
    if (guid::SameGuid(F.Name, gPeiAprioriFileGuid)) Apriori = I;
    for (const InsertInput &In : Inputs) {
      if (guid::SameGuid(F.Name, In.File.Name)) {
        throw EditError(Where + " already holds a file named " + FormatGuid(F.Name) + " (at offset " +
                        HexText(F.Offset) + "): " + In.Source +
                        " needs another name; portolan replace swaps a file for one of the same name");
      }
    }
  }
  return Apriori;
}

// Lists the inputs that ask for it in the apriori file: rewritten in place
// where it has room, else marked deleted and written anew with the inputs.
// Returns the apriori file when it goes into the free space (else nothing).
std::optional<Bytes> ListInAprioriFile(std::span<std::uint8_t> Volume, const VolumeFiles &Files,
                                       std::optional<std::size_t> Apriori, const std::vector<InsertInput> &Inputs,
                                       bool ListInApriori, const std::string &Where, InsertReport &Report) {
  auto Listed = [&](const InsertInput &In) { return ListInApriori || In.Apriori; };
  std::vector<EFI_GUID> Names;
  FfsFile Old;
  if (Apriori) {
    const FileEntry &A = Files.Files[*Apriori];
    Old = ReadFfsFile(Volume.subspan(A.Offset, A.Size), Where + ": the apriori file");
    Names = AprioriNames(Old, Where);
  }
  const std::size_t Before = Names.size();
  for (const InsertInput &In : Inputs) {
    if (Listed(In) &&
        std::none_of(Names.begin(), Names.end(), [&](const EFI_GUID &G) { return guid::SameGuid(G, In.File.Name); })) {
      Names.push_back(In.File.Name);
    }
  }
  const Bytes New = image::FileBytes(AprioriFile(gPeiAprioriFileGuid, Names, Apriori ? &Old : nullptr),
                                     Files.ErasePolarity, "apriori file");
  const std::string Count = " (" + std::to_string(Before) + " + " + std::to_string(Names.size() - Before) + " entries)";
  if (!Apriori) {
    Report.Apriori = "created in the free space" + Count;
    return New;
  }
  try {
    Report.Edited.push_back(RewriteFile(Volume, Files, *Apriori, New, Where));
    Report.Apriori = "rewritten in place at offset " + HexText(Files.Files[*Apriori].Offset) + Count;
    return std::nullopt;
  } catch (const EditError &) {
    // No room where it is: the old one is marked deleted and a new one
    // goes into the free space, where a Foundation finds it all the same.
    const std::uint32_t StateAt = Files.Files[*Apriori].Offset + 23;
    std::uint8_t &State = Volume[StateAt];
    Report.Edited.push_back({StateAt, StateAt + 1});
    State = Files.ErasePolarity ? static_cast<std::uint8_t>(State & ~EFI_FILE_DELETED)
                                : static_cast<std::uint8_t>(State | EFI_FILE_DELETED);
    Report.Apriori = "moved from offset " + HexText(Files.Files[*Apriori].Offset) + " to the free space" + Count;
    return New;
  }
}

// Where new files can go: the free space, or a pad file that holds them (a
// boot volume ends in its volume top file); the files after a pad file stay
// where they are.
struct Room {
  std::uint64_t Start, End;
  bool Free;  // the free space, which needs no pad file after the files
};

// The bytes written into a room, the files among them, and how many of the
// bytes the room must hold.
struct RoomPlan {
  Bytes Out;
  std::vector<InsertedFile> Files;
  std::uint64_t Needs = 0;
};

// The pending files, then each input placed after them in R.
RoomPlan PlanIn(const Room &R, const std::vector<Bytes> &Pending, const std::vector<InsertInput> &Inputs,
                std::span<const std::uint8_t> Volume, const VolumeFiles &Files, std::uint32_t RunBase) {
  RoomPlan P;
  for (const Bytes &B : Pending) {
    P.Out.insert(P.Out.end(), B.begin(), B.end());
    P.Out.resize((P.Out.size() + 7) & ~std::size_t{7}, Files.Erased());
  }
  for (const InsertInput &In : Inputs) {
    InsertedFile Info;
    const Bytes Placed = PlaceInput(In, RunBase, R.Start + P.Out.size(), Volume, Info);
    P.Out.insert(P.Out.end(), Placed.begin(), Placed.end());
    P.Out.resize((P.Out.size() + 7) & ~std::size_t{7}, Files.Erased());
    P.Files.push_back(Info);
  }
  // In the free space the last file may end short of its 8-byte step; in a
  // pad file what is left must make a pad file of its own.
  P.Needs = R.Free && !P.Files.empty() ? P.Files.back().Offset + P.Files.back().Size - R.Start : P.Out.size();
  return P;
}

bool Fits(const Room &R, const RoomPlan &P) {
  if (R.Start + P.Needs > R.End) return false;
  const std::uint64_t Left = R.End - R.Start - P.Out.size();
  return R.Free || Left == 0 || Left >= sizeof(EFI_FFS_FILE_HEADER);
}

// The first room, the free space then each pad file, that takes them all;
// EditError saying what they need and what the volume has when none does.
std::pair<Room, RoomPlan> ChooseRoom(std::span<const std::uint8_t> Volume, const VolumeFiles &Files,
                                     const std::vector<Bytes> &Pending, const std::vector<InsertInput> &Inputs,
                                     std::uint32_t RunBase, const std::string &Where) {
  std::vector<Room> Rooms = {{Files.FreeSpace, Files.Length, true}};
  for (const FileEntry &F : Files.Files) {
    if (F.Valid() && F.Type == EFI_FV_FILETYPE_FFS_PAD) Rooms.push_back({F.Offset, F.Offset + F.OccupiedSize, false});
  }
  std::optional<std::uint64_t> Needs;
  std::optional<std::string> Unplaced;  // why the first room could take nothing
  std::uint64_t Largest = 0;
  for (std::size_t I = 1; I < Rooms.size(); ++I) Largest = std::max(Largest, Rooms[I].End - Rooms[I].Start);
  for (const Room &R : Rooms) {
    RoomPlan P;
    try {
      P = PlanIn(R, Pending, Inputs, Volume, Files, RunBase);
    } catch (const EditError &E) {
      if (!Unplaced) Unplaced = E.what();
      continue;
    }
    if (!Needs) Needs = P.Needs;
    if (Fits(R, P)) return {R, std::move(P)};
  }
  if (!Needs) throw EditError(*Unplaced);
  throw EditError("no free space in " + Where + ": needs " + HexText(*Needs) + " bytes, has " +
                  HexText(Files.Length - Files.FreeSpace) +
                  (Largest != 0 ? " (and " + HexText(Largest) + " in its largest pad file)" : std::string()));
}

// Writes the inputs into the free space of the volume in Volume, and the
// apriori file when asked; fills Report's file and space figures.
void InsertIntoVolume(std::span<std::uint8_t> Volume, const std::string &Where, const std::vector<InsertInput> &Inputs,
                      bool ListInApriori, InsertReport &Report) {
  VolumeFiles Files = ReadVolumeFiles(Volume, Where);
  Report.FreeBefore = Files.Length - Files.FreeSpace;
  const std::optional<std::size_t> Apriori = CheckNames(Files, Inputs, Where);

  const std::optional<std::uint16_t> Machine = VolumeMachine(Volume, Files);
  for (const InsertInput &In : Inputs) CheckMachine(In, Machine, Where);

  std::vector<Bytes> Pending;  // written at the free space, in order
  if (std::any_of(Inputs.begin(), Inputs.end(), [&](const InsertInput &In) { return ListInApriori || In.Apriori; })) {
    if (auto New = ListInAprioriFile(Volume, Files, Apriori, Inputs, ListInApriori, Where, Report)) {
      Pending.push_back(std::move(*New));
    }
    Files = ReadVolumeFiles(Volume, Where);
  }

  const auto [Into, Chosen] = ChooseRoom(Volume, Files, Pending, Inputs, Report.RunBase, Where);
  Report.Files = Chosen.Files;
  Report.Edited.push_back({Into.Start, Into.Free ? Into.Start + Chosen.Needs : Into.End});
  std::copy(Chosen.Out.begin(), Chosen.Out.begin() + static_cast<std::ptrdiff_t>(Chosen.Needs),
            Volume.begin() + Into.Start);
  if (!Into.Free) {
    const std::uint64_t Left = Into.End - Into.Start - Chosen.Out.size();
    std::fill(Volume.begin() + Into.Start + Chosen.Out.size(), Volume.begin() + Into.End, Files.Erased());
    if (Left != 0) {
      const Bytes Pad = MakePadFile(static_cast<std::uint32_t>(Left), Files.ErasePolarity);
      std::copy(Pad.begin(), Pad.end(), Volume.begin() + Into.Start + Chosen.Out.size());
    }
    Report.InPadFile = true;
  }
  Files = ReadVolumeFiles(Volume, Where);
  Report.FreeAfter = Files.Length - Files.FreeSpace;
}

}  // namespace

FfsFile ReadFfsFile(std::span<const std::uint8_t> Data, const std::string &Source) {
  if (Data.size() < kFileHeader) {
    throw EditError(Source + ": " + std::to_string(Data.size()) + " bytes are too few for a firmware file header");
  }
  FfsFile F;
  F.State = kDataValidState;
  F.Name = ReadGuid(Data, 0);
  F.Type = Data[18];
  F.LargeFile = (Data[19] & FFS_ATTRIB_LARGE_FILE) != 0;
  F.Attributes = static_cast<std::uint8_t>(Data[19] & ~FFS_ATTRIB_LARGE_FILE);
  const std::uint32_t H = HeaderSize(F);
  if (Data.size() < H) throw EditError(Source + ": the large file header runs past the end");
  const std::uint64_t Size = F.LargeFile ? bytes::ReadLe(Data, kFileHeader, 4) : bytes::ReadLe(Data, 20, 3);
  if (Size < H || Size > Data.size()) {
    throw EditError(Source + ": the file's size " + HexText(Size) + " is below its header or past the " +
                    HexText(Data.size()) + " bytes given");
  }
  if (Data.size() - Size > 7) {
    throw EditError(Source + ": " + HexText(Data.size() - Size) + " bytes follow the file's end at " + HexText(Size) +
                    "; one .ffs holds one file");
  }
  const std::uint8_t Raw = Data[23];
  if (HighestBit(Raw) != EFI_FILE_DATA_VALID && HighestBit(static_cast<std::uint8_t>(~Raw)) != EFI_FILE_DATA_VALID) {
    throw EditError(Source + ": state byte " + HexText(Raw) + " is not data valid under either erase polarity");
  }
  // PI sums the whole header; tools that write large files differ on whether
  // the extended size takes part, so both sums are accepted for those.
  std::uint8_t Sum24 = 0, SumExtended = 0;
  for (std::uint32_t I = 0; I < kFileHeader; ++I) Sum24 = static_cast<std::uint8_t>(Sum24 + Data[I]);
  for (std::uint32_t I = kFileHeader; I < H; ++I) SumExtended = static_cast<std::uint8_t>(SumExtended + Data[I]);
  Sum24 = static_cast<std::uint8_t>(Sum24 - Data[17] - Data[23]);
  if (Sum24 != 0 && static_cast<std::uint8_t>(Sum24 + SumExtended) != 0) {
    throw EditError(Source + ": the header checksum is wrong");
  }
  const auto Body = Data.subspan(H, static_cast<std::size_t>(Size - H));
  std::uint8_t BodySum = 0;
  for (std::uint8_t B : Body) BodySum = static_cast<std::uint8_t>(BodySum + B);
  if ((F.Attributes & FFS_ATTRIB_CHECKSUM) ? static_cast<std::uint8_t>(BodySum + Data[17]) != 0
                                           : Data[17] != FFS_FIXED_CHECKSUM) {
    throw EditError(Source + ": the file checksum is wrong");
  }
  if (F.Type == EFI_FV_FILETYPE_RAW || F.Type == EFI_FV_FILETYPE_FFS_PAD) {
    F.Body = Bytes(Body.begin(), Body.end());
    return F;
  }
  const auto Whole = Data.first(static_cast<std::size_t>(Size));
  std::uint64_t Covered = H;
  for (const SectionEntry &S : ReadSections(Whole, H, Source)) {
    for (std::uint64_t I = Covered; I < S.Offset; ++I) {
      if (Whole[I] != 0) throw EditError(Source + ": bytes between sections at offset " + HexText(I) + " are not zero");
    }
    Section Sec;
    Sec.Type = S.Type;
    Sec.ExtendedHeader = S.HeaderSize == sizeof(EFI_COMMON_SECTION_HEADER2);
    Sec.Data.assign(Whole.begin() + S.Offset + S.HeaderSize, Whole.begin() + S.Offset + S.Size);
    F.Sections.push_back(std::move(Sec));
    Covered = S.Offset + S.Size;
  }
  if (Covered != Size)
    throw EditError(Source + ": the sections end at " + HexText(Covered) + ", not at the file's end");
  return F;
}

InsertInput ReadFfsInput(std::span<const std::uint8_t> Data, const std::string &Source) {
  return InsertInput{Source, ReadFfsFile(Data, Source), false, Bytes(Data.begin(), Data.end())};
}

Bytes PlaceInput(const InsertInput &In, std::uint32_t RunBase, std::uint64_t Next, std::span<const std::uint8_t> Volume,
                 InsertedFile &Info) {
  const bool ErasePolarity = (bytes::ReadLe(Volume, 0x2C, 4) & EFI_FVB2_ERASE_POLARITY) != 0;
  // EFI_FVB2_ALIGNMENT: the volume starts at a multiple of 2^n, n in bits 16-20.
  const std::uint32_t VolumeAlignment = 1u << ((bytes::ReadLe(Volume, 0x2C, 4) >> 16) & 0x1F);
  FfsFile F = In.File;
  Info.Source = In.Source;
  Info.Name = F.Name;
  Info.Type = F.Type;
  try {
    if (auto Pe32 = Pe32Index(F, In.Source)) {
      Info.Pe32Alignment = image::Pe32SectionAlignment(F.Sections[*Pe32].Data, In.Source + ": PE32 image");
      Info.PadSection = KeepPe32Aligned(F, *Pe32, Info.Pe32Alignment, In.Source);
      image::RequireExecuteInPlace(image::ParsePe32(F.Sections[*Pe32].Data), In.Source + ": PE32 image");
    }
    image::PlacedFile P = image::PlaceFileAt(F, RunBase, Next, ErasePolarity, In.Source);
    if (image::FfsDataAlignment(F.Attributes) > VolumeAlignment) {
      // Volume tools hold a file's data alignment to the volume's own; the
      // image stays on its boundary at this address all the same.
      const std::span<std::uint8_t> File = std::span<std::uint8_t>(P.Data).subspan(P.PadSize);
      File[19] = static_cast<std::uint8_t>((File[19] & ~kAlignmentBits) | CappedAlignmentBits(VolumeAlignment));
      SealFile(File, HeaderSize(F));
    }
    if (In.Given) KeepAsGiven(std::span<std::uint8_t>(P.Data).subspan(P.PadSize), *In.Given, ErasePolarity);
    Info.Offset = static_cast<std::uint32_t>(P.FileOffset);
    Info.Size = static_cast<std::uint32_t>(P.Data.size() - P.PadSize);
    Info.Address = RunBase + P.FileOffset;
    Info.PadFile = P.PadSize;
    if (P.Pe32Address != 0) Info.Pe32Address = P.Pe32Address;
    return std::move(P.Data);
  } catch (const image::BuildError &E) {
    throw EditError(E.what());
  }
}

std::uint32_t RunBaseOf(const VolumeRef &Ref, std::optional<std::uint32_t> Given) {
  std::uint32_t RunBase = 0;
  if (Given) {
    RunBase = *Given;
  } else if (Ref.Path.empty() && Ref.FlashAddress) {
    RunBase = *Ref.FlashAddress;
  } else {
    throw EditError(Ref.Where +
                    " lies inside a compressed section and runs from a copy in RAM: give its address "
                    "there with --run-base (OVMF copies its PEIFV to 0x820000)");
  }
  if (RunBase + Ref.Length > 0x100000000ull) {
    throw EditError(Ref.Where + ": run base " + HexText(RunBase) + " puts its end past 4 GiB");
  }
  return RunBase;
}

InsertReport InsertFiles(Bytes &Image, const std::vector<InsertInput> &Inputs, const InsertOptions &O) {
  const ImageVolumes Found = FindVolumes(Image);
  const VolumeRef &Ref = SelectVolume(Found, O.Volume);
  InsertReport Report;
  Report.Volume = Ref.Where;
  Report.RunBase = RunBaseOf(Ref, O.RunBase);
  for (std::size_t I = 0; I < Inputs.size(); ++I) {
    for (std::size_t J = 0; J < I; ++J) {
      if (guid::SameGuid(Inputs[I].File.Name, Inputs[J].File.Name)) {
        throw EditError(Inputs[I].Source + ": named " + FormatGuid(Inputs[I].File.Name) + " like " + Inputs[J].Source);
      }
    }
    if ((O.Apriori || Inputs[I].Apriori) && !Dispatchable(Inputs[I].File.Type)) {
      throw EditError(Inputs[I].Source + ": a file of type " + HexText(Inputs[I].File.Type) +
                      " is no PEIM, so the apriori file cannot list it");
    }
    if (guid::SameGuid(Inputs[I].File.Name, gPeiAprioriFileGuid)) {
      throw EditError(Inputs[I].Source + ": is named like the PEI apriori file; use --apriori instead");
    }
  }

  Bytes Out = Image;
  std::vector<DecodedStream> Known;
  try {
    Known = EditVolume(Out, Ref, [&](std::span<std::uint8_t> Volume) {
      InsertIntoVolume(Volume, Ref.Where, Inputs, O.Apriori, Report);
    });
  } catch (const image::BuildError &E) {
    throw EditError(E.what());
  }
  CheckEdit(Image, Found, Out, Ref, Report.Edited, Known);
  Image = std::move(Out);
  return Report;
}

}  // namespace portolan::edit
