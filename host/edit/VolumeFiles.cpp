// SPDX-License-Identifier: Apache-2.0
#include "edit/VolumeFiles.h"

#include <algorithm>
#include <cstring>

#include "bytes/LittleEndian.h"
#include "edit/EditError.h"
#include "edit/FfsLayouts.h"
#include "edit/FileNames.h"
#include "guid/GuidText.h"
#include "text/HexText.h"

namespace portolan::edit {

using text::HexText;

namespace {

constexpr std::uint32_t kFileHeader = sizeof(EFI_FFS_FILE_HEADER);
constexpr std::uint32_t kFileHeader2 = sizeof(EFI_FFS_FILE_HEADER2);
// A volume header needs at least one block map entry. This bound also guarantees that the fixed
// fields read below lie inside the span.
constexpr std::uint32_t kVolumeHeaderMin = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);

// Where the header writers and sums below touch a file or section header.
constexpr std::size_t kHeaderChecksumAt = OFFSET_OF(EFI_FFS_FILE_HEADER, HeaderChecksum);
constexpr std::size_t kFileChecksumAt = OFFSET_OF(EFI_FFS_FILE_HEADER, FileChecksum);
constexpr std::size_t kFileTypeAt = OFFSET_OF(EFI_FFS_FILE_HEADER, Type);
constexpr std::size_t kFileAttributesAt = OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes);
constexpr std::size_t kFileSizeAt = OFFSET_OF(EFI_FFS_FILE_HEADER, Size);
constexpr std::size_t kFileStateAt = OFFSET_OF(EFI_FFS_FILE_HEADER, State);
constexpr std::size_t kFileExtendedSizeAt = OFFSET_OF(EFI_FFS_FILE_HEADER2, ExtendedSize);
constexpr std::size_t kSectionSizeAt = OFFSET_OF(EFI_COMMON_SECTION_HEADER, Size);
constexpr std::size_t kSectionTypeAt = OFFSET_OF(EFI_COMMON_SECTION_HEADER, Type);
constexpr std::size_t kSectionExtendedSizeAt = OFFSET_OF(EFI_COMMON_SECTION_HEADER2, ExtendedSize);

// State bits are set one after another over a file's life and earlier ones stay set, so the
// highest one tells the current state: 0x07 gives 0x04, data valid. Zero gives 0, which
// ReadVolumeFiles refuses.
std::uint8_t HighestBit(std::uint8_t V) {
  for (int Bit = 7; Bit >= 0; --Bit) {
    if (V & (1u << Bit)) return static_cast<std::uint8_t>(1u << Bit);
  }
  return 0;
}

std::uint8_t Sum8(std::span<const std::uint8_t> B) {
  std::uint8_t Sum = 0;
  for (std::uint8_t V : B) Sum = static_cast<std::uint8_t>(Sum + V);
  return Sum;
}

bool AllErased(std::span<const std::uint8_t> B, std::uint8_t Erased) {
  return std::all_of(B.begin(), B.end(), [&](std::uint8_t V) { return V == Erased; });
}

std::uint8_t HeaderSum(std::span<const std::uint8_t> File, std::uint32_t HeaderSize) {
  return static_cast<std::uint8_t>(Sum8(File.first(HeaderSize)) - File[kFileChecksumAt] - File[kFileStateAt]);
}

}  // namespace

EFI_GUID ReadGuid(std::span<const std::uint8_t> B, std::size_t At) {
  EFI_GUID G;
  G.Data1 = static_cast<std::uint32_t>(bytes::ReadLe(B, At, 4));
  G.Data2 = static_cast<std::uint16_t>(bytes::ReadLe(B, At + OFFSET_OF(EFI_GUID, Data2), 2));
  G.Data3 = static_cast<std::uint16_t>(bytes::ReadLe(B, At + OFFSET_OF(EFI_GUID, Data3), 2));
  std::memcpy(G.Data4, &B[At + OFFSET_OF(EFI_GUID, Data4)], sizeof(G.Data4));
  return G;
}

