// SPDX-License-Identifier: Apache-2.0
#include "fuzz/lib/Canvas.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "FlashMap.h"
#include "PiFirmwareVolume.h"

namespace portolan::fuzz {

// Looks up a canvas by slot, size and erase value, and creates it on the first request; none is
// dropped before the process ends. A hit is cleared first, so any reference still held from an
// earlier call with the same key sees its content vanish. The unique_ptr keeps returned references
// valid when the vector grows.
Canvas &Canvas::Kept(unsigned Slot, std::uint32_t Size, std::uint8_t Erased) {
  struct Entry {
    unsigned Slot;
    std::unique_ptr<Canvas> C;
  };
  static std::vector<Entry> Canvases;
  for (Entry &E : Canvases) {
    if (E.Slot == Slot && E.C->Size() == Size && E.C->Erased() == Erased) {
      E.C->Clear();
      return *E.C;
    }
  }
  Canvases.push_back({Slot, std::unique_ptr<Canvas>(new Canvas(Size, Erased))});
  return *Canvases.back().C;
}

// Resets the recorded ranges alone, which is enough because Write records each range it touches.
// Overlapping ranges do no harm here.
void Canvas::Clear() {
  for (auto [Offset, Length] : Written_) std::memset(Bytes_.data() + Offset, Erased_, Length);
  Written_.clear();
  Merged_ = true;
}

void Canvas::Write(std::uint32_t Offset, std::span<const std::uint8_t> Data) {
  if (Offset >= Size() || Data.empty()) return;
  // The check above keeps Size() - Offset from wrapping below zero.
  const std::uint32_t Length = static_cast<std::uint32_t>(std::min<std::size_t>(Data.size(), Size() - Offset));
  std::memcpy(Bytes_.data() + Offset, Data.data(), Length);
  Written_.emplace_back(Offset, Length);
  Merged_ = false;
}

void Canvas::Erase(std::uint32_t Offset, std::uint32_t Length) {
  if (Offset >= Size()) return;
  Length = std::min(Length, Size() - Offset);
  // The range stays in Written_, so erased bytes are still searched and handed to the encoder.
  std::memset(Bytes_.data() + Offset, Erased_, Length);
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>> &Canvas::Written() {
  if (!Merged_) {
    std::sort(Written_.begin(), Written_.end());
    std::size_t Out = 0;
    for (std::size_t I = 1; I < Written_.size(); ++I) {
      auto &Last = Written_[Out];
      // Ranges that overlap or just touch become one: {0,4}, {2,6}, {8,2} end as {0,10}. The max
      // keeps a range that lies wholly inside the previous one from shortening it.
      if (Written_[I].first <= Last.first + Last.second) {
        Last.second = std::max(Last.first + Last.second, Written_[I].first + Written_[I].second) - Last.first;
      } else {
        Written_[++Out] = Written_[I];
      }
    }
    // Without this test an empty list would gain a bogus {0,0} range.
    if (!Written_.empty()) Written_.resize(Out + 1);
    Merged_ = true;
  }
  return Written_;
}

void Canvas::WriteSegments(InputReader &In) {
  while (!In.AtEnd()) {
    // The modulo puts any offset inside the canvas: with size 0x10000, 0x12345 becomes 0x2345.
    // Later segments overwrite earlier ones.
    const std::uint32_t Offset = In.U32() % Size();
    const std::uint16_t Length = In.U16();
    Write(Offset, In.Take(Length));
  }
}

void Canvas::EncodeSegments(InputWriter &Out) {
  for (auto [Offset, Length] : Written()) {
    // The qualifier is needed because the member of the same name hides the free function.
    fuzz::EncodeSegments(std::span<const std::uint8_t>(Bytes_).subspan(Offset, Length), Offset, Erased_, Out);
  }
}

namespace {

// Calls Take with the canvas offset of each match, up to Max over all ranges together. Text that
// runs into unwritten bytes is not found.
template <typename Found>
void FindText(Canvas &C, std::string_view Text, std::size_t Max, Found &&Take) {
  std::size_t Count = 0;
  const auto Bytes = C.Bytes();
  for (auto [Offset, Length] : C.Written()) {
    const auto *Start = Bytes.data() + Offset;
    const auto *End = Start + Length;
    for (const auto *At = Start; Count < Max;) {
      At = std::search(At, End, Text.begin(), Text.end());
      if (At == End) break;
      Take(static_cast<std::uint32_t>(At - Bytes.data()));
      ++Count;
      ++At;
    }
  }
}

}  // namespace

void FindVolumes(Canvas &C, std::vector<std::uint32_t> &Into, std::size_t Max) {
  const std::uint32_t Signature = EFI_FVH_SIGNATURE;
  FindText(C, std::string_view(reinterpret_cast<const char *>(&Signature), 4), Max, [&](std::uint32_t At) {
    // A signature nearer the start than 0x28 has no room for a header before it, and the
    // subtraction would wrap.
    if (At >= 0x28) Into.push_back(At - 0x28);
  });
}

void FindTables(Canvas &C, std::vector<std::uint32_t> &Into, std::size_t Max) {
  FindText(C, std::string_view(FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE), Max,
           [&](std::uint32_t At) { Into.push_back(At); });
}

}  // namespace portolan::fuzz
