// SPDX-License-Identifier: Apache-2.0
#include "fuzz/lib/WindowMutator.h"

#include <algorithm>
#include <optional>

#include "FlashMap.h"
#include "PiFirmwareVolume.h"
#include "platform/Platform.h"
#include "startup/Startup.h"

namespace portolan::fuzz {
namespace {

// The most of a structure taken out at once: a volume's files beyond it are
// left as they are.
constexpr std::uint32_t kMaxVolumeBytes = 0x20000;
// Caps both the scan for names in FindShapes and the room MutateWindow gives a store to grow into.
constexpr std::uint32_t kMaxStoreBytes = 0x10000;
// Bounds what a count field can ask for when a table is taken out: a count of 0xFFFF takes 512
// entries. FindShapes looks at no more than the first 64.
constexpr std::uint32_t kMaxTableEntries = 512;
constexpr std::size_t kMaxVolumes = 16;
constexpr std::size_t kMaxTables = 8;
constexpr std::size_t kMaxStores = 8;

// A copy cut to the canvas, so a mutation can resize it freely. Offset is clamped before Length so
// that the subtraction can't wrap: with a canvas of 0x10000 bytes, 0x40 bytes at 0xFFF0 come back
// as 16, and an Offset past the end gives none.
Bytes Take(const Canvas &C, std::uint32_t Offset, std::uint32_t Length) {
  // This local hides the type of the same name, hence the qualified fuzz::Bytes below.
  const auto Bytes = C.Bytes();
  Offset = std::min(Offset, C.Size());
  Length = std::min(Length, C.Size() - Offset);
  return fuzz::Bytes(Bytes.begin() + Offset, Bytes.begin() + Offset + Length);
}

// The bytes at Offset, in place.
std::span<const std::uint8_t> View(const Canvas &C, std::uint32_t Offset, std::uint32_t Length) {
  Offset = std::min(Offset, C.Size());
  return C.Bytes().subspan(Offset, std::min(Length, C.Size() - Offset));
}

// Writes What back where Old bytes were taken, erasing what it no longer covers.
void Put(Canvas &C, std::uint32_t Offset, std::size_t Old, const Bytes &What) {
  // When What is longer than Old, it overwrites the bytes that follow, so callers limit growth
  // through the Room they pass to the mutation. When shorter, say 0x2C0 for an Old of 0x300, the
  // last 0x40 bytes are erased.
  C.Write(Offset, What);
  if (What.size() < Old) {
    C.Erase(Offset + static_cast<std::uint32_t>(What.size()), static_cast<std::uint32_t>(Old - What.size()));
  }
}

// The length the header claims, held between 0x48 and kMaxVolumeBytes and then to what is left of
// the canvas: a claim of 0 gives 0x48, one of 0x100000 gives 0x20000. Offset must not lie past the
// canvas end, or the subtraction wraps.
std::uint32_t VolumeBytes(const Canvas &C, std::uint32_t Offset) {
  const auto Header = View(C, Offset, 0x28);
  const std::uint64_t Length = std::max<std::uint64_t>(GetLe(Header, 0x20, 8), 0x48);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>({Length, kMaxVolumeBytes, C.Size() - Offset}));
}

// The store inside a flash-map file: its first section's data.
void FileStores(std::span<const std::uint8_t> Volume, std::uint32_t Offset, WindowShapes &S) {
  for (const FileSpan &F : VolumeFiles(Volume)) {
    if (!GuidAt(Volume, F.Offset, gFlashMapFileGuid) || S.Stores.size() >= kMaxStores) continue;
    const std::size_t Section = F.Offset + F.HeaderSize;
    // A 24-bit size equal to SECTION_SIZE_EXTENDED marks the longer section header. For a file at
    // 0x48 with a 24-byte header, the section starts at 0x60 and its data at 0x64, or at 0x68 if
    // extended.
    const std::size_t Data = Section + (GetLe(Volume, Section, 3) == SECTION_SIZE_EXTENDED ? 8 : 4);
    if (Data < F.Offset + F.Size) {
      // The length runs to the end of the file, not of the section, so it may take in later
      // sections; StoreExtent narrows it when the store is taken out.
      S.Stores.emplace_back(Offset + static_cast<std::uint32_t>(Data),
                            static_cast<std::uint32_t>(F.Offset + F.Size - Data));
    }
  }
}

// The boot volume as the harness takes it: the highest volume at a 64 KiB
// boundary, else the window's top 64 KiB.
std::uint32_t HighestVolume(const WindowShapes &S, std::uint32_t Size) {
  // Optional, because offset 0 is a valid volume. Volumes at 0x10000, 0x30000 and 0x38000 give
  // 0x30000, as the last is off the boundary.
  std::optional<std::uint32_t> Highest;
  for (std::uint32_t V : S.Volumes) {
    if (V % VOLUME_SEARCH_STEP == 0 && (!Highest || V > *Highest)) Highest = V;
  }
  return Highest.value_or(Size >= VOLUME_SEARCH_STEP ? Size - VOLUME_SEARCH_STEP : 0);
}

}  // namespace

