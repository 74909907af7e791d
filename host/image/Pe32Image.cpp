// SPDX-License-Identifier: Apache-2.0
#include "image/Pe32Image.h"

#include <algorithm>

#include "bytes/LittleEndian.h"
#include "image/Pe32Layout.h"
#include "text/HexText.h"

namespace portolan::image {

using text::HexText;
using namespace pe32;

namespace {

// Where ImageBase lies: PE32, PE32+.
constexpr std::uint32_t kOptImageBase = 28;
// Eight bytes wide here against four in PE32, so ImageBase ends at offset 32 in both formats. That
// is why ParsePe32 can read SectionAlignment and the fields after it at the same offsets without
// testing the format.
constexpr std::uint32_t kOptPlusImageBase = 24;
constexpr std::uint32_t kMaxDirectories = 16;

std::uint32_t ImageBaseField(const Pe32Headers &H) { return H.IsPe32Plus() ? kOptPlusImageBase : kOptImageBase; }

}  // namespace

// An index past the directories the image declares gives a zero entry, so callers can test Size !=
// 0 without looking at the count first.
Pe32DataDirectory Pe32Headers::Directory(unsigned Index) const {
  return Index < DataDirectories.size() ? DataDirectories[Index] : Pe32DataDirectory{};
}

// The first match in table order wins. The pointer refers into Sections, so it lasts only as long
// as these headers and their section list stay unchanged.
const Pe32Section *Pe32Headers::SectionAt(std::uint32_t Rva) const {
  for (const Pe32Section &S : Sections) {
    // A section header with VirtualSize 0 is measured by its raw size instead; otherwise no RVA
    // could ever fall inside it.
    std::uint32_t Span = S.VirtualSize != 0 ? S.VirtualSize : S.SizeOfRawData;
    // Comparing the distance from the start, rather than start plus span, keeps a section near the
    // top of the 32-bit range from wrapping.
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

// Reads the headers in file order and checks each range against the file size before reading it.
// Sizes and raw data ranges are verified here; machine, subsystem and the layout in memory are
// left to RequirePeimImage and RequireExecuteInPlace, and the directories' contents to their
// readers.
Pe32Headers ParsePe32(std::span<const std::uint8_t> Image, const std::string &What) {
  const std::uint64_t Size = Image.size();
  if (Size < kDosHeaderSize) {
    Fail(What, HexText(Size) + " bytes are too short for an MS-DOS header (0x40 bytes)");
  }
  if (Image[0] != 'M' || Image[1] != 'Z') Fail(What, "no \"MZ\" signature at offset 0x0");

  // Offsets are kept in 32 bits from here on, so this bound is what makes the narrowing casts
  // below lossless.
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
  // The magic alone is read first, because it decides how long the fixed part must be.
  if (!Inside(Opt, 2, Size))
    Fail(What, "optional header at " + HexText(Opt) + " lies past the end (" + HexText(Size) + ")");
  H.Magic = bytes::ReadLe16(Image, Opt);
  if (H.Magic != kPe32Magic && H.Magic != kPe32PlusMagic) {
    Fail(What, "optional header magic " + HexText(H.Magic) + " at offset " + HexText(Opt) +
                   " is neither PE32 (0x10B) nor PE32+ (0x20B)");
  }
  // The fixed part runs through NumberOfRvaAndSizes, its last four bytes: 96 bytes in PE32, with
  // the count at 92, and 112 in PE32+, with the count at 108.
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
  // The directories must fit the declared header size, not merely the file. A PE32 header of 0xE0
  // (224) bytes holds exactly 96 + 8 * 16, the full sixteen.
  if (NumberOfRvaAndSizes > kMaxDirectories || Fixed + 8ull * NumberOfRvaAndSizes > SizeOfOptionalHeader) {
    Fail(What, "NumberOfRvaAndSizes " + std::to_string(NumberOfRvaAndSizes) + " at offset " + HexText(Opt + Fixed - 4) +
                   " does not fit the optional header of " + HexText(SizeOfOptionalHeader) + " bytes");
  }
  for (std::uint32_t I = 0; I < NumberOfRvaAndSizes; I++) {
    H.DataDirectories.push_back(
        {bytes::ReadLe32(Image, Opt + Fixed + 8 * I), bytes::ReadLe32(Image, Opt + Fixed + 8 * I + 4)});
  }

  // The section table starts where SizeOfOptionalHeader says the optional header ends, which may
  // be further on than the last directory.
  const std::uint64_t Table = static_cast<std::uint64_t>(Opt) + SizeOfOptionalHeader;
  if (!Inside(Table, static_cast<std::uint64_t>(kSectionHeaderSize) * NumberOfSections, Size)) {
    Fail(What, "section table of " + std::to_string(NumberOfSections) + " entries at offset " + HexText(Table) +
                   " runs past the end (" + HexText(Size) + ")");
  }
  for (std::uint32_t I = 0; I < NumberOfSections; I++) {
    const std::uint32_t At = static_cast<std::uint32_t>(Table + kSectionHeaderSize * I);
    Pe32Section S;
    // A name that fills all eight bytes has no terminating zero, so the count bounds the loop as
    // well.
    for (std::uint32_t C = 0; C < 8 && Image[At + C] != 0; C++) S.Name.push_back(static_cast<char>(Image[At + C]));
    S.VirtualSize = bytes::ReadLe32(Image, At + 8);
    S.VirtualAddress = bytes::ReadLe32(Image, At + 12);
    S.SizeOfRawData = bytes::ReadLe32(Image, At + 16);
    S.PointerToRawData = bytes::ReadLe32(Image, At + 20);
    S.Characteristics = bytes::ReadLe32(Image, At + 36);
    // A section without raw data may carry any file pointer, so PointerToRawData is only known to
    // be in range when SizeOfRawData is not 0.
    if (S.SizeOfRawData != 0 && !Inside(S.PointerToRawData, S.SizeOfRawData, Size)) {
      Fail(What, SectionLabel(I, S) + ": raw data " + HexText(S.PointerToRawData) + "+" + HexText(S.SizeOfRawData) +
                     " runs past the end (" + HexText(Size) + ")");
    }
    H.Sections.push_back(std::move(S));
  }
  return H;
}

// The whole range must lie in the headers or in one section's raw data; one that spans two
// sections is refused even if they adjoin. With a section at RVA 0x1000 and file offset 0x400, RVA
// 0x1010 gives 0x410. Memory past the raw data has no file offset and fails too.
std::uint32_t Pe32FileOffset(const Pe32Headers &Headers, std::uint32_t Rva, std::uint32_t Length,
                             const std::string &What) {
  // ParsePe32 does not hold SizeOfHeaders against the file size, so the smaller of the two counts.
  const std::uint32_t Headed = std::min(Headers.SizeOfHeaders, Headers.FileSize);
  if (Inside(Rva, Length, Headed) && Headed != 0) return Rva;
  for (const Pe32Section &S : Headers.Sections) {
    if (Rva >= S.VirtualAddress && Inside(Rva - S.VirtualAddress, Length, S.SizeOfRawData)) {
      return S.PointerToRawData + (Rva - S.VirtualAddress);
    }
  }
  Fail(What, "RVA " + HexText(Rva) + "+" + HexText(Length) + " is not backed by file data of any section");
}

// Flattens the blocks into one list in table order. Nothing is sorted, repeated entries stay, and
// types other than ABSOLUTE pass through unchecked, so callers run RequireAddressRelocation on
// each entry before using it.
std::vector<Pe32Relocation> Pe32Relocations(std::span<const std::uint8_t> Image, const Pe32Headers &Headers,
                                            const std::string &What) {
  std::vector<Pe32Relocation> Relocations;
  const Pe32DataDirectory Dir = Headers.Directory(kPe32DirBaseReloc);
  if (Dir.Size == 0) return Relocations;
  const std::string Where =
      What + ": base relocation directory " + HexText(Dir.VirtualAddress) + "+" + HexText(Dir.Size);
  std::uint32_t Table = 0;
  // The error is thrown again so that the message names the relocation directory rather than a
  // bare RVA.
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
    // The lower bound also guarantees progress: a block size of 0 would leave Offset where it is
    // and the loop would not end. An even size keeps the last two-byte entry inside its block.
    if (BlockSize < kRelocBlockHeaderSize || BlockSize % 2 != 0 || BlockSize > Dir.Size - Offset) {
      throw BuildError(Where + ": block at directory offset " + HexText(Offset) + " (page " + HexText(PageRva) +
                       ") has size " + HexText(BlockSize) + ", which is below 8, odd, or past the directory's end");
    }
    for (std::uint32_t E = kRelocBlockHeaderSize; E < BlockSize; E += 2) {
      // The top four bits are the type, the low twelve the offset in the page: entry 0x3A10 in the
      // block for page 0x2000 is type 3 at RVA 0x2A10.
      const std::uint16_t Entry = bytes::ReadLe16(Image, Table + Offset + E);
      const std::uint8_t Type = static_cast<std::uint8_t>(Entry >> 12);
      if (Type == kPe32RelAbsolute) continue;  // padding that keeps blocks 32-bit aligned
      Relocations.push_back({PageRva + (Entry & 0x0FFFu), Type});
    }
    Offset += BlockSize;
  }
  return Relocations;
}

// Works on a copy. Section positions and RVAs stay as they are; only the relocated words and the
// ImageBase field change.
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
  // Moving down makes this wrap, and the addition below wraps back: from 0x400000 to 0x300000, a
  // word of 0x401234 becomes 0x301234.
  const std::uint64_t Delta = NewBase - Headers.ImageBase;

  Bytes Out(Image.begin(), Image.end());
  for (const Pe32Relocation &R : Relocations) {
    RequireAddressRelocation(Headers, R, What);
    // Only a section's bytes hold addresses: a word in the headers is a field
    // the loader reads (a section's PointerToRawData, say), which moving breaks.
    const auto In = std::find_if(Headers.Sections.begin(), Headers.Sections.end(), [&](const Pe32Section &S) {
      // The word must lie whole within one section's raw data. Pe32FileOffset would not do here,
      // since it accepts RVAs in the headers as well.
      return R.Rva >= S.VirtualAddress && Inside(R.Rva - S.VirtualAddress, Width, S.SizeOfRawData);
    });
    if (In == Headers.Sections.end()) {
      Fail(What, RelocationName(Headers) + " relocation at RVA " + HexText(R.Rva) +
                     " does not lie in the file data of a section");
    }
    const std::uint32_t At = In->PointerToRawData + (R.Rva - In->VirtualAddress);
    bytes::WriteLe(Out, At, Width, (bytes::ReadLe(Out, At, Width) + Delta) & Mask);
  }
  // The field must agree with the words just moved, as a later rebase takes its delta from it.
  bytes::WriteLe(Out, Headers.OptionalHeaderOffset + ImageBaseField(Headers), Width, NewBase);
  return Out;
}

// Such an image runs from its file bytes with no loader to copy sections, so each RVA must equal
// its file offset.
void RequireExecuteInPlace(const Pe32Headers &Headers, const std::string &What) {
  std::uint32_t FirstSection = UINT32_MAX;
  for (std::size_t I = 0; I < Headers.Sections.size(); I++) {
    const Pe32Section &S = Headers.Sections[I];
    if (S.PointerToRawData != S.VirtualAddress) {
      Fail(What, "not executable in place: " + SectionLabel(I, S) + " has RVA " + HexText(S.VirtualAddress) +
                     " but lies at file offset " + HexText(S.PointerToRawData));
    }
    // Nobody would zero the missing tail: a VirtualSize of 0x250 over 0x200 raw bytes would find
    // 0x50 bytes of whatever comes next.
    if (S.VirtualSize > S.SizeOfRawData) {
      Fail(What, "not executable in place: " + SectionLabel(I, S) + " needs " + HexText(S.VirtualSize) +
                     " bytes in memory but has only " + HexText(S.SizeOfRawData) + " in the file");
    }
    // Sections may be listed in any order here, so the lowest address is sought rather than taken
    // from the first entry.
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
  // The check above has put the headers below every section and each section's memory within its
  // raw data. An entry point in the headers is therefore in no section, and one that is found has
  // file bytes behind it.
  const Pe32Section *Entry = Headers.SectionAt(Headers.AddressOfEntryPoint);
  if (Entry == nullptr || !(Entry->Characteristics & kPe32ScnMemExecute)) {
    Fail(What, "entry point " + HexText(Headers.AddressOfEntryPoint) + " is not inside an executable section");
  }
}

}  // namespace portolan::image
