// SPDX-License-Identifier: Apache-2.0
#include "image/ImageBuilder.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "FlashMap.h"
#include "bytes/LittleEndian.h"
#include "files/OutputFile.h"
#include "text/HexText.h"

namespace portolan::image {

using text::HexText;

namespace {

constexpr std::uint64_t k4GiB = 0x100000000ULL;
constexpr std::uint32_t kMaxImage = 16u << 20;
constexpr std::uint16_t kDefaultHeaderLength = 0x48;  // header, one block map entry, terminator

// Past its first 20 bytes an extension header holds entries, each giving its
// own size and type; zero bytes there read as entries of size 0. The builder
// fills that room with OEM-type entries that name no file type (TypeMask 0,
// so no GUID follows them), 8 bytes each. A remainder too short for one, in a
// header whose odd size a test asks for (the layout reader refuses it), stays zero.
struct EXT_ENTRY_OEM_NO_TYPES {
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;  // EFI_FV_EXT_TYPE_OEM_TYPE
  UINT32 TypeMask;
};
static_assert(sizeof(EXT_ENTRY_OEM_NO_TYPES) == kExtEntrySize && OFFSET_OF(EXT_ENTRY_OEM_NO_TYPES, TypeMask) == 4,
              "an OEM-type extension entry without types");
constexpr std::uint16_t kExtEntryOemType = 0x0001;

void FillExtEntries(Bytes &Ext) {
  for (std::size_t At = sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER); At + kExtEntrySize <= Ext.size(); At += kExtEntrySize) {
    bytes::WriteLe16(Ext, At + OFFSET_OF(EXT_ENTRY_OEM_NO_TYPES, ExtEntrySize), kExtEntrySize);
    bytes::WriteLe16(Ext, At + OFFSET_OF(EXT_ENTRY_OEM_NO_TYPES, ExtEntryType), kExtEntryOemType);
    bytes::WriteLe32(Ext, At + OFFSET_OF(EXT_ENTRY_OEM_NO_TYPES, TypeMask), 0);
  }
}

std::uint64_t Align8(std::uint64_t Value) { return (Value + 7) & ~std::uint64_t{7}; }

// The first three fields are stored little-endian and Data4 byte by byte, so a Data1 of 0xaa7eb332
// lands as 32 b3 7e aa. The caller must have 16 bytes at At.
void PutGuid(Bytes &B, std::size_t At, const EFI_GUID &G) {
  bytes::WriteLe32(B, At, G.Data1);
  bytes::WriteLe16(B, At + 4, G.Data2);
  bytes::WriteLe16(B, At + 6, G.Data3);
  std::memcpy(&B[At + 8], G.Data4, 8);
}

std::uint8_t Sum8(const Bytes &B, std::size_t From, std::size_t To) {
  std::uint8_t Sum = 0;
  for (std::size_t I = From; I < To; ++I) Sum = static_cast<std::uint8_t>(Sum + B[I]);
  return Sum;
}

// Lays out the body's sections: offsets from the file's start, 4-byte aligned.
struct BodyPlan {
  Bytes Data;
  std::vector<SectionLayout> Sections;  // addresses relative to the file's start
};

BodyPlan PlanBody(const FfsFile &File, std::uint32_t HeaderSize, const std::string &What) {
  BodyPlan Plan;
  if (File.Body && !File.Sections.empty()) {
    throw BuildError(What + ": has both a raw Body and Sections; give one");
  }
  if (File.Body) {
    Plan.Data = *File.Body;
    return Plan;
  }
  for (const Section &S : File.Sections) {
    // Alignment counts from the file's start, so the header takes part. Behind a 24-byte header a
    // section of 9 bytes ends at 33, and the next one starts at 36 after 3 zero bytes. No padding
    // follows the last section.
    std::uint64_t At = HeaderSize + Plan.Data.size();
    std::uint64_t Aligned = (At + 3) & ~std::uint64_t{3};
    Plan.Data.resize(Plan.Data.size() + (Aligned - At), 0);
    Bytes One = SectionBytes(S);
    SectionLayout L;
    L.Address = static_cast<std::uint32_t>(Aligned);
    // SectionBytes may pick the extended header by itself, so the header's size is taken from the
    // result instead of from S.
    L.HeaderSize = One.size() - S.Data.size() == 8 ? 8 : 4;
    L.DataAddress = L.Address + L.HeaderSize;
    L.Size = static_cast<std::uint32_t>(One.size());
    Plan.Sections.push_back(L);
    const std::size_t End = Plan.Data.size();
    Plan.Data.resize(End + One.size());
    std::copy(One.begin(), One.end(), Plan.Data.begin() + static_cast<std::ptrdiff_t>(End));
    if (Plan.Data.size() > kMaxImage) {
      throw BuildError(What + ": sections exceed 16 MiB");
    }
  }
  return Plan;
}

// The volume's attributes with EFI_FVB2_ALIGNMENT (bits 16-20, 2^N bytes)
// raised to the largest data alignment one of its files asks for: PI wants a
// volume aligned at least as strictly as its files, and volume tools say so.
std::uint32_t WithFileAlignment(const Volume &V) {
  constexpr std::uint32_t kFvb2Alignment = 0x001F0000;
  // A 4096-byte alignment gives Log 12, and the 16 MiB maximum gives 24, which fits the five bits.
  // A larger value already in ExtraAttributes is kept.
  std::uint32_t Bits = (V.ExtraAttributes & kFvb2Alignment) >> 16;
  for (const FfsFile &F : V.Files) {
    std::uint32_t Log = 0;
    while ((1u << Log) < FfsDataAlignment(F.Attributes)) ++Log;
    Bits = std::max(Bits, Log);
  }
  return (V.ExtraAttributes & ~kFvb2Alignment) | Bits << 16;
}

}  // namespace

