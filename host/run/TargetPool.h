// SPDX-License-Identifier: Apache-2.0
// The pool a run reports, as the module built for one architecture asks for it.
#pragma once

#include <optional>
#include <string_view>

#include "run/PoolLayout.h"
#include "run/Run.h"

namespace portolan::run {

// "ia32" or "x64", as --arch and the JSON report's "arch" spell them.
const char *ArchName(Arch Target);
std::optional<Arch> ArchFromName(std::string_view Name);

// Rewrites R's AllocatePool sizes (the calls' "Size=N") and memory-pool HOB
// lengths from the host's layout, which is x64's, to Target's. Each request is
// told by the order in which the module makes them: the PPI instance once in
// the entry; for each store it opens, the context, then for each live record a
// node and, when the node was granted, at once the record's copy, whose size
// is the same on every target. Nothing else in the module allocates pool. A
// pool HOB keeps its bytes only up to its new length.
void PredictPool(RunReport &R, Arch Target);

}  // namespace portolan::run
