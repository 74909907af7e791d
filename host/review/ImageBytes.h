// SPDX-License-Identifier: Apache-2.0
// Bounds-checked reads of an image by physical address, for the inspector:
// every read says whether its bytes lie inside the image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Guid.h"
#include "bytes/LittleEndian.h"
#include "review/Review.h"

namespace portolan::inspect {

class ImageBytes {
 public:
  ImageBytes(std::span<const std::uint8_t> Bytes, std::uint32_t Base) : Bytes_(Bytes), Base_(Base) {}

  std::uint64_t Base() const { return Base_; }
  std::uint64_t End() const { return std::uint64_t{Base_} + Bytes_.size(); }

  bool Has(std::uint64_t Address, std::uint64_t Length) const {
    return Address >= Base_ && Address <= End() && Length <= End() - Address;
  }
  std::optional<std::span<const std::uint8_t>> Span(std::uint64_t Address, std::uint64_t Length) const {
    if (!Has(Address, Length)) return std::nullopt;
    return Bytes_.subspan(static_cast<std::size_t>(Address - Base_), static_cast<std::size_t>(Length));
  }
  std::optional<std::uint64_t> Le(std::uint64_t Address, unsigned Size) const {
    auto S = Span(Address, Size);
    if (!S) return std::nullopt;
    return bytes::ReadLe(*S, 0, Size);
  }
  std::optional<std::uint8_t> U8(std::uint64_t A) const { return Narrow<std::uint8_t>(Le(A, 1)); }
  std::optional<std::uint16_t> U16(std::uint64_t A) const { return Narrow<std::uint16_t>(Le(A, 2)); }
  std::optional<std::uint32_t> U32(std::uint64_t A) const { return Narrow<std::uint32_t>(Le(A, 4)); }
  std::optional<std::uint64_t> U64(std::uint64_t A) const { return Le(A, 8); }
  std::optional<EFI_GUID> Guid(std::uint64_t Address) const { return Record<EFI_GUID>(Address); }
  // A layout include/ pins, read whole: empty unless all of it lies inside the image.
  template <typename T>
  std::optional<T> Record(std::uint64_t Address) const {
    auto S = Span(Address, sizeof(T));
    if (!S) return std::nullopt;
    return bytes::ReadRecord<T>(*S, 0);
  }

 private:
  template <typename T>
  static std::optional<T> Narrow(std::optional<std::uint64_t> V) {
    if (!V) return std::nullopt;
    return static_cast<T>(*V);
  }
  std::span<const std::uint8_t> Bytes_;
  std::uint32_t Base_;
};

// A finding's address from a 64-bit computation inside the window.
inline std::optional<std::uint32_t> Addr(std::uint64_t Address) { return static_cast<std::uint32_t>(Address); }

// Adds findings to a report, raising the verdicts they touch.
class Collector {
 public:
  explicit Collector(Report &R) : R_(R) {}
  // A hostile image can raise thousands of findings; past kMaxFindings only
  // the verdicts keep counting, and one last finding says how many were left out.
  static constexpr std::size_t kMaxFindings = 500;

  // Code is one of FindingCodes.h; an allowed finding raises the region's
  // verdict (it is still a fact about it) but not the report's.
  void Add(Level L, const char *Code, std::optional<std::uint32_t> Address, const std::string &Region,
           const std::string &Message, Level *Verdict = nullptr) {
    if (Verdict && L > *Verdict) *Verdict = L;
    const bool Allowed = IsAllowed(Code, Address);
    if (Allowed) {
      ++R_.AllowedFindings;
    } else if (L > R_.Verdict) {
      R_.Verdict = L;
    }
    if (R_.Findings.size() < kMaxFindings) {
      R_.Findings.push_back(Finding{L, Region, Message, Code, Address, Allowed});
    } else if (R_.Findings.size() == kMaxFindings) {
      R_.Findings.push_back(Finding{Level::Info, "image", "more findings left out", "findings-left-out", std::nullopt});
    }
  }

 private:
  bool IsAllowed(std::string_view Code, std::optional<std::uint32_t> Address) const {
    for (const Allowance &A : R_.Allow) {
      if (A.Code == Code && (!A.Address || A.Address == Address)) return true;
    }
    return false;
  }
  Report &R_;
};

// Parses the store region S names with the reader's own walk over the active
// flash window, which must be Img's, filling its records and adding findings
// to R.
void InspectStore(const ImageBytes &Img, StoreInfo &S, Report &R);

// Lists the FMAPs in Bytes, the image R reviews, and checks them, the first
// one against R's flash map, which must be checked and named already.
void InspectFmaps(std::span<const std::uint8_t> Bytes, Report &R, Collector &C);

}  // namespace portolan::inspect
