#include "edit/Lzma.h"

#include <algorithm>

#include <lzma.h>

#include "bytes/LittleEndian.h"
#include "edit/EditError.h"
#include "edit/VolumeFiles.h"
#include "text/HexText.h"

namespace portolan::edit {

using text::HexText;

namespace {

// lc, lp and pb packed as (pb * 5 + lp) * 9 + lc.
bool UnpackProperties(std::uint8_t P, lzma_options_lzma &O) {
  if (P >= 9 * 5 * 5) return false;
  O.lc = P % 9;
  O.lp = (P / 9) % 5;
  O.pb = P / 45;
  return O.lc + O.lp <= LZMA_LCLP_MAX;
}

const char *LzmaMessage(lzma_ret R) {
  switch (R) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "memory limit reached";
    case LZMA_OPTIONS_ERROR:
      return "options the codec does not support";
    case LZMA_DATA_ERROR:
      return "corrupt data";
    case LZMA_BUF_ERROR:
      return "the stream is truncated";
    default:
      return "codec failure";
  }
}

// Runs Stream through S until it ends; Out holds what came out.
lzma_ret Drain(lzma_stream &S, std::span<const std::uint8_t> In, Bytes &Out, std::size_t Reserve) {
  Out.assign(Reserve, 0);
  S.next_in = In.data();
  S.avail_in = In.size();
  S.next_out = Out.data();
  S.avail_out = Out.size();
  lzma_ret R = LZMA_OK;
  while (true) {
    R = lzma_code(&S, LZMA_FINISH);
    if (R != LZMA_OK) break;
    if (S.avail_out == 0) {
      const std::size_t Used = Out.size();
      Out.resize(Used * 2 + 4096);
      S.next_out = Out.data() + Used;
      S.avail_out = Out.size() - Used;
    }
  }
  Out.resize(Out.size() - S.avail_out);
  return R;
}

}  // namespace

LzmaHeader ReadLzmaHeader(std::span<const std::uint8_t> Stream, const std::string &What) {
  if (Stream.size() < kLzmaHeaderSize) {
    throw EditError(What + ": " + std::to_string(Stream.size()) + " bytes are too few for the 13-byte LZMA header");
  }
  LzmaHeader H;
  H.Properties = Stream[0];
  H.DictionarySize = static_cast<std::uint32_t>(bytes::ReadLe(Stream, 1, 4));
  H.UncompressedSize = bytes::ReadLe(Stream, 5, 8);
  lzma_options_lzma O{};
  if (!UnpackProperties(H.Properties, O)) {
    throw EditError(What + ": LZMA properties byte " + HexText(H.Properties) + " is not a valid lc/lp/pb");
  }
  if (H.UncompressedSize == UINT64_MAX) {
    throw EditError(What + ": the LZMA header gives no uncompressed size, which a firmware decompressor needs");
  }
  if (H.UncompressedSize > kLzmaMaxUncompressed) {
    throw EditError(What + ": the LZMA header promises " + HexText(H.UncompressedSize) +
                    " uncompressed bytes, more than the " + HexText(kLzmaMaxUncompressed) + " accepted");
  }
  return H;
}

Bytes LzmaDecompress(std::span<const std::uint8_t> Stream, const std::string &What) {
  const LzmaHeader H = ReadLzmaHeader(Stream, What);
  lzma_options_lzma O{};
  UnpackProperties(H.Properties, O);
  // A dictionary as large as the whole output decodes the same stream, so a
  // header's huge dictionary size cannot make the decoder take more memory.
  O.dict_size = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(H.DictionarySize, H.UncompressedSize)));
  O.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  O.ext_size_low = static_cast<std::uint32_t>(H.UncompressedSize);
  O.ext_size_high = static_cast<std::uint32_t>(H.UncompressedSize >> 32);
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &O}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream S = LZMA_STREAM_INIT;
  lzma_ret R = lzma_raw_decoder(&S, Filters);
  if (R != LZMA_OK) throw EditError(What + ": LZMA decoder: " + LzmaMessage(R));
  Bytes Out;
  const auto Body = Stream.subspan(kLzmaHeaderSize);
  R = Drain(S, Body, Out, static_cast<std::size_t>(H.UncompressedSize) + 1);
  lzma_end(&S);
  if (R != LZMA_STREAM_END) {
    throw EditError(What + ": LZMA data rejected (" + std::string(LzmaMessage(R)) + ") after " + HexText(Out.size()) +
                    " of " + HexText(H.UncompressedSize) + " bytes");
  }
  if (Out.size() != H.UncompressedSize) {
    throw EditError(What + ": the LZMA stream gives " + HexText(Out.size()) + " bytes, the header says " +
                    HexText(H.UncompressedSize));
  }
  return Out;
}

