// SPDX-License-Identifier: Apache-2.0
// The firmware volumes of a flash image, those in flash and those nested in
// firmware volume image files, through uncompressed volume image sections and
// through LZMA GUID-defined sections, and the rewrite of one of them: the
// volume keeps its size, and every LZMA section on the way down whose data
// changed is recompressed, its file rewritten with fresh sizes and
// checksums, and every file around the volume resealed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Guid.h"
#include "edit/Lzma.h"
#include "edit/VolumeFiles.h"

namespace portolan::edit {

// A file that holds a nested volume in the same bytes: resealed after an edit.
struct EnclosingFile {
  std::uint64_t Offset = 0;  // in the buffer
  std::uint32_t HeaderSize = 0;
  std::uint32_t Size = 0;
};

// An LZMA section on the way to a volume: the next bytes are its data, decompressed.
struct LzmaHop {
  std::uint64_t VolumeOffset = 0;     // the volume that holds the file, in the current bytes
  std::uint32_t FileOffset = 0;       // from that volume's start
  std::uint32_t SectionOffset = 0;    // from the file's start
  std::vector<EnclosingFile> Around;  // files around that volume in the current bytes, outermost first
  std::string Where;                  // "the LZMA section at offset ... of file ... in volume ..."
  std::string VolumeWhere;            // the volume that holds the file
  // Its data as the search decompressed it, shared by every volume below, so
  // that an edit and its check need not decompress it again.
  std::shared_ptr<const Bytes> Data;
};

struct VolumeRef {
  // "volume 0xFFC84000"; "volume 6938079b-... in the LZMA section at offset 0x18 of
  // file 9e21fd93-... in volume 0xFFC84000" (each level of the path once); in
  // flash, by its address: "volume 5a0c7d13-... at 0xFFFC1000 in file 5a0c7d13-...".
  std::string Where;
  std::optional<std::uint32_t> FlashAddress;  // where it lies when not inside a compressed section
  std::optional<EFI_GUID> FvName;             // from its extension header
  std::optional<EFI_GUID> ImageFile;          // the firmware volume image file that holds it
  std::uint64_t Length = 0;                   // FvLength, also of one that cannot be read
  std::uint64_t Room = 0;                     // bytes from Offset to the end of its section (in flash: of the image)
  std::vector<LzmaHop> Path;                  // from the image down
  std::uint64_t Offset = 0;                   // of the volume in the last bytes of the path
  std::vector<EnclosingFile> Around;          // files around it in those bytes, outermost first
  std::vector<FileEntry> Files;               // as a Foundation walks them
  std::optional<std::string> Unreadable;      // why its files could not be read
};

struct ImageVolumes {
  std::vector<VolumeRef> Volumes;     // outer volumes before the ones nested in them
  std::vector<std::string> Unopened;  // sections that could not be looked into, and why
  // Volume image sections left alone because the search reached its bound on
  // nesting depth or on the number of volumes, and where.
  std::vector<std::string> CapsReached;
};

// Every volume of Image, mapped so that its last byte is at 4 GiB: those at
// 4 KiB boundaries, not inside one another, and those nested in them. An LZMA
// section whose stream is one of Known's, byte for byte, takes that one's
// data rather than being decompressed again.
ImageVolumes FindVolumes(std::span<const std::uint8_t> Image, std::span<const DecodedStream> Known = {});

// The volume Which names: a flash address ("0xFFC84000"), or a GUID that is
// the name in a volume's extension header or the name of the firmware volume
// image file that holds one volume. EditError when Which names none (the
// message lists the volumes there are and the sections not looked into), or
// more than one.
const VolumeRef &SelectVolume(const ImageVolumes &Found, const std::string &Which);

struct FoundFile {
  const VolumeRef *Volume = nullptr;
  FileEntry File;
};

// The valid files named Name in every volume of Found, or, with Within, in
// that volume only (SelectVolume's Which).
std::vector<FoundFile> FilesNamed(const ImageVolumes &Found, const EFI_GUID &Name,
                                  const std::optional<std::string> &Within = {});

// The one valid file named Name (Which, a GUID in text), else EditError: none
// (naming where it was looked for) or several (naming their volumes).
FoundFile SelectFile(const ImageVolumes &Found, const std::string &Which,
                     const std::optional<std::string> &Within = {});

// The decompressed data of the LZMA section Hop locates in Data (the bytes
// the path leads to at its depth). EditError when it lies outside them or no
// longer decodes.
Bytes ReadHop(std::span<const std::uint8_t> Data, const LzmaHop &Hop);

// A copy of the FvLength bytes of the volume Ref locates in Image, through
// the LZMA sections on its path. EditError when a section no longer decodes.
Bytes ReadVolume(std::span<const std::uint8_t> Image, const VolumeRef &Ref);

// Calls Edit with the bytes of the volume Ref (as FindVolumes found it in
// Image) locates in Image (FvLength bytes, which Edit must leave that long),
// then rewrites what encloses it. An LZMA section whose data Edit left as it
// was keeps its stream; one whose data changed is compressed with each of
// kLzmaPresetsFastFirst in turn until its file fits the room it may take in
// its volume. Returns the stream of every LZMA section on the path with its
// data, read back as it was made (for FindVolumes' Known). EditError when a
// file fits at none of the presets.
using VolumeEditor = std::function<void(std::span<std::uint8_t> Volume)>;
std::vector<DecodedStream> EditVolume(Bytes &Image, const VolumeRef &Ref, const VolumeEditor &Edit);

}  // namespace portolan::edit
