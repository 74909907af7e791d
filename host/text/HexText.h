// SPDX-License-Identifier: Apache-2.0
// Numbers and bytes in hex as every report, message and file of the host
// tools writes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace portolan::text {

// "0x" and Value's digits in upper case, at least Digits of them: HexText(0x1F)
// is "0x1F", HexText(0x1F, 8) "0x0000001F".
std::string HexText(std::uint64_t Value, int Digits = 1);

// Two digits a byte, no prefix, no separator: upper case as the reports write
// them, lower case where a format writes them so (a layout's "hex" content).
enum class LetterCase { Upper, Lower };
std::string HexBytes(std::span<const std::uint8_t> Bytes, LetterCase Case = LetterCase::Upper);

}  // namespace portolan::text