// Offsets in the result count from the canvas start, while the areas in H are addresses, so
// WindowBase must be set before the loops. H.Areas and H.Names are appended to, not cleared.
WindowShapes FindShapes(Canvas &C, Hints &H) {
  WindowShapes S;
  H.WindowSize = C.Size();
  H.WindowBase = static_cast<std::uint32_t>(FLASH_WINDOW_END - C.Size());
  H.Polarity = C.Erased() == 0xFF;
  FindVolumes(C, S.Volumes, kMaxVolumes);
  for (std::uint32_t V : S.Volumes) {
    const auto Volume = View(C, V, VolumeBytes(C, V));
    H.Areas.emplace_back(H.WindowBase + V, static_cast<std::uint32_t>(GetLe(Volume, 0x20, 4)));
    FileStores(Volume, V, S);
  }
  FindTables(C, S.Tables, kMaxTables);
  for (std::uint32_t T : S.Tables) {
    const auto Header = View(C, T, 12);
    const std::uint32_t N = std::min<std::uint32_t>(static_cast<std::uint32_t>(GetLe(Header, 10, 2)), 64);
    const auto Entries = View(C, T + 12, N * sizeof(FLASH_MAP_ENTRY));
    for (std::size_t E = 0; E + sizeof(FLASH_MAP_ENTRY) <= Entries.size(); E += sizeof(FLASH_MAP_ENTRY)) {
      const auto Base = static_cast<std::uint32_t>(GetLe(Entries, E + 24, 4));
      const auto Length = static_cast<std::uint32_t>(GetLe(Entries, E + 32, 4));
      // Volumes were added before this limit applies. An entry that finds the list full can still
      // supply a store below.
      if (H.Areas.size() < 32) H.Areas.emplace_back(Base, Length);
      if (GetLe(Entries, E + 20, 2) == FLASH_MAP_KIND_AREA && GuidAt(Entries, E + 4, gConfigStoreAreaGuid) &&
          Base >= H.WindowBase && S.Stores.size() < kMaxStores) {
        S.Stores.emplace_back(Base - H.WindowBase, std::min<std::uint32_t>(Length, C.Size() - (Base - H.WindowBase)));
      }
    }
  }
  // Runs last, once both files and table entries have added their stores.
  for (auto [Offset, Length] : S.Stores) {
    StoreNames(View(C, Offset, std::min(Length, kMaxStoreBytes)), H.Names);
  }
  return S;
}

