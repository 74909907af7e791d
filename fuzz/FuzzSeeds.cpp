// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpora: OUTDIR/<target>/<seed>, one file per seed, for every
// fuzz target. Usage: fuzz_seeds OUTDIR [SAMPLE_LAYOUT]
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "fuzz/lib/FuzzBodies.h"
#include "fuzz/lib/Seeds.h"

// Walks the registered fuzz targets, asks SeedsFor for each one's inputs and writes their raw
// bytes under that target's directory. It exits with 2 for a wrong argument count and 1 at the
// first failure, leaving the files already written in place.
int main(int Argc, char **Argv) {
  if (Argc < 2 || Argc > 3) {
    std::fprintf(stderr, "usage: %s OUTDIR [SAMPLE_LAYOUT]\n", Argv[0]);
    return 2;
  }
  try {
    std::filesystem::path Out = Argv[1];
    std::filesystem::path Sample = Argc == 3 ? Argv[2] : "";
    for (const auto &Target : portolan::fuzz::FuzzTargets()) {
      auto Dir = Out / Target.Name;
      std::filesystem::create_directories(Dir);
      auto Seeds = portolan::fuzz::SeedsFor(Target.Name, Sample);
      for (const auto &S : Seeds) {
        std::ofstream File(Dir / S.Name, std::ios::binary);
        File.write(reinterpret_cast<const char *>(S.Input.data()), static_cast<std::streamsize>(S.Input.size()));
        // One test covers both a failed open and a failed write, because writing to a stream that
        // did not open leaves it in its failed state.
        if (!File) {
          std::fprintf(stderr, "%s: cannot write %s\n", Argv[0], (Dir / S.Name).c_str());
          return 1;
        }
      }
      std::printf("%s: %zu seeds\n", Target.Name, Seeds.size());
    }
  } catch (const std::exception &E) {
    std::fprintf(stderr, "%s: %s\n", Argv[0], E.what());
    return 1;
  }
  return 0;
}