void WriteGuid(std::span<std::uint8_t> B, std::size_t At, const EFI_GUID &G) {
  bytes::WriteLe(B, At, 4, G.Data1);
  bytes::WriteLe(B, At + OFFSET_OF(EFI_GUID, Data2), 2, G.Data2);
  bytes::WriteLe(B, At + OFFSET_OF(EFI_GUID, Data3), 2, G.Data3);
  std::memcpy(&B[At + OFFSET_OF(EFI_GUID, Data4)], G.Data4, sizeof(G.Data4));
}

// A file marked for update still counts, as it stays in force until its replacement is complete.
bool FileEntry::Valid() const { return State == EFI_FILE_DATA_VALID || State == EFI_FILE_MARKED_FOR_UPDATE; }

namespace {

// Reads the volume header into V (its length, polarity, first file and name)
// after checking it as How asks, and returns where the file list starts;
// empty where a walk that stops at what it cannot read ends at the
// extension header.
std::optional<std::uint64_t> ReadVolumeHeader(std::span<const std::uint8_t> Volume, const std::string &What,
                                              bool Refuse, VolumeFiles &V) {
  const auto Fv = bytes::ReadRecord<EFI_FIRMWARE_VOLUME_HEADER>(Volume, 0);
  if (Volume.size() < kVolumeHeaderMin || !Fv || Fv->Signature != EFI_FVH_SIGNATURE) {
    throw EditError(What + ": no \"_FVH\" volume header");
  }
  V.Length = Fv->FvLength;
  V.ErasePolarity = (Fv->Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const std::uint32_t HeaderLength = Fv->HeaderLength;
  const std::uint32_t ExtOffset = Fv->ExtHeaderOffset;
  if (V.Length > Volume.size() || V.Length > 0xFFFFFFFFu) {
    throw EditError(What + ": FvLength " + HexText(V.Length) + " runs past the " + HexText(Volume.size()) +
                    " bytes that hold the volume");
  }
  V.FirstFile = static_cast<std::uint32_t>(std::min<std::uint64_t>(HeaderLength, V.Length));
  V.FreeSpace = static_cast<std::uint32_t>(V.Length);
  auto Unread = [&](const std::string &Why) -> std::optional<std::uint64_t> {
    if (Refuse) throw EditError(Why);
    return std::nullopt;
  };
  if (Refuse) {
    if (HeaderLength < kVolumeHeaderMin || HeaderLength % 2 != 0 || HeaderLength > V.Length) {
      throw EditError(What + ": HeaderLength " + HexText(HeaderLength) + " is not a sound header size");
    }
    std::uint16_t Sum = 0;
    for (std::uint32_t I = 0; I < HeaderLength; I += 2)
      Sum = static_cast<std::uint16_t>(Sum + bytes::ReadLe(Volume, I, 2));
    if (Sum != 0) throw EditError(What + ": the volume header checksum is wrong");
  }
  std::uint64_t First = HeaderLength;
  if (ExtOffset != 0) {
    if ((Refuse && ExtOffset < HeaderLength) ||
        ExtOffset + std::uint64_t{sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)} > V.Length) {
      return Unread(What + ": ExtHeaderOffset " + HexText(ExtOffset) + " does not point into the volume");
    }
    const auto Ext = *bytes::ReadRecord<EFI_FIRMWARE_VOLUME_EXT_HEADER>(Volume, ExtOffset);
    if (Ext.ExtHeaderSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || ExtOffset + Ext.ExtHeaderSize > V.Length) {
      return Unread(What + ": ExtHeaderSize " + HexText(Ext.ExtHeaderSize) + " runs past the volume");
    }
    V.FvName = Ext.FvName;
    First = (ExtOffset + Ext.ExtHeaderSize + 7) & ~std::uint64_t{7};
  }
  return First;
}

}  // namespace

