// SPDX-License-Identifier: Apache-2.0
// Structure-level mutation of a flash window's content, for the targets whose
// input holds one as segments (fuzz_entry, fuzz_publish): the volumes, tables
// and stores the window holds are found, one is taken out as a byte string,
// mutated at its own level (Shapes.h) and written back; or a new volume or
// table is placed where the module's search looks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz/lib/Canvas.h"
#include "fuzz/lib/Shapes.h"

namespace portolan::fuzz {

struct WindowShapes {
  std::vector<std::uint32_t> Volumes;                           // offsets in the window
  std::vector<std::uint32_t> Tables;                            // offsets of "_FLASH_MAP"
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Stores;  // offset, length within the window
};

// What C holds, with what it names added to H: the window's place, the
// volumes' and stores' places and the stores' names.
WindowShapes FindShapes(Canvas &C, Hints &H);

// One mutation of what S found in C, or of C's layout.
void MutateWindow(Canvas &C, const WindowShapes &S, Mutation &M, const Hints &H);

}  // namespace portolan::fuzz
