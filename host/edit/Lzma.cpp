// SPDX-License-Identifier: Apache-2.0
#include "edit/Lzma.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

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
  // The largest packed value is (4 * 5 + 4) * 9 + 8 = 224. For 0x5D, which is 93, the divisions
  // give lc = 93 % 9 = 3, lp = 10 % 5 = 0 and pb = 93 / 45 = 2.
  if (P >= 9 * 5 * 5) return false;
  O.lc = P % 9;
  O.lp = (P / 9) % 5;
  O.pb = P / 45;
  return O.lc + O.lp <= LZMA_LCLP_MAX;
}

// LZMA_BUF_ERROR means that no progress was possible. Drain makes new room whenever the output is
// full, so what has run out is the input, hence the wording about truncation.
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
  // Comes after the all-ones test, since that value would also exceed this limit and get the less
  // precise message.
  if (H.UncompressedSize > kLzmaMaxUncompressed) {
    throw EditError(What + ": the LZMA header promises " + HexText(H.UncompressedSize) +
                    " uncompressed bytes, more than the " + HexText(kLzmaMaxUncompressed) + " accepted");
  }
  return H;
}

namespace {

// A stream's data decoded from pieces of it as they come, as a firmware
// decompressor reads the whole: LzmaDecompress and LzmaCompressAndRead share it.
class StreamReader {
 public:
  StreamReader(const LzmaHeader &Header, const std::string &Where) : H(Header), What(Where) {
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
    const lzma_ret R = lzma_raw_decoder(&S, Filters);
    if (R != LZMA_OK) throw EditError(What + ": LZMA decoder: " + LzmaMessage(R));
    Out.assign(static_cast<std::size_t>(H.UncompressedSize) + 1, 0);
    S.next_out = Out.data();
    S.avail_out = Out.size();
  }
  ~StreamReader() { lzma_end(&S); }
  StreamReader(const StreamReader &) = delete;
  StreamReader &operator=(const StreamReader &) = delete;

  // Decodes Piece, the bytes after the last one fed; once the stream has
  // ended, what follows is not read.
  void Feed(std::span<const std::uint8_t> Piece) {
    if (Ended || Piece.empty()) return;
    S.next_in = Piece.data();
    S.avail_in = Piece.size();
    while (!Ended && S.avail_in > 0) Step(LZMA_RUN);
  }

  // The data, once the last piece was fed. EditError naming What for data the
  // decoder rejects, a stream that ends early, or one that gives another
  // size than the header.
  Bytes Finish() {
    S.avail_in = 0;
    while (!Ended) Step(LZMA_FINISH);
    Out.resize(Out.size() - S.avail_out);
    if (Out.size() != H.UncompressedSize) {
      throw EditError(What + ": the LZMA stream gives " + HexText(Out.size()) + " bytes, the header says " +
                      HexText(H.UncompressedSize));
    }
    return std::move(Out);
  }

 private:
  void Step(lzma_action Action) {
    const lzma_ret R = lzma_code(&S, Action);
    if (R == LZMA_STREAM_END) {
      Ended = true;
      return;
    }
    if (R != LZMA_OK) {
      throw EditError(What + ": LZMA data rejected (" + std::string(LzmaMessage(R)) + ") after " +
                      HexText(Out.size() - S.avail_out) + " of " + HexText(H.UncompressedSize) + " bytes");
    }
    if (S.avail_out == 0) {
      const std::size_t Used = Out.size();
      Out.resize(Used * 2 + 4096);
      S.next_out = Out.data() + Used;
      S.avail_out = Out.size() - Used;
    }
  }

  LzmaHeader H;
  std::string What;
  lzma_stream S = LZMA_STREAM_INIT;
  Bytes Out;
  bool Ended = false;
};

}  // namespace

Bytes LzmaDecompress(std::span<const std::uint8_t> Stream, const std::string &What) {
  StreamReader Reader(ReadLzmaHeader(Stream, What), What);
  Reader.Feed(Stream.subspan(kLzmaHeaderSize));
  return Reader.Finish();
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

// Starts the encoder for DataSize bytes under Like in S. EditError naming What
// for options it refuses.
void StartEncoder(std::uint64_t DataSize, const LzmaHeader &Like, std::uint32_t Preset, const std::string &What,
                  lzma_stream &S) {
  lzma_options_lzma O{};
  if (!EncoderOptions(DataSize, Like, Preset, O)) {
    throw EditError(What + ": LZMA properties byte " + HexText(Like.Properties) + " or preset " + HexText(Preset) +
                    " is not one the encoder knows");
  }
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &O}, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_ret R = lzma_raw_encoder(&S, Filters);
  if (R == LZMA_OPTIONS_ERROR) {
    throw EditError(What + ": LZMA encoder: lc " + std::to_string(O.lc) + ", lp " + std::to_string(O.lp) + ", pb " +
                    std::to_string(O.pb) + " with a dictionary of " + HexText(O.dict_size) +
                    " bytes are options it does not take (lc + lp at most 4, the dictionary " +
                    HexText(LZMA_DICT_SIZE_MIN) + " to 0x60000000 bytes)");
  }
  if (R != LZMA_OK) throw EditError(What + ": LZMA encoder: " + LzmaMessage(R));
}

