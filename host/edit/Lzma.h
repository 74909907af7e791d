// LZMA data of a GUIDed section of the LZMA kind (ee4e5898-3914-4259-9d6e-
// dc7bd79403cf), as firmware build tools write it and as a SEC or PEI
// decompressor reads it: a 13-byte header (the properties byte lc/lp/pb, the
// 32-bit dictionary size, the 64-bit uncompressed size), then a raw LZMA1
// stream.
#pragma once

#include <cstdint>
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
// What for a bad header, data the decoder rejects, a stream that ends early,
// or bytes left over after the stream's end.
Bytes LzmaDecompress(std::span<const std::uint8_t> Stream, const std::string &What);

// Header and stream for Data, with the properties and dictionary size of Like
// (so a firmware decompressor needs no more scratch memory than before) and
// the true uncompressed size; no end-of-stream marker, as firmware tools write
// it. The stream is made with a dictionary no larger than Data. EditError
// naming What, and for options the encoder refuses, the options and its limits.
// Quick trades size for time (for firmware booted once): about a quarter of
// the time for a stream some 10 % larger.
Bytes LzmaCompress(std::span<const std::uint8_t> Data, const LzmaHeader &Like, const std::string &What,
                   bool Quick = false);

}  // namespace portolan::edit