Bytes FlashMapTable(const std::vector<FlashMapEntry> &Entries, std::optional<std::uint16_t> NumEntriesOverride) {
  // An override changes only the count in the header; every entry is written all the same, so
  // count and contents may differ.
  if (!NumEntriesOverride && Entries.size() > 0xFFFF) {
    throw BuildError("flash map table: " + std::to_string(Entries.size()) + " entries do not fit NumEntries (u16)");
  }
  Bytes T(sizeof(FLASH_MAP_TABLE_HEADER) + Entries.size() * sizeof(FLASH_MAP_ENTRY), 0);
  std::memcpy(T.data(), FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE);
  bytes::WriteLe16(T, OFFSET_OF(FLASH_MAP_TABLE_HEADER, NumEntries),
                   NumEntriesOverride.value_or(static_cast<std::uint16_t>(Entries.size())));
  std::size_t At = sizeof(FLASH_MAP_TABLE_HEADER);
  for (const FlashMapEntry &E : Entries) {
    PutGuid(T, At + OFFSET_OF(FLASH_MAP_ENTRY, AreaGuid), E.AreaGuid);
    bytes::WriteLe16(T, At + OFFSET_OF(FLASH_MAP_ENTRY, Kind), E.Kind);
    T[At + OFFSET_OF(FLASH_MAP_ENTRY, AreaType)] = E.AreaType;
    bytes::WriteLe32(T, At + OFFSET_OF(FLASH_MAP_ENTRY, Base), E.Base);
    bytes::WriteLe32(T, At + OFFSET_OF(FLASH_MAP_ENTRY, Length), E.Length);
    At += sizeof(FLASH_MAP_ENTRY);
  }
  return T;
}

