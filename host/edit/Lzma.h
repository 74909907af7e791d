// SPDX-License-Identifier: Apache-2.0
// LZMA data of a GUIDed section of the LZMA kind (ee4e5898-3914-4259-9d6e-
// dc7bd79403cf), as firmware build tools write it and as a SEC or PEI
// decompressor reads it: a 13-byte header (the properties byte lc/lp/pb, the
// 32-bit dictionary size, the 64-bit uncompressed size), then a raw LZMA1
// stream.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Guid.h"

namespace portolan::edit {

using Bytes = std::vector<std::uint8_t>;

inline constexpr EFI_GUID kLzmaSectionGuid = {
    0xee4e5898, 0x3914, 0x4259, {0x9d, 0x6e, 0xdc, 0x7b, 0xd7, 0x94, 0x03, 0xcf}};

inline constexpr std::size_t kLzmaHeaderSize = 13;
// Nothing in a flash part decompresses to more than this; a header that says
// otherwise is refused before any memory is taken (a decompression bomb).
inline constexpr std::uint64_t kLzmaMaxUncompressed = 64ull << 20;

struct LzmaHeader {
  std::uint8_t Properties = 0x5D;  // lc 3, lp 0, pb 2
  std::uint32_t DictionarySize = 1u << 23;
  std::uint64_t UncompressedSize = 0;
};

// The header of Stream. EditError naming What when Stream is shorter than the
// header, the properties byte is not a valid lc/lp/pb, or the size is unknown
// (all ones: firmware decompressors size their output from it) or above
// kLzmaMaxUncompressed.
LzmaHeader ReadLzmaHeader(std::span<const std::uint8_t> Stream, const std::string &What);

// The decompressed bytes, exactly as many as the header says. EditError naming
// What for a bad header, data the decoder rejects or a stream that ends early.
// Bytes after the stream's end are not read, as a firmware decoder, which
// stops at the header's size, does not read them.
Bytes LzmaDecompress(std::span<const std::uint8_t> Stream, const std::string &What);

// liblzma's preset levels, 0 (fastest) to 9 (smallest), kLzmaExtreme or'ed in
// for a slower search that may find a few bytes more.
inline constexpr std::uint32_t kLzmaExtreme = 0x80000000u;
inline constexpr std::uint32_t kLzmaDefaultPreset = 6;
// The presets an edit tries in turn, fastest first, keeping the first whose
// file fits the room it may take. On OVMF's 13 MiB FVMAIN, preset 0 makes a
// stream some 14 % larger than the original in a quarter of preset 6's time,
// 2 one 8 % larger in a third; 6 makes one as small as the original, and
// nothing liblzma makes (9 extreme included) is more than 0.2 % smaller.
inline constexpr std::uint32_t kLzmaPresetsFastFirst[] = {0, 2, kLzmaDefaultPreset};
// The largest dictionary the encoder takes, whatever the header says: it
// bounds the encoder's memory (61 MiB at presets 0 to 3, 93 MiB at 4 to 9);
// a larger one makes none of OVMF's streams smaller.
inline constexpr std::uint32_t kLzmaMaxEncoderDictionary = 8u << 20;

// Header and stream for Data, with the properties and dictionary size of Like
// (so a firmware decompressor needs no more scratch memory than before) and
// the true uncompressed size; no end-of-stream marker, as firmware tools write
// it. The stream is made with a dictionary no larger than Data, nor than
// kLzmaMaxEncoderDictionary, which any decoder of Like's dictionary reads.
// EditError naming What, and for options the encoder refuses, the options
// and its limits.
Bytes LzmaCompress(std::span<const std::uint8_t> Data, const LzmaHeader &Like, const std::string &What,
                   std::uint32_t Preset = kLzmaDefaultPreset);

// A stream, and its data as LzmaDecompress gives it.
struct DecodedStream {
  Bytes Stream;
  std::shared_ptr<const Bytes> Data;
};

// LzmaCompress's stream with the data it decompresses to, read back by
// LzmaDecompress's decoder while it is made (for data of a MiB or more, the
// encoder on a thread of its own, so that the reading costs next to no time).
DecodedStream LzmaCompressAndRead(std::span<const std::uint8_t> Data, const LzmaHeader &Like, const std::string &What,
                                  std::uint32_t Preset);

// The bytes liblzma's encoder takes for what LzmaCompress(Data of DataSize
// bytes, Like, What, Preset) makes; 0 for options it refuses.
std::uint64_t LzmaEncoderMemory(std::uint64_t DataSize, const LzmaHeader &Like, std::uint32_t Preset);

}  // namespace portolan::edit
