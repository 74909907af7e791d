// SPDX-License-Identifier: Apache-2.0
// Flash bytes the module really loads, beside the fewest its algorithm needs.
//
// The module's sources are compiled for this tool with GCC's kernel-address
// instrumentation in its call form, so every load the module makes calls
// __asan_load*_noabort with its address and width; loads that fall inside the
// flash window are marked in a bitmap. The count of marked bytes is what the
// module touched; the window accessor's count (bytes granted by FlashRange) is
// shown beside it, since a region granted is not a region read. The minimum is
// a model of the algorithm that reads each field it decides on once, whole:
// a record's Type and Size, a live record's copy, a file header as far as the
// walk's decisions need it (WalkVolume), a table entry's Kind, type, base,
// length (and name for an area HOB), a signature compare up to its first
// differing byte.
//
// Usage: portolan_flash_bytes [SAMPLE_LAYOUT]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "ConfigPpi.h"
#include "ConfigStore.h"
#include "FlashMap.h"
#include "PiFirmwareVolume.h"
#include "config/ConfigService.h"
#include "flash/FlashWindow.h"
#include "foundation/Foundation.h"
#include "fv/FvWalk.h"
#include "layout/Layout.h"
#include "platform/host/HostPlatform.h"
#include "startup/Startup.h"
#include "workload/Workloads.h"

namespace {

using portolan::host::FlashWindow;
using portolan::host::Foundation;
using portolan::host::FoundationConfig;
namespace workload = portolan::workload;
using Bytes = std::vector<std::uint8_t>;

// Bytes of the active window marked as loaded.
struct Touched {
  const std::uint8_t *Data = nullptr;
  std::size_t Size = 0;
  std::vector<bool> Marks;
  void Mark(std::uintptr_t Address, std::size_t Length) {
    auto Start = reinterpret_cast<std::uintptr_t>(Data);
    for (std::size_t I = 0; I < Length; ++I) {
      if (Address + I >= Start && Address + I - Start < Size) Marks[Address + I - Start] = true;
    }
  }
  std::size_t Count() const {
    std::size_t N = 0;
    for (bool B : Marks) N += B;
    return N;
  }
};
Touched gLoaded;

}  // namespace

extern "C" {
void __asan_load1_noabort(std::uintptr_t A) { gLoaded.Mark(A, 1); }
void __asan_load2_noabort(std::uintptr_t A) { gLoaded.Mark(A, 2); }
void __asan_load4_noabort(std::uintptr_t A) { gLoaded.Mark(A, 4); }
void __asan_load8_noabort(std::uintptr_t A) { gLoaded.Mark(A, 8); }
void __asan_load16_noabort(std::uintptr_t A) { gLoaded.Mark(A, 16); }
void __asan_loadN_noabort(std::uintptr_t A, std::size_t N) { gLoaded.Mark(A, N); }
void __asan_handle_no_return() {}
}

namespace {

// The minimum model's reads, over the window's image.
class Need {
 public:
  Need(const Bytes &Image, std::uint32_t Base) : Image_(Image), Base_(Base), Marks_(Image.size()) {}
  bool Has(std::uint64_t Address, std::uint64_t Length) const {
    return Address >= Base_ && Address - Base_ + Length <= Image_.size();
  }
  // Marks and returns the field's bytes (little-endian); 0 outside the window.
  std::uint64_t Read(std::uint64_t Address, unsigned Length) {
    if (!Has(Address, Length)) return 0;
    std::uint64_t Value = 0;
    for (unsigned I = 0; I < Length; ++I) {
      Marks_[Address - Base_ + I] = true;
      Value |= static_cast<std::uint64_t>(Image_[Address - Base_ + I]) << (8 * I);
    }
    return Value;
  }
  void Take(std::uint64_t Address, std::uint64_t Length) {
    for (std::uint64_t I = 0; I < Length && Has(Address + I, 1); ++I) Marks_[Address + I - Base_] = true;
  }
  // A compare up to its first differing byte.
  bool Compare(std::uint64_t Address, const char *Text, unsigned Length) {
    for (unsigned I = 0; I < Length; ++I) {
      if (!Has(Address + I, 1) || Read(Address + I, 1) != static_cast<std::uint8_t>(Text[I])) return false;
    }
    return true;
  }
  std::size_t Count() const {
    std::size_t N = 0;
    for (bool B : Marks_) N += B;
    return N;
  }

