// SPDX-License-Identifier: Apache-2.0
// The check every edit passes before its image is written: what the edit made
// is read back as strictly as its input was, and compared with the input byte
// for byte outside what the edit meant to change. A stray write is a fault of
// the editor; the edit is then refused and nothing is written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "edit/VolumeFiles.h"
#include "edit/VolumeTree.h"

namespace portolan::edit {

// EditError unless After, made from Before (whose volumes are Found) by an
// edit of the volume Ref (one of Found's) that wrote the bytes Edited of it
// (offsets from the volume's start), holds:
// - whatever the search read in Before, read again, and nothing it refuses
//   that it did not refuse in Before (a new file may not bring a damaged
//   volume along);
// - Ref's volume and every volume on its path read by ReadVolumeFiles, the
//   files the edit wrote and the files around them with sound checksums;
// - Before's bytes everywhere else: outside Edited, outside each LZMA file on
//   the path and the room after it that it may grow into, and outside the two
//   checksum bytes of each file around a nested volume, at every level of the
//   path (compressed data compared decompressed).
// Known: what EditVolume returned, the streams it wrote read back as they
// were made, so that After's need not be decompressed again.
void CheckEdit(std::span<const std::uint8_t> Before, const ImageVolumes &Found, std::span<const std::uint8_t> After,
               const VolumeRef &Ref, const std::vector<ByteRange> &Edited, std::span<const DecodedStream> Known = {});

}  // namespace portolan::edit
