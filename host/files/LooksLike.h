// SPDX-License-Identifier: Apache-2.0
// What a file given in the wrong place most likely is, so that a refusal can
// name the mistake: a layout file where an image was wanted, an image where a
// layout was.
#pragma once

#include <cstdint>
#include <span>

namespace portolan::host {

// Bytes enough for both tests below.
inline constexpr std::size_t kLooksLikeBytes = 4096;

// The start of a layout file: JSON text whose first character, after white
// space (and a UTF-8 byte order mark), opens an object.
bool LooksLikeLayoutFile(std::span<const std::uint8_t> Head);

// Bytes that no JSON text holds: a control character other than tab, line
// feed and carriage return, or a byte that never occurs in UTF-8.
bool LooksBinary(std::span<const std::uint8_t> Head);

}  // namespace portolan::host
