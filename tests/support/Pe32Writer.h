// Small PE32 images for tests of the PE32 reader and rebaser: headers,
// sections laid out for execution in place (file offset == RVA) and a .reloc
// section built from a list of relocations, so tests name what they want and
// read back where it landed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/Pe32Image.h"

namespace portolan::testing {

using image::Bytes;

struct Pe32Plan {
  std::uint16_t Machine = image::kPe32MachineI386;
  std::uint16_t Subsystem = image::kPe32SubsystemEfiBootServiceDriver;
  std::uint16_t Characteristics = 0x0102;  // 32-bit machine, executable
  std::uint32_t ImageBase = 0x00400000;
  std::uint32_t Alignment = 0x20;  // section and file alignment alike
  struct SectionPlan {
    std::string Name;
    Bytes Data;
    std::uint32_t Characteristics = image::kPe32ScnInitializedData | image::kPe32ScnMemRead;
  };
  std::vector<SectionPlan> Sections;
  // Base relocations, as (section index, offset in that section, type). A
  // .reloc section is added after the others when there are any; each block
  // is padded to 32 bits with an ABSOLUTE entry.
  struct RelocPlan {
    std::size_t Section = 0;
    std::uint32_t Offset = 0;
    std::uint8_t Type = image::kPe32RelHighLow;
  };
  std::vector<RelocPlan> Relocations;
  std::uint32_t EntryOffset = 0;  // in the first section
};

struct Pe32Fixture {
  Bytes Image;
  std::uint32_t OptionalHeader = 0;         // file offset
  std::uint32_t SectionTable = 0;           // file offset
  std::vector<std::uint32_t> SectionRva;    // of each planned section, then .reloc
  std::uint32_t RelocRva = 0;               // of the .reloc section, 0 without one
  std::uint32_t RelocSize = 0;              // the directory's size
  std::vector<std::uint32_t> RelocatedRva;  // RVA of each relocation, in plan order
};

Pe32Fixture WritePe32(const Pe32Plan &Plan);

// Little-endian field access for patching fixtures.
std::uint32_t Get32(const Bytes &B, std::size_t At);
void Set16(Bytes &B, std::size_t At, std::uint16_t Value);
void Set32(Bytes &B, std::size_t At, std::uint32_t Value);

}  // namespace portolan::testing
