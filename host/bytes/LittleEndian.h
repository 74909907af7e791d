// SPDX-License-Identifier: Apache-2.0
// Little-endian integers in host byte buffers, whatever the host's own order:
// reads and writes of 1 to 8 bytes at an offset, and appends to a growing
// buffer. The bound is checked here once: an access that would leave the
// buffer throws std::out_of_range. Callers check untrusted sizes before they
// read, so that throw marks a bug in the caller, never a bad image.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace portolan::bytes {

// True when [At, At + Width) lies inside Size bytes, without wrapping.
inline bool Fits(std::size_t Size, std::size_t At, std::size_t Width) { return At <= Size && Width <= Size - At; }

[[noreturn]] inline void OutOfBounds(std::size_t Size, std::size_t At, unsigned Width) {
  throw std::out_of_range(std::to_string(Width) + "-byte little-endian access at offset " + std::to_string(At) +
                          " of a " + std::to_string(Size) + "-byte buffer");
}

inline std::uint64_t ReadLe(std::span<const std::uint8_t> B, std::size_t At, unsigned Width) {
  if (Width > 8 || !Fits(B.size(), At, Width)) OutOfBounds(B.size(), At, Width);
  std::uint64_t V = 0;
  for (unsigned I = Width; I-- > 0;) V = V << 8 | B[At + I];
  return V;
}
inline std::uint16_t ReadLe16(std::span<const std::uint8_t> B, std::size_t At) {
  return static_cast<std::uint16_t>(ReadLe(B, At, 2));
}
inline std::uint32_t ReadLe32(std::span<const std::uint8_t> B, std::size_t At) {
  return static_cast<std::uint32_t>(ReadLe(B, At, 4));
}
inline std::uint64_t ReadLe64(std::span<const std::uint8_t> B, std::size_t At) { return ReadLe(B, At, 8); }

// The low Width bytes of Value; higher bytes are dropped, as a field that narrow holds.
inline void WriteLe(std::span<std::uint8_t> B, std::size_t At, unsigned Width, std::uint64_t Value) {
  if (Width > 8 || !Fits(B.size(), At, Width)) OutOfBounds(B.size(), At, Width);
  for (unsigned I = 0; I < Width; ++I) B[At + I] = static_cast<std::uint8_t>(Value >> (8 * I));
}
inline void WriteLe16(std::span<std::uint8_t> B, std::size_t At, std::uint16_t V) { WriteLe(B, At, 2, V); }
inline void WriteLe32(std::span<std::uint8_t> B, std::size_t At, std::uint32_t V) { WriteLe(B, At, 4, V); }
inline void WriteLe64(std::span<std::uint8_t> B, std::size_t At, std::uint64_t V) { WriteLe(B, At, 8, V); }

// A fixed layout (a PI or FMAP structure, pinned by its static_asserts) read
// whole from B at At, or empty when it does not fit there. The layouts are
// little-endian, as the host is.
template <typename T>
std::optional<T> ReadRecord(std::span<const std::uint8_t> B, std::size_t At) {
  static_assert(std::is_trivially_copyable_v<T> && std::endian::native == std::endian::little);
  if (!Fits(B.size(), At, sizeof(T))) return std::nullopt;
  T Record;
  std::memcpy(&Record, B.data() + At, sizeof(T));
  return Record;
}

inline void AppendLe(std::vector<std::uint8_t> &B, unsigned Width, std::uint64_t Value) {
  if (Width > 8) OutOfBounds(B.size(), B.size(), Width);
  for (unsigned I = 0; I < Width; ++I) B.push_back(static_cast<std::uint8_t>(Value >> (8 * I)));
}
inline void AppendLe16(std::vector<std::uint8_t> &B, std::uint16_t V) { AppendLe(B, 2, V); }
inline void AppendLe32(std::vector<std::uint8_t> &B, std::uint32_t V) { AppendLe(B, 4, V); }
inline void AppendLe64(std::vector<std::uint8_t> &B, std::uint64_t V) { AppendLe(B, 8, V); }

}  // namespace portolan::bytes
