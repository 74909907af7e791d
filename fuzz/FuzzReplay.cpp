// SPDX-License-Identifier: Apache-2.0
// Runs inputs through a fuzz target's body in the normal build, as the
// fuzzer would, without the fuzzer: for the coverage report
// (scripts/coverage.sh), which counts what the corpora reach of the module.
// A broken invariant traps, as under the fuzzer.
// Usage: portolan_fuzz_replay TARGET [--seeds SAMPLE_LAYOUT] [FILE|DIR]...
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/lib/FuzzBodies.h"
#include "fuzz/lib/Seeds.h"

namespace {

namespace fs = std::filesystem;
using portolan::fuzz::Bytes;

Bytes ReadFile(const fs::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(File), {});
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc < 2) {
    std::fprintf(stderr, "usage: %s TARGET [--seeds SAMPLE_LAYOUT] [FILE|DIR]...\n", Argv[0]);
    return 2;
  }
  const portolan::fuzz::FuzzTarget *Target = nullptr;
  for (const auto &T : portolan::fuzz::FuzzTargets()) {
    if (Argv[1] == std::string(T.Name)) Target = &T;
  }
  if (Target == nullptr) {
    std::fprintf(stderr, "%s: no fuzz target %s\n", Argv[0], Argv[1]);
    return 2;
  }
  try {
    std::size_t Inputs = 0;
    for (int I = 2; I < Argc; ++I) {
      const std::string Arg = Argv[I];
      if (Arg == "--seeds" && I + 1 < Argc) {
        for (const auto &S : portolan::fuzz::SeedsFor(Target->Name, Argv[++I])) {
          Target->Run(S.Input);
          ++Inputs;
        }
        continue;
      }
      std::vector<fs::path> Files;
      if (fs::is_directory(Arg)) {
        for (const auto &Entry : fs::directory_iterator(Arg)) {
          if (Entry.is_regular_file()) Files.push_back(Entry.path());
        }
      } else {
        Files.push_back(Arg);
      }
      for (const auto &File : Files) {
        Target->Run(ReadFile(File));
        ++Inputs;
      }
    }
    std::printf("%s: %zu inputs\n", Target->Name, Inputs);
  } catch (const std::exception &E) {
    std::fprintf(stderr, "%s: %s\n", Argv[0], E.what());
    return 1;
  }
  return 0;
}
