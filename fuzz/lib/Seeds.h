// SPDX-License-Identifier: Apache-2.0
// Seed corpora for the fuzz targets: inputs encoding builder-made images,
// volumes and stores of every shape the tests use, each with run parameters
// that reach the paths worth mutating from.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/lib/FuzzSupport.h"

namespace portolan::fuzz {

struct Seed {
  std::string Name;  // file name in the corpus directory
  Bytes Input;
};

// Seeds for the target named Target (a FuzzTargets() name). SampleLayout, when
// it names a readable layout file, adds the sample image's seeds.
std::vector<Seed> SeedsFor(std::string_view Target, const std::filesystem::path &SampleLayout = {});

}  // namespace portolan::fuzz