 private:
  const Bytes &Image_;
  std::uint32_t Base_;
  std::vector<bool> Marks_;
};

std::uint8_t HighestBit(std::uint8_t V) {
  for (int B = 7; B >= 0; --B) {
    if (V & (1u << B)) return static_cast<std::uint8_t>(1u << B);
  }
  return 0;
}

// One volume walk as the module's rules lay it down. A file header is read as
// far as the walk's decisions need it: the free-space test up to its first
// byte that is not erased, the State, and then by the state: nothing more for
// a header-invalid file (it is stepped over by one header), the Size for a
// deleted one, and for a valid one the 22 bytes of its checksum (the Name and
// Size among them; the State and FileChecksum are left out of the sum). Returns
// the table address found in the flash-map file, or 0.
std::uint32_t WalkVolume(Need &N, std::uint32_t Volume, std::uint64_t Length, bool Search, bool *FileMet) {
  const std::uint8_t Erased = (N.Read(Volume + 0x2C, 4) & EFI_FVB2_ERASE_POLARITY) ? 0xFF : 0x00;
  std::uint64_t First = Volume + N.Read(Volume + 0x30, 2);
  if (std::uint64_t Ext = N.Read(Volume + 0x34, 2); Ext != 0) {
    First = (Volume + Ext + N.Read(Volume + Ext + 0x10, 4) + 7) & ~7ULL;
  }
  for (std::uint64_t File = First; File + 24 < Volume + Length && N.Has(File, 24);) {
    bool Free = true;
    for (unsigned I = 0; I < 24 && Free; ++I) Free = N.Read(File + I, 1) == Erased;
    if (Free) return 0;
    const std::uint8_t Raw = static_cast<std::uint8_t>(N.Read(File + 23, 1));
    const std::uint8_t State = HighestBit(Erased ? static_cast<std::uint8_t>(~Raw) : Raw);
    if (State == EFI_FILE_HEADER_INVALID) {
      File += 24;
      continue;
    }
    if (State != EFI_FILE_DATA_VALID && State != EFI_FILE_MARKED_FOR_UPDATE && State != EFI_FILE_DELETED) return 0;
    std::uint8_t Sum = 0;
    if (State != EFI_FILE_DELETED) {
      for (unsigned I = 0; I < 23; ++I) {
        if (I != OFFSET_OF(EFI_FFS_FILE_HEADER, FileChecksum))
          Sum = static_cast<std::uint8_t>(Sum + N.Read(File + I, 1));
      }
      if (Sum != 0) return 0;
    }
    const std::uint64_t Occupied = (N.Read(File + 20, 3) + 7) & ~7ULL;
    if (Occupied == 0) return 0;
    if (Search && State != EFI_FILE_DELETED) {
      EFI_GUID Name;
      for (unsigned I = 0; I < 16; ++I) reinterpret_cast<std::uint8_t *>(&Name)[I] = N.Read(File + I, 1);
      if (std::memcmp(&Name, &gFlashMapFileGuid, 16) == 0) {
        *FileMet = true;
        unsigned Header = 24;
        if (N.Read(File + 19, 1) & FFS_ATTRIB_LARGE_FILE) {
          N.Read(File + 24, 4);
          Header = 28;
        }
        N.Read(File + Header, 3);
        for (std::uint64_t At = File; At < File + Occupied; ++At) {
          if (N.Compare(At, FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE)) return static_cast<std::uint32_t>(At);
        }
        return 0;
      }
    }
    File += Occupied;
  }
  return 0;
}

std::uint32_t InVolume(Need &N, std::uint32_t Volume, bool *FileMet) {
  if (N.Read(Volume + 0x28, 4) != EFI_FVH_SIGNATURE) return 0;
  return WalkVolume(N, Volume, N.Read(Volume + 0x20, 8), true, FileMet);
}

// The search: the fixed volume, the volumes below the boot volume, the raw scan.
std::uint32_t MinimumSearch(Need &N, std::uint32_t BootFv) {
  bool FileMet = false;
  std::uint32_t Table = InVolume(N, FIXED_FLASH_MAP_VOLUME, &FileMet);
  for (std::uint32_t V = BootFv - VOLUME_SEARCH_STEP; Table == 0 && V > FLASH_SEARCH_FLOOR; V -= VOLUME_SEARCH_STEP) {
    Table = InVolume(N, V, &FileMet);
  }
  for (std::uint32_t A = BootFv; Table == 0 && A > FLASH_SEARCH_FLOOR; A -= RAW_SCAN_STEP) {
    if (N.Compare(A, FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE)) Table = A;
  }
  return Table;
}

// The entry: the search, the table's entries, the main volume's walk.
std::size_t MinimumEntry(const Bytes &Image, std::uint32_t BootFv) {
  Need N(Image, static_cast<std::uint32_t>(0x100000000ULL - Image.size()));
  const std::uint32_t Table = MinimumSearch(N, BootFv);
  std::uint64_t Main = 0, MainLength = 0;
  const std::uint64_t Count = N.Read(Table + 10, 2);
  for (std::uint64_t I = 0; I < Count; ++I) {
    const std::uint64_t E = Table + 12 + 36 * I;
    const std::uint64_t Kind = N.Read(E + 20, 2);
    if (Kind > FLASH_MAP_KIND_AREA) continue;
    const std::uint64_t Type = N.Read(E + 22, 1);
    const std::uint64_t AreaBase = N.Read(E + 24, 4), AreaLength = N.Read(E + 32, 4);
    if (Kind == FLASH_MAP_KIND_AREA) N.Take(E + 4, 16);
    if (Kind == FLASH_MAP_KIND_HOB && Type == FLASH_AREA_TYPE_MAIN && Main == 0) {
      Main = AreaBase;
      MainLength = AreaLength;
    }
  }
  if (Main != 0 && N.Read(Main + 0x28, 4) == EFI_FVH_SIGNATURE) {
    bool Unused = false;
    WalkVolume(N, static_cast<std::uint32_t>(Main), MainLength, false, &Unused);
  }
  return N.Count();
}

// One store's parse: HeaderLength, each record's Type and Size, each live
// record's copy, the end's Type byte.
void MinimumStore(Need &N, std::uint32_t Base, std::uint32_t Size) {
  std::uint64_t Offset = N.Read(Base + 2, 2);
  while (Offset < Size) {
    const std::uint8_t Type = static_cast<std::uint8_t>(N.Read(Base + Offset, 1));
    if (Type == STORE_END_TYPE) return;
    const bool Live = (Type & (STORE_TYPE_LIVE | STORE_TYPE_SUPERSEDED)) == STORE_TYPE_LIVE;
    if (!Live && (Type & 0x58) == 0x58) {
      Offset += 4;
      continue;
    }
    std::uint64_t Length = N.Read(Base + Offset + 2, 2);
    if (Live && (Type & STORE_TYPE_KIND_MASK) == VALUE_RECORD) {
      const std::uint64_t Scale = (N.Read(Base + Offset + 8, 4) & VALUE_SCALE_MASK) >> VALUE_SCALE_SHIFT;
      Length = ((Length - 12) << (4 * Scale)) + 12;
    }
    if (Live && (Type & STORE_TYPE_KIND_MASK) != 0) N.Take(Base + Offset, Length);
    if (Length == 0) return;
    Offset += Length;
  }
}

struct Row {
  std::string Name;
  std::size_t Loaded, Granted, Minimum;
};
std::vector<Row> gRows;

template <typename Op>
void Measure(const std::string &Name, const FlashWindow &Window, std::size_t Minimum, Op Do) {
  gLoaded = Touched{Window.Data(), Window.Size(), std::vector<bool>(Window.Size())};
  HostResetFlashCounters();
  Do();
  gRows.push_back({Name, gLoaded.Count(), static_cast<std::size_t>(HostFlashBytesRequested()), Minimum});
  gLoaded = Touched{};
}

void Entry(const std::string &Name, const Bytes &Image, std::uint32_t BootFv) {
  auto Window = FlashWindow::FromBuffer(Image, Name);
  Window.Activate();
  FoundationConfig Config;
  Config.LogCalls = false;
  Config.BootFv = BootFv;
  Foundation Pei(Config);
  Pei.Activate();
  Measure("Entry/" + Name, Window, MinimumEntry(Image, BootFv), [&] { PeimEntry(nullptr, Pei.Services()); });
}

void RawScan() {
  auto Image = workload::TableByRawScan(true);
  auto Window = FlashWindow::FromBuffer(Image.Image, Image.Name);
  Window.Activate();
  FoundationConfig Config;
  Config.LogCalls = false;
  Config.BootFv = Image.BootFv;
  Foundation Pei(Config);
  Pei.Activate();
  Need N(Image.Image, Window.Base());
  MinimumSearch(N, Image.BootFv);
  Measure("RawScan/lowest_of_8MiB", Window, N.Count(), [] {
    UINT64 B = 0;
    UINT32 S = 0, M = FLASH_MAP_NONE;
    LocateFlashMap(&B, &S, &M);
  });
}

void Verify() {
  constexpr std::uint32_t kVolume = 0xFFC00000, kLength = 4u << 20;
  portolan::image::Image I(kLength);
  workload::AddSmallFilesVolume(I, kVolume, kLength, (kLength - 0x48) / 256 - 1, 232);
  Bytes Image = I.Build();
  auto Window = FlashWindow::FromBuffer(Image, "small files");
  Window.Activate();
  Need N(Image, Window.Base());
  bool Unused = false;
  WalkVolume(N, kVolume, kLength, false, &Unused);
  Measure("VerifyFvFileHeaders/4MiB_small_files", Window, N.Count(), [] { VerifyFvFileHeaders(kVolume, kLength); });
}

void Lookups() {
  constexpr std::uint32_t kStoreWindow = 0x40000;
  constexpr std::uint32_t kPrimaryAt = static_cast<std::uint32_t>(0x100000000ULL - kStoreWindow);
  constexpr std::uint32_t kFallbackAt = kPrimaryAt + 0x20000;
  for (std::uint32_t Size : {0x400u, 0x1000u, 0x4000u, 0x10000u}) {
    for (unsigned Live : {8u, 64u, 512u}) {
      if (!workload::StoreFits(Size, Live)) continue;
      Bytes Image(kStoreWindow, 0xFF);
      auto Primary = workload::FilledStore(Size, Live, u"Value");
      auto Fallback = workload::FilledStore(Size, Live, u"Spare");
      std::memcpy(Image.data(), Primary.data(), Primary.size());
      std::memcpy(Image.data() + (kFallbackAt - kPrimaryAt), Fallback.data(), Fallback.size());
      auto Window = FlashWindow::FromBuffer(Image, "stores");
      Window.Activate();
      for (const char *Where : {"primary", "fallback", "missing"}) {
        FoundationConfig Config;
        Config.LogCalls = false;
        Config.HeapSize = 4u << 20;
        Foundation Pei(Config);
        Pei.Activate();
        InstallConfigPpi(kFallbackAt, Size, kPrimaryAt, Size);
        auto *Ppi = static_cast<CONFIG_PPI *>(Pei.FindPpi(gConfigPpiGuid)->Ppi);
        const std::string W = Where;
        std::u16string Name = W == "primary"    ? workload::LastName(u"Value", Live)
                              : W == "fallback" ? workload::LastName(u"Spare", Live)
                                                : u"NotInEitherStore";
        Need N(Image, kPrimaryAt);
        MinimumStore(N, kPrimaryAt, Size);
        if (W != "primary") MinimumStore(N, kFallbackAt, Size);
        Measure("GetConfigValue/" + std::to_string(Size / 1024) + "KiB/" + std::to_string(Live) + "_live/" + W, Window,
                N.Count(), [&] {
                  std::uint8_t Data[16];
                  UINT32 DataSize = sizeof(Data);
                  Ppi->GetConfigValue(nullptr, Ppi, Name.c_str(), &DataSize, Data);
                });
      }
    }
  }
}

}  // namespace

