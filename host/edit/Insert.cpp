#include "edit/Insert.h"

#include <algorithm>

#include "edit/EditError.h"
#include "edit/FfsLayouts.h"
#include "edit/VolumeFiles.h"
#include "edit/VolumeTree.h"
#include "image/Pe32Image.h"

namespace portolan::edit {
namespace {

using image::FfsFile;
using image::FormatGuid;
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

std::uint32_t DataAlignment(std::uint8_t Attributes) {
  const unsigned Index = (Attributes & kFfsAttribDataAlignment) >> 3;
  return (Attributes & kFfsAttribDataAlignment2) ? kDataAlignment2[Index] : kDataAlignment[Index];
}

// The attribute bits of the smallest PI data alignment that is a multiple of
// Alignment, or of the largest one the volume's own alignment allows.
std::uint8_t DataAlignmentBits(std::uint32_t Alignment, std::uint32_t VolumeAlignment) {
  std::uint8_t Best = 0;
  for (std::uint8_t I = 0; I < 16; ++I) {
    const std::uint32_t Value = I < 8 ? kDataAlignment[I] : kDataAlignment2[I - 8];
    if (Value > VolumeAlignment) break;
    Best = I < 8 ? static_cast<std::uint8_t>(I << 3) : static_cast<std::uint8_t>((I - 8) << 3 | kFfsAttribDataAlignment2);
    if (Value >= Alignment) break;
  }
  return Best;
}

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
    if (F.Sections[I].Type == kSectionTe) {
      throw EditError(What + ": holds a TE image, which cannot be rebased here; use a PE32 image");
    }
    if (F.Sections[I].Type != EFI_SECTION_PE32) continue;
    if (Found) throw EditError(What + ": holds more than one PE32 section");
    Found = I;
  }
  return Found;
}

std::uint32_t SectionAlignmentOf(const Bytes &Pe32, const std::string &What) {
  const image::Pe32Headers H = image::ParsePe32(Pe32, What);
  const std::uint32_t A = H.SectionAlignment;
  if (A == 0 || (A & (A - 1)) != 0 || A > kDataAlignment2[7]) {
    throw EditError(What + ": SectionAlignment " + HexText(A) + " is not a power of two up to 16 MiB");
  }
  return A;
}

// Makes the PE32 image's alignment independent of where the file goes: its
// data at a multiple of SectionAlignment from the file data's start (a raw
// pad section before it where needed) and a data alignment attribute at
// least that large, as build tools write PEIM files. Returns the bytes of the
// pad section added (0 when the file was already so). The attribute asks for
// no more than the volume's own alignment, which volume tools hold files to;
// placement then keeps the image aligned at its run address all the same.
std::uint32_t KeepPe32Aligned(FfsFile &F, std::size_t Pe32, std::uint32_t Alignment, std::uint32_t VolumeAlignment,
                              const std::string &What) {
  if (Alignment <= 4) return 0;  // sections lie at 4-byte boundaries anyway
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
  if (DataAlignment(F.Attributes) < std::min(Alignment, VolumeAlignment) ||
      DataAlignment(F.Attributes) > VolumeAlignment) {
    F.Attributes = static_cast<std::uint8_t>((F.Attributes & ~(kFfsAttribDataAlignment | kFfsAttribDataAlignment2)) |
                                             DataAlignmentBits(Alignment, VolumeAlignment));
  }
  return Added;
}

struct Placed {
  Bytes Data;  // the pad file, when there is one, then the file
  std::uint32_t FileOffset = 0;
  std::uint32_t PadSize = 0;
  std::uint32_t FileSize = 0;
  std::optional<std::uint32_t> Pe32Address;
};

// F placed where the volume's walk looks next (offset Next), in a volume that
// executes at RunBase: after a pad file when its data alignment needs one, its
// PE32 image rebased to the address it then has.
Placed PlaceFile(FfsFile F, std::uint32_t RunBase, std::uint64_t Next, bool ErasePolarity, const std::string &What) {
  const std::uint32_t Alignment = DataAlignment(F.Attributes);
  const std::uint32_t H = HeaderSize(F);
  const std::optional<std::size_t> Pe32 = Pe32Index(F, What);
  std::uint32_t Pe32Alignment = 1, Pe32Offset = 0;
  if (Pe32) {
    Pe32Alignment = SectionAlignmentOf(F.Sections[*Pe32].Data, What + ": PE32 image");
    Pe32Offset = SectionDataOffsets(F, What)[*Pe32];
  }
  auto Misses = [&](std::uint64_t O) {
    return (RunBase + O + H) % Alignment != 0 || (RunBase + O + Pe32Offset) % Pe32Alignment != 0;
  };
  std::uint64_t Offset = Next;
  if (Misses(Offset)) {
    // Behind a pad file, at the first 8-byte step where both hold.
    const std::uint64_t Last = Next + kFileHeader + std::max(Alignment, Pe32Alignment);
    for (Offset = Next + kFileHeader; Offset <= Last && Misses(Offset); Offset += 8) {
    }
    if (Misses(Offset)) {
      throw EditError(What + ": no pad file brings it onto a " + HexText(std::max(Alignment, Pe32Alignment)) +
                      " boundary from " + HexText(RunBase + Next));
    }
  }
  if (RunBase + Offset > 0xFFFFFFFFull) throw EditError(What + ": would lie past 4 GiB");
  Placed P;
  P.FileOffset = static_cast<std::uint32_t>(Offset);
  P.PadSize = static_cast<std::uint32_t>(Offset - Next);
  if (Pe32) {
    const std::string ImageWhat = What + ": PE32 image";
    Section &S = F.Sections[*Pe32];
    image::RequireExecuteInPlace(image::ParsePe32(S.Data, ImageWhat), ImageWhat);
    const std::uint32_t Address = static_cast<std::uint32_t>(RunBase + Offset + Pe32Offset);
    S.Data = image::RebasePe32(S.Data, Address, ImageWhat);
    P.Pe32Address = Address;
  }
  if (P.PadSize != 0) P.Data = MakePadFile(P.PadSize, ErasePolarity);
  const Bytes File = image::FileBytes(F, ErasePolarity, What);
  P.FileSize = static_cast<std::uint32_t>(File.size());
  P.Data.insert(P.Data.end(), File.begin(), File.end());
  return P;
}

