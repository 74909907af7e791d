// SPDX-License-Identifier: Apache-2.0
// A PEIM in a firmware volume: the firmware file that carries a PE32 image,
// and its placement for execution in place, the image rebased to the address
// where its section data lands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "guid/KnownGuids.h"
#include "image/ImageBuilder.h"
#include "image/Pe32Image.h"

namespace portolan::image {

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