VolumeFiles ReadVolumeFiles(std::span<const std::uint8_t> Volume, const std::string &What, Unsound How) {
  const bool Refuse = How == Unsound::Refuse;
  VolumeFiles V;
  const std::optional<std::uint64_t> First = ReadVolumeHeader(Volume, What, Refuse, V);
  if (!First) return V;
  // Past what it cannot read soundly, a dispatcher's walk finds nothing more.
  auto Unread = [&](const std::string &Why) {
    if (Refuse) throw EditError(Why);
    return V;
  };
  V.FirstFile = static_cast<std::uint32_t>(std::min<std::uint64_t>(*First, V.Length));
  const std::uint8_t Erased = V.Erased();
  std::uint64_t Offset = V.FirstFile;
  while (Offset + kFileHeader <= V.Length) {
    const auto Header = Volume.subspan(static_cast<std::size_t>(Offset), kFileHeader);
    const std::string Where = What + ": file at offset " + HexText(Offset);
    if (AllErased(Header, Erased)) {
      const auto Rest = Volume.subspan(static_cast<std::size_t>(Offset), static_cast<std::size_t>(V.Length - Offset));
      auto It = std::find_if(Rest.begin(), Rest.end(), [&](std::uint8_t B) { return B != Erased; });
      if (Refuse && It != Rest.end()) {
        throw EditError(What + ": bytes at offset " + HexText(Offset + (It - Rest.begin())) +
                        " after the free space at offset " + HexText(Offset) + " are not erased");
      }
      V.FreeSpace = static_cast<std::uint32_t>(Offset);
      return V;
    }
    const auto H = *bytes::ReadRecord<EFI_FFS_FILE_HEADER>(Header, 0);
    FileEntry F;
    F.Offset = static_cast<std::uint32_t>(Offset);
    F.Name = H.Name;
    F.Type = H.Type;
    F.Attributes = H.Attributes;
    F.State = HighestBit(V.ErasePolarity ? static_cast<std::uint8_t>(~H.State) : H.State);
    if (F.State == EFI_FILE_HEADER_INVALID) {
      // A header that never became valid: a Foundation steps over its 24 bytes.
      Offset += kFileHeader;
      continue;
    }
    if (F.State != EFI_FILE_DATA_VALID && F.State != EFI_FILE_MARKED_FOR_UPDATE && F.State != EFI_FILE_DELETED) {
      return Unread(Where + ": state byte " + HexText(H.State) + " is not one a Foundation accepts");
    }
    const bool Large = (F.Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
    F.HeaderSize = Large ? kFileHeader2 : kFileHeader;
    if (Offset + F.HeaderSize > V.Length) return Unread(Where + ": the header runs past the volume's end");
    F.Size = Large ? bytes::ReadRecord<EFI_FFS_FILE_HEADER2>(Volume, static_cast<std::size_t>(Offset))->ExtendedSize
                   : Size24(H.Size);
    if (F.Size < F.HeaderSize || Offset + F.Size > V.Length) {
      return Unread(Where + ": size " + HexText(F.Size) + " is below its header or runs past the volume's end");
    }
    // PI sums a large file's whole header; some tools (this project's builder
    // among them, as the module's walk reads it) leave the extended size out.
    const auto Whole = Volume.subspan(static_cast<std::size_t>(Offset), F.HeaderSize);
    if (Refuse && F.State != EFI_FILE_DELETED && HeaderSum(Whole, F.HeaderSize) != 0 &&
        (!Large || HeaderSum(Whole, kFileHeader) != 0)) {
      throw EditError(Where + ": the header checksum is wrong");
    }
    F.OccupiedSize = (F.Size + 7) & ~7u;
    const auto File = Volume.subspan(static_cast<std::size_t>(Offset), F.Size);
    F.UiName = FileUiName(File, F.HeaderSize);
    F.AprioriList = AprioriList(File, F.HeaderSize, F.Name);
    V.Files.push_back(F);
    Offset += F.OccupiedSize;
  }
  return V;
}

std::vector<SectionEntry> ReadSections(std::span<const std::uint8_t> List, std::uint32_t Start, const std::string &What,
                                       Unsound How) {
  std::vector<SectionEntry> Sections;
  std::uint64_t At = Start;
  while (At + sizeof(EFI_COMMON_SECTION_HEADER) <= List.size()) {
    const auto H = *bytes::ReadRecord<EFI_COMMON_SECTION_HEADER>(List, static_cast<std::size_t>(At));
    SectionEntry S;
    S.Offset = static_cast<std::uint32_t>(At);
    S.Type = H.Type;
    S.Size = Size24(H.Size);
    S.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    std::string Problem;
    if (S.Size == SECTION_SIZE_EXTENDED) {
      if (const auto H2 = bytes::ReadRecord<EFI_COMMON_SECTION_HEADER2>(List, static_cast<std::size_t>(At))) {
        S.Size = H2->ExtendedSize;
        S.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
      } else {
        Problem = What + ": section at offset " + HexText(At) + ": the extended header runs past the end";
      }
    }
    if (Problem.empty() && (S.Size < S.HeaderSize || At + S.Size > List.size())) {
      Problem = What + ": section at offset " + HexText(At) + " of size " + HexText(S.Size) +
                " is below its header or runs past the end at " + HexText(List.size());
    }
    if (!Problem.empty()) {
      if (How == Unsound::Refuse) throw EditError(Problem);
      break;
    }
    Sections.push_back(S);
    At = (At + S.Size + 3) & ~std::uint64_t{3};
  }
  return Sections;
}

// Start is the offset at which the result will lie, so padding comes out right even when that is
// not a multiple of 4. With Start 0x18 and a first section of 5 bytes, three zeros bring the
// second to 0x20. Nothing is added after the last section.
Bytes JoinSections(const std::vector<Bytes> &Sections, std::uint32_t Start) {
  Bytes Out;
  for (const Bytes &S : Sections) {
    while ((Start + Out.size()) % 4 != 0) Out.push_back(0);
    Out.insert(Out.end(), S.begin(), S.end());
  }
  return Out;
}

Bytes MakeSection(std::uint8_t Type, std::span<const std::uint8_t> Data) {
  const bool Extended = Data.size() + sizeof(EFI_COMMON_SECTION_HEADER) >= SECTION_SIZE_EXTENDED;
  const std::size_t HeaderSize = Extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  if (Data.size() + HeaderSize > 0xFFFFFFFFu) throw EditError("section: data of " + HexText(Data.size()) + " bytes");
  Bytes S(HeaderSize);
  S[kSectionTypeAt] = Type;
  if (Extended) {
    bytes::WriteLe(S, kSectionSizeAt, 3, SECTION_SIZE_EXTENDED);
    bytes::WriteLe(S, kSectionExtendedSizeAt, 4, HeaderSize + Data.size());
  } else {
    bytes::WriteLe(S, kSectionSizeAt, 3, HeaderSize + Data.size());
  }
  S.insert(S.end(), Data.begin(), Data.end());
  return S;
}

void SealFile(std::span<std::uint8_t> File, std::uint32_t HeaderSize) {
  File[kHeaderChecksumAt] = 0;
  File[kFileChecksumAt] = 0;
  File[kHeaderChecksumAt] = static_cast<std::uint8_t>(0x100 - HeaderSum(File, HeaderSize));
  File[kFileChecksumAt] = (File[kFileAttributesAt] & FFS_ATTRIB_CHECKSUM)
                              ? static_cast<std::uint8_t>(0x100 - Sum8(File.subspan(HeaderSize)))
                              : FFS_FIXED_CHECKSUM;
}

bool FileChecksumSound(std::span<const std::uint8_t> File, std::uint32_t HeaderSize) {
  return (File[kFileAttributesAt] & FFS_ATTRIB_CHECKSUM)
             ? static_cast<std::uint8_t>(Sum8(File.subspan(HeaderSize)) + File[kFileChecksumAt]) == 0
             : File[kFileChecksumAt] == FFS_FIXED_CHECKSUM;
}

Bytes MakeFile(const EFI_GUID &Name, std::uint8_t Type, std::uint8_t Attributes, std::span<const std::uint8_t> Body,
               bool ErasePolarity) {
  const bool Large = Body.size() + kFileHeader > 0xFFFFFF;
  const std::uint32_t HeaderSize = Large ? kFileHeader2 : kFileHeader;
  if (Body.size() + HeaderSize > 0xFFFFFFFFu) throw EditError("file " + guid::FormatGuid(Name) + ": too large");
  Bytes F(HeaderSize, 0);
  WriteGuid(F, 0, Name);
  F[kFileTypeAt] = Type;
  F[kFileAttributesAt] =
      static_cast<std::uint8_t>(Large ? Attributes | FFS_ATTRIB_LARGE_FILE : Attributes & ~FFS_ATTRIB_LARGE_FILE);
  if (Large) {
    bytes::WriteLe(F, kFileExtendedSizeAt, 4, HeaderSize + Body.size());
  } else {
    bytes::WriteLe(F, kFileSizeAt, 3, HeaderSize + Body.size());
  }
  const std::uint8_t State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  F.insert(F.end(), Body.begin(), Body.end());
  SealFile(F, HeaderSize);
  F[kFileStateAt] = ErasePolarity ? static_cast<std::uint8_t>(~State) : State;
  return F;
}

// Size includes the header, so 24 bytes make a pad file with no body. The body holds erased bytes
// and the name is all ones.
Bytes MakePadFile(std::uint32_t Size, bool ErasePolarity) {
  if (Size < kFileHeader || Size % 8 != 0) throw EditError("pad file: " + HexText(Size) + " bytes cannot make one");
  EFI_GUID Ones;
  std::memset(&Ones, 0xFF, sizeof(Ones));
  const Bytes Body(Size - kFileHeader, ErasePolarity ? 0xFF : 0x00);
  return MakeFile(Ones, EFI_FV_FILETYPE_FFS_PAD, 0, Body, ErasePolarity);
}

}  // namespace portolan::edit

