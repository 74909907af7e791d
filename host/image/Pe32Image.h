// SPDX-License-Identifier: Apache-2.0
// PE32 and PE32+ images as firmware volume tools handle them: the headers read
// with every offset checked, the base relocations, and rebasing to the address
// where an execute-in-place image will run. The PEIM firmware file that carries
// one and its place in a volume are image/PeimPlacement.h's; the firmware
// build's header compaction is image/Pe32Compact.h's.
//
// Layout of the PE/COFF headers as in the Microsoft PE/COFF format: the MS-DOS
// header's e_lfanew at 0x3C, "PE\0\0", the 20-byte COFF file header, the
// optional header (magic 0x10B for PE32, 0x20B for PE32+, whose ImageBase and
// stack and heap sizes are 64 bits wide) with its data directories, the
// section table. An IA-32 image is PE32 with HIGHLOW relocations, an x64 one
// PE32+ with DIR64 relocations; "PE32 image" below means either.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/ImageBuilder.h"

namespace portolan::image {

inline constexpr std::uint16_t kPe32MachineI386 = 0x014C;
inline constexpr std::uint16_t kPe32MachineX64 = 0x8664;
inline constexpr std::uint16_t kPe32Magic = 0x010B;
inline constexpr std::uint16_t kPe32PlusMagic = 0x020B;
inline constexpr std::uint16_t kPe32SubsystemEfiBootServiceDriver = 11;
inline constexpr std::uint16_t kPe32FileRelocsStripped = 0x0001;

// Data directory indexes.
inline constexpr unsigned kPe32DirImport = 1;
inline constexpr unsigned kPe32DirBaseReloc = 5;
inline constexpr unsigned kPe32DirTls = 9;
inline constexpr unsigned kPe32DirIat = 12;
inline constexpr unsigned kPe32DirDelayImport = 13;

// Section characteristics.
inline constexpr std::uint32_t kPe32ScnCode = 0x00000020;
inline constexpr std::uint32_t kPe32ScnInitializedData = 0x00000040;
inline constexpr std::uint32_t kPe32ScnUninitializedData = 0x00000080;
inline constexpr std::uint32_t kPe32ScnMemExecute = 0x20000000;
inline constexpr std::uint32_t kPe32ScnMemRead = 0x40000000;
inline constexpr std::uint32_t kPe32ScnMemWrite = 0x80000000;

// Base relocation types.
inline constexpr std::uint8_t kPe32RelAbsolute = 0;
inline constexpr std::uint8_t kPe32RelHighLow = 3;
inline constexpr std::uint8_t kPe32RelDir64 = 10;

struct Pe32DataDirectory {
  std::uint32_t VirtualAddress = 0;
  std::uint32_t Size = 0;
};

struct Pe32Section {
  std::string Name;  // up to 8 characters, trailing NULs dropped
  std::uint32_t VirtualSize = 0;
  std::uint32_t VirtualAddress = 0;
  std::uint32_t SizeOfRawData = 0;
  std::uint32_t PointerToRawData = 0;
  std::uint32_t Characteristics = 0;
};

struct Pe32Headers {
  std::uint32_t FileSize = 0;        // bytes parsed
  std::uint32_t PeHeaderOffset = 0;  // e_lfanew
  // COFF file header.
  std::uint16_t Machine = 0;
  std::uint32_t TimeDateStamp = 0;
  std::uint16_t Characteristics = 0;
  // Optional header.
  std::uint32_t OptionalHeaderOffset = 0;
  std::uint16_t Magic = 0;
  std::uint32_t AddressOfEntryPoint = 0;
  std::uint64_t ImageBase = 0;  // 32 bits wide in PE32, 64 in PE32+
  std::uint32_t SectionAlignment = 0;
  std::uint32_t FileAlignment = 0;
  std::uint32_t SizeOfImage = 0;
  std::uint32_t SizeOfHeaders = 0;
  std::uint16_t Subsystem = 0;
  std::uint16_t DllCharacteristics = 0;
  std::vector<Pe32DataDirectory> DataDirectories;  // NumberOfRvaAndSizes of them
  std::vector<Pe32Section> Sections;

  bool IsPe32Plus() const { return Magic == kPe32PlusMagic; }
  // The one relocation type that moves an address in this format, and the
  // bytes of the word it moves: HIGHLOW and 4 in PE32, DIR64 and 8 in PE32+.
  std::uint8_t AddressRelocationType() const { return IsPe32Plus() ? kPe32RelDir64 : kPe32RelHighLow; }
  std::uint32_t AddressWidth() const { return IsPe32Plus() ? 8 : 4; }
  // The directory, or an empty one when the image has fewer directories.
  Pe32DataDirectory Directory(unsigned Index) const;
  // The section whose virtual range holds Rva, or null.
  const Pe32Section *SectionAt(std::uint32_t Rva) const;
  const Pe32Section *SectionNamed(std::string_view Name) const;
};

struct Pe32Relocation {
  std::uint32_t Rva = 0;
  std::uint8_t Type = 0;
};

// Reads the headers of a PE32 or PE32+ image. Throws BuildError naming What,
// the problem and its file offset: too short, no "MZ" or "PE\0\0", neither
// PE32 nor PE32+, a
// header, directory or section table outside the bytes, section data past the
// end of the bytes.
Pe32Headers ParsePe32(std::span<const std::uint8_t> Image, const std::string &What = "PE32 image");

// The base relocations, in table order, ABSOLUTE padding left out. Throws
// BuildError when the directory lies outside the image's sections or bytes, or
// a block's size is malformed. Types are returned as found.
std::vector<Pe32Relocation> Pe32Relocations(std::span<const std::uint8_t> Image, const Pe32Headers &Headers,
                                            const std::string &What = "PE32 image");

// File offset of the bytes at Rva..Rva+Length, or BuildError when they are not
// all backed by file data (headers or one section's raw data).
std::uint32_t Pe32FileOffset(const Pe32Headers &Headers, std::uint32_t Rva, std::uint32_t Length,
                             const std::string &What = "PE32 image");

// A copy linked for NewBase: every HIGHLOW word (PE32) or DIR64 word (PE32+)
// moves by NewBase - ImageBase (modulo 2^32 or 2^64) and ImageBase becomes
// NewBase; nothing else changes. BuildError for a relocation type other than
// ABSOLUTE and the format's own, a relocated word not in one section's file
// data (the headers included), an image whose relocations were stripped, or a
// PE32 NewBase above 32 bits.
Bytes RebasePe32(std::span<const std::uint8_t> Image, std::uint64_t NewBase, const std::string &What = "PE32 image");

// BuildError unless the image can run from its file bytes as they lie in
// flash: every section's raw data at its RVA (file offset == RVA), holding its
// whole virtual size, the headers before the first section.
void RequireExecuteInPlace(const Pe32Headers &Headers, const std::string &What = "PE32 image");

// BuildError unless the image is a PEIM the way this project links it: machine
// i386 with PE32 or x64 with PE32+, EFI boot service driver, relocations kept,
// executable in place, entry point inside a code section, no import table.
void RequirePeimImage(const Pe32Headers &Headers, const std::string &What = "PE32 image");

}  // namespace portolan::image