bool Dispatchable(std::uint8_t Type) {
  return Type == EFI_FV_FILETYPE_PEIM || Type == kFileTypeCombinedPeimDriver;
}

FfsFile AprioriFile(const std::vector<EFI_GUID> &Names, const FfsFile *Old) {
  Bytes List(Names.size() * sizeof(EFI_GUID));
  for (std::size_t I = 0; I < Names.size(); ++I) WriteGuid(List, I * sizeof(EFI_GUID), Names[I]);
  FfsFile F;
  if (Old) F = *Old;
  F.Name = kPeiAprioriFileGuid;
  F.Type = EFI_FV_FILETYPE_FREEFORM;
  F.State = kDataValidState;
  auto Raw = std::find_if(F.Sections.begin(), F.Sections.end(), [](const Section &S) { return S.Type == EFI_SECTION_RAW; });
  if (Raw == F.Sections.end()) {
    F.Sections.insert(F.Sections.begin(), Section{EFI_SECTION_RAW, List});
  } else {
    Raw->Data = List;
  }
  return F;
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
  const std::uint64_t Size = F.LargeFile ? ReadLe(Data, kFileHeader, 4) : ReadLe(Data, 20, 3);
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
  if (Covered != Size) throw EditError(Source + ": the sections end at " + HexText(Covered) + ", not at the file's end");
  return F;
}