// The 13-byte header of the stream LzmaCompress makes for DataSize bytes.
Bytes HeaderFor(const LzmaHeader &Like, std::uint64_t DataSize) {
  const std::uint32_t HeaderDictionary = std::max<std::uint32_t>(Like.DictionarySize, LZMA_DICT_SIZE_MIN);
  Bytes Out(kLzmaHeaderSize);
  Out[0] = Like.Properties;
  for (int I = 0; I < 4; ++I) Out[1 + I] = static_cast<std::uint8_t>(HeaderDictionary >> (8 * I));
  for (int I = 0; I < 8; ++I) Out[5 + I] = static_cast<std::uint8_t>(DataSize >> (8 * I));
  return Out;
}

// Data from which on LzmaCompressAndRead runs the encoder on a thread of its
// own while the caller decodes what it hands over (below it a thread costs
// more than it saves), and the pieces it hands over.
constexpr std::size_t kReadAlongFrom = 1u << 20;
constexpr std::size_t kPiece = 64u << 10;

// Runs the encoder S over Data to the stream's end, handing each piece of it
// to Hand as it is made; stops early once Stop is set. The encoder's last
// status: LZMA_STREAM_END when the stream is whole.
lzma_ret EncodePieces(lzma_stream &S, std::span<const std::uint8_t> Data, const std::function<void(Bytes &&)> &Hand,
                      const std::atomic<bool> &Stop) {
  S.next_in = Data.data();
  S.avail_in = Data.size();
  lzma_ret R = LZMA_OK;
  while (R == LZMA_OK && !Stop) {
    Bytes Piece(kPiece);
    S.next_out = Piece.data();
    S.avail_out = Piece.size();
    while (R == LZMA_OK && S.avail_out != 0) R = lzma_code(&S, LZMA_FINISH);
    Piece.resize(Piece.size() - S.avail_out);
    Hand(std::move(Piece));
  }
  return R;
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
  lzma_stream S = LZMA_STREAM_INIT;
  StartEncoder(Data.size(), Like, Preset, What, S);
  Bytes Out = HeaderFor(Like, Data.size());
  const std::atomic<bool> Never = false;
  const lzma_ret R = EncodePieces(
      S, Data, [&](Bytes &&Piece) { Out.insert(Out.end(), Piece.begin(), Piece.end()); }, Never);
  lzma_end(&S);
  if (R != LZMA_STREAM_END) throw EditError(What + ": LZMA encoder: " + LzmaMessage(R));
  return Out;
}

DecodedStream LzmaCompressAndRead(std::span<const std::uint8_t> Data, const LzmaHeader &Like, const std::string &What,
                                  std::uint32_t Preset) {
  lzma_stream Encoder = LZMA_STREAM_INIT;
  StartEncoder(Data.size(), Like, Preset, What, Encoder);
  DecodedStream Made;
  Made.Stream = HeaderFor(Like, Data.size());
  // Pieces of the stream pass from the encoder to the reader through Ready.
  std::mutex Lock;
  std::condition_variable Handed;
  std::deque<Bytes> Ready;
  bool Done = false;
  std::atomic<bool> Stop = false;
  lzma_ret Result = LZMA_OK;
  auto Encode = [&] {
    lzma_ret R = LZMA_OK;
    // Nothing may leave the thread: memory running out ends the stream.
    try {
      R = EncodePieces(
          Encoder, Data,
          [&](Bytes &&Piece) {
            const std::lock_guard<std::mutex> Hold(Lock);
            Ready.push_back(std::move(Piece));
            Handed.notify_one();
          },
          Stop);
    } catch (const std::bad_alloc &) {
      R = LZMA_MEM_ERROR;
    }
    const std::lock_guard<std::mutex> Hold(Lock);
    Result = R;
    Done = true;
    Handed.notify_one();
  };
  std::thread Along;
  if (Data.size() >= kReadAlongFrom) {
    try {
      Along = std::thread(Encode);
    } catch (const std::system_error &) {
      // No thread to be had: the stream is made first and read after.
    }
  }
  if (!Along.joinable()) Encode();
  // The encoder stops and its thread ends before what it writes to goes.
  auto Stopped = [&] {
    Stop = true;
    if (Along.joinable()) Along.join();
    lzma_end(&Encoder);
  };
  std::optional<StreamReader> Reader;
  try {
    Reader.emplace(ReadLzmaHeader(Made.Stream, What), What);
    for (bool Last = false; !Last;) {
      std::deque<Bytes> Pieces;
      {
        std::unique_lock<std::mutex> Hold(Lock);
        Handed.wait(Hold, [&] { return !Ready.empty() || Done; });
        Pieces.swap(Ready);
        Last = Done;
      }
      for (const Bytes &Piece : Pieces) {
        Reader->Feed(Piece);
        Made.Stream.insert(Made.Stream.end(), Piece.begin(), Piece.end());
      }
    }
  } catch (...) {
    Stopped();
    throw;
  }
  Stopped();
  if (Result != LZMA_STREAM_END) throw EditError(What + ": LZMA encoder: " + LzmaMessage(Result));
  Made.Data = std::make_shared<const Bytes>(Reader->Finish());
  return Made;
}

}  // namespace portolan::edit
