// SPDX-License-Identifier: Apache-2.0
// Flash images for tests, fuzzers and the portolan command, written byte-exact
// to the PI firmware volume, file and section layouts (PI volume 3). Every
// checksum is computed here; knobs break one thing on purpose.
//
// Addresses are 32-bit physical addresses: an image of Size bytes occupies
// [4 GiB - Size, 4 GiB). Offsets of files are from their volume's start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "PiFirmwareVolume.h"
#include "image/BuildError.h"

namespace portolan::image {

using Bytes = std::vector<std::uint8_t>;

struct Section {
  std::uint8_t Type = EFI_SECTION_RAW;
  Bytes Data;
  // The 8-byte header (24-bit size 0xFFFFFF, then a 32-bit size). Chosen by
  // itself when the size does not fit in 24 bits.
  bool ExtendedHeader = false;
};

struct FfsFile {
  EFI_GUID Name{};
  std::uint8_t Type = EFI_FV_FILETYPE_FREEFORM;
  std::uint8_t Attributes = 0;  // FFS_ATTRIB_CHECKSUM: a real file checksum instead of 0xAA
  // 28-byte header with FFS_ATTRIB_LARGE_FILE and the 32-bit ExtendedSize. As PI
  // requires, the 24-bit Size is then written as 0 (see SizeOverride).
  bool LargeFile = false;
  // Logical state bits (EFI_FILE_*), written inverted for erase polarity 1.
  std::uint8_t State = EFI_FILE_DATA_VALID;
  std::optional<std::uint8_t> RawState;  // the exact State byte instead
  // The body: sections, each 4-byte aligned from the file's start (zero padding
  // between them), or raw bytes given in Body. Not both.
  std::vector<Section> Sections;
  std::optional<Bytes> Body;
  // From the volume's start. Default: the volume's first-file spot for the first
  // file, else the previous file's offset plus its occupied size (its size
  // rounded up to 8), where a walk of the volume looks next; a file whose
  // Attributes ask for a data alignment that spot misses goes further on,
  // behind a pad file (AlignFileData). A given Offset is taken as it is.
  std::optional<std::uint32_t> Offset;
  // With Offset: a pad file fills the gap from where the walk looks next up to
  // Offset, so that the volume stays one unbroken run of files (PI's volume
  // top file sits at the volume's end so). BuildError when the gap is too
  // small for a pad file's header.
  bool PadBefore = false;

  // Knobs. Checksums are computed over the header as written, overrides included.
  bool BadHeaderChecksum = false;
  bool BadFileChecksum = false;
  std::optional<std::uint32_t> SizeOverride;          // the 24-bit Size as written (e.g. 0)
  std::optional<std::uint32_t> ExtendedSizeOverride;  // large files: ExtendedSize as written
};

// The extension entries the builder writes past a volume extension header's first 20 bytes.
inline constexpr std::uint32_t kExtEntrySize = 8;

struct Volume {
  std::uint32_t Base = 0;
  std::uint64_t Length = 0;           // a multiple of BlockSize; written as FvLength
  bool ErasePolarity = true;          // EFI_FVB2_ERASE_POLARITY: erased bytes are 0xFF
  std::uint32_t ExtraAttributes = 0;  // other EFI_FVB2_* bits
  std::uint8_t Revision = 2;
  // Extension header. Without ExtHeaderOffset it is the body of a pad file
  // that begins at HeaderLength (on an 8-byte address), as common producers write
  // it; with one, it lies at that offset by itself. The first file follows
  // it, 8-byte aligned, where a walk from HeaderLength over the pad file
  // arrives too.
  bool ExtHeader = false;
  EFI_GUID FvName{};
  // Past the first 20 bytes, extension entries of kExtEntrySize bytes each
  // (ImageBuilder.cpp says which).
  std::uint32_t ExtHeaderSize = 20;
  std::optional<std::uint16_t> ExtHeaderOffset;
  // Default 0x48: the header with one block map entry and the {0, 0} terminator.
  std::optional<std::uint16_t> HeaderLength;
  std::uint32_t BlockSize = 0x1000;
  std::vector<FfsFile> Files;

