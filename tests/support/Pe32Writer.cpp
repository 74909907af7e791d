/*
 * Lays out and writes a small PE32 image from a plan, and reports where its parts landed.
 * WritePe32 works in two passes: the first gives each section its RVA and builds the relocation
 * table, the second writes headers and section data into a zeroed buffer of the final size. File
 * offsets equal RVAs throughout, so an RVA from the fixture can be used directly as an index with
 * the Get and Set helpers.
 */
#include "support/Pe32Writer.h"

#include <algorithm>
#include <map>

namespace portolan::testing {
namespace {

// Divides and multiplies, so Alignment must not be zero but need not be a power of two: 392 with
// 32 gives 416.
std::uint32_t AlignUp(std::uint32_t Value, std::uint32_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

}  // namespace

// Access goes through at(), so an offset past the end throws instead of touching other memory.
std::uint32_t Get32(const Bytes &B, std::size_t At) {
  return static_cast<std::uint32_t>(B.at(At)) | static_cast<std::uint32_t>(B.at(At + 1)) << 8 |
         static_cast<std::uint32_t>(B.at(At + 2)) << 16 | static_cast<std::uint32_t>(B.at(At + 3)) << 24;
}

void Set16(Bytes &B, std::size_t At, std::uint16_t Value) {
  B.at(At) = static_cast<std::uint8_t>(Value);
  B.at(At + 1) = static_cast<std::uint8_t>(Value >> 8);
}

void Set32(Bytes &B, std::size_t At, std::uint32_t Value) {
  for (int I = 0; I < 4; I++) B.at(At + I) = static_cast<std::uint8_t>(Value >> (8 * I));
}

Pe32Fixture WritePe32(const Pe32Plan &Plan) {
  constexpr std::uint32_t kPeOffset = 0x40;
  constexpr std::uint32_t kOptionalHeaderSize = 96 + 16 * 8;
  Pe32Fixture F;
  F.OptionalHeader = kPeOffset + 4 + 20;
  F.SectionTable = F.OptionalHeader + kOptionalHeaderSize;

  std::vector<Pe32Plan::SectionPlan> Sections = Plan.Sections;
  const bool HasRelocs = !Plan.Relocations.empty();
  // Added before the header size is computed, so that its own 40-byte section header is counted.
  if (HasRelocs) Sections.push_back({".reloc", {}, image::kPe32ScnInitializedData | image::kPe32ScnMemRead});
  const std::uint32_t HeadersSize =
      AlignUp(F.SectionTable + 40 * static_cast<std::uint32_t>(Sections.size()), Plan.Alignment);

  std::uint32_t Rva = HeadersSize;
  for (std::size_t I = 0; I < Sections.size(); I++) {
    F.SectionRva.push_back(Rva);
    // The relocation section comes last because its entries need the RVAs of the sections before
    // it.
    if (HasRelocs && I + 1 == Sections.size()) {
      // Blocks per 4 KiB page, in page order, each a multiple of 4 bytes long.
      std::map<std::uint32_t, std::vector<std::uint16_t>> Pages;
      for (const auto &R : Plan.Relocations) {
        const std::uint32_t Target = F.SectionRva.at(R.Section) + R.Offset;
        F.RelocatedRva.push_back(Target);
        // An entry holds the type in its top four bits and the offset within the page below: type
        // 3 at RVA 0x11A4 becomes 0x31A4 in the block for page 0x1000.
        Pages[Target & ~0xFFFu].push_back(static_cast<std::uint16_t>(R.Type << 12 | (Target & 0xFFF)));
      }
      Bytes &Table = Sections[I].Data;
      for (auto &[Page, Entries] : Pages) {
        // An odd count would leave the block off a 4-byte boundary; one entry is padded to two,
        // making a block of 8 + 4 = 12 bytes.
        if (Entries.size() % 2 != 0) Entries.push_back(0);  // ABSOLUTE padding
        const std::size_t At = Table.size();
        Table.resize(At + 8 + 2 * Entries.size());
        Set32(Table, At, Page);
        Set32(Table, At + 4, static_cast<std::uint32_t>(8 + 2 * Entries.size()));
        for (std::size_t E = 0; E < Entries.size(); E++) Set16(Table, At + 8 + 2 * E, Entries[E]);
      }
      F.RelocRva = Rva;
      F.RelocSize = static_cast<std::uint32_t>(Table.size());
    }
    // An empty section counts as one byte and so takes a full alignment unit, which keeps section
    // RVAs distinct.
    Rva =
        AlignUp(Rva + std::max<std::uint32_t>(static_cast<std::uint32_t>(Sections[I].Data.size()), 1), Plan.Alignment);
  }
  const std::uint32_t ImageSize = Rva;

  Bytes &B = F.Image;
  // Zero filling supplies the padding between sections, the two zero bytes after "PE" and the
  // header fields not set below.
  B.assign(ImageSize, 0);
  B[0] = 'M';
  B[1] = 'Z';
  Set32(B, 0x3C, kPeOffset);
  B[kPeOffset] = 'P';
  B[kPeOffset + 1] = 'E';
  const std::uint32_t Coff = kPeOffset + 4;
  Set16(B, Coff, Plan.Machine);
  Set16(B, Coff + 2, static_cast<std::uint16_t>(Sections.size()));
  Set16(B, Coff + 16, kOptionalHeaderSize);
  Set16(B, Coff + 18, Plan.Characteristics);

  const std::uint32_t Opt = F.OptionalHeader;
  Set16(B, Opt, image::kPe32Magic);
  Set32(B, Opt + 16, Sections.empty() ? 0 : F.SectionRva[0] + Plan.EntryOffset);
  Set32(B, Opt + 28, Plan.ImageBase);
  Set32(B, Opt + 32, Plan.Alignment);
  Set32(B, Opt + 36, Plan.Alignment);
  Set32(B, Opt + 56, ImageSize);
  Set32(B, Opt + 60, HeadersSize);
  Set16(B, Opt + 68, Plan.Subsystem);
  // The number of data directories, matching the 16 * 8 bytes reserved in the optional header
  // size.
  Set32(B, Opt + 92, 16);
  if (HasRelocs) {
    Set32(B, Opt + 96 + 8 * image::kPe32DirBaseReloc, F.RelocRva);
    Set32(B, Opt + 96 + 8 * image::kPe32DirBaseReloc + 4, F.RelocSize);
  }

  for (std::size_t I = 0; I < Sections.size(); I++) {
    const std::uint32_t At = F.SectionTable + 40 * static_cast<std::uint32_t>(I);
    const auto &S = Sections[I];
    // Names are cut at 8 bytes; a shorter one keeps its zero padding.
    for (std::size_t C = 0; C < S.Name.size() && C < 8; C++) B[At + C] = static_cast<std::uint8_t>(S.Name[C]);
    const std::uint32_t Size = static_cast<std::uint32_t>(S.Data.size());
    Set32(B, At + 8, Size);
    Set32(B, At + 12, F.SectionRva[I]);
    // Rounded exactly as in the layout pass, so the raw data ends where the next section begins,
    // while the virtual size above stays unrounded.
    Set32(B, At + 16, AlignUp(std::max<std::uint32_t>(Size, 1), Plan.Alignment));
    Set32(B, At + 20, F.SectionRva[I]);
    Set32(B, At + 36, S.Characteristics);
    std::copy(S.Data.begin(), S.Data.end(), B.begin() + F.SectionRva[I]);
  }
  return F;
}

}  // namespace portolan::testing
