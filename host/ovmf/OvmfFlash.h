// SPDX-License-Identifier: Apache-2.0
// The flash a real PEI core boots with the user's image: OVMF's CODE unit
// with the PEIM, the observer and the query file in its PEI volume, and a
// VARS unit that carries the image's part below OVMF's flash in front of
// OVMF's own VARS, so that the processor sees the image where it lies and
// OVMF's two units above it, ending at 4 GiB.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "edit/Insert.h"
#include "image/ImageBuilder.h"
#include "run/Run.h"

namespace portolan::ovmf {

struct OvmfUnits {
  image::Bytes Code, Vars;
  std::string CodeName, VarsName;  // for messages
};

struct FlashInputs {
  edit::InsertInput Peim, Observer;
  std::vector<run::Query> Queries;  // the observer's calls, as run --area/--get make them
  // The PEIM listed in PEIFV's apriori file, dispatched before memory and
  // executed in place; else dispatched after memory, from RAM. The observer
  // always runs at the end of PEI.
  bool PreMemory = false;
};

struct OvmfFlash {
  image::Bytes Code;  // pflash unit 0, read-only
  image::Bytes Vars;  // pflash unit 1
  edit::InsertReport Inserted;
  std::uint64_t Size() const { return Code.size() + Vars.size(); }
  std::uint32_t Base() const { return static_cast<std::uint32_t>(0x100000000ULL - Size()); }
  image::Bytes Whole() const;  // what the processor sees: VARS, then CODE
};

// The flash for Image (empty: OVMF's own flash, unchanged below its units).
// OvmfError for units QEMU cannot map (not whole 4 KiB pages, more than 16
// MiB with the image), a query the observer cannot make, or an insert that
// fails (a PEIM of another machine than PEIFV's, no room).
OvmfFlash MakeOvmfFlash(std::span<const std::uint8_t> Image, const OvmfUnits &Units, const FlashInputs &In);

// What of Image the real core cannot see, one sentence each, said before
// booting: Image wholly under OVMF's flash; the areas and stores of the
// module's table, and the table itself, that OVMF's flash from OvmfBase
// covers; a table the host finds only from the image's own boot volume,
// which the real core does not search (its boot volume is PEIFV in RAM).
std::vector<std::string> UnseenUnderOvmf(std::span<const std::uint8_t> Image, const std::string &ImageName,
                                         std::uint32_t OvmfBase, const std::string &OvmfName);

}  // namespace portolan::ovmf
