// SPDX-License-Identifier: Apache-2.0
// The PE/COFF header offsets and the checks that the PE32 reader
// (Pe32Image.cpp), the header compaction (Pe32Compact.cpp) and the PEIM
// placement (PeimPlacement.cpp) share; host/image's own, for no other folder.
#pragma once

#include <cstdint>
#include <string>

#include "image/BuildError.h"
#include "image/Pe32Image.h"
#include "text/HexText.h"

namespace portolan::image::pe32 {

// Offsets within the headers (Microsoft PE/COFF format).
inline constexpr std::uint32_t kDosHeaderSize = 64;
inline constexpr std::uint32_t kDosLfanew = 0x3C;
inline constexpr std::uint32_t kCoffHeaderSize = 20;
// The optional header's fields before the data directories: PE32, PE32+.
inline constexpr std::uint32_t kOptMinimum = 96;
inline constexpr std::uint32_t kOptPlusMinimum = 112;
inline constexpr std::uint32_t kSectionHeaderSize = 40;
inline constexpr std::uint32_t kRelocBlockHeaderSize = 8;

inline std::uint32_t AlignUp(std::uint32_t Value, std::uint32_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

// True when [At, At + Length) lies inside Size bytes, without wrapping.
inline bool Inside(std::uint64_t At, std::uint64_t Length, std::uint64_t Size) {
  return At <= Size && Length <= Size - At;
}

[[noreturn]] inline void Fail(const std::string &What, const std::string &Problem) {
  throw BuildError(What + ": " + Problem);
}

inline std::string SectionLabel(std::size_t Index, const Pe32Section &S) {
  return "section " + std::to_string(Index) + " (" + S.Name + ")";
}

// The optional header's fields before the data directories, which end with
// NumberOfRvaAndSizes.
inline std::uint32_t OptionalFixedSize(const Pe32Headers &H) { return H.IsPe32Plus() ? kOptPlusMinimum : kOptMinimum; }

inline std::string RelocationName(const Pe32Headers &H) { return H.IsPe32Plus() ? "DIR64" : "HIGHLOW"; }

// Refuses a relocation that is not the one type that moves an address in H's format.
inline void RequireAddressRelocation(const Pe32Headers &H, const Pe32Relocation &R, const std::string &What) {
  if (R.Type != H.AddressRelocationType()) {
    Fail(What, "base relocation of type " + std::to_string(R.Type) + " at RVA " + text::HexText(R.Rva) +
                   " is not supported (only " + RelocationName(H) + " and ABSOLUTE occur in " +
                   (H.IsPe32Plus() ? "an x64 PE32+" : "an IA-32 PE32") + " image)");
  }
}

}  // namespace portolan::image::pe32
