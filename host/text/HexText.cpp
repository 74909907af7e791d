// SPDX-License-Identifier: Apache-2.0
#include "text/HexText.h"

#include <cstdio>

namespace portolan::text {

std::string HexText(std::uint64_t Value, int Digits) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

std::string HexBytes(std::span<const std::uint8_t> Bytes, LetterCase Case) {
  const char *const Digits = Case == LetterCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string Out;
  Out.reserve(Bytes.size() * 2);
  for (const std::uint8_t B : Bytes) {
    Out.push_back(Digits[B >> 4]);
    Out.push_back(Digits[B & 15]);
  }
  return Out;
}

}  // namespace portolan::text
