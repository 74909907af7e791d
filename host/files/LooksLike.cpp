// SPDX-License-Identifier: Apache-2.0
#include "files/LooksLike.h"

namespace portolan::host {

// Judges a file's kind from its first bytes alone: the binary test runs first, so the brace test
// sees only bytes that text could hold. Empty input passes neither.
bool LooksLikeLayoutFile(std::span<const std::uint8_t> Head) {
  if (LooksBinary(Head)) return false;
  std::size_t At = 0;
  if (Head.size() >= 3 && Head[0] == 0xEF && Head[1] == 0xBB && Head[2] == 0xBF) At = 3;
  while (At < Head.size() && (Head[At] == ' ' || Head[At] == '\t' || Head[At] == '\n' || Head[At] == '\r')) ++At;
  return At < Head.size() && Head[At] == '{';
}

bool LooksBinary(std::span<const std::uint8_t> Head) {
  for (const std::uint8_t B : Head) {
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upward would pass U+10FFFF.
    if ((B < 0x20 && B != '\t' && B != '\n' && B != '\r') || B == 0xC0 || B == 0xC1 || B >= 0xF5) {
      return true;
    }
  }
  return false;
}

}  // namespace portolan::host