  // Knobs.
  bool BadHeaderChecksum = false;
  // Length may run past 4 GiB: only what lies inside the image is written.
  bool AllowPastWindow = false;
  std::optional<std::uint64_t> FvLengthOverride;  // FvLength as written
};

// Where things landed, so tests never compute addresses by hand.
struct SectionLayout {
  std::uint32_t Address = 0;
  std::uint32_t HeaderSize = 0;  // 4 or 8
  std::uint32_t DataAddress = 0;
  std::uint32_t Size = 0;  // header included, padding excluded
};

struct FileLayout {
  std::uint32_t Address = 0;
  std::uint32_t Offset = 0;        // from the volume's start
  std::uint32_t HeaderSize = 0;    // 24 or 28
  std::uint32_t FirstSection = 0;  // Address + HeaderSize: where the body starts
  // The first section's data (FirstSection + its header size); FirstSection
  // for a raw Body.
  std::uint32_t DataAddress = 0;
  std::uint32_t Size = 0;          // the true size, header included, whatever the overrides
  std::uint32_t OccupiedSize = 0;  // Size rounded up to 8
  std::vector<SectionLayout> Sections;
};

struct VolumeLayout {
  std::uint32_t Base = 0;
  std::uint64_t Length = 0;
  std::uint16_t HeaderLength = 0;
  std::uint32_t ExtHeader = 0;                 // address of the extension header; 0 without one
  std::optional<FileLayout> ExtHeaderPadFile;  // the pad file that holds it, when it is in one
  std::uint32_t FirstFile = 0;                 // where a walk of this volume begins
  std::uint32_t FreeSpace = 0;                 // after the last file's occupied extent
  std::vector<FileLayout> Files;               // one per Volume::Files entry, in that order
  std::vector<FileLayout> PadFiles;            // those the builder put before aligned files
};

struct FlashMapEntry {
  EFI_GUID AreaGuid{};
  std::uint16_t Kind = 0;
  std::uint8_t AreaType = 0;
  std::uint32_t Base = 0;
  std::uint32_t Length = 0;
};

// The "_FLASH_MAP" table: signature, NumEntries (the entry count unless
// overridden), then 36 bytes per entry, reserved fields 0. Place it anywhere:
// in a file body or section, or at a raw address.
Bytes FlashMapTable(const std::vector<FlashMapEntry> &Entries, std::optional<std::uint16_t> NumEntriesOverride = {});

// PI's FFS data alignment (volume 3, EFI_FFS_FILE_HEADER): Attributes bits 3-5
// pick 1, 16, 128, 512 bytes, 1, 4, 32 or 64 KiB; with FFS_ATTRIB_DATA_ALIGNMENT_2
// they pick 128, 256, 512 KiB, 1, 2, 4, 8 or 16 MiB. The file's data (what
// follows its header) must start on that boundary, counted from the volume's start.
inline constexpr std::uint8_t kFfsAttribDataAlignment = 0x38;
inline constexpr std::uint8_t kFfsAttribDataAlignment2 = 0x02;
inline constexpr std::uint32_t kFfsMaxDataAlignment = 16u << 20;

// The boundary the attributes ask for, in bytes.
std::uint32_t FfsDataAlignment(std::uint8_t Attributes);
// The alignment bits (kFfsAttribDataAlignment and kFfsAttribDataAlignment2) of
// the smallest PI boundary that is a multiple of Alignment, a power of two.
// BuildError for 0, another value that is no power of two, or over 16 MiB.
std::uint8_t FfsDataAlignmentAttributes(std::uint32_t Alignment);

// A pad file (EFI_FV_FILETYPE_FFS_PAD, name all 0xFF) of exactly Size bytes,
// header included, its body left erased. BuildError below the 24-byte header.
FfsFile PadFile(std::uint32_t Size, bool ErasePolarity = true);

// Where a file goes when the walk of its volume looks for it at offset Next:
// at Next itself, or, when its data needs a boundary that Next misses, after a
// pad file that takes [Next, Offset) (PadSize is 0 when there is none).
struct AlignedOffset {
  std::uint64_t Offset = 0;
  std::uint32_t PadSize = 0;
};
// HeaderSize is the file's header (24, or 28 for a large file), Alignment its
// FfsDataAlignment. BuildError, naming What, when no pad file can bring the
// data onto the boundary (Next not 8-byte aligned, or a large file's header).
AlignedOffset AlignFileData(std::uint64_t Next, std::uint32_t HeaderSize, std::uint32_t Alignment,
                            const std::string &What = "file");

// Where the file's header and sections land when its header is at Address.
FileLayout FileLayoutAt(const FfsFile &File, std::uint32_t Address, const std::string &What = "file");

// One section, header and data, no padding.
Bytes SectionBytes(const Section &S);
// One firmware file, header and body, written for the given erase polarity.
// What names the file in messages.
Bytes FileBytes(const FfsFile &File, bool ErasePolarity = true, const std::string &What = "file");

class Image {
 public:
  // Size: a multiple of 4 KiB, at most 16 MiB. Throws BuildError otherwise.
  explicit Image(std::uint32_t Size, std::uint8_t EraseByte = 0xFF);

  std::uint32_t Base() const { return Base_; }  // 4 GiB - Size
  std::uint32_t Size() const { return Size_; }

  // Lays the volume out and checks it on its own and against what is already in
  // the image (files inside the volume and not overlapping each other or the
  // headers; the volume inside the image and clear of other volumes and
  // placements). Throws BuildError.
  VolumeLayout AddVolume(const Volume &V);
  // Raw bytes, inside the image and clear of volumes and other placements.
  void Place(std::uint32_t Address, Bytes Data);
  // Raw bytes written last, over anything: for damaging an image on purpose.
  void Patch(std::uint32_t Address, Bytes Data);

  const std::vector<VolumeLayout> &Volumes() const { return Layouts_; }

  // The whole image, erased bytes wherever nothing was put.
  Bytes Build() const;
  // Build() written to Path whole or not at all (host::WriteOutputFile);
  // BuildError naming the path when that fails.
  void Save(const std::string &Path) const;

 private:
  struct Piece {
    std::uint32_t Address;
    Bytes Data;
    std::string What;
  };
  void CheckInside(std::uint32_t Address, std::uint64_t Length, const std::string &What) const;
  // Records [Address, Address + Length) as What's, or BuildError when a
  // volume or placement already holds part of it.
  void Claim(std::uint32_t Address, std::uint64_t Length, const std::string &What);

  std::uint32_t Size_;
  std::uint32_t Base_;
  std::uint8_t EraseByte_;
  std::vector<Piece> Volumes_;
  std::vector<VolumeLayout> Layouts_;
  std::vector<Piece> Placed_;
  std::vector<Piece> Patches_;
  // What volumes and placements hold, by start address; the ranges never
  // overlap, so a new one is checked against its two neighbours only (a
  // layout of half a million placements is checked in a moment, not in minutes).
  struct Claimed {
    std::uint64_t End;
    std::string What;
  };
  std::map<std::uint64_t, Claimed> Claimed_;
};

}  // namespace portolan::image