Bytes SectionBytes(const Section &S) {
  const std::uint64_t Short = sizeof(EFI_COMMON_SECTION_HEADER) + S.Data.size();
  // A short size equal to SECTION_SIZE_EXTENDED would read as the marker for the extended header,
  // hence >= and not >.
  const bool Extended = S.ExtendedHeader || Short >= SECTION_SIZE_EXTENDED;
  const std::size_t HeaderSize = Extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  if (HeaderSize + S.Data.size() > 0xFFFFFFFFULL) {
    throw BuildError("section: " + std::to_string(S.Data.size()) + " data bytes do not fit a 32-bit size");
  }
  Bytes B(HeaderSize + S.Data.size(), 0);
  B[3] = S.Type;
  if (Extended) {
    bytes::WriteLe(B, 0, 3, SECTION_SIZE_EXTENDED);
    bytes::WriteLe32(B, 4, static_cast<std::uint32_t>(HeaderSize + S.Data.size()));
  } else {
    bytes::WriteLe(B, 0, 3, static_cast<std::uint32_t>(Short));
  }
  std::copy(S.Data.begin(), S.Data.end(), B.begin() + static_cast<std::ptrdiff_t>(HeaderSize));
  return B;
}

static Bytes FileBytesPlanned(const FfsFile &File, bool ErasePolarity, const std::string &What, BodyPlan &Plan) {
  const std::uint32_t HeaderSize = File.LargeFile ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  Plan = PlanBody(File, HeaderSize, What);
  const std::uint64_t Total = HeaderSize + Plan.Data.size();
  if (Total > 0xFFFFFFFFULL) {
    throw BuildError(What + ": " + HexText(Total) + " bytes do not fit a 32-bit size");
  }
  if (!File.LargeFile && Total > 0xFFFFFF) {
    throw BuildError(What + ": " + HexText(Total) + " bytes do not fit the 24-bit Size; set LargeFile");
  }
  if (File.SizeOverride && *File.SizeOverride > 0xFFFFFF) {
    throw BuildError(What + ": SizeOverride " + HexText(*File.SizeOverride) + " does not fit 24 bits");
  }
  if (File.ExtendedSizeOverride && !File.LargeFile) {
    throw BuildError(What + ": ExtendedSizeOverride needs LargeFile");
  }

  Bytes B(HeaderSize + Plan.Data.size(), 0);
  PutGuid(B, 0, File.Name);
  B[18] = File.Type;
  B[19] = static_cast<std::uint8_t>(File.Attributes | (File.LargeFile ? FFS_ATTRIB_LARGE_FILE : 0));
  // PI: a large file's 24-bit Size is 0; its size is in ExtendedSize.
  bytes::WriteLe(B, 20, 3, File.SizeOverride.value_or(File.LargeFile ? 0 : static_cast<std::uint32_t>(Total)));
  if (File.LargeFile) {
    bytes::WriteLe32(B, 24, File.ExtendedSizeOverride.value_or(static_cast<std::uint32_t>(Total)));
  }
  // The header checksum covers the first 24 bytes with State and the file
  // checksum taken as 0, the way the module tests it.
  std::uint8_t HeaderSum = Sum8(B, 0, sizeof(EFI_FFS_FILE_HEADER));
  B[16] = static_cast<std::uint8_t>(0x100 - HeaderSum);
  if (File.BadHeaderChecksum) B[16] = static_cast<std::uint8_t>(B[16] + 1);

  std::copy(Plan.Data.begin(), Plan.Data.end(), B.begin() + HeaderSize);
  std::uint8_t FileSum = FFS_FIXED_CHECKSUM;
  if (File.Attributes & FFS_ATTRIB_CHECKSUM) {
    FileSum = static_cast<std::uint8_t>(0x100 - Sum8(B, HeaderSize, B.size()));
  }
  B[17] = File.BadFileChecksum ? static_cast<std::uint8_t>(FileSum + 1) : FileSum;
  B[23] = File.RawState.value_or(ErasePolarity ? static_cast<std::uint8_t>(~File.State) : File.State);
  return B;
}

Bytes FileBytes(const FfsFile &File, bool ErasePolarity, const std::string &What) {
  BodyPlan Plan;
  return FileBytesPlanned(File, ErasePolarity, What, Plan);
}

