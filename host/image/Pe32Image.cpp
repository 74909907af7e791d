#include "image/Pe32Image.h"

#include <algorithm>

#include "bytes/LittleEndian.h"
#include "text/HexText.h"

namespace portolan::image {

using text::HexText;

namespace {

// Offsets within the headers (Microsoft PE/COFF format).
constexpr std::uint32_t kDosHeaderSize = 64;
constexpr std::uint32_t kDosLfanew = 0x3C;
constexpr std::uint32_t kCoffHeaderSize = 20;
// Fields before the data directories, and where ImageBase lies: PE32, PE32+.
constexpr std::uint32_t kOptMinimum = 96;
constexpr std::uint32_t kOptPlusMinimum = 112;
constexpr std::uint32_t kOptImageBase = 28;
constexpr std::uint32_t kOptPlusImageBase = 24;
constexpr std::uint32_t kSectionHeaderSize = 40;
constexpr std::uint32_t kRelocBlockHeaderSize = 8;
constexpr std::uint32_t kMaxDirectories = 16;

std::uint32_t AlignUp(std::uint32_t Value, std::uint32_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

// True when [At, At + Length) lies inside Size bytes, without wrapping.
bool Inside(std::uint64_t At, std::uint64_t Length, std::uint64_t Size) { return At <= Size && Length <= Size - At; }

[[noreturn]] void Fail(const std::string &What, const std::string &Problem) { throw BuildError(What + ": " + Problem); }

std::string SectionLabel(std::size_t Index, const Pe32Section &S) {
  return "section " + std::to_string(Index) + " (" + S.Name + ")";
}

// The optional header's fields before the data directories, which end with
// NumberOfRvaAndSizes; ImageBase's offset and width.
std::uint32_t OptionalFixedSize(const Pe32Headers &H) { return H.IsPe32Plus() ? kOptPlusMinimum : kOptMinimum; }
std::uint32_t ImageBaseField(const Pe32Headers &H) { return H.IsPe32Plus() ? kOptPlusImageBase : kOptImageBase; }

std::string RelocationName(const Pe32Headers &H) { return H.IsPe32Plus() ? "DIR64" : "HIGHLOW"; }

// Refuses a relocation that is not the one type that moves an address in H's format.
void RequireAddressRelocation(const Pe32Headers &H, const Pe32Relocation &R, const std::string &What) {
  if (R.Type != H.AddressRelocationType()) {
    Fail(What, "base relocation of type " + std::to_string(R.Type) + " at RVA " + HexText(R.Rva) +
                   " is not supported (only " + RelocationName(H) + " and ABSOLUTE occur in " +
                   (H.IsPe32Plus() ? "an x64 PE32+" : "an IA-32 PE32") + " image)");
  }
}

}  // namespace

Pe32DataDirectory Pe32Headers::Directory(unsigned Index) const {
  return Index < DataDirectories.size() ? DataDirectories[Index] : Pe32DataDirectory{};
}

const Pe32Section *Pe32Headers::SectionAt(std::uint32_t Rva) const {
  for (const Pe32Section &S : Sections) {
    std::uint32_t Span = S.VirtualSize != 0 ? S.VirtualSize : S.SizeOfRawData;
    if (Rva >= S.VirtualAddress && Rva - S.VirtualAddress < Span) return &S;
  }
  return nullptr;
}

const Pe32Section *Pe32Headers::SectionNamed(std::string_view Name) const {
  for (const Pe32Section &S : Sections) {
    if (S.Name == Name) return &S;
  }
  return nullptr;
}

Pe32Headers ParsePe32(std::span<const std::uint8_t> Image, const std::string &What) {
  const std::uint64_t Size = Image.size();
  if (Size < kDosHeaderSize) {
    Fail(What, HexText(Size) + " bytes are too short for an MS-DOS header (0x40 bytes)");
  }
  if (Image[0] != 'M' || Image[1] != 'Z') Fail(What, "no \"MZ\" signature at offset 0x0");

  if (Size > UINT32_MAX) Fail(What, HexText(Size) + " bytes are more than a PE32 image can hold");
  Pe32Headers H;
  H.FileSize = static_cast<std::uint32_t>(Size);
  H.PeHeaderOffset = bytes::ReadLe32(Image, kDosLfanew);
  const std::uint64_t Pe = H.PeHeaderOffset;
  if (!Inside(Pe, 4 + kCoffHeaderSize, Size)) {
    Fail(What, "PE header offset " + HexText(Pe) +
                   " (e_lfanew at 0x3C) leaves no room for the PE and COFF headers in " + HexText(Size) + " bytes");
  }
  if (Image[Pe] != 'P' || Image[Pe + 1] != 'E' || Image[Pe + 2] != 0 || Image[Pe + 3] != 0) {
    Fail(What, "no \"PE\\0\\0\" signature at offset " + HexText(Pe));
  }
  const std::uint32_t Coff = static_cast<std::uint32_t>(Pe + 4);
  H.Machine = bytes::ReadLe16(Image, Coff);
  const std::uint16_t NumberOfSections = bytes::ReadLe16(Image, Coff + 2);
  H.TimeDateStamp = bytes::ReadLe32(Image, Coff + 4);
  const std::uint16_t SizeOfOptionalHeader = bytes::ReadLe16(Image, Coff + 16);
  H.Characteristics = bytes::ReadLe16(Image, Coff + 18);

  H.OptionalHeaderOffset = Coff + kCoffHeaderSize;
  const std::uint32_t Opt = H.OptionalHeaderOffset;
  if (!Inside(Opt, 2, Size))
    Fail(What, "optional header at " + HexText(Opt) + " lies past the end (" + HexText(Size) + ")");
  H.Magic = bytes::ReadLe16(Image, Opt);
  if (H.Magic != kPe32Magic && H.Magic != kPe32PlusMagic) {
    Fail(What, "optional header magic " + HexText(H.Magic) + " at offset " + HexText(Opt) +
                   " is neither PE32 (0x10B) nor PE32+ (0x20B)");
  }
  const std::uint32_t Fixed = OptionalFixedSize(H);
  if (SizeOfOptionalHeader < Fixed) {
    Fail(What, "SizeOfOptionalHeader " + HexText(SizeOfOptionalHeader) + " at offset " + HexText(Coff + 16) +
                   " is below the " + HexText(Fixed) + " bytes of a " + (H.IsPe32Plus() ? "PE32+" : "PE32") +
                   " optional header");
  }
  if (!Inside(Opt, SizeOfOptionalHeader, Size)) {
    Fail(What, "optional header " + HexText(Opt) + "+" + HexText(SizeOfOptionalHeader) + " runs past the end (" +
                   HexText(Size) + ")");
  }
  H.AddressOfEntryPoint = bytes::ReadLe32(Image, Opt + 16);
  H.ImageBase = bytes::ReadLe(Image, Opt + ImageBaseField(H), H.AddressWidth());
  H.SectionAlignment = bytes::ReadLe32(Image, Opt + 32);
  H.FileAlignment = bytes::ReadLe32(Image, Opt + 36);
  H.SizeOfImage = bytes::ReadLe32(Image, Opt + 56);
  H.SizeOfHeaders = bytes::ReadLe32(Image, Opt + 60);
  H.Subsystem = bytes::ReadLe16(Image, Opt + 68);
  H.DllCharacteristics = bytes::ReadLe16(Image, Opt + 70);
  const std::uint32_t NumberOfRvaAndSizes = bytes::ReadLe32(Image, Opt + Fixed - 4);
  if (NumberOfRvaAndSizes > kMaxDirectories || Fixed + 8ull * NumberOfRvaAndSizes > SizeOfOptionalHeader) {
    Fail(What, "NumberOfRvaAndSizes " + std::to_string(NumberOfRvaAndSizes) + " at offset " + HexText(Opt + Fixed - 4) +
                   " does not fit the optional header of " + HexText(SizeOfOptionalHeader) + " bytes");
  }
  for (std::uint32_t I = 0; I < NumberOfRvaAndSizes; I++) {
    H.DataDirectories.push_back(
        {bytes::ReadLe32(Image, Opt + Fixed + 8 * I), bytes::ReadLe32(Image, Opt + Fixed + 8 * I + 4)});
  }

  const std::uint64_t Table = static_cast<std::uint64_t>(Opt) + SizeOfOptionalHeader;
  if (!Inside(Table, static_cast<std::uint64_t>(kSectionHeaderSize) * NumberOfSections, Size)) {
    Fail(What, "section table of " + std::to_string(NumberOfSections) + " entries at offset " + HexText(Table) +
                   " runs past the end (" + HexText(Size) + ")");
  }
  for (std::uint32_t I = 0; I < NumberOfSections; I++) {
    const std::uint32_t At = static_cast<std::uint32_t>(Table + kSectionHeaderSize * I);
    Pe32Section S;
    for (std::uint32_t C = 0; C < 8 && Image[At + C] != 0; C++) S.Name.push_back(static_cast<char>(Image[At + C]));
    S.VirtualSize = bytes::ReadLe32(Image, At + 8);
    S.VirtualAddress = bytes::ReadLe32(Image, At + 12);
    S.SizeOfRawData = bytes::ReadLe32(Image, At + 16);
    S.PointerToRawData = bytes::ReadLe32(Image, At + 20);
    S.Characteristics = bytes::ReadLe32(Image, At + 36);
    if (S.SizeOfRawData != 0 && !Inside(S.PointerToRawData, S.SizeOfRawData, Size)) {
      Fail(What, SectionLabel(I, S) + ": raw data " + HexText(S.PointerToRawData) + "+" + HexText(S.SizeOfRawData) +
                     " runs past the end (" + HexText(Size) + ")");
    }
    H.Sections.push_back(std::move(S));
  }
  return H;
}

std::uint32_t Pe32FileOffset(const Pe32Headers &Headers, std::uint32_t Rva, std::uint32_t Length,
                             const std::string &What) {
  const std::uint32_t Headed = std::min(Headers.SizeOfHeaders, Headers.FileSize);
  if (Inside(Rva, Length, Headed) && Headed != 0) return Rva;
  for (const Pe32Section &S : Headers.Sections) {
    if (Rva >= S.VirtualAddress && Inside(Rva - S.VirtualAddress, Length, S.SizeOfRawData)) {
      return S.PointerToRawData + (Rva - S.VirtualAddress);
    }
  }
  Fail(What, "RVA " + HexText(Rva) + "+" + HexText(Length) + " is not backed by file data of any section");
}

std::vector<Pe32Relocation> Pe32Relocations(std::span<const std::uint8_t> Image, const Pe32Headers &Headers,
                                            const std::string &What) {
  std::vector<Pe32Relocation> Relocations;
  const Pe32DataDirectory Dir = Headers.Directory(kPe32DirBaseReloc);
  if (Dir.Size == 0) return Relocations;
  const std::string Where =
      What + ": base relocation directory " + HexText(Dir.VirtualAddress) + "+" + HexText(Dir.Size);
  std::uint32_t Table = 0;
  try {
    Table = Pe32FileOffset(Headers, Dir.VirtualAddress, Dir.Size, What);
  } catch (const BuildError &) {
    throw BuildError(Where + " is not backed by file data of any section");
  }
  if (!Inside(Table, Dir.Size, Image.size())) throw BuildError(Where + " runs past the end of the file");

  std::uint32_t Offset = 0;
  while (Offset < Dir.Size) {
    if (Dir.Size - Offset < kRelocBlockHeaderSize) {
      throw BuildError(Where + ": " + HexText(Dir.Size - Offset) + " bytes at directory offset " + HexText(Offset) +
                       " are too few for a block header");
    }
    const std::uint32_t PageRva = bytes::ReadLe32(Image, Table + Offset);
    const std::uint32_t BlockSize = bytes::ReadLe32(Image, Table + Offset + 4);
    if (BlockSize < kRelocBlockHeaderSize || BlockSize % 2 != 0 || BlockSize > Dir.Size - Offset) {
      throw BuildError(Where + ": block at directory offset " + HexText(Offset) + " (page " + HexText(PageRva) +
                       ") has size " + HexText(BlockSize) + ", which is below 8, odd, or past the directory's end");
    }
    for (std::uint32_t E = kRelocBlockHeaderSize; E < BlockSize; E += 2) {
      const std::uint16_t Entry = bytes::ReadLe16(Image, Table + Offset + E);
      const std::uint8_t Type = static_cast<std::uint8_t>(Entry >> 12);
      if (Type == kPe32RelAbsolute) continue;  // padding that keeps blocks 32-bit aligned
      Relocations.push_back({PageRva + (Entry & 0x0FFFu), Type});
    }
    Offset += BlockSize;
  }
  return Relocations;
}

Bytes RebasePe32(std::span<const std::uint8_t> Image, std::uint64_t NewBase, const std::string &What) {
  const Pe32Headers Headers = ParsePe32(Image, What);
  if (Headers.Characteristics & kPe32FileRelocsStripped) {
    Fail(What, "relocations were stripped (IMAGE_FILE_RELOCS_STRIPPED): the image cannot be rebased");
  }
  const unsigned Width = Headers.AddressWidth();
  if (Width == 4 && NewBase > UINT32_MAX) Fail(What, "a PE32 image cannot be based at " + HexText(NewBase));
  const std::vector<Pe32Relocation> Relocations = Pe32Relocations(Image, Headers, What);
  // Modulo the word's width: a PE32 word wraps at 2^32, a PE32+ one at 2^64.
  const std::uint64_t Mask = Width == 8 ? ~0ull : 0xFFFFFFFFull;
  const std::uint64_t Delta = NewBase - Headers.ImageBase;

  Bytes Out(Image.begin(), Image.end());
  for (const Pe32Relocation &R : Relocations) {
    RequireAddressRelocation(Headers, R, What);
    // Only a section's bytes hold addresses: a word in the headers is a field
    // the loader reads (a section's PointerToRawData, say), which moving breaks.
    const auto In = std::find_if(Headers.Sections.begin(), Headers.Sections.end(), [&](const Pe32Section &S) {
      return R.Rva >= S.VirtualAddress && Inside(R.Rva - S.VirtualAddress, Width, S.SizeOfRawData);
    });
    if (In == Headers.Sections.end()) {
      Fail(What, RelocationName(Headers) + " relocation at RVA " + HexText(R.Rva) +
                     " does not lie in the file data of a section");
    }
    const std::uint32_t At = In->PointerToRawData + (R.Rva - In->VirtualAddress);
    bytes::WriteLe(Out, At, Width, (bytes::ReadLe(Out, At, Width) + Delta) & Mask);
  }
  bytes::WriteLe(Out, Headers.OptionalHeaderOffset + ImageBaseField(Headers), Width, NewBase);
  return Out;
}

Bytes CompactPe32Headers(std::span<const std::uint8_t> Image, const std::string &What, Pe32TablePlacement Placement) {
  const Pe32Headers H = ParsePe32(Image, What);
  RequireExecuteInPlace(H, What);
  const std::uint32_t Alignment = H.SectionAlignment;
  if (H.FileAlignment != Alignment || Alignment == 0 || (Alignment & (Alignment - 1)) != 0) {
    Fail(What, "file alignment " + HexText(H.FileAlignment) + " and section alignment " + HexText(Alignment) +
                   " are not one power of two");
  }
  if (H.Sections.empty()) Fail(What, "has no section");
  if (H.Characteristics & kPe32FileRelocsStripped) {
    Fail(What, "relocations were stripped (IMAGE_FILE_RELOCS_STRIPPED): its addresses cannot be moved");
  }
  const std::uint32_t Coff = H.PeHeaderOffset + 4;
  if (bytes::ReadLe32(Image, Coff + 8) != 0) Fail(What, "has a COFF symbol table, whose file offset would not move");
  if (bytes::ReadLe32(Image, H.OptionalHeaderOffset + 64) != 0) {  // CheckSum, in PE32 and PE32+ alike
    Fail(What, "has a PE checksum, which the move would leave stale");
  }
  const std::uint32_t SectionTable = H.OptionalHeaderOffset + bytes::ReadLe16(Image, Coff + 16);
  for (std::size_t I = 0; I < H.Sections.size(); I++) {
    // COFF relocations and line numbers are file offsets too.
    const std::uint32_t Header = SectionTable + static_cast<std::uint32_t>(I) * kSectionHeaderSize;
    if (bytes::ReadLe32(Image, Header + 24) != 0 || bytes::ReadLe32(Image, Header + 28) != 0) {
      Fail(What,
           SectionLabel(I, H.Sections[I]) + " has COFF relocations or line numbers, whose file offsets would not move");
    }
  }
  std::uint32_t Directories = 0;
  for (std::uint32_t I = 0; I < H.DataDirectories.size(); I++) {
    const Pe32DataDirectory &D = H.DataDirectories[I];
    if (D.VirtualAddress == 0 && D.Size == 0) continue;
    if (I != kPe32DirBaseReloc) {
      Fail(What, "data directory " + std::to_string(I) + " is in use: what it holds would not move");
    }
    Directories = I + 1;
  }
  for (std::size_t I = 0; I < H.Sections.size(); I++) {
    const Pe32Section &S = H.Sections[I];
    if (S.VirtualAddress % Alignment != 0 ||
        (I > 0 && S.VirtualAddress < H.Sections[I - 1].VirtualAddress + H.Sections[I - 1].SizeOfRawData)) {
      Fail(What, SectionLabel(I, S) + " at " + HexText(S.VirtualAddress) +
                     " is off its alignment or before the end of "
                     "the one before it");
    }
  }
  const Pe32Section &Last = H.Sections.back();
  const std::uint64_t End = static_cast<std::uint64_t>(Last.PointerToRawData) + Last.SizeOfRawData;
  if (H.FileSize != End) Fail(What, HexText(H.FileSize - End) + " bytes follow the last section at " + HexText(End));
  const Pe32DataDirectory Dir = H.Directory(kPe32DirBaseReloc);
  if (Dir.Size != 0 && (Dir.VirtualAddress != Last.VirtualAddress || Dir.Size != Last.VirtualSize)) {
    Fail(What, "base relocation table " + HexText(Dir.VirtualAddress) + "+" + HexText(Dir.Size) +
                   " is not the whole of the last section, so it could not grow");
  }
  // Folded, the table's section header goes and the table joins the section before.
  const bool Fold = Placement == Pe32TablePlacement::InSectionBefore && Dir.Size != 0;
  if (Fold && H.Sections.size() < 2) Fail(What, "has no section before the base relocation table's to hold it");

  const std::uint32_t First = H.Sections.front().VirtualAddress;
  const std::uint32_t Count = static_cast<std::uint32_t>(H.Sections.size()) - (Fold ? 1 : 0);
  const std::uint32_t Fixed = OptionalFixedSize(H);
  const std::uint32_t OptionalSize = Fixed + 8 * Directories;
  const std::uint32_t Headers = kDosHeaderSize + 4 + kCoffHeaderSize + OptionalSize + kSectionHeaderSize * Count;
  const std::uint32_t NewFirst = AlignUp(Headers, Alignment);
  if (NewFirst > First)
    Fail(What, "the first section at " + HexText(First) + " lies inside the headers' " + HexText(Headers));
  const std::uint32_t Delta = First - NewFirst;

  // The relocated words and the table for their new pages: blocks in page
  // order, each padded to 32 bits with an ABSOLUTE entry.
  const unsigned Width = H.AddressWidth();
  const std::string Kind = RelocationName(H);
  std::vector<std::uint32_t> Relocated;
  for (const Pe32Relocation &R : Pe32Relocations(Image, H, What)) {
    RequireAddressRelocation(H, R, What);
    if (R.Rva < First || R.Rva >= Last.VirtualAddress || !Inside(R.Rva, Width, Last.VirtualAddress)) {
      Fail(What, Kind + " relocation at RVA " + HexText(R.Rva) + " lies outside the sections before the table");
    }
    static_cast<void>(Pe32FileOffset(H, R.Rva, Width, What));  // backed by file data
    const std::uint64_t Target = bytes::ReadLe(Image, R.Rva, Width) - H.ImageBase;
    if (Target < First || Target > H.SizeOfImage) {
      Fail(What, "the word at RVA " + HexText(R.Rva) + " points to RVA " + HexText(Target) + ", outside the sections");
    }
    if (Fold && Target >= Last.VirtualAddress) {
      Fail(What, "the word at RVA " + HexText(R.Rva) + " points to RVA " + HexText(Target) +
                     ", into the base relocation table's section, which the fold removes");
    }
    Relocated.push_back(R.Rva - Delta);
  }
  std::sort(Relocated.begin(), Relocated.end());
  for (std::size_t I = 1; I < Relocated.size(); I++) {
    // Each word is moved once, by reading and writing it whole.
    if (Relocated[I] - Relocated[I - 1] < Width) {
      Fail(What, Kind + " relocations at RVA " + HexText(Relocated[I - 1] + Delta) + " and " +
                     HexText(Relocated[I] + Delta) + " repeat or overlap: a word would move twice");
    }
  }
  Bytes Table;
  for (std::size_t I = 0; I < Relocated.size();) {
    const std::uint32_t Page = Relocated[I] & ~0xFFFu;
    const std::size_t At = Table.size();
    Table.resize(At + kRelocBlockHeaderSize);
    bytes::WriteLe32(Table, At, Page);
    for (; I < Relocated.size() && (Relocated[I] & ~0xFFFu) == Page; I++) {
      Table.push_back(static_cast<std::uint8_t>(Relocated[I] & 0xFF));
      Table.push_back(static_cast<std::uint8_t>(H.AddressRelocationType() << 4 | (Relocated[I] >> 8 & 0x0F)));
    }
    if ((Table.size() - At) % 4 != 0) Table.resize(Table.size() + 2);  // ABSOLUTE padding
    bytes::WriteLe32(Table, At + 4, static_cast<std::uint32_t>(Table.size() - At));
  }

  // The sections' new sizes: only the table's may change.
  std::vector<Pe32Section> Sections = H.Sections;
  for (Pe32Section &S : Sections) {
    S.VirtualAddress -= Delta;
    S.PointerToRawData -= Delta;
  }
  const std::uint32_t OldTableRaw = Last.SizeOfRawData;
  std::uint32_t TableRva = Sections.back().VirtualAddress;
  std::uint32_t OldHostRaw = 0;
  if (Fold) {
    Sections.pop_back();
    Pe32Section &Host = Sections.back();
    OldHostRaw = Host.SizeOfRawData;
    TableRva = Host.VirtualAddress + AlignUp(Host.VirtualSize, 4);  // a block starts on 32 bits
    Host.VirtualSize = TableRva + static_cast<std::uint32_t>(Table.size()) - Host.VirtualAddress;
    Host.SizeOfRawData = AlignUp(Host.VirtualSize, Alignment);
  } else if (Dir.Size != 0) {
    Sections.back().VirtualSize = static_cast<std::uint32_t>(Table.size());
    Sections.back().SizeOfRawData = AlignUp(static_cast<std::uint32_t>(Table.size()), Alignment);
  }
  const Pe32Section &NewLast = Sections.back();
  const std::uint32_t ImageEnd =
      NewLast.VirtualAddress + AlignUp(std::max(NewLast.VirtualSize, NewLast.SizeOfRawData), Alignment);

  Bytes Out(NewLast.PointerToRawData + NewLast.SizeOfRawData, 0);
  // MS-DOS header: the PE header follows it; its own image is the header alone.
  std::copy(Image.begin(), Image.begin() + kDosHeaderSize, Out.begin());
  bytes::WriteLe16(Out, 2, static_cast<std::uint16_t>(kDosHeaderSize));  // e_cblp: bytes in the last page
  bytes::WriteLe32(Out, kDosLfanew, kDosHeaderSize);
  std::copy(Image.begin() + H.PeHeaderOffset, Image.begin() + Coff + kCoffHeaderSize, Out.begin() + kDosHeaderSize);
  const std::uint32_t NewCoff = kDosHeaderSize + 4;
  bytes::WriteLe16(Out, NewCoff + 2, static_cast<std::uint16_t>(Count));  // NumberOfSections
  bytes::WriteLe16(Out, NewCoff + 16, static_cast<std::uint16_t>(OptionalSize));
  const std::uint32_t Opt = NewCoff + kCoffHeaderSize;
  std::copy(Image.begin() + H.OptionalHeaderOffset, Image.begin() + H.OptionalHeaderOffset + Fixed, Out.begin() + Opt);
  const auto Move = [&](std::uint32_t Field) {
    const std::uint32_t Rva = bytes::ReadLe32(Out, Opt + Field);
    if (Rva >= First) bytes::WriteLe32(Out, Opt + Field, Rva - Delta);
  };
  Move(16);                       // AddressOfEntryPoint
  Move(20);                       // BaseOfCode
  if (!H.IsPe32Plus()) Move(24);  // BaseOfData; PE32+ has ImageBase's upper half there
  // SizeOfCode and SizeOfInitializedData: the table's raw bytes leave the
  // data's sum; folded, the host section's growth joins the sum of its kind.
  const std::uint32_t TableRawNow = Fold ? 0 : NewLast.SizeOfRawData;
  bytes::WriteLe32(Out, Opt + 8, bytes::ReadLe32(Out, Opt + 8) - OldTableRaw + TableRawNow);
  if (Fold) {
    const std::uint32_t Sum = NewLast.Characteristics & kPe32ScnCode ? 4 : 8;
    bytes::WriteLe32(Out, Opt + Sum, bytes::ReadLe32(Out, Opt + Sum) - OldHostRaw + NewLast.SizeOfRawData);
  }
  bytes::WriteLe32(Out, Opt + 56, ImageEnd);            // SizeOfImage
  bytes::WriteLe32(Out, Opt + 60, NewFirst);            // SizeOfHeaders
  bytes::WriteLe32(Out, Opt + Fixed - 4, Directories);  // NumberOfRvaAndSizes
  if (Dir.Size != 0) {
    bytes::WriteLe32(Out, Opt + Fixed + 8 * kPe32DirBaseReloc, TableRva);
    bytes::WriteLe32(Out, Opt + Fixed + 8 * kPe32DirBaseReloc + 4, static_cast<std::uint32_t>(Table.size()));
  }
  const std::uint32_t NewTable = Opt + OptionalSize;
  for (std::uint32_t I = 0; I < Count; I++) {
    const std::uint32_t At = NewTable + kSectionHeaderSize * I;
    std::copy(Image.begin() + SectionTable + kSectionHeaderSize * I,
              Image.begin() + SectionTable + kSectionHeaderSize * (I + 1), Out.begin() + At);
    bytes::WriteLe32(Out, At + 8, Sections[I].VirtualSize);
    bytes::WriteLe32(Out, At + 12, Sections[I].VirtualAddress);
    bytes::WriteLe32(Out, At + 16, Sections[I].SizeOfRawData);
    bytes::WriteLe32(Out, At + 20, Sections[I].PointerToRawData);
  }

  // The sections' bytes, then the words that hold addresses, then the new table.
  for (std::uint32_t I = 0; I + (Dir.Size != 0 && !Fold ? 1 : 0) < Count; I++) {
    const Pe32Section &S = H.Sections[I];
    std::copy(Image.begin() + S.PointerToRawData, Image.begin() + S.PointerToRawData + S.SizeOfRawData,
              Out.begin() + Sections[I].PointerToRawData);
  }
  for (std::uint32_t Rva : Relocated) bytes::WriteLe(Out, Rva, Width, bytes::ReadLe(Out, Rva, Width) - Delta);
  if (Dir.Size != 0) std::copy(Table.begin(), Table.end(), Out.begin() + TableRva);  // its RVA is its file offset
  return Out;
}

void RequireExecuteInPlace(const Pe32Headers &Headers, const std::string &What) {
  std::uint32_t FirstSection = UINT32_MAX;
  for (std::size_t I = 0; I < Headers.Sections.size(); I++) {
    const Pe32Section &S = Headers.Sections[I];
    if (S.PointerToRawData != S.VirtualAddress) {
      Fail(What, "not executable in place: " + SectionLabel(I, S) + " has RVA " + HexText(S.VirtualAddress) +
                     " but lies at file offset " + HexText(S.PointerToRawData));
    }
    if (S.VirtualSize > S.SizeOfRawData) {
      Fail(What, "not executable in place: " + SectionLabel(I, S) + " needs " + HexText(S.VirtualSize) +
                     " bytes in memory but has only " + HexText(S.SizeOfRawData) + " in the file");
    }
    if (S.VirtualAddress < FirstSection) FirstSection = S.VirtualAddress;
  }
  if (!Headers.Sections.empty() && Headers.SizeOfHeaders > FirstSection) {
    Fail(What, "not executable in place: SizeOfHeaders " + HexText(Headers.SizeOfHeaders) +
                   " overlaps the first section at " + HexText(FirstSection));
  }
}

void RequirePeimImage(const Pe32Headers &Headers, const std::string &What) {
  if (Headers.Machine != kPe32MachineI386 && Headers.Machine != kPe32MachineX64) {
    Fail(What, "machine " + HexText(Headers.Machine) + " is neither i386 (0x14C) nor x64 (0x8664)");
  }
  // Each machine has its one format: an i386 PE32+ or an x64 PE32 loads nowhere.
  if ((Headers.Machine == kPe32MachineX64) != Headers.IsPe32Plus()) {
    Fail(What, "machine " + HexText(Headers.Machine) + " with optional header magic " + HexText(Headers.Magic) + ": " +
                   (Headers.IsPe32Plus() ? "PE32+ is for x64 (0x8664)" : "x64 takes PE32+ (0x20B)"));
  }
  if (Headers.Subsystem != kPe32SubsystemEfiBootServiceDriver) {
    Fail(What, "subsystem " + std::to_string(Headers.Subsystem) + " is not EFI boot service driver (11)");
  }
  if (Headers.Characteristics & kPe32FileRelocsStripped) {
    Fail(What, "relocations were stripped (IMAGE_FILE_RELOCS_STRIPPED): the image cannot be placed");
  }
  if (Headers.Directory(kPe32DirImport).Size != 0 || Headers.Directory(kPe32DirIat).Size != 0 ||
      Headers.Directory(kPe32DirDelayImport).Size != 0) {
    Fail(What, "has an import table: nothing can resolve imports before memory is found");
  }
  RequireExecuteInPlace(Headers, What);
  const Pe32Section *Entry = Headers.SectionAt(Headers.AddressOfEntryPoint);
  if (Entry == nullptr || !(Entry->Characteristics & kPe32ScnMemExecute)) {
    Fail(What, "entry point " + HexText(Headers.AddressOfEntryPoint) + " is not inside an executable section");
  }
}

std::uint32_t Pe32SectionAlignment(std::span<const std::uint8_t> Pe32, const std::string &What) {
  const std::uint32_t Alignment = ParsePe32(Pe32, What).SectionAlignment;
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0 || Alignment > kFfsMaxDataAlignment) {
    Fail(What, "SectionAlignment " + HexText(Alignment) + " is not a power of two up to 16 MiB");
  }
  return Alignment;
}

FfsFile PeimFile(const Bytes &Pe32, const EFI_GUID &Name) {
  const std::uint32_t Alignment = Pe32SectionAlignment(Pe32, "PE32 image");
  FfsFile File;
  File.Name = Name;
  File.Type = EFI_FV_FILETYPE_PEIM;
  // The data alignment makes any volume tool that honours it keep the image on
  // its boundary; the pad section puts it there from the data's start.
  // Files lie on 8-byte boundaries anyway, so up to 8 needs no attribute.
  File.Attributes =
      static_cast<std::uint8_t>(FFS_ATTRIB_CHECKSUM | (Alignment <= 8 ? 0 : FfsDataAlignmentAttributes(Alignment)));
  // Written the way a finished file stands in a volume: constructed, header and data valid.
  File.State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  File.Sections.push_back(Section{EFI_SECTION_PEI_DEPEX, Bytes{kDepexTrue, kDepexEnd}});
  // Body offsets: the depex takes 0..5, the next section starts at 8.
  constexpr std::uint32_t kAfterDepex = 8;
  const std::uint32_t Pe32Header = Pe32.size() + sizeof(EFI_COMMON_SECTION_HEADER) >= SECTION_SIZE_EXTENDED
                                       ? sizeof(EFI_COMMON_SECTION_HEADER2)
                                       : sizeof(EFI_COMMON_SECTION_HEADER);
  std::uint32_t Pad = (Alignment - (kAfterDepex + Pe32Header) % Alignment) % Alignment;
  if (Pad != 0 && Pad < sizeof(EFI_COMMON_SECTION_HEADER)) Pad += Alignment;  // room for the pad's header
  if (Pad != 0) {
    File.Sections.push_back(Section{EFI_SECTION_RAW, Bytes(Pad - sizeof(EFI_COMMON_SECTION_HEADER), 0)});
  }
  File.Sections.push_back(Section{EFI_SECTION_PE32, Pe32});
  return File;
}

std::uint32_t Pe32SectionAddress(const FfsFile &File, const FileLayout &Placed, const std::string &What) {
  if (Placed.Sections.size() != File.Sections.size()) {
    Fail(What, "layout lists " + std::to_string(Placed.Sections.size()) + " sections, the file has " +
                   std::to_string(File.Sections.size()));
  }
  for (std::size_t I = 0; I < File.Sections.size(); I++) {
    if (File.Sections[I].Type == EFI_SECTION_PE32) return Placed.Sections[I].DataAddress;
  }
  Fail(What, "has no PE32 section");
}

namespace {

// The PE32 section of File, or BuildError naming What.
Section &Pe32Of(FfsFile &File, const std::string &What) {
  for (Section &S : File.Sections) {
    if (S.Type == EFI_SECTION_PE32) return S;
  }
  Fail(What, "has no PE32 section");
}

// Rebases the image in Pe32 to Address after checking that it can execute
// there in place: file offsets equal to RVAs, and Address a multiple of its
// SectionAlignment, which loaders of execute-in-place images insist on.
void RebaseInPlace(Section &Pe32, std::uint32_t Address, const std::string &What) {
  const std::string ImageWhat = What + ": PE32 image";
  const Pe32Headers Headers = ParsePe32(Pe32.Data, ImageWhat);
  RequireExecuteInPlace(Headers, ImageWhat);
  const std::uint32_t Alignment = Pe32SectionAlignment(Pe32.Data, ImageWhat);
  if (Address % Alignment != 0) {
    Fail(ImageWhat, "would lie at " + HexText(Address) + ", which is not a multiple of its SectionAlignment " +
                        HexText(Alignment) + " (a real PEI core skips such a PEIM before memory); make the file with " +
                        "PeimFile and leave its offset to the builder");
  }
  Pe32.Data = RebasePe32(Pe32.Data, Address, ImageWhat);
}

}  // namespace

Bytes PlacePeim(Volume &V, std::size_t FileIndex) {
  const std::string What = "volume at " + HexText(V.Base) + ": file " + std::to_string(FileIndex);
  if (FileIndex >= V.Files.size()) {
    Fail(What, "does not exist (the volume has " + std::to_string(V.Files.size()) + " files)");
  }
  FfsFile &File = V.Files[FileIndex];
  Section &Pe32 = Pe32Of(File, What);
  const std::string ImageWhat = What + ": PE32 image";
  RequireExecuteInPlace(ParsePe32(Pe32.Data, ImageWhat), ImageWhat);

  // Lay the volume out alone in the smallest window that holds it: rebasing
  // keeps every size, and where a file lands (pad files included) depends only
  // on the files before it, so the real image puts the file at the same address.
  const std::uint64_t Span = (0x100000000ull - V.Base + 0xFFF) & ~0xFFFull;
  if (V.Base == 0 || Span > 0xFFFFFFFFull) Fail(What, "the volume's base " + HexText(V.Base) + " is no flash address");
  Image Scratch(static_cast<std::uint32_t>(Span));
  const VolumeLayout Layout = Scratch.AddVolume(V);
  const std::uint32_t Address = Pe32SectionAddress(File, Layout.Files.at(FileIndex), What);
  RebaseInPlace(Pe32, Address, What);
  return Pe32.Data;
}

PlacedFile PlaceFileAt(FfsFile File, std::uint32_t VolumeBase, std::uint64_t Next, bool ErasePolarity,
                       const std::string &What) {
  PlacedFile Out;
  const std::uint32_t HeaderSize = FileLayoutAt(File, 0, What).HeaderSize;
  const AlignedOffset Aligned = AlignFileData(Next, HeaderSize, FfsDataAlignment(File.Attributes), What);
  if (VolumeBase + Aligned.Offset > 0xFFFFFFFFull) Fail(What, "would lie past 4 GiB");
  Out.PadSize = Aligned.PadSize;
  Out.FileOffset = Aligned.Offset;
  if (Aligned.PadSize != 0) Out.Data = FileBytes(PadFile(Aligned.PadSize, ErasePolarity), ErasePolarity, What);
  for (Section &S : File.Sections) {
    if (S.Type != EFI_SECTION_PE32) continue;
    const FileLayout Placed = FileLayoutAt(File, static_cast<std::uint32_t>(VolumeBase + Aligned.Offset), What);
    Out.Pe32Address = Pe32SectionAddress(File, Placed, What);
    RebaseInPlace(S, Out.Pe32Address, What);
    break;
  }
  const Bytes FB = FileBytes(File, ErasePolarity, What);
  Out.Data.insert(Out.Data.end(), FB.begin(), FB.end());
  return Out;
}

}  // namespace portolan::image
