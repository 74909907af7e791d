// SPDX-License-Identifier: Apache-2.0
// Unsigned numbers as people write them in layouts and on command lines:
// decimal or 0x-hex, never octal ("010" is ten), optionally with a binary
// suffix (K or KiB, M or MiB). One reading for every tool, so a number means
// the same in a layout file, a --get size and a --fail count.
#pragma once

#include <cstdint>
#include <string_view>

namespace portolan::text {

struct ParsedNumber {
  enum Problem { None, NotANumber, TooLarge };
  std::uint64_t Value = 0;  // valid when Why is None
  Problem Why = NotANumber;
};

// Digits only (no sign, no blank); TooLarge when the value, suffix applied,
// needs more than 64 bits.
ParsedNumber ParseUnsigned(std::string_view Text, bool AllowSuffix = true);

}  // namespace portolan::text