std::uint32_t FfsDataAlignment(std::uint8_t Attributes) {
  const unsigned Value = (Attributes & kFfsAttribDataAlignment) >> 3;
  if (Attributes & kFfsAttribDataAlignment2) return 0x20000u << Value;  // 128 KiB up to 16 MiB
  static constexpr std::uint32_t kSmall[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  return kSmall[Value];
}

std::uint8_t FfsDataAlignmentAttributes(std::uint32_t Alignment) {
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0 || Alignment > kFfsMaxDataAlignment) {
    throw BuildError("data alignment " + HexText(Alignment) + ": not a power of two up to 16 MiB");
  }
  for (unsigned Wide = 0; Wide < 2; ++Wide) {
    for (unsigned Value = 0; Value < 8; ++Value) {
      const std::uint8_t Bits = static_cast<std::uint8_t>(Value << 3 | (Wide ? kFfsAttribDataAlignment2 : 0));
      if (FfsDataAlignment(Bits) >= Alignment) return Bits;
    }
  }
  throw BuildError("data alignment " + HexText(Alignment) + ": over 16 MiB");  // not reached
}

// Size counts the header, so 24 gives a file with an empty body. The fill equals erased flash. The
// upper limit is left to FileBytesPlanned, which refuses sizes over 24 bits.
FfsFile PadFile(std::uint32_t Size, bool ErasePolarity) {
  if (Size < sizeof(EFI_FFS_FILE_HEADER)) {
    throw BuildError("pad file of " + std::to_string(Size) + " bytes: below the 24-byte header");
  }
  FfsFile Pad;
  std::memset(&Pad.Name, 0xFF, sizeof(Pad.Name));
  Pad.Type = EFI_FV_FILETYPE_FFS_PAD;
  Pad.State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  Pad.Body = Bytes(Size - sizeof(EFI_FFS_FILE_HEADER), ErasePolarity ? 0xFF : 0x00);
  return Pad;
}

AlignedOffset AlignFileData(std::uint64_t Next, std::uint32_t HeaderSize, std::uint32_t Alignment,
                            const std::string &What) {
  if (Alignment <= 1) return {Next, 0};
  std::uint64_t Offset = (Next + HeaderSize + Alignment - 1) / Alignment * Alignment - HeaderSize;
  // A gap too small for a pad file's header takes one more step.
  while (Offset != Next && Offset - Next < sizeof(EFI_FFS_FILE_HEADER)) Offset += Alignment;
  if ((Offset - Next) % 8 != 0) {
    throw BuildError(What + ": its data cannot start on a " + HexText(Alignment) +
                     "-byte boundary behind a pad file at " + "volume offset " + HexText(Next) +
                     " (files are 8-byte aligned; header of " + std::to_string(HeaderSize) + " bytes)");
  }
  if (Offset - Next > 0xFFFFFF) throw BuildError(What + ": the pad file for its alignment exceeds 16 MiB");
  return {Offset, static_cast<std::uint32_t>(Offset - Next)};
}

static FileLayout PlannedLayout(const Bytes &FB, const BodyPlan &Plan, std::uint32_t Address) {
  FileLayout FL;
  FL.Address = Address;
  FL.HeaderSize = static_cast<std::uint32_t>(FB.size() - Plan.Data.size());
  FL.FirstSection = Address + FL.HeaderSize;
  // A file with sections reports the data of its first section, past that section's header; a raw
  // or empty one reports the byte after the file header.
  FL.DataAddress = Plan.Sections.empty() ? FL.FirstSection : Address + Plan.Sections[0].DataAddress;
  FL.Size = static_cast<std::uint32_t>(FB.size());
  FL.OccupiedSize = static_cast<std::uint32_t>(Align8(FB.size()));
  for (SectionLayout S : Plan.Sections) {
    S.Address += Address;
    S.DataAddress += Address;
    FL.Sections.push_back(S);
  }
  return FL;
}

FileLayout FileLayoutAt(const FfsFile &File, std::uint32_t Address, const std::string &What) {
  BodyPlan Plan;
  // The polarity passed makes no difference: it affects only the State byte, which the layout does
  // not show.
  const Bytes FB = FileBytesPlanned(File, true, What, Plan);
  return PlannedLayout(FB, Plan, Address);
}

