// SPDX-License-Identifier: Apache-2.0
// Adding firmware files to a volume of an existing flash image: the volume
// may lie in flash or inside an LZMA section. Each file goes into the free
// space at a spot where its data alignment holds (a pad file before it where
// needed), its PE32 image rebased to the address at which it will execute
// and kept at a multiple of its SectionAlignment; optionally it is listed in
// the volume's PEI apriori file. Everything that encloses the volume is then
// rewritten (VolumeTree.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Guid.h"
#include "edit/Lzma.h"
#include "edit/VolumeFiles.h"
#include "image/ImageBuilder.h"

namespace portolan::edit {

struct InsertInput {
  std::string Source;  // names the input in messages
  image::FfsFile File;
  bool Apriori = false;  // list this file in the PEI apriori file (InsertOptions::Apriori lists every one)
  // The .ffs as it was given: a file that goes in unchanged (nothing rebased
  // or realigned) keeps its own State byte and checksums where they hold in
  // the volume, so extract and replace give back the same bytes.
  std::optional<image::Bytes> Given = std::nullopt;
};

// The firmware file in Data, as a volume tool writes one (.ffs): its header
// and file checksums sound, its state data valid under either erase
// polarity, sections filling the body, at most 7 bytes of padding after it.
// EditError naming Source otherwise.
image::FfsFile ReadFfsFile(std::span<const std::uint8_t> Data, const std::string &Source);
// The same as an input, its bytes kept as given.
InsertInput ReadFfsInput(std::span<const std::uint8_t> Data, const std::string &Source);

struct InsertOptions {
  std::string Volume;  // an address or a GUID (SelectVolume)
  // The address at which the volume executes; default: its flash address,
  // which only a volume outside compressed sections has.
  std::optional<std::uint32_t> RunBase;
  bool Apriori = false;  // list every inserted file in the PEI apriori file
};

struct InsertedFile {
  std::string Source;
  EFI_GUID Name{};
  std::uint8_t Type = 0;
  std::uint32_t Offset = 0;  // from the volume's start
  std::uint32_t Size = 0;
  std::uint64_t Address = 0;                 // RunBase + Offset
  std::uint32_t PadFile = 0;                 // bytes of the pad file put before it
  std::optional<std::uint32_t> Pe32Address;  // where the rebased PE32 image lies
  std::uint32_t Pe32Alignment = 0;           // its SectionAlignment
  std::uint32_t PadSection = 0;              // bytes of the raw section added before the PE32 section
};

struct InsertReport {
  std::string Volume;  // where it is, in words
  std::uint32_t RunBase = 0;
  std::uint64_t FreeBefore = 0, FreeAfter = 0;
  std::vector<InsertedFile> Files;
  bool InPadFile = false;         // they went into a pad file, the free space being too small
  std::string Apriori;            // what happened to the apriori file; empty without --apriori
  std::vector<ByteRange> Edited;  // the bytes of the volume written (offsets from its start), as CheckEdit takes them
};

struct VolumeRef;

// The address at which the volume Ref executes: Given, else its flash address.
// EditError for a volume inside a compressed section without Given, or one
// that would then end past 4 GiB.
std::uint32_t RunBaseOf(const VolumeRef &Ref, std::optional<std::uint32_t> Given);

// In's file as it goes into Volume (its header at the start of the span) at
// the first spot from offset Next where its data alignment and its PE32
// image's SectionAlignment hold, the volume executing at RunBase: a pad file
// when one is needed, then the file, its PE32 image rebased there, a raw pad
// section and a data alignment attribute added where the file lacks them.
// Fills Info. EditError for a PE32 image that cannot be rebased or execute in
// place, or a TE image.
Bytes PlaceInput(const InsertInput &In, std::uint32_t RunBase, std::uint64_t Next, std::span<const std::uint8_t> Volume,
                 InsertedFile &Info);

// Inserts Inputs, in order, into the volume O names in Image (mapped so that
// its last byte is at 4 GiB): into its free space, or, when that is too
// small, into the first pad file that holds them all. EditError, Image left as
// it was, for a volume not found or unreadable, no --run-base for a volume in a compressed
// section, a name the volume already holds, no room ("no free space in
// volume X: needs N bytes, has M"), a PE32 image that cannot be rebased or
// execute in place, a TE image, an apriori entry for a file no PEI
// dispatcher runs, or a result that fails CheckEdit.
InsertReport InsertFiles(Bytes &Image, const std::vector<InsertInput> &Inputs, const InsertOptions &O);

}  // namespace portolan::edit