namespace portolan::edit {

std::size_t FileIndexAt(const VolumeFiles &Files, std::uint32_t Offset, const std::string &Where) {
  for (std::size_t I = 0; I < Files.Files.size(); ++I) {
    if (Files.Files[I].Offset == Offset) return I;
  }
  throw EditError(Where + ": the file at " + HexText(Offset) + " is gone");
}

std::uint64_t RoomEnd(const VolumeFiles &Files, std::size_t Index) {
  for (std::size_t I = Index + 1; I < Files.Files.size(); ++I) {
    const FileEntry &F = Files.Files[I];
    if (!(F.Valid() && F.Type == EFI_FV_FILETYPE_FFS_PAD)) return F.Offset;
  }
  return Files.Length;
}

ByteRange RewriteFile(std::span<std::uint8_t> Volume, const VolumeFiles &Files, std::size_t Index, const Bytes &NewFile,
                      const std::string &What) {
  const FileEntry &Old = Files.Files.at(Index);
  const std::uint64_t Room = RoomEnd(Files, Index);
  const std::optional<std::uint64_t> Next = Room < Files.Length ? std::optional(Room) : std::nullopt;
  const std::uint64_t End = Old.Offset + std::uint64_t{NewFile.size()};
  const std::uint64_t Occupied = (End + 7) & ~std::uint64_t{7};
  const std::string Limit = Next ? "the next file at offset " + HexText(*Next) : "the volume's end";
  if (End > Room) {
    throw EditError(What + ": the file at offset " + HexText(Old.Offset) + " grows to " + HexText(NewFile.size()) +
                    " bytes; " + HexText(Room - Old.Offset) + " fit before " + Limit);
  }
  const std::uint64_t Gap = Room - std::min(Occupied, Room);
  if (Next && Gap != 0 && Gap < sizeof(EFI_FFS_FILE_HEADER)) {
    throw EditError(What + ": the file at offset " + HexText(Old.Offset) + " would leave " + HexText(Gap) +
                    " bytes before " + Limit + ", too few for a pad file");
  }
  std::copy(NewFile.begin(), NewFile.end(), Volume.begin() + Old.Offset);
  std::fill(Volume.begin() + static_cast<std::ptrdiff_t>(End), Volume.begin() + static_cast<std::ptrdiff_t>(Room),
            Files.Erased());
  if (Next && Gap != 0) {
    const Bytes Pad = MakePadFile(static_cast<std::uint32_t>(Gap), Files.ErasePolarity);
    std::copy(Pad.begin(), Pad.end(), Volume.begin() + static_cast<std::ptrdiff_t>(Occupied));
  }
  return {Old.Offset, Room};
}

}  // namespace portolan::edit