Image::Image(std::uint32_t Size, std::uint8_t EraseByte) : Size_(Size), EraseByte_(EraseByte) {
  if (Size == 0 || Size % 4096 != 0 || Size > kMaxImage) {
    throw BuildError("image size " + HexText(Size) + ": must be a non-zero multiple of 4 KiB, at most 16 MiB");
  }
  Base_ = static_cast<std::uint32_t>(k4GiB - Size);
}

void Image::CheckInside(std::uint32_t Address, std::uint64_t Length, const std::string &What) const {
  if (Address < Base_) {
    throw BuildError(What + ": starts below the image, which begins at " + HexText(Base_));
  }
  if (Address + Length > k4GiB) {
    throw BuildError(What + ": runs past 4 GiB (ends at " + HexText(Address + Length) + ")");
  }
}

void Image::Claim(std::uint32_t Address, std::uint64_t Length, const std::string &What) {
  if (Length == 0) return;
  const std::uint64_t End = Address + Length;
  auto After = Claimed_.upper_bound(Address);
  if (After != Claimed_.begin()) {
    const auto Before = std::prev(After);
    if (Before->second.End > Address)
      throw BuildError(What + ": overlaps " + Before->second.What + " at " + HexText(Address));
  }
  if (After != Claimed_.end() && After->first < End) {
    throw BuildError(What + ": overlaps " + After->second.What + " at " + HexText(After->first));
  }
  Claimed_.emplace_hint(After, Address, Claimed{End, What});
}

