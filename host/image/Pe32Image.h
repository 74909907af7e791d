// PE32 and PE32+ images as firmware volume tools handle them: the headers read
// with every offset checked, the base relocations, rebasing to the address
// where an execute-in-place image will run, and the PEIM firmware file that
// carries one.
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

#include "guid/KnownGuids.h"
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

// A copy of an execute-in-place image whose headers take no more than the
// format needs: the MS-DOS header alone (no stub program, e_lfanew 0x40), the
// data directories up to the base relocation table, one header per section.
// Every section moves down by the bytes saved, in memory and in the file alike
// (a multiple of the alignment, so each RVA is still its file offset); the
// entry point, BaseOfCode, the directory and every HIGHLOW word move with
// them (HIGHLOW words in PE32, DIR64 words in PE32+), and the base relocation
// table is written afresh for the new pages. So
// the copy, based Delta bytes above the image, holds the image's section bytes
// at the same addresses, Delta being SizeOfHeaders less the copy's. BuildError
// for an image that is not executable in place or whose file and section
// alignments differ; that uses a directory other than the base relocations or
// has a COFF symbol table (both would hold offsets that do not move); whose
// base relocation table is not the whole of its last section or has a type
// other than ABSOLUTE and the format's own; a relocated word that points outside the
// sections; or bytes after the last section.
//
// InSectionBefore: the table goes instead into the section before its own, on
// a 32-bit boundary after that section's bytes, and its section header goes
// (a header and the padding after that section fewer). The data directory is
// what loaders follow, so the table needs no section of its own. BuildError
// when the image has no section before the table's.
enum class Pe32TablePlacement { OwnSection, InSectionBefore };
Bytes CompactPe32Headers(std::span<const std::uint8_t> Image, const std::string &What = "PE32 image",
                         Pe32TablePlacement Placement = Pe32TablePlacement::OwnSection);

// BuildError unless the image can run from its file bytes as they lie in
// flash: every section's raw data at its RVA (file offset == RVA), holding its
// whole virtual size, the headers before the first section.
void RequireExecuteInPlace(const Pe32Headers &Headers, const std::string &What = "PE32 image");

// BuildError unless the image is a PEIM the way this project links it: machine
// i386 with PE32 or x64 with PE32+, EFI boot service driver, relocations kept,
// executable in place, entry point inside a code section, no import table.
void RequirePeimImage(const Pe32Headers &Headers, const std::string &What = "PE32 image");

// The dependency expression that is always satisfied: TRUE, END.
inline constexpr std::uint8_t kDepexTrue = 0x06;
inline constexpr std::uint8_t kDepexEnd = 0x08;

// The image's SectionAlignment; BuildError when it is no power of two up to
// 16 MiB (or the headers do not parse).
std::uint32_t Pe32SectionAlignment(std::span<const std::uint8_t> Pe32, const std::string &What = "PE32 image");

// A PEIM firmware file (type 0x06, file checksum kept, state data valid) holding
// a PEI dependency expression section that is always true, a raw pad section
// where needed, then the PE32 section with Pe32 as it is (rebasing happens when
// the file is placed). The PE32 data starts at a multiple of the image's
// SectionAlignment from the file data's start, and the file's data-alignment
// attribute asks for the smallest PI boundary that is a multiple of it (128
// bytes for 0x20), so wherever a volume tool puts the file, the image lies on
// its SectionAlignment. BuildError for an image whose headers do not parse.
FfsFile PeimFile(const Bytes &Pe32, const EFI_GUID &Name = guid::kPeimFileGuid);

// The physical address where the data of File's first PE32 section lands,
// given the layout the builder returned for File. BuildError when File has no
// PE32 section or the layout does not match its sections.
std::uint32_t Pe32SectionAddress(const FfsFile &File, const FileLayout &Placed, const std::string &What = "file");

// Places the PEIM file V.Files[FileIndex] (one with a PE32 section, e.g. made
// by PeimFile) for execution in place: lays V out as the builder will (a pad
// file before it when its data alignment needs one), rebases the PE32 image to
// the address where its section data lands and writes the rebased image back
// into the file. The file's Offset is left as it is: where the builder puts
// the file depends only on the files before it. Returns the rebased image.
// BuildError for a bad index, a layout error, an image that cannot execute in
// place, or one that would not lie on a multiple of its SectionAlignment.
Bytes PlacePeim(Volume &V, std::size_t FileIndex);

// A file ready to be written into the free space of an existing volume.
struct PlacedFile {
  Bytes Data;                    // the pad file (when PadSize != 0), then the file
  std::uint64_t FileOffset = 0;  // of the file itself, from the volume's start
  std::uint32_t PadSize = 0;
  std::uint32_t Pe32Address = 0;  // where the PE32 data lies; 0 without a PE32 section
};

// File placed where the walk of the volume at VolumeBase looks next (offset
// Next): a pad file first when the file's data alignment needs one, and its
// first PE32 section rebased to the address it then has. VolumeBase is the
// address at which the volume is used: its flash address for a volume executed
// in place, its RAM address for one the core copies there. BuildError, naming
// What, as PlacePeim, or when the file would lie past 4 GiB.
PlacedFile PlaceFileAt(FfsFile File, std::uint32_t VolumeBase, std::uint64_t Next, bool ErasePolarity = true,
                       const std::string &What = "file");

}  // namespace portolan::image
