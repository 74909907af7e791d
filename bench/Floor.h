// SPDX-License-Identifier: Apache-2.0
// The physical floor of a lookup in one store: reading its bytes once. Any
// implementation does at least this; the benchmarks show the module's distance
// from it beside its distance from the fair baseline (FairLookup.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ConfigStore.h"

namespace portolan::bench {

// One pass over the store's records, by the record-length rules, and one copy
// of every live record into memory already there, with no allocation, no list
// and no search. Returns the bytes copied. Kept out of line so that callgrind
// can count it on its own.
[[gnu::noinline]] inline std::size_t FloorStore(const std::uint8_t *Store, std::uint32_t Size, std::uint8_t *Arena) {
  std::size_t Used = 0;
  std::uint16_t HeaderLength;
  std::memcpy(&HeaderLength, Store + 2, 2);
  std::uint32_t Offset = HeaderLength;
  while (Offset + 4 <= Size && Store[Offset] != STORE_END_TYPE) {
    std::uint8_t Type = Store[Offset];
    std::uint16_t RecordSize;
    std::memcpy(&RecordSize, Store + Offset + 2, 2);
    bool Live = (Type & (STORE_TYPE_LIVE | STORE_TYPE_SUPERSEDED)) == STORE_TYPE_LIVE;
    std::uint32_t Length = RecordSize;
    if (Live && (Type & STORE_TYPE_KIND_MASK) == VALUE_RECORD) {
      std::uint32_t Attributes;
      std::memcpy(&Attributes, Store + Offset + 8, 4);
      Length = (RecordSize - 12u) * (1u << (4 * ((Attributes & VALUE_SCALE_MASK) >> VALUE_SCALE_SHIFT))) + 12;
    } else if (!Live && (Type & 0x58) == 0x58) {
      Length = 4;
    }
    if (Length == 0) {
      break;
    }
    if (Live && (Type & STORE_TYPE_KIND_MASK) != 0) {
      std::memcpy(Arena + Used, Store + Offset, Length);
      Used += Length;
    }
    Offset += Length;
  }
  return Used;
}

}  // namespace portolan::bench