int main(int Argc, char **Argv) {
  try {
    const char *Layout = Argc > 1 ? Argv[1] : "examples/sample-layout.json";
    Entry("sample", portolan::layout::BuildLayoutFile(Layout).Build(), workload::kBootVolume);
    // Named as the timed suite names them, so that a table can put the two side by side.
    const std::pair<const char *, workload::FlashImage> Stages[] = {
        {"stage1_fixed_volume", workload::TableInFixedVolume()},
        {"stage2_volume_below_boot", workload::TableInVolumeBelowBoot()},
        {"stage3_raw_scan_lowest", workload::TableByRawScan(true)}};
    for (const auto &[Name, Image] : Stages) {
      Entry(Name, Image.Image, Image.BootFv);
    }
    RawScan();
    Verify();
    Lookups();
  } catch (const std::exception &E) {
    std::fprintf(stderr, "portolan_flash_bytes: %s\n", E.what());
    return 2;
  }
  std::printf("%-48s %12s %12s %12s %8s\n", "Operation", "Loaded", "Granted", "Minimum", "Ratio");
  for (const Row &R : gRows) {
    std::printf("%-48s %12zu %12zu %12zu %8.3f\n", R.Name.c_str(), R.Loaded, R.Granted, R.Minimum,
                R.Minimum == 0 ? 0.0 : static_cast<double>(R.Loaded) / static_cast<double>(R.Minimum));
  }
  return 0;
}
