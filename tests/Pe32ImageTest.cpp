// SPDX-License-Identifier: Apache-2.0
// The PE32 and PE32+ reader and rebaser, the PEIM firmware file and its
// placement, on small images from the PE32 writer and on the firmware build's
// own outputs for IA-32 and x64.
#include <gtest/gtest.h>

#include <cstdio>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <set>
#include <string>

#include "fv/FvWalk.h"
#include "guid/KnownGuids.h"
#include "image/Pe32Compact.h"
#include "image/Pe32Image.h"
#include "fixtures/Harness.h"
#include "fixtures/Pe32Writer.h"
#include "image/PeimPlacement.h"

namespace {

using namespace portolan::image;
using portolan::testing::AsPe32Plus;
using portolan::testing::Get32;
using portolan::testing::GetWord;
using portolan::testing::Pe32Fixture;
using portolan::testing::Pe32Plan;
using portolan::testing::Set16;
using portolan::testing::Set32;
using portolan::testing::SetWord;
using portolan::testing::WritePe32;

// The two formats, each test body run over both: PE32 (IA-32), PE32+ (x64).
constexpr bool kFormats[] = {false, true};
const char *FormatName(bool Plus) { return Plus ? "PE32+" : "PE32"; }

Bytes Ramp(std::size_t Length, std::uint8_t First) {
  Bytes Data(Length);
  std::iota(Data.begin(), Data.end(), First);
  return Data;
}

// Code and data sections, with relocations in both, across two 4 KiB pages
// (so two blocks), one block needing ABSOLUTE padding.
Pe32Plan TwoPagePlan() {
  Pe32Plan Plan;
  Plan.Sections.push_back({".text", Ramp(0x1400, 0x10), kPe32ScnCode | kPe32ScnMemExecute | kPe32ScnMemRead});
  Plan.Sections.push_back({".rdata", Ramp(0x40, 0x80)});
  Plan.Relocations = {{0, 0x10}, {0, 0x3FD}, {0, 0x1100}, {1, 0x0}, {1, 0x3C}};
  return Plan;
}

// The same in either format; the last word still ends .rdata's 0x40 bytes.
Pe32Plan TwoPagePlan(bool Plus) {
  if (!Plus) return TwoPagePlan();
  Pe32Plan Plan = AsPe32Plus(TwoPagePlan());
  Plan.Relocations.back().Offset = 0x38;
  return Plan;
}

std::string BuildErrorOf(const std::function<void()> &Action) {
  try {
    Action();
  } catch (const BuildError &E) {
    return E.what();
  }
  return "";
}

// Everything but the format's own fields, alike in PE32 and PE32+.
void ExpectWriterHeaders(const Pe32Fixture &F, const Pe32Headers &H) {
  EXPECT_EQ(H.Subsystem, kPe32SubsystemEfiBootServiceDriver);
  EXPECT_EQ(H.SectionAlignment, 0x20u);
  EXPECT_EQ(H.FileAlignment, 0x20u);
  EXPECT_EQ(H.AddressOfEntryPoint, F.SectionRva[0]);
  ASSERT_EQ(H.Sections.size(), 3u);
  EXPECT_EQ(H.Sections[0].Name, ".text");
  EXPECT_EQ(H.Sections[1].Name, ".rdata");
  EXPECT_EQ(H.Sections[2].Name, ".reloc");
  EXPECT_EQ(H.Sections[1].VirtualAddress, F.SectionRva[1]);
  EXPECT_EQ(H.Sections[1].VirtualSize, 0x40u);
  EXPECT_EQ(H.Directory(kPe32DirBaseReloc).VirtualAddress, F.RelocRva);
  EXPECT_EQ(H.Directory(kPe32DirBaseReloc).Size, F.RelocSize);
  EXPECT_EQ(H.SectionAt(F.SectionRva[1] + 0x3F), &H.Sections[1]);
  EXPECT_EQ(H.SectionAt(F.SectionRva[1] + 0x40), &H.Sections[2]);
  EXPECT_EQ(H.SectionAt(F.SectionRva[0] - 1), nullptr);  // the headers belong to no section
  EXPECT_EQ(H.SectionAt(static_cast<std::uint32_t>(F.Image.size())), nullptr);
  EXPECT_NO_THROW(RequirePeimImage(H));

  const std::vector<Pe32Relocation> Relocs = Pe32Relocations(F.Image, H);
  ASSERT_EQ(Relocs.size(), F.RelocatedRva.size());  // padding left out
  std::multiset<std::uint32_t> Got, Want(F.RelocatedRva.begin(), F.RelocatedRva.end());
  for (const Pe32Relocation &R : Relocs) {
    EXPECT_EQ(R.Type, H.IsPe32Plus() ? kPe32RelDir64 : kPe32RelHighLow);
    Got.insert(R.Rva);
  }
  EXPECT_EQ(Got, Want);
}

TEST(Pe32Image, ReadsTheHeadersTheWriterLaidOut) {
  for (const bool Plus : kFormats) {
    SCOPED_TRACE(FormatName(Plus));
    Pe32Plan Plan = TwoPagePlan(Plus);
    if (Plus) Plan.ImageBase = 0x140000000ull;  // lld's x64 default, above 4 GiB
    const Pe32Fixture F = WritePe32(Plan);
    const Pe32Headers H = ParsePe32(F.Image);
    EXPECT_EQ(H.IsPe32Plus(), Plus);
    EXPECT_EQ(H.Machine, Plus ? kPe32MachineX64 : kPe32MachineI386);
    EXPECT_EQ(H.Magic, Plus ? kPe32PlusMagic : kPe32Magic);
    EXPECT_EQ(H.ImageBase, Plan.ImageBase);
    ExpectWriterHeaders(F, H);
  }
}

// Each relocated word moves by exactly the delta, modulo 2^32 in PE32 and
// 2^64 in PE32+; ImageBase follows; no other byte changes.
TEST(Pe32Image, RebaseMovesRelocatedWordsByTheDeltaAndNothingElse) {
  struct Case {
    bool Plus;
    std::uint64_t LinkedAt;
  };
  // lld links x64 images at 0x140000000: placing one moves it below 4 GiB.
  const Case Cases[] = {{false, 0x00400000}, {true, 0x00400000}, {true, 0x140000000ull}};
  for (const Case &C : Cases) {
    Pe32Plan Plan = TwoPagePlan(C.Plus);
    Plan.ImageBase = C.LinkedAt;
    const Pe32Fixture F = WritePe32(Plan);
    const unsigned Width = F.Width;
    const std::uint64_t Mask = Width == 8 ? ~0ull : 0xFFFFFFFFull;
    for (std::uint64_t NewBase : {0x00400000ull, 0xFF9B1024ull, 0x00001000ull, 0xFFFFFFFCull}) {
      SCOPED_TRACE(testing::Message() << FormatName(C.Plus) << " linked at 0x" << std::hex << C.LinkedAt
                                      << ", new base 0x" << NewBase);
      const Bytes Out = RebasePe32(F.Image, NewBase);
      ASSERT_EQ(Out.size(), F.Image.size());
      const std::uint64_t Delta = NewBase - C.LinkedAt;

      std::set<std::size_t> Changed;
      for (std::uint32_t Rva : F.RelocatedRva) {
        EXPECT_EQ(GetWord(Out, Rva, Width), (GetWord(F.Image, Rva, Width) + Delta) & Mask)
            << "word at RVA 0x" << std::hex << Rva;
        for (std::size_t I = 0; I < Width; I++) Changed.insert(Rva + I);
      }
      EXPECT_EQ(GetWord(Out, F.ImageBaseField, Width), NewBase);
      for (std::size_t I = 0; I < Width; I++) Changed.insert(F.ImageBaseField + I);
      for (std::size_t I = 0; I < Out.size(); I++) {
        if (!Changed.count(I)) {
          ASSERT_EQ(Out[I], F.Image[I]) << "byte 0x" << std::hex << I << " changed";
        }
      }
      // Rebasing is relative to the image's own base: going back restores it.
      EXPECT_EQ(RebasePe32(Out, C.LinkedAt), F.Image);
    }
  }
  // A PE32 image has 32-bit addresses only.
  const std::string Error = BuildErrorOf([] { (void)RebasePe32(WritePe32(TwoPagePlan()).Image, 1ull << 32); });
  EXPECT_NE(Error.find("a PE32 image cannot be based at 0x100000000"), std::string::npos) << Error;
}

void ExpectMalformedImagesRefused(const Pe32Fixture &Good) {
  const bool Plus = Good.Width == 8;
  const std::uint32_t Dirs = Good.Directories;
  const std::uint32_t Table = Good.SectionTable;
  const std::uint32_t Reloc = Good.RelocRva;  // file offset == RVA
  // The type that moves an address in the other format is foreign in this one.
  const std::uint16_t Foreign = Plus ? kPe32RelHighLow : kPe32RelDir64;
  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Damage;
    std::string Message;  // part of the error
  };
  const std::vector<Case> Cases = {
      {"shorter than an MS-DOS header", [](Bytes &B) { B.resize(0x3F); }, "too short for an MS-DOS header"},
      {"no MZ", [](Bytes &B) { B[0] = 'X'; }, "no \"MZ\" signature at offset 0x0"},
      {"e_lfanew past the end", [](Bytes &B) { Set32(B, 0x3C, static_cast<std::uint32_t>(B.size()) - 8); },
       "leaves no room for the PE and COFF headers"},
      {"e_lfanew near 4 GiB", [](Bytes &B) { Set32(B, 0x3C, 0xFFFFFFF0u); }, "PE header offset 0xFFFFFFF0"},
      {"no PE signature", [](Bytes &B) { B[0x41] = 'X'; }, "no \"PE\\0\\0\" signature at offset 0x40"},
      {"optional header too small", [](Bytes &B) { Set16(B, 0x40 + 4 + 16, 0x50); },
       Plus ? "below the 0x70 bytes of a PE32+" : "below the 0x60 bytes of a PE32"},
      {"too many directories", [Dirs](Bytes &B) { Set32(B, Dirs - 4, 17); }, "NumberOfRvaAndSizes 17"},
      {"section table past the end", [](Bytes &B) { Set16(B, 0x40 + 4 + 2, 0x400); }, "section table of 1024 entries"},
      {"section data past the end", [Table](Bytes &B) { Set32(B, Table + 40 + 16, 0x10000); },
       "section 1 (.rdata): raw data"},
      {"section data wraps", [Table](Bytes &B) { Set32(B, Table + 40 + 20, 0xFFFFFFF0u); },
       "section 1 (.rdata): raw data 0xFFFFFFF0"},
      {"relocation directory outside the sections",
       [Dirs](Bytes &B) { Set32(B, Dirs + 8 * kPe32DirBaseReloc, 0x00F00000); }, "base relocation directory 0xF00000"},
      {"relocation block shorter than its header", [Reloc](Bytes &B) { Set32(B, Reloc + 4, 4); }, "has size 0x4"},
      {"relocation block past the directory", [Reloc](Bytes &B) { Set32(B, Reloc + 4, 0x1000); }, "has size 0x1000"},
      {"relocation type of the other format",
       [Reloc, Foreign](Bytes &B) { Set16(B, Reloc + 8, static_cast<std::uint16_t>(Foreign << 12 | 0x10)); },
       "base relocation of type " + std::to_string(Foreign)},
      {"relocated word outside any section's data", [Reloc](Bytes &B) { Set32(B, Reloc, 0x00800000); },
       std::string(Plus ? "DIR64" : "HIGHLOW") + " relocation at RVA 0x800"},
      // Moved, .text's PointerToRawData would point far outside the file.
      {"relocated word in the section table",
       [Reloc, Table, Plus](Bytes &B) {
         Set32(B, Reloc, 0);
         Set16(B, Reloc + 8, static_cast<std::uint16_t>((Plus ? kPe32RelDir64 : kPe32RelHighLow) << 12 | (Table + 20)));
       },
       "does not lie in the file data of a section"},
      {"relocations stripped", [](Bytes &B) { Set16(B, 0x40 + 4 + 18, 0x0103); }, "relocations were stripped"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Image = Good.Image;
    C.Damage(Image);
    Image.shrink_to_fit();  // so a read past the end faults under the sanitizers
    const std::string Error = BuildErrorOf([&] { (void)RebasePe32(Image, 0xFF000000, "peim.efi"); });
    EXPECT_NE(Error.find(C.Message), std::string::npos) << "error: " << Error;
    EXPECT_EQ(Error.rfind("peim.efi: ", 0), 0u) << "error: " << Error;
  }
}

TEST(Pe32Image, MalformedImagesGiveClearErrors) {
  for (const bool Plus : kFormats) {
    SCOPED_TRACE(FormatName(Plus));
    ExpectMalformedImagesRefused(WritePe32(TwoPagePlan(Plus)));
  }
  // A magic of neither format.
  Bytes Image = WritePe32(TwoPagePlan()).Image;
  Set16(Image, 0x58, 0x30B);
  const std::string Error = BuildErrorOf([&] { (void)ParsePe32(Image, "peim.efi"); });
  EXPECT_NE(Error.find("magic 0x30B at offset 0x58 is neither PE32 (0x10B) nor PE32+ (0x20B)"), std::string::npos)
      << Error;
}

void ExpectNoPeimRefused(const Pe32Fixture &Good) {
  const bool Plus = Good.Width == 8;
  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Damage;
    const char *Message;
  };
  const std::uint32_t Opt = Good.OptionalHeader;
  const std::uint32_t Table = Good.SectionTable;
  const std::vector<Case> Cases = {
      {"the other format's machine", [Plus](Bytes &B) { Set16(B, 0x44, Plus ? kPe32MachineI386 : kPe32MachineX64); },
       Plus ? "PE32+ is for x64 (0x8664)" : "x64 takes PE32+ (0x20B)"},
      {"an ARM machine", [](Bytes &B) { Set16(B, 0x44, 0x1C0); }, "machine 0x1C0 is neither i386 (0x14C) nor x64"},
      {"application subsystem", [Opt](Bytes &B) { Set16(B, Opt + 68, 10); }, "subsystem 10"},
      {"imports", [&Good](Bytes &B) { Set32(B, Good.Directories + 8 * kPe32DirImport + 4, 0x28); },
       "has an import table"},
      {"section away from its RVA", [Table](Bytes &B) { Set32(B, Table + 40 + 12, 0x2000); },
       "not executable in place: section 1 (.rdata) has RVA 0x2000 but lies at file offset"},
      {"section larger in memory than in the file", [Table](Bytes &B) { Set32(B, Table + 40 + 8, 0x1000); },
       "needs 0x1000 bytes in memory"},
      {"headers over the first section", [Opt](Bytes &B) { Set32(B, Opt + 60, 0x1000); }, "SizeOfHeaders 0x1000"},
      {"entry point in data", [Opt, &Good](Bytes &B) { Set32(B, Opt + 16, Good.SectionRva[1]); },
       "is not inside an executable section"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Image = Good.Image;
    C.Damage(Image);
    const std::string Error = BuildErrorOf([&] { RequirePeimImage(ParsePe32(Image, "peim.efi"), "peim.efi"); });
    EXPECT_NE(Error.find(C.Message), std::string::npos) << "error: " << Error;
  }
}

TEST(Pe32Image, RefusesImagesThatAreNoExecuteInPlacePeim) {
  for (const bool Plus : kFormats) {
    SCOPED_TRACE(FormatName(Plus));
    ExpectNoPeimRefused(WritePe32(TwoPagePlan(Plus)));
  }
}

// TwoPagePlan's image with addresses in its relocated words (into .text,
// .rdata and the image's end), and one relocation more that the compaction
// moves from the second page into the first.
Pe32Fixture AddressedTwoPageImage(bool Plus = false) {
  Pe32Plan Plan = TwoPagePlan(Plus);
  Plan.Relocations.push_back({0, 0xE50, Plus ? kPe32RelDir64 : kPe32RelHighLow});
  Pe32Fixture F = WritePe32(Plan);
  const std::uint32_t Targets[] = {F.SectionRva[0],          F.SectionRva[1] + 0x20,
                                   F.SectionRva[0] + 0x13FF, static_cast<std::uint32_t>(F.Image.size()),
                                   F.SectionRva[1],          F.SectionRva[0] + 4};
  for (std::size_t I = 0; I < F.RelocatedRva.size(); I++) {
    SetWord(F.Image, F.RelocatedRva[I], F.Width, Plan.ImageBase + Targets[I]);
  }
  return F;
}

// The section bytes of Image rebased to Base, by section name.
std::map<std::string, Bytes> BasedSections(const Bytes &Image, std::uint32_t Base) {
  const Bytes Based = RebasePe32(Image, Base);
  std::map<std::string, Bytes> Sections;
  for (const Pe32Section &S : ParsePe32(Based).Sections) {
    if (S.Name == ".reloc") continue;  // written afresh for the new pages
    Sections[S.Name] = Bytes(Based.begin() + S.PointerToRawData, Based.begin() + S.PointerToRawData + S.VirtualSize);
  }
  return Sections;
}

// What compacting must keep: the image based Delta higher holds the same
// section bytes at the same addresses, with relocations that still find every
// address, and it is still an execute-in-place PEIM.
// Folded, the table sits on 32 bits at the end of the section before its
// own, which is gone: each linked section's bytes are then the start of the
// compact section of its name.
void ExpectCompactOf(const Bytes &Compact, const Bytes &Linked, std::uint32_t WantHeaders,
                     Pe32TablePlacement Placement = Pe32TablePlacement::OwnSection) {
  const bool Folded = Placement == Pe32TablePlacement::InSectionBefore;
  const Pe32Headers L = ParsePe32(Linked);
  const Pe32Headers C = ParsePe32(Compact);
  EXPECT_NO_THROW(RequirePeimImage(C));
  EXPECT_EQ(C.PeHeaderOffset, 0x40u);
  EXPECT_EQ(C.SizeOfHeaders, WantHeaders);
  EXPECT_EQ(C.DataDirectories.size(), kPe32DirBaseReloc + 1);
  ASSERT_EQ(C.Sections.size(), L.Sections.size() - (Folded ? 1 : 0));
  if (Folded) {
    const Pe32DataDirectory Dir = C.Directory(kPe32DirBaseReloc);
    const Pe32Section &Holder = C.Sections.back();
    EXPECT_EQ(C.SectionNamed(".reloc"), nullptr);
    EXPECT_EQ(Dir.VirtualAddress % 4, 0u);
    EXPECT_EQ(Dir.VirtualAddress + Dir.Size, Holder.VirtualAddress + Holder.VirtualSize)
        << "the table ends its section";
    const Pe32Section &Before = L.Sections[L.Sections.size() - 2];
    EXPECT_LT(Dir.VirtualAddress - Holder.VirtualAddress, Before.VirtualSize + 4) << "no more than 3 bytes of padding";
    EXPECT_GE(Dir.VirtualAddress - Holder.VirtualAddress, Before.VirtualSize);
    EXPECT_EQ(Holder.SizeOfRawData % C.FileAlignment, 0u);
    EXPECT_EQ(Compact.size(), Holder.PointerToRawData + Holder.SizeOfRawData);
  }
  EXPECT_EQ(C.Sections.front().VirtualAddress, WantHeaders);
  EXPECT_EQ(C.SizeOfImage, Compact.size());
  const std::uint32_t Delta = L.SizeOfHeaders - C.SizeOfHeaders;
  EXPECT_EQ(C.AddressOfEntryPoint, L.AddressOfEntryPoint - Delta);
  std::multiset<std::uint32_t> Moved, Kept;
  for (const Pe32Relocation &R : Pe32Relocations(Linked, L)) Moved.insert(R.Rva - Delta);
  for (const Pe32Relocation &R : Pe32Relocations(Compact, C)) Kept.insert(R.Rva);
  EXPECT_EQ(Kept, Moved);
  for (std::uint32_t Base : {0x00400000u, 0xFF9B1020u, 0x00001000u}) {
    SCOPED_TRACE(testing::Message() << "based at 0x" << std::hex << Base);
    std::map<std::string, Bytes> Based = BasedSections(Compact, Base + Delta);
    const std::map<std::string, Bytes> Wanted = BasedSections(Linked, Base);
    for (auto &[Name, Section] : Based) {
      if (Folded && Wanted.count(Name) != 0) Section.resize(std::min(Section.size(), Wanted.at(Name).size()));
    }
    EXPECT_EQ(Based, Wanted);
  }
  if (!Folded) {
    EXPECT_EQ(CompactPe32Headers(Compact), Compact) << "a compact image has nothing more to give";
  }
}

TEST(Pe32Image, CompactingMovesTheSectionsAndEveryAddressAlike) {
  for (const bool Plus : kFormats) {
    SCOPED_TRACE(FormatName(Plus));
    const Pe32Fixture F = AddressedTwoPageImage(Plus);
    ASSERT_EQ(ParsePe32(F.Image).SizeOfHeaders, 0x1C0u);
    const Bytes Compact = CompactPe32Headers(F.Image);
    // 64 + 4 + 20 + 96 (PE32+: 112) + 6 directories + 3 section headers
    // = 0x160 (0x170), on 0x20.
    ExpectCompactOf(Compact, F.Image, Plus ? 0x180 : 0x160);
    const Pe32Headers C = ParsePe32(Compact);
    EXPECT_EQ(C.IsPe32Plus(), Plus);
    const std::vector<Pe32Relocation> Relocs = Pe32Relocations(Compact, C);
    std::set<std::uint32_t> Pages;
    for (const Pe32Relocation &R : Relocs) {
      EXPECT_EQ(R.Type, C.AddressRelocationType());
      Pages.insert(R.Rva & ~0xFFFu);
    }
    EXPECT_EQ(Pages, (std::set<std::uint32_t>{0x0, 0x1000}));
    EXPECT_EQ(C.Directory(kPe32DirBaseReloc).Size, 8u + 2 * 4 + 8 + 2 * 4) << "four entries a page, no padding";
  }
}

// The table folded into .rdata: a section header fewer, the pages' blocks as
// before, and the image's end moves down by the table section's padding too.
void ExpectFolded(bool Plus) {
  Pe32Fixture F = AddressedTwoPageImage(Plus);
  const std::uint64_t Base = ParsePe32(F.Image).ImageBase;
  SetWord(F.Image, F.RelocatedRva[3], F.Width, Base + F.SectionRva[1] + 0x3F);  // not the image's end: that goes
  const Bytes Own = CompactPe32Headers(F.Image);
  const Bytes Folded = CompactPe32Headers(F.Image, "peim.efi", Pe32TablePlacement::InSectionBefore);
  // 64 + 4 + 20 + 96 (PE32+: 112) + 6 directories + 2 section headers
  // = 0x138 (0x148), on 0x20.
  ExpectCompactOf(Folded, F.Image, Plus ? 0x160 : 0x140, Pe32TablePlacement::InSectionBefore);
  const Pe32Headers C = ParsePe32(Folded), O = ParsePe32(Own);
  EXPECT_EQ(C.Directory(kPe32DirBaseReloc).Size, O.Directory(kPe32DirBaseReloc).Size);
  EXPECT_EQ(C.Directory(kPe32DirBaseReloc).VirtualAddress, C.Sections[1].VirtualAddress + 0x40) << ".rdata's 0x40";
  EXPECT_LT(Folded.size(), Own.size());
  // The sums of code and of initialized data follow the sections: the table
  // now counts in .rdata's raw bytes, no longer in a section of its own.
  const std::uint32_t Opt = C.OptionalHeaderOffset, OwnOpt = O.OptionalHeaderOffset;
  EXPECT_EQ(Get32(Folded, Opt + 4), Get32(Own, OwnOpt + 4));
  EXPECT_EQ(Get32(Folded, Opt + 8) + O.Sections[1].SizeOfRawData + O.Sections[2].SizeOfRawData,
            Get32(Own, OwnOpt + 8) + C.Sections[1].SizeOfRawData);

  // A word that points into the table's section or to the image's end has
  // nowhere to point once that section is gone.
  const std::string Error = BuildErrorOf([&] {
    (void)CompactPe32Headers(AddressedTwoPageImage(Plus).Image, "peim.efi", Pe32TablePlacement::InSectionBefore);
  });
  EXPECT_NE(Error.find("into the base relocation table's section"), std::string::npos) << "error: " << Error;
  EXPECT_EQ(Error.rfind("peim.efi: ", 0), 0u) << "error: " << Error;
}

TEST(Pe32Image, CompactingCanFoldTheTableIntoTheSectionBefore) {
  for (const bool Plus : kFormats) {
    SCOPED_TRACE(FormatName(Plus));
    ExpectFolded(Plus);
  }
}

void ExpectCompactionRefusals(bool Plus) {
  const Pe32Fixture Good = AddressedTwoPageImage(Plus);
  const std::uint64_t Base = ParsePe32(Good.Image).ImageBase;
  const std::uint32_t Opt = Good.OptionalHeader;
  const std::uint32_t Dirs = Good.Directories;
  const std::uint32_t Table = Good.SectionTable;
  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Damage;
    const char *Message;
  };
  const std::vector<Case> Cases = {
      {"an export table", [Dirs](Bytes &B) { Set32(B, Dirs + 4, 0x28); }, "data directory 0 is in use"},
      {"a COFF symbol table", [](Bytes &B) { Set32(B, 0x40 + 4 + 8, 0x2000); }, "has a COFF symbol table"},
      {"a word that points into the headers",
       [&Good, Base](Bytes &B) { SetWord(B, Good.RelocatedRva[0], Good.Width, Base + 0x10); },
       "points to RVA 0x10, outside the sections"},
      {"a table that is part of its section", [Dirs](Bytes &B) { Set32(B, Dirs + 8 * kPe32DirBaseReloc + 4, 12); },
       "is not the whole of the last section"},
      {"bytes after the last section", [](Bytes &B) { B.resize(B.size() + 0x20); },
       "0x20 bytes follow the last section"},
      {"a section away from its RVA",
       [Table, &Good](Bytes &B) { Set32(B, Table + 40 + 20, Good.SectionRva[1] - 0x20); }, "not executable in place"},
      {"file alignment apart from section alignment", [Opt](Bytes &B) { Set32(B, Opt + 36, 0x200); },
       "are not one power of two"},
      {"relocations stripped", [](Bytes &B) { Set16(B, 0x40 + 4 + 18, 0x0103); }, "relocations were stripped"},
      {"a PE checksum", [Opt](Bytes &B) { Set32(B, Opt + 64, 0x1234); }, "has a PE checksum"},
      {"COFF relocations in a section", [Table](Bytes &B) { Set32(B, Table + 40 + 24, 0x300); },
       "has COFF relocations or line numbers"},
      {"COFF line numbers in a section", [Table](Bytes &B) { Set32(B, Table + 28, 0x300); },
       "has COFF relocations or line numbers"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Image = Good.Image;
    C.Damage(Image);
    const std::string Error = BuildErrorOf([&] { (void)CompactPe32Headers(Image, "peim.efi"); });
    EXPECT_NE(Error.find(C.Message), std::string::npos) << "error: " << Error;
    EXPECT_EQ(Error.rfind("peim.efi: ", 0), 0u) << "error: " << Error;
  }
  // A type the rebase does not know cannot be moved either: the other
  // format's, here.
  const std::uint8_t Foreign = Plus ? kPe32RelHighLow : kPe32RelDir64;
  Pe32Plan Plan = TwoPagePlan(Plus);
  Plan.Relocations = {{0, 0x10, Foreign}};
  const std::string Error = BuildErrorOf([&] { (void)CompactPe32Headers(WritePe32(Plan).Image, "peim.efi"); });
  EXPECT_NE(Error.find("base relocation of type " + std::to_string(Foreign)), std::string::npos) << "error: " << Error;
  // A word listed twice, or two that share bytes, would be moved twice.
  // The second word shares the first's last byte.
  for (const std::uint32_t Second : {0x10u, Plus ? 0x17u : 0x13u}) {
    SCOPED_TRACE(Second);
    Plan = TwoPagePlan(Plus);
    Plan.Relocations.push_back({0, Second, Plus ? kPe32RelDir64 : kPe32RelHighLow});
    Pe32Fixture F = WritePe32(Plan);
    // Every word points into .text; its low byte 0 keeps an overlapping word whole.
    for (const std::uint32_t Rva : F.RelocatedRva) SetWord(F.Image, Rva, F.Width, Base + 0x1000);
    const std::string Twice = BuildErrorOf([&] { (void)CompactPe32Headers(F.Image, "peim.efi"); });
    EXPECT_NE(Twice.find("repeat or overlap"), std::string::npos) << "error: " << Twice;
  }
}

TEST(Pe32Image, CompactingRefusesWhatItCannotMove) {
  for (const bool Plus : kFormats) {
    SCOPED_TRACE(FormatName(Plus));
    ExpectCompactionRefusals(Plus);
  }
}

// The PEIM file as the builder writes it: header, depex, a raw pad section
// where the image's alignment needs one, PE32 section.
struct PeimFileView {
  EFI_FFS_FILE_HEADER Header{};
  std::uint32_t Size = 0;
  Bytes Depex;
  Bytes Pe32;
  std::uint32_t Pe32Offset = 0;  // of the PE32 data, from the file's start
  std::vector<std::uint8_t> SectionTypes;
};

PeimFileView ReadPeimFile(const Bytes &File) {
  PeimFileView V;
  EXPECT_GE(File.size(), sizeof(EFI_FFS_FILE_HEADER));
  if (File.size() < sizeof(EFI_FFS_FILE_HEADER)) return V;
  std::memcpy(&V.Header, File.data(), sizeof(V.Header));
  V.Size = V.Header.Size[0] | V.Header.Size[1] << 8 | V.Header.Size[2] << 16;
  EXPECT_EQ(V.Size, File.size());
  std::size_t At = sizeof(EFI_FFS_FILE_HEADER);
  while (At + 4 <= File.size()) {
    const std::uint32_t Size = File[At] | File[At + 1] << 8 | File[At + 2] << 16;
    const std::uint8_t Type = File[At + 3];
    EXPECT_GE(Size, 4u);
    EXPECT_LE(At + Size, File.size());
    if (Size < 4 || At + Size > File.size()) break;
    V.SectionTypes.push_back(Type);
    const Bytes Data(File.begin() + At + 4, File.begin() + At + Size);
    if (Type == EFI_SECTION_PEI_DEPEX) V.Depex = Data;
    if (Type == EFI_SECTION_PE32) {
      V.Pe32 = Data;
      V.Pe32Offset = static_cast<std::uint32_t>(At + 4);
    }
    At = (At + Size + 3) & ~std::size_t{3};
  }
  return V;
}

std::uint8_t Sum8(const Bytes &B, std::size_t From, std::size_t To) {
  std::uint8_t S = 0;
  for (std::size_t I = From; I < To; I++) S = static_cast<std::uint8_t>(S + B[I]);
  return S;
}

void ExpectPeimFile(const Bytes &File, const Bytes &Pe32) {
  const PeimFileView V = ReadPeimFile(File);
  EXPECT_EQ(std::memcmp(&V.Header.Name, &portolan::guid::kPeimFileGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(V.Header.Type, EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(V.Header.Attributes & FFS_ATTRIB_LARGE_FILE, 0);
  EXPECT_EQ(V.Header.State,
            static_cast<std::uint8_t>(~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID)))
      << "states written for erase polarity 1";
  EXPECT_EQ(FfsHeaderChecksum(&V.Header), 0) << "header checksum";
  ASSERT_TRUE(V.Header.Attributes & FFS_ATTRIB_CHECKSUM);
  EXPECT_EQ(static_cast<std::uint8_t>(Sum8(File, sizeof(EFI_FFS_FILE_HEADER), File.size()) + V.Header.FileChecksum), 0)
      << "file checksum over the body";
  EXPECT_EQ(V.Depex, (Bytes{kDepexTrue, kDepexEnd}));
  EXPECT_EQ(V.Pe32, Pe32);

  // Wherever a volume puts the file's data on the boundary its attributes ask
  // for, the image lands on a multiple of its SectionAlignment, and no pad is
  // wasted: the pad section exists only when the image would miss it otherwise.
  const std::uint32_t Alignment = ParsePe32(Pe32).SectionAlignment;
  const std::uint32_t DataOffset = V.Pe32Offset - sizeof(EFI_FFS_FILE_HEADER);
  EXPECT_EQ(DataOffset % Alignment, 0u) << "PE32 data at file data + " << DataOffset;
  // Files lie on 8-byte boundaries in any volume, so 8 needs no attribute.
  const std::uint32_t Asked = std::max<std::uint32_t>(FfsDataAlignment(V.Header.Attributes), 8);
  EXPECT_EQ(Asked % Alignment, 0u) << "data alignment " << Asked << " for SectionAlignment " << Alignment;
  EXPECT_TRUE(Asked == 8 || Alignment > Asked / 8) << "the smallest PI boundary that holds it, not " << Asked;
  const bool Padded = 12 % Alignment != 0;  // depex (8 with padding) and the PE32 header (4)
  const std::vector<std::uint8_t> Types =
      Padded ? std::vector<std::uint8_t>{EFI_SECTION_PEI_DEPEX, EFI_SECTION_RAW, EFI_SECTION_PE32}
             : std::vector<std::uint8_t>{EFI_SECTION_PEI_DEPEX, EFI_SECTION_PE32};
  EXPECT_EQ(V.SectionTypes, Types);
}

TEST(Pe32Image, PeimFileHoldsAnAlwaysTrueDepexAndThePe32SectionOnItsAlignment) {
  // The attribute each SectionAlignment needs: PI offers 1, 16, 128, 512 bytes,
  // 1, 4, 32, 64 KiB, then (FFS_ATTRIB_DATA_ALIGNMENT_2) 128 KiB up to 16 MiB.
  const struct {
    std::uint32_t SectionAlignment;
    std::uint8_t Attributes;
  } Cases[] = {{0x4, 0x00},   {0x8, 0x00},    {0x10, 0x08},    {0x20, 0x10},   {0x80, 0x10},
               {0x200, 0x18}, {0x1000, 0x28}, {0x10000, 0x38}, {0x20000, 0x02}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(testing::Message() << "SectionAlignment 0x" << std::hex << C.SectionAlignment);
    Pe32Plan Plan = TwoPagePlan();
    Plan.Alignment = C.SectionAlignment;
    const Pe32Fixture F = WritePe32(Plan);
    ASSERT_EQ(ParsePe32(F.Image).SectionAlignment, C.SectionAlignment);
    const FfsFile File = PeimFile(F.Image);
    EXPECT_EQ(File.Attributes, FFS_ATTRIB_CHECKSUM | C.Attributes);
    ExpectPeimFile(FileBytes(File), F.Image);
  }
  for (std::uint32_t Bad : {0u, 0x30u, 0x2000000u}) {
    SCOPED_TRACE(Bad);
    Pe32Fixture F = WritePe32(TwoPagePlan());
    Set32(F.Image, F.OptionalHeader + 32, Bad);
    EXPECT_NE(BuildErrorOf([&] { PeimFile(F.Image); }).find("SectionAlignment"), std::string::npos);
  }
}

TEST(Pe32Image, DataAlignmentAttributesFollowPi) {
  const std::pair<std::uint8_t, std::uint32_t> Table[] = {
      {0x00, 1},       {0x08, 16},      {0x10, 128},       {0x18, 512},       {0x20, 1024},      {0x28, 4096},
      {0x30, 32768},   {0x38, 65536},   {0x02, 128 << 10}, {0x0A, 256 << 10}, {0x12, 512 << 10}, {0x1A, 1 << 20},
      {0x22, 2 << 20}, {0x2A, 4 << 20}, {0x32, 8 << 20},   {0x3A, 16 << 20}};
  for (const auto &[Bits, Bytes] : Table) {
    EXPECT_EQ(FfsDataAlignment(Bits), Bytes) << int(Bits);
    EXPECT_EQ(FfsDataAlignment(static_cast<std::uint8_t>(Bits | FFS_ATTRIB_CHECKSUM | FFS_ATTRIB_LARGE_FILE)), Bytes)
        << "other attributes do not count";
    EXPECT_EQ(FfsDataAlignmentAttributes(Bytes), Bits);
  }
  EXPECT_EQ(FfsDataAlignmentAttributes(0x20), 0x10) << "rounded up to 128";
  EXPECT_EQ(FfsDataAlignmentAttributes(2), 0x08);
  for (std::uint32_t Bad : {0u, 3u, 0x30u, 32u << 20})
    EXPECT_FALSE(BuildErrorOf([&] { FfsDataAlignmentAttributes(Bad); }).empty());
}

// Placed into a volume among other files, the PE32 section's data holds the
// image rebased to exactly the address where that data lies in flash, on a
// multiple of its SectionAlignment (behind a pad file where needed), and the
// volume still walks clean to the file after it.
TEST(Pe32Image, PlacePeimRebasesToWhereTheSectionDataLands) {
  constexpr std::uint32_t kImageSize = 0x40000;
  constexpr std::uint32_t kVolumeBase = 0xFFFC0000;
  std::set<std::uint32_t> PadSizes;
  for (std::uint32_t Alignment : {0x20u, 0x1000u}) {
    Pe32Plan Plan = TwoPagePlan();
    Plan.Alignment = Alignment;
    const Pe32Fixture F = WritePe32(Plan);
    for (std::size_t Before : {0u, 1u, 2u, 3u, 5u}) {
      SCOPED_TRACE(testing::Message() << Before << " files before the PEIM, SectionAlignment 0x" << std::hex
                                      << Alignment);
      Volume V;
      V.Base = kVolumeBase;
      V.Length = 0x20000;
      for (std::size_t I = 0; I < Before; I++) {
        FfsFile Raw;
        Raw.Name = {0x1000u + static_cast<std::uint32_t>(I), 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
        Raw.Body = Ramp(13 + 7 * I, 1);
        V.Files.push_back(Raw);
      }
      V.Files.push_back(PeimFile(F.Image));
      FfsFile After;
      After.Name = {0x2000, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
      After.Body = Ramp(5, 1);
      V.Files.push_back(After);
      const Bytes Rebased = PlacePeim(V, Before);
      EXPECT_FALSE(V.Files[Before].Offset) << "left to the builder, which puts it in the same place";

      Image Flash(kImageSize);
      const VolumeLayout Layout = Flash.AddVolume(V);
      const FileLayout &Peim = Layout.Files.at(Before);
      const std::uint32_t DataAddress = Peim.Sections.back().DataAddress;
      EXPECT_EQ(DataAddress % Alignment, 0u) << std::hex << DataAddress;
      EXPECT_EQ((Peim.Address + Peim.HeaderSize - kVolumeBase) % FfsDataAlignment(V.Files[Before].Attributes), 0u)
          << "file data on the boundary its attributes ask for";
      const Bytes Built = Flash.Build();
      const std::size_t At = DataAddress - Flash.Base();
      ASSERT_LE(At + Rebased.size(), Built.size());
      EXPECT_TRUE(std::equal(Rebased.begin(), Rebased.end(), Built.begin() + At)) << "rebased image in flash";
      EXPECT_EQ(Rebased, RebasePe32(F.Image, DataAddress));
      EXPECT_EQ(ParsePe32(Rebased).ImageBase, DataAddress);

      // A pad file fills exactly the gap from where the walk looks to the PEIM.
      const std::uint32_t Expected =
          Before == 0 ? Layout.FirstFile : Layout.Files[Before - 1].Address + Layout.Files[Before - 1].OccupiedSize;
      if (Layout.PadFiles.empty()) {
        EXPECT_EQ(Peim.Address, Expected);
      } else {
        ASSERT_EQ(Layout.PadFiles.size(), 1u);
        const FileLayout &Pad = Layout.PadFiles[0];
        EXPECT_EQ(Pad.Address, Expected);
        EXPECT_EQ(Pad.Address + Pad.OccupiedSize, Peim.Address);
        EXPECT_EQ(Built[Pad.Address - Flash.Base() + 18], EFI_FV_FILETYPE_FFS_PAD);
        PadSizes.insert(Pad.Size);
      }

      portolan::test::Harness Flashed(Built);
      EXPECT_EQ(VerifyFvFileHeaders(kVolumeBase, V.Length), EFI_SUCCESS);
    }
  }
  EXPECT_GE(PadSizes.size(), 2u) << "the cases cover more than one gap";
}

TEST(Pe32Image, PlacePeimRefusesWhatItCannotPlace) {
  const Pe32Fixture F = WritePe32(TwoPagePlan());
  Volume V;
  V.Base = 0xFFFC0000;
  V.Length = 0x20000;
  V.Files.push_back(PeimFile(F.Image));
  EXPECT_NE(BuildErrorOf([&] { PlacePeim(V, 1); }).find("file 1: does not exist"), std::string::npos);

  Volume NoPe32 = V;
  NoPe32.Files[0].Sections.pop_back();
  EXPECT_NE(BuildErrorOf([&] { PlacePeim(NoPe32, 0); }).find("has no PE32 section"), std::string::npos);

  Volume TooSmall = V;
  TooSmall.Length = 0x1000;  // the file does not fit
  EXPECT_FALSE(BuildErrorOf([&] { PlacePeim(TooSmall, 0); }).empty());
  EXPECT_EQ(TooSmall.Files[0].Sections.back().Data, F.Image) << "left as it was";

  // Where an offset is forced, or the volume itself is off the boundary, the
  // image would miss its SectionAlignment: refused rather than placed there.
  Volume Forced = V;
  Forced.Files[0].Offset = 0x48 + 8;
  EXPECT_NE(BuildErrorOf([&] { PlacePeim(Forced, 0); }).find("not a multiple of its SectionAlignment 0x20"),
            std::string::npos);
  EXPECT_EQ(Forced.Files[0].Sections.back().Data, F.Image) << "left as it was";
  Volume Unaligned = V;
  Unaligned.Base = 0xFFFC0010;
  Unaligned.Length = 0x10000;
  EXPECT_NE(BuildErrorOf([&] { PlacePeim(Unaligned, 0); }).find("not a multiple of its SectionAlignment"),
            std::string::npos);
}

// The same placement for a file going into a volume that already exists, at
// the offset where its walk looks next: the bytes to write, pad file first.
TEST(Pe32Image, PlaceFileAtGivesThePadAndTheRebasedFile) {
  const Pe32Fixture F = WritePe32(TwoPagePlan());
  for (const std::uint32_t VolumeBase : {0xFFF00000u, 0x00820000u}) {
    for (std::uint64_t Next : {0x48u, 0x50u, 0x78u, 0x80u, 0x1230u}) {
      SCOPED_TRACE(testing::Message() << std::hex << VolumeBase << " + " << Next);
      const PlacedFile P = PlaceFileAt(PeimFile(F.Image), VolumeBase, Next);
      EXPECT_EQ(P.Pe32Address % 0x20, 0u);
      EXPECT_EQ((P.FileOffset + 24) % 128, 0u);
      EXPECT_EQ(P.FileOffset, Next + P.PadSize);
      EXPECT_TRUE(P.PadSize == 0 || P.PadSize >= 24);
      ASSERT_EQ(P.Data.size(), P.PadSize + FileBytes(PeimFile(F.Image)).size());
      if (P.PadSize != 0) {
        EXPECT_EQ(P.Data[18], EFI_FV_FILETYPE_FFS_PAD);
      }
      const Bytes File(P.Data.begin() + P.PadSize, P.Data.end());
      const PeimFileView View = ReadPeimFile(File);
      EXPECT_EQ(VolumeBase + P.FileOffset + View.Pe32Offset, P.Pe32Address);
      EXPECT_EQ(View.Pe32, RebasePe32(F.Image, P.Pe32Address));
    }
  }
  EXPECT_NE(BuildErrorOf([&] { PlaceFileAt(PeimFile(F.Image), 0xFFF00000u, 0x4C); }).find("8-byte aligned"),
            std::string::npos);
}

// The IA-32 build's own outputs, when this build made them.
// Each architecture's PEIM as the firmware build writes it.
struct FirmwareArch {
  const char *Name;    // the PEIM's file stem
  const char *Obj;     // lld's image lies in firmware/<Obj>/
  const char *Report;  // the size and stack report
  std::uint16_t Machine;
};
void PrintTo(const FirmwareArch &A, std::ostream *Out) { *Out << A.Name; }

const FirmwareArch kFirmwareArchs[] = {{"portolan", "obj", "report.txt", kPe32MachineI386},
                                       {"portolan-x64", "obj-x64", "report-x64.txt", kPe32MachineX64}};

class FirmwareOutputs : public testing::TestWithParam<FirmwareArch> {
 protected:
  void SetUp() override {
    What = std::string(GetParam().Name) + ".efi";
    if (!std::filesystem::exists(Dir / What)) GTEST_SKIP() << "no " << What << " in this build (PORTOLAN_FIRMWARE off)";
    Efi = Read(Dir / What);
    Ffs = Read(Dir / (std::string(GetParam().Name) + ".ffs"));
  }
  static Bytes Read(const std::filesystem::path &Path) {
    std::ifstream In(Path, std::ios::binary);
    EXPECT_TRUE(In) << Path;
    return Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  }
  const std::filesystem::path Dir = std::filesystem::path(PORTOLAN_BINARY_DIR) / "firmware";
  Bytes Efi, Ffs;
  std::string What;
};

TEST_P(FirmwareOutputs, PortolanEfiIsAnExecuteInPlacePeim) {
  const Pe32Headers H = ParsePe32(Efi, What);
  EXPECT_NO_THROW(RequirePeimImage(H, What));
  EXPECT_EQ(H.Machine, GetParam().Machine);
  EXPECT_EQ(H.SectionAlignment, H.FileAlignment);
  EXPECT_EQ(H.Directory(kPe32DirTls).Size, 0u);
  for (const Pe32Section &S : H.Sections) {
    SCOPED_TRACE(S.Name);
    EXPECT_FALSE(S.Characteristics & kPe32ScnMemWrite);
    EXPECT_FALSE(S.Characteristics & kPe32ScnUninitializedData);
  }
  const std::vector<Pe32Relocation> Relocs = Pe32Relocations(Efi, H, What);
  EXPECT_FALSE(Relocs.empty()) << "the descriptors hold addresses, so there must be relocations";
  for (const Pe32Relocation &R : Relocs) EXPECT_EQ(R.Type, H.AddressRelocationType());

  // Every relocated word moves by the delta; nothing else but ImageBase.
  const std::uint64_t NewBase = 0xFF9B0124;
  const unsigned Width = H.AddressWidth();
  const std::uint64_t Mask = Width == 8 ? ~0ull : 0xFFFFFFFFull;
  const Bytes Out = RebasePe32(Efi, NewBase, What);
  std::set<std::size_t> Changed;
  for (const Pe32Relocation &R : Relocs) {
    const std::uint32_t At = Pe32FileOffset(H, R.Rva, Width);
    EXPECT_EQ(GetWord(Out, At, Width), (GetWord(Efi, At, Width) + (NewBase - H.ImageBase)) & Mask);
    for (std::size_t I = 0; I < Width; I++) Changed.insert(At + I);
  }
  // ImageBase: at 28 in PE32, at 24 and 8 bytes wide in PE32+.
  const std::uint32_t BaseField = H.OptionalHeaderOffset + (H.IsPe32Plus() ? 24 : 28);
  EXPECT_EQ(GetWord(Out, BaseField, Width), NewBase);
  for (std::size_t I = 0; I < Width; I++) Changed.insert(BaseField + I);
  for (std::size_t I = 0; I < Out.size(); I++) {
    if (!Changed.count(I)) {
      ASSERT_EQ(Out[I], Efi[I]) << "byte 0x" << std::hex << I;
    }
  }
}

// The PEIM is lld's image with its headers compacted, and nothing else changed.
TEST_P(FirmwareOutputs, PortolanEfiIsTheLinkedImageCompacted) {
  const Bytes Linked = Read(Dir / GetParam().Obj / What);
  EXPECT_EQ(CompactPe32Headers(Linked, What, Pe32TablePlacement::InSectionBefore), Efi);
  const std::uint32_t Headers = ParsePe32(Efi).SizeOfHeaders;
  EXPECT_LT(Headers, ParsePe32(Linked).SizeOfHeaders);
  ExpectCompactOf(Efi, Linked, Headers, Pe32TablePlacement::InSectionBefore);
}

// The table has no section of its own: the report names it inside .text,
// where the directory points, and lld's .reloc adds no code to the functions.
TEST_P(FirmwareOutputs, ReportShowsTheRelocationTableWhereItLies) {
  const Bytes Raw = Read(Dir / GetParam().Report);
  const std::string Report(Raw.begin(), Raw.end());
  const Pe32Headers H = ParsePe32(Efi, What);
  ASSERT_EQ(H.Sections.size(), 1u);
  const Pe32DataDirectory Table = H.Directory(kPe32DirBaseReloc);
  char Line[96];
  std::snprintf(Line, sizeof(Line), "    of which the base relocation table %u bytes (0x%X) at RVA 0x%X\n", Table.Size,
                Table.Size, Table.VirtualAddress);
  EXPECT_NE(Report.find(Line), std::string::npos) << Report;
  EXPECT_EQ(Report.find("  .reloc "), std::string::npos) << Report;
}

TEST_P(FirmwareOutputs, PortolanFfsIsThePeimFileOfPortolanEfi) {
  ExpectPeimFile(Ffs, Efi);
  EXPECT_EQ(Ffs, FileBytes(PeimFile(Efi)));
}

INSTANTIATE_TEST_SUITE_P(Archs, FirmwareOutputs, testing::ValuesIn(kFirmwareArchs),
                         [](const testing::TestParamInfo<FirmwareArch> &I) {
                           return std::string(I.param.Machine == kPe32MachineX64 ? "x64" : "ia32");
                         });

}  // namespace
