// SPDX-License-Identifier: Apache-2.0
#include "text/NumberText.h"

#include <utility>

namespace portolan::text {

ParsedNumber ParseUnsigned(std::string_view Text, bool AllowSuffix) {
  ParsedNumber R;
  std::uint64_t Scale = 1;
  if (AllowSuffix) {
    for (auto [Suffix, Factor] : {std::pair<std::string_view, std::uint64_t>{"KiB", 1024},
                                  {"MiB", 1024 * 1024},
                                  {"K", 1024},
                                  {"M", 1024 * 1024}}) {
      // The suffix must leave at least one character before it, so a bare "K" stays and fails as a
      // digit.
      if (Text.size() > Suffix.size() && Text.substr(Text.size() - Suffix.size()) == Suffix) {
        Text.remove_suffix(Suffix.size());
        Scale = Factor;
        break;
      }
    }
  }
  unsigned Base = 10;
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Text.remove_prefix(2);
  }
  if (Text.empty()) return R;
  std::uint64_t Value = 0;
  bool Overflow = false;
  for (char Ch : Text) {
    const unsigned Digit = Ch >= '0' && Ch <= '9'   ? static_cast<unsigned>(Ch - '0')
                           : Ch >= 'a' && Ch <= 'f' ? static_cast<unsigned>(Ch - 'a' + 10)
                           : Ch >= 'A' && Ch <= 'F' ? static_cast<unsigned>(Ch - 'A' + 10)
                                                    : 99;
    if (Digit >= Base) return R;
    // Keep reading after an overflow: "99999999999999999999x" is not a number at all.
    if (Value > (UINT64_MAX - Digit) / Base) Overflow = true;
    Value = Value * Base + Digit;
  }
  // Comparing with the quotient cannot itself wrap: with K the largest number accepted is 2^54 -
  // 1.
  if (Overflow || Value > UINT64_MAX / Scale) {
    R.Why = ParsedNumber::TooLarge;
    return R;
  }
  R.Value = Value * Scale;
  R.Why = ParsedNumber::None;
  return R;
}

}  // namespace portolan::text
