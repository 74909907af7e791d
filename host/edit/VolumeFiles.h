// SPDX-License-Identifier: Apache-2.0
// One firmware volume's files and one file's sections, read strictly from
// bytes for editing (every size and offset checked; anything the editor
// could not rewrite soundly is an EditError naming where), and firmware files
// written with their checksums for a given erase polarity.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Guid.h"
#include "edit/Lzma.h"

namespace portolan::edit {

EFI_GUID ReadGuid(std::span<const std::uint8_t> B, std::size_t At);
// The 24-bit Size of a file or section header.
inline std::uint32_t Size24(const UINT8 (&Size)[3]) { return Size[0] | Size[1] << 8 | Size[2] << 16; }
void WriteGuid(std::span<std::uint8_t> B, std::size_t At, const EFI_GUID &G);

struct FileEntry {
  std::uint32_t Offset = 0;        // from the volume's start
  std::uint32_t HeaderSize = 0;    // 24, or 28 for a large file
  std::uint32_t Size = 0;          // header included
  std::uint32_t OccupiedSize = 0;  // Size rounded up to 8: where the next file starts
  EFI_GUID Name{};
  std::uint8_t Type = 0;
  std::uint8_t Attributes = 0;
  std::uint8_t State = 0;                            // polarity-corrected, reduced to its highest bit
  std::optional<std::string> UiName;                 // FileNames.h
  std::optional<std::vector<EFI_GUID>> AprioriList;  // of an apriori file
  bool Valid() const;                                // data valid or marked for update
};

struct VolumeFiles {
  std::uint64_t Length = 0;  // FvLength
  bool ErasePolarity = true;
  std::uint32_t FirstFile = 0;     // offset where the files begin
  std::uint32_t FreeSpace = 0;     // offset of the free space; Length when there is none
  std::optional<EFI_GUID> FvName;  // from the extension header
  std::vector<FileEntry> Files;
  std::uint8_t Erased() const { return ErasePolarity ? 0xFF : 0x00; }
};

// What a read does where the bytes are not sound: Refuse throws EditError
// naming it, as the editor must (it rewrites nothing it could not read back);
// Stop ends the list there and tests no checksum, as the boot stub's walk
// does, so the list holds what that walk finds before it.
enum class Unsound { Refuse, Stop };

// The files of the volume whose header starts Volume, walked as a PEI
// Foundation walks them. EditError naming What for a header that is not a
// "_FVH" header or an FvLength past Volume's end; with Refuse, also for a
// header of an unsound size or checksum, an extension header outside the
// volume, a file header or size outside the volume, a valid file with a wrong
// header checksum, a state a Foundation refuses, or bytes after the free
// space that are not erased.
VolumeFiles ReadVolumeFiles(std::span<const std::uint8_t> Volume, const std::string &What,
                            Unsound How = Unsound::Refuse);

// Bytes [Offset, End) of a volume or of the data that holds one.
struct ByteRange {
  std::uint64_t Offset = 0;
  std::uint64_t End = 0;
};

struct SectionEntry {
  std::uint32_t Offset = 0;      // from the start of the bytes given
  std::uint32_t HeaderSize = 0;  // 4, or 8 for the extended header
  std::uint32_t Size = 0;        // header included
  std::uint8_t Type = 0;
};

// The sections of a file body or of decompressed section data, each at a
// 4-byte boundary of List (which starts at such a boundary). A section that
// runs past the end or is smaller than its header is an EditError naming What
// with Refuse, and ends the list with Stop.
std::vector<SectionEntry> ReadSections(std::span<const std::uint8_t> List, std::uint32_t Start, const std::string &What,
                                       Unsound How = Unsound::Refuse);

// Sections laid one after the other at 4-byte boundaries counted from
// Start (the file header's size for a file body), zero padding between.
Bytes JoinSections(const std::vector<Bytes> &Sections, std::uint32_t Start);

// A section of Type around Data, with the 8-byte header when it needs one.
Bytes MakeSection(std::uint8_t Type, std::span<const std::uint8_t> Data);

// A whole firmware file: the header (24 bytes, or 28 when the size needs
// more than 24 bits) with both checksums, the body after it. The state is
// data valid, written for ErasePolarity. A file checksum is computed when
// Attributes has FFS_ATTRIB_CHECKSUM, else the fixed 0xAA is written.
Bytes MakeFile(const EFI_GUID &Name, std::uint8_t Type, std::uint8_t Attributes, std::span<const std::uint8_t> Body,
               bool ErasePolarity);

// A pad file of exactly Size bytes (at least 24, a multiple of 8): type
// 0xF0, the name of all-ones bytes, a body of erased bytes.
Bytes MakePadFile(std::uint32_t Size, bool ErasePolarity);

// Whether the file checksum of the file that starts File and fills it is the
// one SealFile writes (the header checksum ReadVolumeFiles tests).
bool FileChecksumSound(std::span<const std::uint8_t> File, std::uint32_t HeaderSize);

// Recomputes the header checksum (over the whole header, State and the file
// checksum taken as 0, as PI defines it) and the file checksum of the file
// that starts File and fills it.
void SealFile(std::span<std::uint8_t> File, std::uint32_t HeaderSize);

}  // namespace portolan::edit

namespace portolan::edit {

// The index in Files of the file at Offset; EditError naming Where when no
// file starts there any more.
std::size_t FileIndexAt(const VolumeFiles &Files, std::uint32_t Offset, const std::string &Where);

// Where the room Files.Files[Index] may take when rewritten ends: the next
// file that is not a valid pad file, else the volume's end.
std::uint64_t RoomEnd(const VolumeFiles &Files, std::size_t Index);

// Writes NewFile in place of Files.Files[Index], which keeps its offset. The
// file may grow into pad files after it and, when it is the last file, into
// the free space; room it no longer uses becomes a pad file (before another
// file) or erased free space. Returns the bytes it may have changed: from the
// file to RoomEnd. EditError naming What when it does not fit or would leave a
// gap too small for a pad file.
ByteRange RewriteFile(std::span<std::uint8_t> Volume, const VolumeFiles &Files, std::size_t Index, const Bytes &NewFile,
                      const std::string &What);

}  // namespace portolan::edit