namespace {

// The bytes of V the image holds (V.Length, or up to 4 GiB for a volume let
// run past the window) and its header's length, after checking both.
struct VolumeExtent {
  std::uint64_t Written = 0;
  std::uint16_t HeaderLength = 0;
};

VolumeExtent CheckVolume(const Volume &V, std::uint32_t ImageBase, const std::string &What) {
  if (V.BlockSize == 0 || V.Length == 0 || V.Length % V.BlockSize != 0) {
    throw BuildError(What + ": Length " + HexText(V.Length) + " must be a non-zero multiple of BlockSize " +
                     HexText(V.BlockSize));
  }
  if (V.Length / V.BlockSize > 0xFFFFFFFFULL) {
    throw BuildError(What + ": Length " + HexText(V.Length) + " needs more than 2^32 blocks");
  }
  if (V.Base < ImageBase) {
    throw BuildError(What + ": starts below the image, which begins at " + HexText(ImageBase));
  }
  VolumeExtent E;
  E.Written = V.Length;
  if (V.Base + V.Length > k4GiB) {
    if (!V.AllowPastWindow) {
      throw BuildError(What + ": Length " + HexText(V.Length) + " runs past 4 GiB; set AllowPastWindow");
    }
    E.Written = k4GiB - V.Base;
  }
  E.HeaderLength = V.HeaderLength.value_or(kDefaultHeaderLength);
  if (E.HeaderLength < kDefaultHeaderLength) {
    throw BuildError(What + ": HeaderLength " + HexText(E.HeaderLength) + " is below the " +
                     HexText(kDefaultHeaderLength) + " bytes of the header and its block map");
  }
  if (E.Written < E.HeaderLength) {
    throw BuildError(What + ": the header does not fit in " + HexText(E.Written) + " bytes");
  }
  return E;
}

// The volume's bytes, erased, with its header written but not its checksum.
Bytes VolumeHeader(const Volume &V, const VolumeExtent &E) {
  const std::uint8_t Erased = V.ErasePolarity ? 0xFF : 0x00;
  Bytes B(static_cast<std::size_t>(E.Written), Erased);
  std::fill(B.begin(), B.begin() + E.HeaderLength, 0);
  PutGuid(B, 0x10, gEfiFirmwareFileSystem2Guid);
  bytes::WriteLe64(B, 0x20, V.FvLengthOverride.value_or(V.Length));
  bytes::WriteLe32(B, 0x28, EFI_FVH_SIGNATURE);
  bytes::WriteLe32(B, 0x2C, WithFileAlignment(V) | (V.ErasePolarity ? EFI_FVB2_ERASE_POLARITY : 0));
  bytes::WriteLe16(B, 0x30, E.HeaderLength);
  B[0x37] = V.Revision;
  bytes::WriteLe32(B, 0x38, static_cast<std::uint32_t>(V.Length / V.BlockSize));
  bytes::WriteLe32(B, 0x3C, V.BlockSize);  // the {0, 0} terminator follows at 0x40
  return B;
}

// Writes V's extension header into B, with its offset in the volume header,
// and notes it in Layout. Returns the bytes no file may take: the header and
// the extension header.
std::uint64_t PutExtHeader(const Volume &V, const VolumeExtent &E, const std::string &What, Bytes &B,
                           VolumeLayout &Layout) {
  const std::uint16_t HeaderLength = E.HeaderLength;
  // Without an offset, in a pad file that begins at HeaderLength, as common
  // producers write it: readers that start the file list at HeaderLength
  // meet a pad file, the PI walk starts after the extension header, and
  // both go on at the same first file.
  const bool InPadFile = !V.ExtHeaderOffset;
  // Readers step over the pad file by its size rounded up to 8, the walk
  // aligns the address after the extension header: they meet only where
  // the pad file's address is a multiple of 8.
  if (InPadFile && (V.Base + HeaderLength) % 8 != 0) {
    throw BuildError(What + ": the pad file for the extension header would start at " + HexText(V.Base + HeaderLength) +
                     ", off an 8-byte boundary; give the extension header's offset");
  }
  const std::uint32_t ExtOffset = V.ExtHeaderOffset.value_or(HeaderLength + sizeof(EFI_FFS_FILE_HEADER));
  if (ExtOffset > 0xFFFF) {
    throw BuildError(What + ": ExtHeaderOffset " + HexText(ExtOffset) + " does not fit in 16 bits");
  }
  if (ExtOffset < HeaderLength) {
    throw BuildError(What + ": ExtHeaderOffset " + HexText(ExtOffset) + " lies inside the volume header");
  }
  if (V.ExtHeaderSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
    throw BuildError(What + ": ExtHeaderSize " + std::to_string(V.ExtHeaderSize) + " is below 20");
  }
  if (ExtOffset + std::uint64_t{V.ExtHeaderSize} > E.Written) {
    throw BuildError(What + ": the extension header does not fit in the volume");
  }
  Bytes Ext(V.ExtHeaderSize, 0);
  PutGuid(Ext, 0, V.FvName);
  bytes::WriteLe32(Ext, 0x10, V.ExtHeaderSize);
  FillExtEntries(Ext);
  bytes::WriteLe16(B, 0x34, static_cast<std::uint16_t>(ExtOffset));
  if (InPadFile) {
    FfsFile Pad = PadFile(static_cast<std::uint32_t>(sizeof(EFI_FFS_FILE_HEADER) + Ext.size()), V.ErasePolarity);
    Pad.Body = std::move(Ext);
    const std::string PadWhat = What + ": the extension header's pad file";
    const Bytes PB = FileBytes(Pad, V.ErasePolarity, PadWhat);
    std::copy(PB.begin(), PB.end(), B.begin() + HeaderLength);
    Layout.ExtHeaderPadFile = FileLayoutAt(Pad, static_cast<std::uint32_t>(V.Base + HeaderLength), PadWhat);
    Layout.ExtHeaderPadFile->Offset = HeaderLength;
  } else {
    std::copy(Ext.begin(), Ext.end(), B.begin() + ExtOffset);
  }
  Layout.ExtHeader = V.Base + ExtOffset;
  return ExtOffset + std::uint64_t{V.ExtHeaderSize};
}

// The header checksum makes the 16-bit words of the header sum to 0.
void PutHeaderChecksum(Bytes &B, std::uint16_t HeaderLength, bool Bad) {
  std::uint16_t Sum = 0;
  for (std::size_t I = 0; I + 1 < HeaderLength; I += 2) {
    Sum = static_cast<std::uint16_t>(Sum + bytes::ReadLe16(B, I));
  }
  if (HeaderLength % 2 != 0) Sum = static_cast<std::uint16_t>(Sum + B[HeaderLength - 1]);
  bytes::WriteLe16(B, 0x32, static_cast<std::uint16_t>((0x10000 - Sum) + (Bad ? 1 : 0)));
}

// The volume's files written one after another, each where its offset or
// data alignment puts it, with the pad files that gaps need.
class FileWriter {
 public:
  FileWriter(const Volume &V, const std::string &What, std::uint64_t Reserved, Bytes &B, VolumeLayout &Layout)
      : V_(V), What_(What), Reserved_(Reserved), B_(B), Layout_(Layout) {}

