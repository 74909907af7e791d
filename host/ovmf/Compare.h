// SPDX-License-Identifier: Apache-2.0
// The host's prediction held against what a real PEI core showed: portolan
// run on the very flash the processor saw, with the boot volume the core
// gave, HOB lengths rounded up to 8 as the core rounds them and the pool
// sizes of the PEIM's architecture, run twice with two fills of new HOBs so
// that the bytes the module leaves unwritten are told apart and masked.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "run/Run.h"

namespace portolan::ovmf {

struct Comparison {
  std::vector<std::string> Agreed;       // what was compared and agrees, a phrase each
  std::vector<std::string> Differences;  // in the module's terms, a sentence each
  run::RunReport Host;                   // the prediction (the first fill's)
  std::size_t ModuleHobs = 0;            // the host's GUID-extension HOBs that are the module's
  std::size_t MaskedBytes = 0;           // of their payloads, unwritten by the module
};

// Compares Real (read back from the observer, every pool HOB listed) with the
// host's run of Queries on Flash (mapped at the top of 4 GiB) for Target:
// the entry's status and the file data where the observer could know them,
// the boot mode after the entry, the PPIs, the module's GUID-extension HOBs
// in order, name, length and payload (unwritten bytes masked), every answer
// (an area answer's HOB by its place among the module's), and the lengths of
// the pool HOBs the queries made (the last ones of the real list).
Comparison CompareWithHost(const run::RunReport &Real, std::span<const std::uint8_t> Flash,
                           const std::vector<run::Query> &Queries, run::Arch Target);

}  // namespace portolan::ovmf