void MutateWindow(Canvas &C, const WindowShapes &S, Mutation &M, const Hints &H) {
  const bool Polarity = C.Erased() == 0xFF;
  // A zero weight keeps Below from being called on an empty list. With nothing found, only the
  // last three cases remain, weighted 2, 1 and 2.
  switch (M.Weighted({S.Volumes.empty() ? 0u : 6u, S.Tables.empty() ? 0u : 3u, S.Stores.empty() ? 0u : 4u, 2, 1, 2})) {
    case 0: {
      const std::uint32_t V = S.Volumes[M.Below(S.Volumes.size())];
      const std::uint32_t Room = std::min(kMaxVolumeBytes, C.Size() - V);
      // Only the extent the walk may read is copied, so bytes beyond it stay put unless the
      // mutated volume grows over them.
      Bytes Volume = Take(C, V, static_cast<std::uint32_t>(VolumeExtent(View(C, V, VolumeBytes(C, V)))));
      const std::size_t Old = Volume.size();
      MutateVolume(Volume, Room, M, H);
      Put(C, V, Old, Volume);
      break;
    }
    case 1: {
      const std::uint32_t T = S.Tables[M.Below(S.Tables.size())];
      const auto N =
          std::min<std::uint32_t>(static_cast<std::uint32_t>(GetLe(View(C, T, 12), 10, 2)), kMaxTableEntries);
      Bytes Table = Take(C, T, 12 + N * static_cast<std::uint32_t>(sizeof(FLASH_MAP_ENTRY)));
      const std::size_t Old = Table.size();
      MutateTable(Table, FLASH_MAP_SIGNATURE_SIZE, M, H);
      Put(C, T, Old, Table);
      break;
    }
    case 2: {
      const auto [Offset, Length] = S.Stores[M.Below(S.Stores.size())];
      const std::uint32_t Room = std::min(Length, kMaxStoreBytes);
      Bytes Store = Take(C, Offset, static_cast<std::uint32_t>(StoreExtent(View(C, Offset, Room))));
      const std::size_t Old = Store.size();
      MutateStore(Store, Room, M, H);
      Put(C, Offset, Old, Store);
      break;
    }
    case 3: {  // a volume where the search walks one: the fixed volume, one below the boot volume, an area's base
      std::uint32_t At = H.Address(M) - H.WindowBase;
      switch (M.Weighted({2, 3, 2})) {
        case 0:
          At = FIXED_FLASH_MAP_VOLUME - H.WindowBase;
          break;
        case 1:
          At = HighestVolume(S, C.Size()) - (M.Below(4) + 1) * VOLUME_SEARCH_STEP;
          break;
        default:
          break;
      }
      // Also catches targets below the window, since the unsigned subtractions wrap: a boot volume
      // at 0 less one step of 0x10000 becomes 0xFFFF0000.
      if (At >= C.Size()) break;
      std::vector<Bytes> Files;
      for (unsigned I = 0, N = 1 + M.Below(3); I < N; ++I) Files.push_back(SomeFile(M, H, Polarity));
      C.Write(At, NewVolume(Files, Polarity, M.OneIn(4) ? 0 : VOLUME_SEARCH_STEP));
      break;
    }
    case 4: {  // a table where the raw scan looks: whole RAW_SCAN_STEPs below the boot volume
      const std::uint32_t At = HighestVolume(S, C.Size()) - M.Below(64) * RAW_SCAN_STEP;
      if (At >= C.Size()) break;
      std::vector<Bytes> Entries;
      for (unsigned I = 0, N = 1 + M.Below(4); I < N; ++I) Entries.push_back(SomeEntry(M, H));
      C.Write(At, WithSignature(NewTableTail(Entries)));
      break;
    }
    default: {  // bytes of what was written
      const auto &Written = C.Written();
      if (Written.empty()) break;
      const auto [Offset, Length] = Written[M.Below(Written.size())];
      const std::uint32_t At = Offset + M.Below(Length);
      Bytes Part = Take(C, At, 1 + M.Below(64));
      M.MutateBytes(Part);
      C.Write(At, Part);
      break;
    }
  }
}

}  // namespace portolan::fuzz
