// SPDX-License-Identifier: Apache-2.0
// Two flash images compared as the module and the inspector read them: what
// the module does differently (the entry's status, recovery, the table it
// finds, the main volume's verdict), the flash map's areas, the stores, the
// values a lookup answers, the volumes and their files (nested ones too) and
// the findings that differ, each said in those terms; then the bytes that
// differ, so that no difference goes unreported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flash/FlashWindow.h"

namespace portolan::inspect {

struct Difference {
  std::string Kind;                 // "image", "module", "area", "store", "value", "volume", "file", "finding"
  std::string Where;                // what differs: "volume 0xFF9C0000", "area main", "value \"BootTimeout\""
  std::string Field;                // which of its properties, "" when it is added or removed as a whole
  std::optional<std::string> A, B;  // in A and in B, in the module's terms; empty where it is absent
};

struct ByteRun {
  std::uint32_t Address = 0;  // in A's mapping, of the first differing byte
  std::uint32_t Length = 0;
};

struct DiffReport {
  std::string NameA, NameB;
  std::uint32_t BaseA = 0, SizeA = 0, BaseB = 0, SizeB = 0;
  std::vector<Difference> Differences;
  // Of the bytes both images map (the top of the larger one beside all of
  // the smaller one): those that differ, the first kListedByteRuns runs of
  // them and the count of the rest.
  std::uint64_t BytesDiffering = 0;
  std::vector<ByteRun> Runs;
  std::size_t RunsNotListed = 0;
  bool Same() const { return SizeA == SizeB && BytesDiffering == 0; }
};

inline constexpr std::size_t kListedByteRuns = 64;
// Values compared: those of the first names the two images' stores hold.
inline constexpr std::size_t kComparedValues = 256;

struct DiffOptions {
  std::optional<std::uint32_t> FlashBase;  // for both, as for inspect and run
};

// Compares A and B. Throws the flash window's error for a flash base off
// 4 KiB, as inspect does.
DiffReport DiffImages(const host::FlashWindow &A, const host::FlashWindow &B, const DiffOptions &Options,
                      const std::string &NameA, const std::string &NameB);

std::string DiffText(const DiffReport &R);
nlohmann::ordered_json DiffJson(const DiffReport &R);

}  // namespace portolan::inspect
