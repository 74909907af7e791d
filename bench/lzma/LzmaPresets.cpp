// SPDX-License-Identifier: Apache-2.0
// What each LZMA preset makes of the section that holds a nested volume (as
// an edit recompresses it): for each image, the section's data and stream,
// the most its stream may take where it lies (its file's room in the volume:
// up to the next file that is not a pad file, else the volume's end), the
// time to decompress it, then per preset the stream's size beside the old
// one and the room, the time to make it (the fastest of RUNS) and the memory
// liblzma's encoder takes. Prints Markdown. A measurement, not a test.
//
// Usage: portolan_lzma_presets VOLUME IMAGE... (VOLUME as for insert --volume;
// environment RUNS, default 2)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bytes/LittleEndian.h"
#include "edit/Lzma.h"
#include "edit/VolumeFiles.h"
#include "edit/VolumeTree.h"

namespace {

namespace edit = portolan::edit;
using edit::Bytes;

double Seconds(const std::chrono::steady_clock::time_point &Since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Since).count();
}

struct Section {
  std::span<const std::uint8_t> Stream;  // LZMA header and data
  std::uint64_t Budget = 0;              // the most the stream may take where it lies
};

// The LZMA section of Hop in Level (the bytes its path leads to).
Section SectionOf(std::span<const std::uint8_t> Level, const edit::LzmaHop &Hop) {
  const auto Volume = Level.subspan(static_cast<std::size_t>(Hop.VolumeOffset));
  const edit::VolumeFiles Files = edit::ReadVolumeFiles(Volume, Hop.VolumeWhere);
  std::size_t Index = 0;
  while (Files.Files.at(Index).Offset != Hop.FileOffset) ++Index;
  const edit::FileEntry &File = Files.Files[Index];
  const auto At = Volume.subspan(File.Offset + Hop.SectionOffset);
  std::uint64_t Size = portolan::bytes::ReadLe(At, 0, 3);
  std::uint32_t Header = 4;
  if (Size == 0xFFFFFF) {
    Size = portolan::bytes::ReadLe(At, 4, 4);
    Header = 8;
  }
  const auto DataOffset = static_cast<std::uint32_t>(portolan::bytes::ReadLe(At, Header + 16, 2));
  Section S;
  S.Stream = At.subspan(DataOffset, static_cast<std::size_t>(Size - DataOffset));
  S.Budget = edit::RoomEnd(Files, Index) - File.Offset - (File.Size - S.Stream.size());
  return S;
}

std::string Preset(std::uint32_t P) {
  return std::to_string(P & ~edit::kLzmaExtreme) + ((P & edit::kLzmaExtreme) != 0 ? "e" : "");
}

std::string Group(std::uint64_t N) {
  std::string S = std::to_string(N);
  for (auto I = static_cast<std::ptrdiff_t>(S.size()) - 3; I > 0; I -= 3) S.insert(static_cast<std::size_t>(I), " ");
  return S;
}

void Measure(const std::string &Path, const std::string &Which, int Runs) {
  std::ifstream In(Path, std::ios::binary);
  const Bytes Image((std::istreambuf_iterator<char>(In)), {});
  const edit::ImageVolumes Found = edit::FindVolumes(Image);
  const edit::VolumeRef &Ref = edit::SelectVolume(Found, Which);
  if (Ref.Path.empty()) throw std::runtime_error(Ref.Where + " lies in no LZMA section");
  const edit::LzmaHop &Hop = Ref.Path.back();
  const std::span<const std::uint8_t> Level =
      Ref.Path.size() == 1 ? std::span<const std::uint8_t>(Image) : *Ref.Path[Ref.Path.size() - 2].Data;
  const Section S = SectionOf(Level, Hop);
  const edit::LzmaHeader Header = edit::ReadLzmaHeader(S.Stream, Hop.Where);
  double Decode = 1e9;
  for (int R = 0; R < Runs; ++R) {
    const auto Start = std::chrono::steady_clock::now();
    const Bytes Data = edit::LzmaDecompress(S.Stream, Hop.Where);
    Decode = std::min(Decode, Seconds(Start));
  }
  const Bytes &Data = *Hop.Data;
  std::printf(
      "`%s`: %s bytes of data in a stream of %s (%.3f), which may take %s (%.3f) where it lies; "
      "decompressed in %.3f s.\n\n",
      Path.c_str(), Group(Data.size()).c_str(), Group(S.Stream.size()).c_str(),
      static_cast<double>(S.Stream.size()) / static_cast<double>(Data.size()), Group(S.Budget).c_str(),
      static_cast<double>(S.Budget) / static_cast<double>(S.Stream.size()), Decode);
  std::printf("| preset | stream | / old | fits | time | encoder memory |\n|---|---:|---:|---|---:|---:|\n");
  std::vector<std::uint32_t> Presets;
  for (std::uint32_t P = 0; P <= 9; ++P) Presets.push_back(P);
  Presets.push_back(9 | edit::kLzmaExtreme);
  for (const std::uint32_t P : Presets) {
    double Best = 1e9;
    std::size_t Size = 0;
    for (int R = 0; R < Runs; ++R) {
      const auto Start = std::chrono::steady_clock::now();
      Size = edit::LzmaCompress(Data, Header, Hop.Where, P).size();
      Best = std::min(Best, Seconds(Start));
    }
    const bool Tried = std::find(std::begin(edit::kLzmaPresetsFastFirst), std::end(edit::kLzmaPresetsFastFirst), P) !=
                       std::end(edit::kLzmaPresetsFastFirst);
    std::printf("| %s%s | %s | %.3f | %s | %.3f s | %.1f MiB |\n", Preset(P).c_str(), Tried ? " (tried)" : "",
                Group(Size).c_str(), static_cast<double>(Size) / static_cast<double>(S.Stream.size()),
                Size <= S.Budget ? "yes" : "no", Best,
                static_cast<double>(edit::LzmaEncoderMemory(Data.size(), Header, P)) / (1 << 20));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s VOLUME IMAGE...\n", argv[0]);
    return 2;
  }
  const char *RunsText = std::getenv("RUNS");
  const int Runs = std::max(1, RunsText != nullptr ? std::atoi(RunsText) : 2);
  try {
    for (int I = 2; I < argc; ++I) Measure(argv[I], argv[1], Runs);
  } catch (const std::exception &E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 2;
  }
  return 0;
}