InsertReport InsertFiles(Bytes &Image, const std::vector<InsertInput> &Inputs, const InsertOptions &O) {
  const ImageVolumes Found = FindVolumes(Image);
  const VolumeRef &Ref = SelectVolume(Found, O.Volume);
  InsertReport Report;
  Report.Volume = Ref.Where;
  if (O.RunBase) {
    Report.RunBase = *O.RunBase;
  } else if (Ref.Path.empty() && Ref.FlashAddress) {
    Report.RunBase = *Ref.FlashAddress;
  } else {
    throw EditError(Ref.Where + " lies inside a compressed section and runs from a copy in RAM: give its address "
                    "there with --run-base (OVMF copies its PEIFV to 0x820000)");
  }
  if (Report.RunBase + Ref.Length > 0x100000000ull) {
    throw EditError(Ref.Where + ": run base " + HexText(Report.RunBase) + " puts its end past 4 GiB");
  }
  for (std::size_t I = 0; I < Inputs.size(); ++I) {
    for (std::size_t J = 0; J < I; ++J) {
      if (SameGuid(Inputs[I].File.Name, Inputs[J].File.Name)) {
        throw EditError(Inputs[I].Source + ": named " + FormatGuid(Inputs[I].File.Name) + " like " + Inputs[J].Source);
      }
    }
    if (O.Apriori && !Dispatchable(Inputs[I].File.Type)) {
      throw EditError(Inputs[I].Source + ": a file of type " + HexText(Inputs[I].File.Type) +
                      " is no PEIM, so the apriori file cannot list it");
    }
    if (SameGuid(Inputs[I].File.Name, kPeiAprioriFileGuid)) {
      throw EditError(Inputs[I].Source + ": is named like the PEI apriori file; use --apriori instead");
    }
  }

  EditVolume(Image, Ref, [&](std::span<std::uint8_t> Volume) {
    VolumeFiles Files = ReadVolumeFiles(Volume, Ref.Where);
    Report.FreeBefore = Files.Length - Files.FreeSpace;
    std::optional<std::size_t> Apriori;
    for (std::size_t I = 0; I < Files.Files.size(); ++I) {
      const FileEntry &F = Files.Files[I];
      if (!F.Valid()) continue;
      if (SameGuid(F.Name, kPeiAprioriFileGuid)) Apriori = I;
      for (const InsertInput &In : Inputs) {
        if (SameGuid(F.Name, In.File.Name)) {
          throw EditError(Ref.Where + " already holds a file named " + FormatGuid(F.Name) + " (at offset " +
                          HexText(F.Offset) + "): " + In.Source + " needs another name");
        }
      }
    }

    std::vector<Bytes> Pending;  // written at the free space, in order
    if (O.Apriori) {
      std::vector<EFI_GUID> Names;
      FfsFile Old;
      if (Apriori) {
        const FileEntry &A = Files.Files[*Apriori];
        Old = ReadFfsFile(Volume.subspan(A.Offset, A.Size), Ref.Where + ": the apriori file");
        for (const Section &S : Old.Sections) {
          if (S.Type != EFI_SECTION_RAW) continue;
          if (S.Data.size() % sizeof(EFI_GUID) != 0) {
            throw EditError(Ref.Where + ": the apriori file's list of " + HexText(S.Data.size()) +
                            " bytes is not a whole number of GUIDs");
          }
          for (std::size_t At = 0; At < S.Data.size(); At += sizeof(EFI_GUID)) Names.push_back(ReadGuid(S.Data, At));
          break;
        }
      }
      const std::size_t Before = Names.size();
      for (const InsertInput &In : Inputs) {
        if (std::none_of(Names.begin(), Names.end(), [&](const EFI_GUID &G) { return SameGuid(G, In.File.Name); })) {
          Names.push_back(In.File.Name);
        }
      }
      const Bytes New = image::FileBytes(AprioriFile(Names, Apriori ? &Old : nullptr), Files.ErasePolarity,
                                         "apriori file");
      const std::string Count =
          " (" + std::to_string(Before) + " + " + std::to_string(Names.size() - Before) + " entries)";
      bool Done = false;
      if (Apriori) {
        try {
          RewriteFile(Volume, Files, *Apriori, New, Ref.Where);
          Report.Apriori = "rewritten in place at offset " + HexText(Files.Files[*Apriori].Offset) + Count;
          Done = true;
        } catch (const EditError &) {
          // No room where it is: the old one is marked deleted and a new one
          // goes into the free space, where a Foundation finds it all the same.
          std::uint8_t &State = Volume[Files.Files[*Apriori].Offset + 23];
          State = Files.ErasePolarity ? static_cast<std::uint8_t>(State & ~EFI_FILE_DELETED)
                                      : static_cast<std::uint8_t>(State | EFI_FILE_DELETED);
          Report.Apriori = "moved from offset " + HexText(Files.Files[*Apriori].Offset) + " to the free space" + Count;
        }
      } else {
        Report.Apriori = "created in the free space" + Count;
      }
      if (!Done) Pending.push_back(New);
      Files = ReadVolumeFiles(Volume, Ref.Where);
    }

    // EFI_FVB2_ALIGNMENT: the volume starts at a multiple of 2^n, n in bits 16-20.
    const std::uint32_t VolumeAlignment = 1u << ((edit::ReadLe(Volume, 0x2C, 4) >> 16) & 0x1F);
    std::uint64_t Cursor = Files.FreeSpace;
    const std::uint64_t FreeStart = Files.FreeSpace;
    Bytes Out;
    for (const Bytes &B : Pending) {
      Out.insert(Out.end(), B.begin(), B.end());
      Out.resize((Out.size() + 7) & ~std::size_t{7}, Files.Erased());
    }
    Cursor += Out.size();
    for (const InsertInput &In : Inputs) {
      FfsFile F = In.File;
      InsertedFile Info;
      Info.Source = In.Source;
      Info.Name = F.Name;
      Info.Type = F.Type;
      if (auto Pe32 = Pe32Index(F, In.Source)) {
        Info.Pe32Alignment = SectionAlignmentOf(F.Sections[*Pe32].Data, In.Source + ": PE32 image");
        Info.PadSection = KeepPe32Aligned(F, *Pe32, Info.Pe32Alignment, VolumeAlignment, In.Source);
      }
      const Placed P = PlaceFile(F, Report.RunBase, Cursor, Files.ErasePolarity, In.Source);
      Info.Offset = P.FileOffset;
      Info.Size = P.FileSize;
      Info.Address = Report.RunBase + std::uint64_t{P.FileOffset};
      Info.PadFile = P.PadSize;
      Info.Pe32Address = P.Pe32Address;
      Out.insert(Out.end(), P.Data.begin(), P.Data.end());
      Out.resize((Out.size() + 7) & ~std::size_t{7}, Files.Erased());
      Cursor = FreeStart + Out.size();
      Report.Files.push_back(Info);
    }
    // The last file may end short of its 8-byte step: only its own bytes must fit.
    const std::uint64_t Needs = Report.Files.empty() ? Out.size()
                                                     : Report.Files.back().Offset + Report.Files.back().Size - FreeStart;
    if (FreeStart + Needs > Files.Length) {
      throw EditError("no free space in " + Ref.Where + ": needs " + HexText(Needs) + " bytes, has " +
                      HexText(Files.Length - FreeStart));
    }
    std::copy(Out.begin(), Out.begin() + static_cast<std::ptrdiff_t>(Needs), Volume.begin() + FreeStart);
    Files = ReadVolumeFiles(Volume, Ref.Where);
    Report.FreeAfter = Files.Length - Files.FreeSpace;
  });
  return Report;
}

}  // namespace portolan::edit
