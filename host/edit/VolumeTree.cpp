// SPDX-License-Identifier: Apache-2.0
#include "edit/VolumeTree.h"

#include <algorithm>

#include "bytes/LittleEndian.h"
#include "edit/EditError.h"
#include "edit/FfsLayouts.h"
#include "edit/VolumeFiles.h"
#include "guid/GuidText.h"
#include "text/HexText.h"

namespace portolan::edit {

using text::HexText;

namespace {

constexpr std::uint64_t k4GiB = 0x100000000ull;
constexpr std::uint32_t kScanStep = 0x1000;
// Bounds on what a hostile image can make the search decompress, and on how
// deep and how many volumes it follows: uncompressed volume image sections
// nest at a hundred bytes a level, which would otherwise recurse without end.
constexpr unsigned kMaxLzmaDepth = 4;
// 256 MiB (0x10000000), summed over every LZMA section the search opens, not a limit for each one.
constexpr std::uint64_t kMaxDecompressedTotal = 256ull << 20;
constexpr unsigned kMaxNestingDepth = 8;  // volumes inside volumes, compressed or not
constexpr std::size_t kMaxNestedVolumes = 1024;

using guid::FormatGuid;

// Where a list of sections lies and what holds it.
struct SectionContext {
  // A view that owns nothing. For decompressed data it points into a buffer local to ScanSections,
  // so nothing kept in Search may hold on to it.
  std::span<const std::uint8_t> Bytes;  // the bytes the path leads to
  std::vector<LzmaHop> Path;
  // Left empty once an LZMA hop is taken, which is why volumes in decompressed data get no
  // FlashAddress.
  std::optional<std::uint32_t> FlashBase;  // address of Bytes[0] while still in flash
  unsigned Depth = 0;                      // the volumes the list lies in
  // The file whose body the list is, when it is one.
  bool InFile = false;
  std::uint64_t VolumeOffset = 0;
  std::uint32_t FileOffset = 0;
  std::uint64_t FileStart = 0;  // in Bytes
  std::uint32_t FileHeaderSize = 0;
  std::uint32_t FileSize = 0;
  std::string VolumeWhere;                  // of the volume holding the file
  std::vector<EnclosingFile> AroundVolume;  // files around the volume holding the file
  EFI_GUID ImageFile{};
  std::string Where;  // of the holder: "file ... in volume ...", "the LZMA section ..."
};

struct Search {
  std::span<const DecodedStream> Known;
  ImageVolumes Out;
  std::uint64_t Decompressed = 0;
  std::size_t Nested = 0;  // volumes found inside others
};

void ScanVolume(const SectionContext &Holder, VolumeRef R, std::uint64_t End, Search &S);
void ScanSections(const SectionContext &C, std::uint64_t ListStart, std::uint64_t ListEnd, std::uint32_t SkipFirst,
                  Search &S);

// A volume image section at At (SectionWhere, in words): the volume in it
// scanned, unless a bound on nesting stops it. Nested counts the volumes of
// the list so far.
void ScanVolumeImage(const SectionContext &C, const SectionEntry &Sec, std::uint64_t At,
                     const std::string &SectionWhere, unsigned &Nested, Search &S) {
  if (C.Depth >= kMaxNestingDepth) {
    S.Out.CapsReached.push_back("volume image section at " + SectionWhere + " lies " + std::to_string(C.Depth) +
                                " volumes deep: not looked into (at most " + std::to_string(kMaxNestingDepth) + ")");
    return;
  }
  if (S.Nested == kMaxNestedVolumes) {
    // Said once: every later section meets the same bound.
    S.Out.CapsReached.push_back("volume image section at " + SectionWhere +
                                " and any after it: " + std::to_string(kMaxNestedVolumes) +
                                " nested volumes found already, the most " + "that are looked into");
  }
  if (S.Nested++ >= kMaxNestedVolumes) return;
  VolumeRef R;
  R.Path = C.Path;
  R.Offset = At + Sec.HeaderSize;
  R.ImageFile = C.ImageFile;
  R.Around = C.AroundVolume;
  if (C.InFile) {
    R.Around.push_back(EnclosingFile{C.FileStart, C.FileHeaderSize, C.FileSize});
  }
  if (C.FlashBase) {
    // In flash its address names it, so the path is not repeated; the
    // file that holds it says where it came from.
    R.FlashAddress = static_cast<std::uint32_t>(*C.FlashBase + R.Offset);
    R.Where = "volume " + HexText(*R.FlashAddress) + " in file " + FormatGuid(C.ImageFile);
  } else {
    R.Where = "volume #" + std::to_string(++Nested) + " in " + C.Where;
  }
  ScanVolume(C, std::move(R), At + Sec.Size, S);
}

// A GUID-defined section at At: an LZMA one decompressed (or its data taken
// from a stream already decoded) and its sections scanned; any other kind,
// or one that cannot be opened, noted as not opened.
void ScanGuidDefined(const SectionContext &C, const SectionEntry &Sec, std::uint64_t At,
                     const std::string &SectionWhere, Search &S) {
  const std::uint64_t Fields = At + Sec.HeaderSize;
  if (Sec.Size < Sec.HeaderSize + sizeof(GUID_DEFINED_SECTION_FIELDS)) {
    S.Out.Unopened.push_back("GUID-defined section at " + SectionWhere + " is too short for its header");
    return;
  }
  const EFI_GUID Kind = ReadGuid(C.Bytes, Fields);
  const std::uint32_t DataOffset = static_cast<std::uint32_t>(bytes::ReadLe(C.Bytes, Fields + 16, 2));
  if (!guid::SameGuid(Kind, kLzmaSectionGuid)) {
    S.Out.Unopened.push_back("compressed section of an unknown kind (GUID-defined " + FormatGuid(Kind) + ") at " +
                             SectionWhere);
    return;
  }
  if (!C.InFile || C.Path.size() >= kMaxLzmaDepth) {
    S.Out.Unopened.push_back("LZMA section at " + SectionWhere + " is nested too deep to be opened");
    return;
  }
  if (DataOffset < Sec.HeaderSize + sizeof(GUID_DEFINED_SECTION_FIELDS) || DataOffset > Sec.Size) {
    S.Out.Unopened.push_back("LZMA section at " + SectionWhere + ": DataOffset " + HexText(DataOffset) +
                             " lies outside the section");
    return;
  }
  LzmaHop Hop;
  Hop.VolumeOffset = C.VolumeOffset;
  Hop.FileOffset = C.FileOffset;
  Hop.SectionOffset = static_cast<std::uint32_t>(At - C.FileStart);
  Hop.Around = C.AroundVolume;
  Hop.Where = "the LZMA section at " + SectionWhere;
  Hop.VolumeWhere = C.VolumeWhere;
  std::shared_ptr<const Bytes> Inner;
  try {
    const auto Data = C.Bytes.subspan(static_cast<std::size_t>(At + DataOffset), Sec.Size - DataOffset);
    const LzmaHeader H = ReadLzmaHeader(Data, Hop.Where);
    if (S.Decompressed + H.UncompressedSize > kMaxDecompressedTotal) {
      throw EditError(Hop.Where + ": decompressing it would pass " + HexText(kMaxDecompressedTotal) +
                      " bytes decompressed in all");
    }
    S.Decompressed += H.UncompressedSize;
    const auto Same = std::find_if(S.Known.begin(), S.Known.end(), [&](const DecodedStream &K) {
      return std::equal(K.Stream.begin(), K.Stream.end(), Data.begin(), Data.end());
    });
    Inner = Same != S.Known.end() ? Same->Data : std::make_shared<const Bytes>(LzmaDecompress(Data, Hop.Where));
  } catch (const EditError &E) {
    S.Out.Unopened.push_back(E.what());
    return;
  }
  Hop.Data = Inner;
  SectionContext Next;
  Next.Bytes = *Inner;
  Next.Path = C.Path;
  Next.Path.push_back(std::move(Hop));
  Next.ImageFile = C.ImageFile;
  Next.Depth = C.Depth;
  Next.Where = Next.Path.back().Where;
  ScanSections(Next, 0, Inner->size(), 0, S);
}

void ScanSections(const SectionContext &C, std::uint64_t ListStart, std::uint64_t ListEnd, std::uint32_t SkipFirst,
                  Search &S) {
  const auto List = C.Bytes.subspan(static_cast<std::size_t>(ListStart), static_cast<std::size_t>(ListEnd - ListStart));
  std::vector<SectionEntry> Sections;
  try {
    Sections = ReadSections(List, SkipFirst, C.Where);
  } catch (const EditError &E) {
    S.Out.Unopened.push_back(E.what());
    return;
  }
  unsigned Nested = 0;
  for (const SectionEntry &Sec : Sections) {
    const std::uint64_t At = ListStart + Sec.Offset;
    const std::string SectionWhere = "offset " + HexText(Sec.Offset) + " of " + C.Where;
    if (Sec.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
      ScanVolumeImage(C, Sec, At, SectionWhere, Nested, S);
    } else if (Sec.Type == EFI_SECTION_GUID_DEFINED) {
      ScanGuidDefined(C, Sec, At, SectionWhere, S);
    } else if (Sec.Type == EFI_SECTION_COMPRESSION) {
      const unsigned Type = Sec.Size > Sec.HeaderSize + 4 ? C.Bytes[At + Sec.HeaderSize + 4] : 0;
      S.Out.Unopened.push_back("compressed section of an unknown kind (EFI compression type " + std::to_string(Type) +
                               ") at " + SectionWhere);
    }
  }
}

// End bounds the bytes the volume may take: its volume image section's end
// for a nested one (a core that processes the image file hands on that
// section's data, and what follows it belongs to other files), the image's
// for one in flash.
void ScanVolume(const SectionContext &Holder, VolumeRef R, std::uint64_t End, Search &S) {
  const auto Rest = Holder.Bytes.subspan(static_cast<std::size_t>(R.Offset), static_cast<std::size_t>(End - R.Offset));
  R.Room = Rest.size();
  const bool Nested = !R.Path.empty() || !R.Around.empty();
  VolumeFiles Files;
  try {
    Files = ReadVolumeFiles(Rest, R.Where);
  } catch (const EditError &E) {
    R.Unreadable = E.what();
    if (Rest.size() >= 0x28) R.Length = bytes::ReadLe(Rest, 0x20, 8);
    if (Nested && R.Length > R.Room) {
      R.Unreadable = R.Where + ": FvLength " + HexText(R.Length) + " runs past its volume image section, which holds " +
                     HexText(R.Room) + " bytes";
    }
    S.Out.Volumes.push_back(std::move(R));
    return;
  }
  R.Length = Files.Length;
  R.FvName = Files.FvName;
  R.Files = Files.Files;
  if (Nested && R.FvName) {
    // Known by name: "#n" stays only for those without one, and an address
    // goes with the volume it is of, not after the path.
    const std::string In = R.Where.substr(R.Where.find(" in "));
    R.Where = "volume " + FormatGuid(*R.FvName) + (R.FlashAddress ? " at " + HexText(*R.FlashAddress) : "") + In;
  }
  S.Out.Volumes.push_back(R);
  for (const FileEntry &F : Files.Files) {
    if (!F.Valid() || F.Type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) continue;
    SectionContext C;
    C.Bytes = Holder.Bytes;
    C.Path = R.Path;
    C.FlashBase = Holder.FlashBase;
    C.Depth = Holder.Depth + 1;
    C.InFile = true;
    C.VolumeOffset = R.Offset;
    C.FileOffset = F.Offset;
    C.FileStart = R.Offset + F.Offset;
    C.FileHeaderSize = F.HeaderSize;
    C.FileSize = F.Size;
    C.VolumeWhere = R.Where;
    C.AroundVolume = R.Around;
    C.ImageFile = F.Name;
    C.Where = "file " + FormatGuid(F.Name) + " in " + R.Where;
    ScanSections(C, C.FileStart, C.FileStart + F.Size, F.HeaderSize, S);
  }
}

std::optional<std::uint64_t> ParseAddress(const std::string &Which) {
  // At least one digit and at most 16, so the value fits in 64 bits. Text that fails is then tried
  // as a GUID by SelectVolume.
  if (Which.size() < 3 || Which[0] != '0' || (Which[1] != 'x' && Which[1] != 'X') || Which.size() > 18)
    return std::nullopt;
  std::uint64_t V = 0;
  for (std::size_t I = 2; I < Which.size(); ++I) {
    const char C = Which[I];
    const int D = C >= '0' && C <= '9'   ? C - '0'
                  : C >= 'a' && C <= 'f' ? C - 'a' + 10
                  : C >= 'A' && C <= 'F' ? C - 'A' + 10
                                         : -1;
    if (D < 0) return std::nullopt;
    V = V << 4 | static_cast<unsigned>(D);
  }
  return V;
}

std::string Listing(const ImageVolumes &Found) {
  std::string Text;
  for (const VolumeRef &V : Found.Volumes) Text += (Text.empty() ? "" : ", ") + V.Where;
  Text = "; the volumes are: " + (Text.empty() ? std::string("none") : Text);
  std::vector<std::string> NotLooked = Found.Unopened;
  NotLooked.insert(NotLooked.end(), Found.CapsReached.begin(), Found.CapsReached.end());
  if (!NotLooked.empty()) {
    Text += "; not looked into: ";
    for (std::size_t I = 0; I < NotLooked.size(); ++I) Text += (I ? "; " : "") + NotLooked[I];
  }
  return Text;
}

const VolumeRef &Readable(const VolumeRef &V) {
  if (V.Unreadable) throw EditError(*V.Unreadable);
  return V;
}

// Goes from the innermost file outwards: an outer file's checksum can cover the inner file's
// header, so the inner checksums must be final first.
void Reseal(Bytes &Buffer, const std::vector<EnclosingFile> &Around) {
  for (auto It = Around.rbegin(); It != Around.rend(); ++It) {
    SealFile(std::span<std::uint8_t>(Buffer).subspan(static_cast<std::size_t>(It->Offset), It->Size), It->HeaderSize);
  }
}

// The file in FileBytes with the LZMA data of Hop's section replaced by
// Packed: that section's header and whatever lies between it and the data
// kept, the other sections as they are, sizes and checksums rewritten.
// EditError when a size outgrows its field.
Bytes RepackedFile(std::span<const std::uint8_t> FileBytes, const FileEntry &File,
                   const std::vector<SectionEntry> &Sections, const LzmaHop &Hop, const Bytes &Packed) {
  std::vector<Bytes> Body;
  for (const SectionEntry &Sec : Sections) {
    const auto Old = FileBytes.subspan(Sec.Offset, Sec.Size);
    if (Sec.Offset != Hop.SectionOffset) {
      Body.emplace_back(Old.begin(), Old.end());
      continue;
    }
    const std::uint32_t DataOffset = static_cast<std::uint32_t>(bytes::ReadLe(Old, Sec.HeaderSize + 16, 2));
    Bytes New(Old.begin(), Old.begin() + DataOffset);
    New.insert(New.end(), Packed.begin(), Packed.end());
    if (Sec.HeaderSize == sizeof(EFI_COMMON_SECTION_HEADER)) {
      if (New.size() >= SECTION_SIZE_EXTENDED) {
        throw EditError(Hop.Where + ": recompressed, the section needs " + HexText(New.size()) +
                        " bytes, more than its 24-bit size can hold");
      }
      bytes::WriteLe(New, 0, 3, New.size());
    } else {
      bytes::WriteLe(New, 4, 4, New.size());
    }
    Body.push_back(std::move(New));
  }
  Bytes NewFile(FileBytes.begin(), FileBytes.begin() + File.HeaderSize);
  const Bytes Joined = JoinSections(Body, File.HeaderSize);
  NewFile.insert(NewFile.end(), Joined.begin(), Joined.end());
  if (File.HeaderSize == sizeof(EFI_FFS_FILE_HEADER)) {
    if (NewFile.size() > 0xFFFFFF) {
      throw EditError(Hop.Where + ": recompressed, the file needs " + HexText(NewFile.size()) +
                      " bytes, more than its 24-bit size can hold");
    }
    bytes::WriteLe(NewFile, 20, 3, NewFile.size());
  } else {
    bytes::WriteLe(NewFile, 24, 4, NewFile.size());
  }
  SealFile(NewFile, File.HeaderSize);
  return NewFile;
}

// Known gets the stream of each LZMA section rewritten, with its data.
void EditIn(Bytes &Buffer, const VolumeRef &Ref, std::size_t Depth, const VolumeEditor &Edit,
            std::vector<DecodedStream> &Known) {
  if (Depth == Ref.Path.size()) {
    Edit(std::span<std::uint8_t>(Buffer).subspan(static_cast<std::size_t>(Ref.Offset),
                                                 static_cast<std::size_t>(Ref.Length)));
    Reseal(Buffer, Ref.Around);
    return;
  }
  const LzmaHop &Hop = Ref.Path[Depth];
  const auto Volume = std::span<std::uint8_t>(Buffer).subspan(static_cast<std::size_t>(Hop.VolumeOffset));
  const std::string &VolumeWhere = Hop.VolumeWhere;
  const VolumeFiles Files = ReadVolumeFiles(Volume, VolumeWhere);
  std::size_t Index = 0;
  while (Index < Files.Files.size() && Files.Files[Index].Offset != Hop.FileOffset) ++Index;
  if (Index == Files.Files.size()) throw EditError(Hop.Where + ": the file is gone");
  const FileEntry &File = Files.Files[Index];
  const auto FileBytes = Volume.subspan(File.Offset, File.Size);
  const std::vector<SectionEntry> Sections = ReadSections(FileBytes, File.HeaderSize, Hop.Where);
  const auto Section = std::find_if(Sections.begin(), Sections.end(),
                                    [&](const SectionEntry &Sec) { return Sec.Offset == Hop.SectionOffset; });
  if (Section == Sections.end()) throw EditError(Hop.Where + ": the section is gone");
  const auto Old = FileBytes.subspan(Section->Offset, Section->Size);
  const auto Data = Old.subspan(static_cast<std::uint32_t>(bytes::ReadLe(Old, Section->HeaderSize + 16, 2)));
  const LzmaHeader Header = ReadLzmaHeader(Data, Hop.Where);
  const std::shared_ptr<const Bytes> Was =
      Hop.Data ? Hop.Data : std::make_shared<const Bytes>(LzmaDecompress(Data, Hop.Where));
  Bytes Inner = *Was;
  EditIn(Inner, Ref, Depth + 1, Edit, Known);
  if (Inner == *Was) {
    // Nothing inside changed: the stream stays as it is, byte for byte.
    Known.push_back({Bytes(Data.begin(), Data.end()), Was});
    SealFile(FileBytes, File.HeaderSize);
    Reseal(Buffer, Hop.Around);
    return;
  }
  for (std::size_t I = 0;; ++I) {
    DecodedStream Packed = LzmaCompressAndRead(Inner, Header, Hop.Where, kLzmaPresetsFastFirst[I]);
    try {
      RewriteFile(Volume, Files, Index, RepackedFile(FileBytes, File, Sections, Hop, Packed.Stream), VolumeWhere);
      Known.push_back(std::move(Packed));
      break;
    } catch (const EditError &) {
      // RewriteFile writes nothing before it knows the file fits.
      if (I + 1 == std::size(kLzmaPresetsFastFirst)) throw;
    }
  }
  Reseal(Buffer, Hop.Around);
}

}  // namespace

ImageVolumes FindVolumes(std::span<const std::uint8_t> Image, std::span<const DecodedStream> Known) {
  Search S;
  S.Known = Known;
  const std::uint32_t Base = static_cast<std::uint32_t>(k4GiB - Image.size());
  SectionContext Flash;
  Flash.Bytes = Image;
  Flash.FlashBase = Base;
  std::uint64_t SkipTo = 0;
  for (std::uint64_t At = 0; At + 0x38 <= Image.size(); At += kScanStep) {
    if (At < SkipTo || bytes::ReadLe(Image, At + 0x28, 4) != EFI_FVH_SIGNATURE) continue;
    VolumeRef R;
    R.Offset = At;
    R.FlashAddress = static_cast<std::uint32_t>(Base + At);
    R.Where = "volume " + HexText(Base + At);
    const std::uint64_t Length = bytes::ReadLe(Image, At + 0x20, 8);
    if (Length >= kScanStep && Length <= Image.size() - At) SkipTo = At + Length;
    ScanVolume(Flash, std::move(R), Image.size(), S);
  }
  return std::move(S.Out);
}

const VolumeRef &SelectVolume(const ImageVolumes &Found, const std::string &Which) {
  if (auto Address = ParseAddress(Which)) {
    for (const VolumeRef &V : Found.Volumes) {
      if (V.FlashAddress && *V.FlashAddress == *Address && V.Path.empty()) return Readable(V);
    }
    throw EditError("volume " + Which + " not found" + Listing(Found));
  }
  EFI_GUID Name;
  try {
    Name = guid::ParseGuid(Which);
  } catch (const guid::GuidTextError &) {
    throw EditError("volume \"" + Which + "\" is neither an address (0x...) nor a GUID");
  }
  std::vector<const VolumeRef *> Named, InFile;
  for (const VolumeRef &V : Found.Volumes) {
    if (V.FvName && guid::SameGuid(*V.FvName, Name)) Named.push_back(&V);
    if (V.ImageFile && guid::SameGuid(*V.ImageFile, Name)) InFile.push_back(&V);
  }
  // Extension header names win: the holding file's name counts only when no volume carries the
  // GUID itself.
  const std::vector<const VolumeRef *> &Match = Named.empty() ? InFile : Named;
  if (Match.empty()) throw EditError("volume " + Which + " not found" + Listing(Found));
  if (Match.size() > 1) {
    std::string Places;
    for (const VolumeRef *V : Match) Places += (Places.empty() ? "" : ", ") + V->Where;
    throw EditError(Which + " names " + std::to_string(Match.size()) + " volumes (" + Places +
                    "): name one by its address or its own name");
  }
  return Readable(*Match.front());
}

std::vector<FoundFile> FilesNamed(const ImageVolumes &Found, const EFI_GUID &Name,
                                  const std::optional<std::string> &Within) {
  const VolumeRef *Only = Within ? &SelectVolume(Found, *Within) : nullptr;
  std::vector<FoundFile> Out;
  for (const VolumeRef &V : Found.Volumes) {
    // Comparing addresses works because SelectVolume returns an element of this same vector.
    if (Only && &V != Only) continue;
    for (const FileEntry &F : V.Files) {
      if (F.Valid() && guid::SameGuid(F.Name, Name)) Out.push_back(FoundFile{&V, F});
    }
  }
  return Out;
}

FoundFile SelectFile(const ImageVolumes &Found, const std::string &Which, const std::optional<std::string> &Within) {
  EFI_GUID Name;
  try {
    Name = guid::ParseGuid(Which);
  } catch (const guid::GuidTextError &E) {
    throw EditError(std::string("--file: ") + E.what());
  }
  const std::vector<FoundFile> Files = FilesNamed(Found, Name, Within);
  if (Files.empty()) {
    throw EditError("no file named " + FormatGuid(Name) +
                    (Within ? " in volume " + *Within : std::string(" in any volume")) + Listing(Found));
  }
  if (Files.size() > 1) {
    std::string Where;
    for (const FoundFile &F : Files)
      Where += (Where.empty() ? "" : ", ") + F.Volume->Where + " at offset " + HexText(F.File.Offset);
    throw EditError(std::to_string(Files.size()) + " files are named " + FormatGuid(Name) + " (" + Where +
                    "): name the volume with --volume");
  }
  return Files.front();
}

Bytes ReadHop(std::span<const std::uint8_t> Data, const LzmaHop &Hop) {
  const std::uint64_t At = Hop.VolumeOffset + Hop.FileOffset + Hop.SectionOffset;
  if (At + sizeof(EFI_COMMON_SECTION_HEADER2) + sizeof(GUID_DEFINED_SECTION_FIELDS) > Data.size()) {
    throw EditError(Hop.Where + ": lies outside the bytes");
  }
  std::uint64_t Size = bytes::ReadLe(Data, At, 3);
  std::uint32_t HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
  if (Size == SECTION_SIZE_EXTENDED) {
    Size = bytes::ReadLe(Data, At + 4, 4);
    HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
  }
  const std::uint32_t DataOffset = static_cast<std::uint32_t>(bytes::ReadLe(Data, At + HeaderSize + 16, 2));
  if (At + Size > Data.size() || DataOffset > Size) throw EditError(Hop.Where + ": lies outside the bytes");
  const auto Section = Data.subspan(static_cast<std::size_t>(At), static_cast<std::size_t>(Size));
  return LzmaDecompress(Section.subspan(DataOffset), Hop.Where);
}

Bytes ReadVolume(std::span<const std::uint8_t> Image, const VolumeRef &Ref) {
  Bytes Inner;
  std::span<const std::uint8_t> Current = Image;
  for (const LzmaHop &Hop : Ref.Path) {
    Inner = ReadHop(Current, Hop);
    Current = Inner;
  }
  if (Ref.Offset + Ref.Length > Current.size()) throw EditError(Ref.Where + ": runs past the bytes that hold it");
  const auto Volume = Current.subspan(static_cast<std::size_t>(Ref.Offset), static_cast<std::size_t>(Ref.Length));
  return Bytes(Volume.begin(), Volume.end());
}

std::vector<DecodedStream> EditVolume(Bytes &Image, const VolumeRef &Ref, const VolumeEditor &Edit) {
  std::vector<DecodedStream> Known;
  EditIn(Image, Ref, 0, Edit, Known);
  return Known;
}

}  // namespace portolan::edit