  // Writes the files from FirstFile on; returns the offset after the last.
  std::uint64_t PutFiles(std::uint64_t FirstFile) {
    Next_ = FirstFile;
    for (std::size_t I = 0; I < V_.Files.size(); ++I) PutFile(V_.Files[I], What_ + ": file " + std::to_string(I));
    return Next_;
  }

 private:
  void PutFile(const FfsFile &F, const std::string &FileWhat) {
    BodyPlan Plan;
    Bytes FB = FileBytesPlanned(F, V_.ErasePolarity, FileWhat, Plan);
    const std::uint32_t HeaderSize = static_cast<std::uint32_t>(FB.size() - Plan.Data.size());
    std::uint64_t Offset = Next_;
    if (F.Offset) {
      Offset = *F.Offset;
      if (F.PadBefore && Offset > Next_) {
        const std::uint64_t Gap = Offset - Next_;
        if (Gap < sizeof(EFI_FFS_FILE_HEADER) || Gap % 8 != 0 || Gap > 0xFFFFFF) {
          throw BuildError(FileWhat + " at " + HexText(V_.Base + Offset) + ": the " + std::to_string(Gap) +
                           " bytes from the previous file at " + HexText(V_.Base + Next_) +
                           " take no pad file (24 bytes at least, a multiple of 8, under 16 MiB)");
        }
        PadGap(Gap, FileWhat);
      }
    } else if (const std::uint32_t Alignment = FfsDataAlignment(F.Attributes); Alignment > 8) {
      const AlignedOffset Aligned = AlignFileData(Next_, HeaderSize, Alignment, FileWhat);
      if (Aligned.PadSize != 0) PadGap(Aligned.PadSize, FileWhat);
      Offset = Aligned.Offset;
    }
    Put(FB, Offset, FileWhat);
    FileLayout FL = PlannedLayout(FB, Plan, static_cast<std::uint32_t>(V_.Base + Offset));
    FL.Offset = static_cast<std::uint32_t>(Offset);
    Layout_.Files.push_back(FL);
    // The walk steps by the occupied size from where the file starts, so a
    // file at an unaligned offset keeps the next one at the same misalignment.
    Next_ = Offset + Align8(FB.size());
  }

  // A pad file of Size bytes at the next offset, before the file FileWhat.
  void PadGap(std::uint64_t Size, const std::string &FileWhat) {
    const std::string PadWhat = FileWhat + ": pad file before it";
    BodyPlan PadPlan;
    const Bytes PB = FileBytesPlanned(PadFile(static_cast<std::uint32_t>(Size), V_.ErasePolarity), V_.ErasePolarity,
                                      PadWhat, PadPlan);
    Put(PB, Next_, PadWhat);
    FileLayout Pad = PlannedLayout(PB, PadPlan, static_cast<std::uint32_t>(V_.Base + Next_));
    Pad.Offset = static_cast<std::uint32_t>(Next_);
    Layout_.PadFiles.push_back(Pad);
  }

