// SPDX-License-Identifier: Apache-2.0
// A flash window as a mutator holds it: the input's segments written over an
// erased image, the structures in it found, edited and written back, then the
// segments encoded again. Only the bytes written are kept track of, so an
// 8 MiB window costs what its content costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fuzz/lib/FuzzSupport.h"

namespace portolan::fuzz {

class Canvas {
 public:
  // The Slot-th canvas of this size and erase value, erased (a mutator keeps
  // one per input it looks at: two for a crossover).
  static Canvas &Kept(unsigned Slot, std::uint32_t Size, std::uint8_t Erased);

  std::uint32_t Size() const { return static_cast<std::uint32_t>(Bytes_.size()); }
  std::uint8_t Erased() const { return Erased_; }
  std::span<const std::uint8_t> Bytes() const { return Bytes_; }

  // Writes Data at Offset, cut at the end; erased bytes stay untracked.
  void Write(std::uint32_t Offset, std::span<const std::uint8_t> Data);
  // Back to the erased byte.
  void Erase(std::uint32_t Offset, std::uint32_t Length);
  // What was written, sorted and merged: offset, length.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> &Written();

  // The input's segments (as WriteSegments reads them) written here.
  void WriteSegments(InputReader &In);
  // The written bytes as segments.
  void EncodeSegments(InputWriter &Out);

 private:
  Canvas(std::uint32_t Size, std::uint8_t Erased) : Bytes_(Size, Erased), Erased_(Erased) {}
  void Clear();

  std::vector<std::uint8_t> Bytes_;
  std::uint8_t Erased_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Written_;
  bool Merged_ = true;
};

// Where "_FVH" and "_FLASH_MAP" lie in what was written: volume bases (the
// signature's address less 0x28) and table addresses, at most Max each.
void FindVolumes(Canvas &C, std::vector<std::uint32_t> &Into, std::size_t Max);
void FindTables(Canvas &C, std::vector<std::uint32_t> &Into, std::size_t Max);

}  // namespace portolan::fuzz
