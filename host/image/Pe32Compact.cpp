// SPDX-License-Identifier: Apache-2.0
#include "image/Pe32Compact.h"

#include <algorithm>
#include <vector>

#include "bytes/LittleEndian.h"
#include "image/Pe32Image.h"
#include "image/Pe32Layout.h"
#include "text/HexText.h"

namespace portolan::image {

using namespace pe32;
using text::HexText;

namespace {

// Where the copy's headers end and how far every section moves down.
struct CompactPlan {
  bool Fold = false;              // the table joins the section before its own, whose header goes
  std::uint32_t Directories = 0;  // NumberOfRvaAndSizes kept: up to the base relocation table's
  std::uint32_t First = 0;        // the first section's RVA, which is also its file offset
  std::uint32_t Count = 0;        // section headers the copy has
  std::uint32_t OptionalSize = 0;
  std::uint32_t NewFirst = 0;  // the copy's SizeOfHeaders, where its first section starts
  std::uint32_t Delta = 0;     // First - NewFirst
};

// The copy's sections: each moved down by the plan's Delta, the table's (or,
// folded, the one that takes the table in) sized for the new table.
struct CompactSections {
  std::vector<Pe32Section> Sections;
  std::uint32_t TableRva = 0;
  std::uint32_t OldHostRaw = 0;  // folded: the raw size of the section that takes the table in, before
};

std::uint32_t SectionTableOffset(std::span<const std::uint8_t> Image, const Pe32Headers &H) {
  return H.OptionalHeaderOffset + bytes::ReadLe16(Image, H.PeHeaderOffset + 4 + 16);  // + SizeOfOptionalHeader
}

// Refuses an image in which something the move leaves where it is (a file
// offset, a directory, a checksum, bytes after the sections) would go stale;
// returns how many data directories the copy keeps.
std::uint32_t RequireMovable(std::span<const std::uint8_t> Image, const Pe32Headers &H, const std::string &What) {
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
  const std::uint32_t SectionTable = SectionTableOffset(Image, H);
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
  return Directories;
}

CompactPlan PlanCompaction(const Pe32Headers &H, std::uint32_t Directories, Pe32TablePlacement Placement,
                           const std::string &What) {
  CompactPlan P;
  P.Fold = Placement == Pe32TablePlacement::InSectionBefore && H.Directory(kPe32DirBaseReloc).Size != 0;
  if (P.Fold && H.Sections.size() < 2) Fail(What, "has no section before the base relocation table's to hold it");
  P.Directories = Directories;
  P.First = H.Sections.front().VirtualAddress;
  P.Count = static_cast<std::uint32_t>(H.Sections.size()) - (P.Fold ? 1 : 0);
  P.OptionalSize = OptionalFixedSize(H) + 8 * Directories;
  const std::uint32_t Headers = kDosHeaderSize + 4 + kCoffHeaderSize + P.OptionalSize + kSectionHeaderSize * P.Count;
  P.NewFirst = AlignUp(Headers, H.SectionAlignment);
  if (P.NewFirst > P.First)
    Fail(What, "the first section at " + HexText(P.First) + " lies inside the headers' " + HexText(Headers));
  P.Delta = P.First - P.NewFirst;
  return P;
}

// The copy's RVAs of the words that hold addresses, in order: each checked to
// lie before the table and point into the sections, and to move once.
std::vector<std::uint32_t> MovedWords(std::span<const std::uint8_t> Image, const Pe32Headers &H, const CompactPlan &P,
                                      const std::string &What) {
  const Pe32Section &Last = H.Sections.back();
  const unsigned Width = H.AddressWidth();
  const std::string Kind = RelocationName(H);
  std::vector<std::uint32_t> Relocated;
  for (const Pe32Relocation &R : Pe32Relocations(Image, H, What)) {
    RequireAddressRelocation(H, R, What);
    if (R.Rva < P.First || R.Rva >= Last.VirtualAddress || !Inside(R.Rva, Width, Last.VirtualAddress)) {
      Fail(What, Kind + " relocation at RVA " + HexText(R.Rva) + " lies outside the sections before the table");
    }
    static_cast<void>(Pe32FileOffset(H, R.Rva, Width, What));  // backed by file data
    const std::uint64_t Target = bytes::ReadLe(Image, R.Rva, Width) - H.ImageBase;
    if (Target < P.First || Target > H.SizeOfImage) {
      Fail(What, "the word at RVA " + HexText(R.Rva) + " points to RVA " + HexText(Target) + ", outside the sections");
    }
    if (P.Fold && Target >= Last.VirtualAddress) {
      Fail(What, "the word at RVA " + HexText(R.Rva) + " points to RVA " + HexText(Target) +
                     ", into the base relocation table's section, which the fold removes");
    }
    Relocated.push_back(R.Rva - P.Delta);
  }
  std::sort(Relocated.begin(), Relocated.end());
  for (std::size_t I = 1; I < Relocated.size(); I++) {
    // Each word is moved once, by reading and writing it whole.
    if (Relocated[I] - Relocated[I - 1] < Width) {
      Fail(What, Kind + " relocations at RVA " + HexText(Relocated[I - 1] + P.Delta) + " and " +
                     HexText(Relocated[I] + P.Delta) + " repeat or overlap: a word would move twice");
    }
  }
  return Relocated;
}

// A base relocation table of Type entries for the sorted Words: blocks in page
// order, each padded to 32 bits with an ABSOLUTE entry.
Bytes RelocationTable(const std::vector<std::uint32_t> &Words, std::uint8_t Type) {
  Bytes Table;
  for (std::size_t I = 0; I < Words.size();) {
    const std::uint32_t Page = Words[I] & ~0xFFFu;
    const std::size_t At = Table.size();
    Table.resize(At + kRelocBlockHeaderSize);
    bytes::WriteLe32(Table, At, Page);
    for (; I < Words.size() && (Words[I] & ~0xFFFu) == Page; I++) {
      Table.push_back(static_cast<std::uint8_t>(Words[I] & 0xFF));
      Table.push_back(static_cast<std::uint8_t>(Type << 4 | (Words[I] >> 8 & 0x0F)));
    }
    if ((Table.size() - At) % 4 != 0) Table.resize(Table.size() + 2);  // ABSOLUTE padding
    bytes::WriteLe32(Table, At + 4, static_cast<std::uint32_t>(Table.size() - At));
  }
  return Table;
}

CompactSections MoveSections(const Pe32Headers &H, const CompactPlan &P, std::uint32_t TableSize) {
  CompactSections C;
  C.Sections = H.Sections;
  for (Pe32Section &S : C.Sections) {
    S.VirtualAddress -= P.Delta;
    S.PointerToRawData -= P.Delta;
  }
  // Only the table's size may change.
  C.TableRva = C.Sections.back().VirtualAddress;
  if (P.Fold) {
    C.Sections.pop_back();
    Pe32Section &Host = C.Sections.back();
    C.OldHostRaw = Host.SizeOfRawData;
    C.TableRva = Host.VirtualAddress + AlignUp(Host.VirtualSize, 4);  // a block starts on 32 bits
    Host.VirtualSize = C.TableRva + TableSize - Host.VirtualAddress;
    Host.SizeOfRawData = AlignUp(Host.VirtualSize, H.SectionAlignment);
  } else if (H.Directory(kPe32DirBaseReloc).Size != 0) {
    C.Sections.back().VirtualSize = TableSize;
    C.Sections.back().SizeOfRawData = AlignUp(TableSize, H.SectionAlignment);
  }
  return C;
}

// The copy, its headers written and its sections' bytes still zero.
Bytes CompactHeaders(std::span<const std::uint8_t> Image, const Pe32Headers &H, const CompactPlan &P,
                     const CompactSections &C, std::uint32_t TableSize) {
  const Pe32Section &NewLast = C.Sections.back();
  const std::uint32_t Alignment = H.SectionAlignment;
  const std::uint32_t ImageEnd =
      NewLast.VirtualAddress + AlignUp(std::max(NewLast.VirtualSize, NewLast.SizeOfRawData), Alignment);
  const std::uint32_t Coff = H.PeHeaderOffset + 4;
  const std::uint32_t Fixed = OptionalFixedSize(H);

  Bytes Out(NewLast.PointerToRawData + NewLast.SizeOfRawData, 0);
  // MS-DOS header: the PE header follows it; its own image is the header alone.
  std::copy(Image.begin(), Image.begin() + kDosHeaderSize, Out.begin());
  bytes::WriteLe16(Out, 2, static_cast<std::uint16_t>(kDosHeaderSize));  // e_cblp: bytes in the last page
  bytes::WriteLe32(Out, kDosLfanew, kDosHeaderSize);
  std::copy(Image.begin() + H.PeHeaderOffset, Image.begin() + Coff + kCoffHeaderSize, Out.begin() + kDosHeaderSize);
  const std::uint32_t NewCoff = kDosHeaderSize + 4;
  bytes::WriteLe16(Out, NewCoff + 2, static_cast<std::uint16_t>(P.Count));  // NumberOfSections
  bytes::WriteLe16(Out, NewCoff + 16, static_cast<std::uint16_t>(P.OptionalSize));
  const std::uint32_t Opt = NewCoff + kCoffHeaderSize;
  std::copy(Image.begin() + H.OptionalHeaderOffset, Image.begin() + H.OptionalHeaderOffset + Fixed, Out.begin() + Opt);
  const auto Move = [&](std::uint32_t Field) {
    const std::uint32_t Rva = bytes::ReadLe32(Out, Opt + Field);
    if (Rva >= P.First) bytes::WriteLe32(Out, Opt + Field, Rva - P.Delta);
  };
  Move(16);                       // AddressOfEntryPoint
  Move(20);                       // BaseOfCode
  if (!H.IsPe32Plus()) Move(24);  // BaseOfData; PE32+ has ImageBase's upper half there
  // SizeOfCode and SizeOfInitializedData: the table's raw bytes leave the
  // data's sum; folded, the host section's growth joins the sum of its kind.
  const std::uint32_t OldTableRaw = H.Sections.back().SizeOfRawData;
  const std::uint32_t TableRawNow = P.Fold ? 0 : NewLast.SizeOfRawData;
  bytes::WriteLe32(Out, Opt + 8, bytes::ReadLe32(Out, Opt + 8) - OldTableRaw + TableRawNow);
  if (P.Fold) {
    const std::uint32_t Sum = NewLast.Characteristics & kPe32ScnCode ? 4 : 8;
    bytes::WriteLe32(Out, Opt + Sum, bytes::ReadLe32(Out, Opt + Sum) - C.OldHostRaw + NewLast.SizeOfRawData);
  }
  bytes::WriteLe32(Out, Opt + 56, ImageEnd);              // SizeOfImage
  bytes::WriteLe32(Out, Opt + 60, P.NewFirst);            // SizeOfHeaders
  bytes::WriteLe32(Out, Opt + Fixed - 4, P.Directories);  // NumberOfRvaAndSizes
  if (H.Directory(kPe32DirBaseReloc).Size != 0) {
    bytes::WriteLe32(Out, Opt + Fixed + 8 * kPe32DirBaseReloc, C.TableRva);
    bytes::WriteLe32(Out, Opt + Fixed + 8 * kPe32DirBaseReloc + 4, TableSize);
  }
  const std::uint32_t SectionTable = SectionTableOffset(Image, H);
  const std::uint32_t NewTable = Opt + P.OptionalSize;
  for (std::uint32_t I = 0; I < P.Count; I++) {
    const std::uint32_t At = NewTable + kSectionHeaderSize * I;
    std::copy(Image.begin() + SectionTable + kSectionHeaderSize * I,
              Image.begin() + SectionTable + kSectionHeaderSize * (I + 1), Out.begin() + At);
    bytes::WriteLe32(Out, At + 8, C.Sections[I].VirtualSize);
    bytes::WriteLe32(Out, At + 12, C.Sections[I].VirtualAddress);
    bytes::WriteLe32(Out, At + 16, C.Sections[I].SizeOfRawData);
    bytes::WriteLe32(Out, At + 20, C.Sections[I].PointerToRawData);
  }
  return Out;
}

}  // namespace

Bytes CompactPe32Headers(std::span<const std::uint8_t> Image, const std::string &What, Pe32TablePlacement Placement) {
  const Pe32Headers H = ParsePe32(Image, What);
  const CompactPlan P = PlanCompaction(H, RequireMovable(Image, H, What), Placement, What);
  const std::vector<std::uint32_t> Moved = MovedWords(Image, H, P, What);
  const Bytes Table = RelocationTable(Moved, H.AddressRelocationType());
  const auto TableSize = static_cast<std::uint32_t>(Table.size());
  const CompactSections C = MoveSections(H, P, TableSize);
  Bytes Out = CompactHeaders(Image, H, P, C, TableSize);

  // The sections' bytes, then the words that hold addresses, then the new table.
  const bool HasTable = H.Directory(kPe32DirBaseReloc).Size != 0;
  for (std::uint32_t I = 0; I + (HasTable && !P.Fold ? 1 : 0) < P.Count; I++) {
    const Pe32Section &S = H.Sections[I];
    std::copy(Image.begin() + S.PointerToRawData, Image.begin() + S.PointerToRawData + S.SizeOfRawData,
              Out.begin() + C.Sections[I].PointerToRawData);
  }
  const unsigned Width = H.AddressWidth();
  for (std::uint32_t Rva : Moved) bytes::WriteLe(Out, Rva, Width, bytes::ReadLe(Out, Rva, Width) - P.Delta);
  if (HasTable) std::copy(Table.begin(), Table.end(), Out.begin() + C.TableRva);  // its RVA is its file offset
  return Out;
}

}  // namespace portolan::image