  // Writes one file's bytes at Offset after checking it against the header,
  // the volume's end and every file already written.
  void Put(const Bytes &FB, std::uint64_t Offset, const std::string &FileWhat) {
    if (Offset < Reserved_) {
      throw BuildError(FileWhat + " at " + HexText(V_.Base + Offset) + " overlaps the volume header");
    }
    if (Offset + FB.size() > B_.size()) {
      throw BuildError(FileWhat + " at " + HexText(V_.Base + Offset) + " runs past the volume's end at " +
                       HexText(V_.Base + B_.size()));
    }
    auto Check = [&](const std::vector<FileLayout> &Others, const char *Kind) {
      for (std::size_t J = 0; J < Others.size(); ++J) {
        const FileLayout &O = Others[J];
        std::uint64_t Start = std::max<std::uint64_t>(Offset, O.Offset);
        std::uint64_t End = std::min<std::uint64_t>(Offset + FB.size(), std::uint64_t{O.Offset} + O.Size);
        if (Start < End) {
          throw BuildError(FileWhat + " overlaps " + Kind + std::to_string(J) + " at " + HexText(V_.Base + Start));
        }
      }
    };
    Check(Layout_.Files, "file ");
    Check(Layout_.PadFiles, "pad file ");
    std::copy(FB.begin(), FB.end(), B_.begin() + static_cast<std::ptrdiff_t>(Offset));
  }

  const Volume &V_;
  const std::string &What_;
  const std::uint64_t Reserved_;
  Bytes &B_;
  VolumeLayout &Layout_;
  std::uint64_t Next_ = 0;
};

}  // namespace

VolumeLayout Image::AddVolume(const Volume &V) {
  const std::string What = "volume " + std::to_string(Volumes_.size()) + " (" + HexText(V.Base) + ")";
  const VolumeExtent E = CheckVolume(V, Base_, What);
  Bytes B = VolumeHeader(V, E);

  VolumeLayout Layout;
  Layout.Base = V.Base;
  Layout.Length = V.Length;
  Layout.HeaderLength = E.HeaderLength;
  std::uint64_t Reserved = E.HeaderLength;  // bytes no file may take
  std::uint64_t FirstFile = E.HeaderLength;
  if (V.ExtHeader) {
    Reserved = PutExtHeader(V, E, What, B, Layout);
    // The walk aligns the address after the extension header, not the offset.
    FirstFile = Align8(V.Base + Reserved) - V.Base;
  }
  PutHeaderChecksum(B, E.HeaderLength, V.BadHeaderChecksum);
  Layout.FirstFile = static_cast<std::uint32_t>(V.Base + FirstFile);

  const std::uint64_t Next = FileWriter(V, What, Reserved, B, Layout).PutFiles(FirstFile);
  Layout.FreeSpace = static_cast<std::uint32_t>(std::min<std::uint64_t>(V.Base + Next, k4GiB - 1));
  for (const auto *List : {&Layout.Files, &Layout.PadFiles}) {
    for (const FileLayout &F : *List) Layout.FreeSpace = std::max(Layout.FreeSpace, F.Address + F.OccupiedSize);
  }

  Claim(V.Base, E.Written, What);
  Volumes_.push_back(Piece{V.Base, std::move(B), What});
  Layouts_.push_back(Layout);
  return Layout;
}

void Image::Place(std::uint32_t Address, Bytes Data) {
  const std::string What = "placement at " + HexText(Address) + " (" + std::to_string(Data.size()) + " bytes)";
  CheckInside(Address, Data.size(), What);
  Claim(Address, Data.size(), What);
  Placed_.push_back(Piece{Address, std::move(Data), What});
}

void Image::Patch(std::uint32_t Address, Bytes Data) {
  const std::string What = "patch at " + HexText(Address) + " (" + std::to_string(Data.size()) + " bytes)";
  CheckInside(Address, Data.size(), What);
  Patches_.push_back(Piece{Address, std::move(Data), What});
}

Bytes Image::Build() const {
  Bytes Out(Size_, EraseByte_);
  // The order of the lists decides what wins: patches come last and cover what they touch, and of
  // two patches on one byte the one added later stays.
  for (const auto *List : {&Volumes_, &Placed_, &Patches_}) {
    for (const Piece &P : *List) {
      std::copy(P.Data.begin(), P.Data.end(), Out.begin() + (P.Address - Base_));
    }
  }
  return Out;
}

void Image::Save(const std::string &Path) const {
  try {
    host::WriteOutputFile(Path, Build());
  } catch (const host::FileError &E) {
    throw BuildError(E.what());
  }
}

}  // namespace portolan::image