namespace {

static_assert(kLzmaExtreme == LZMA_PRESET_EXTREME);

// The encoder's options for Data of DataSize bytes under Like; false for a
// preset or properties byte liblzma does not know.
bool EncoderOptions(std::uint64_t DataSize, const LzmaHeader &Like, std::uint32_t Preset, lzma_options_lzma &O) {
  if (lzma_lzma_preset(&O, Preset) || !UnpackProperties(Like.Properties, O)) return false;
  // No match reaches further back than the data's start, nor than the
  // dictionary the stream is made with, so any decoder of the header's
  // dictionary takes the stream, and the encoder's memory follows neither
  // the data's size nor a header's claim (a gigabyte's dictionary took a
  // gigabyte; past 1.5 GiB liblzma takes none).
  const std::uint64_t Largest = std::min<std::uint64_t>(Like.DictionarySize, kLzmaMaxEncoderDictionary);
  O.dict_size = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(std::min<std::uint64_t>(DataSize, Largest), LZMA_DICT_SIZE_MIN));
  O.ext_flags = 0;  // no end marker: the header carries the size
  return true;
}

}  // namespace

std::uint64_t LzmaEncoderMemory(std::uint64_t DataSize, const LzmaHeader &Like, std::uint32_t Preset) {
  lzma_options_lzma O{};
  if (!EncoderOptions(DataSize, Like, Preset, O)) return 0;
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &O}, {LZMA_VLI_UNKNOWN, nullptr}};
  const std::uint64_t Taken = lzma_raw_encoder_memusage(Filters);
  return Taken == UINT64_MAX ? 0 : Taken;
}

Bytes LzmaCompress(std::span<const std::uint8_t> Data, const LzmaHeader &Like, const std::string &What,
                   std::uint32_t Preset) {
  lzma_options_lzma O{};
  if (!EncoderOptions(Data.size(), Like, Preset, O)) {
    throw EditError(What + ": LZMA properties byte " + HexText(Like.Properties) + " or preset " + HexText(Preset) +
                    " is not one the encoder knows");
  }
  const std::uint32_t HeaderDictionary = std::max<std::uint32_t>(Like.DictionarySize, LZMA_DICT_SIZE_MIN);
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &O}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream S = LZMA_STREAM_INIT;
  lzma_ret R = lzma_raw_encoder(&S, Filters);
  if (R == LZMA_OPTIONS_ERROR) {
    throw EditError(What + ": LZMA encoder: lc " + std::to_string(O.lc) + ", lp " + std::to_string(O.lp) + ", pb " +
                    std::to_string(O.pb) + " with a dictionary of " + HexText(O.dict_size) +
                    " bytes are options it does not take (lc + lp at most 4, the dictionary " +
                    HexText(LZMA_DICT_SIZE_MIN) + " to 0x60000000 bytes)");
  }
  if (R != LZMA_OK) throw EditError(What + ": LZMA encoder: " + LzmaMessage(R));
  Bytes Body;
  R = Drain(S, Data, Body, Data.size() / 4 + 4096);
  lzma_end(&S);
  if (R != LZMA_STREAM_END) throw EditError(What + ": LZMA encoder: " + LzmaMessage(R));

  Bytes Out(kLzmaHeaderSize);
  Out[0] = Like.Properties;
  for (int I = 0; I < 4; ++I) Out[1 + I] = static_cast<std::uint8_t>(HeaderDictionary >> (8 * I));
  for (int I = 0; I < 8; ++I) Out[5 + I] = static_cast<std::uint8_t>(std::uint64_t{Data.size()} >> (8 * I));
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

}  // namespace portolan::edit
