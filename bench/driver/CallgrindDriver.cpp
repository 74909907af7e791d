// SPDX-License-Identifier: Apache-2.0
// Runs one operation of the module a given number of times, for
// bench/callgrind.sh to count instructions per operation.
// Usage: portolan_callgrind_driver LAYOUT entry|lookup NAME COUNT
//        portolan_callgrind_driver filled|fair|floor SIZE LIVE COUNT
//        portolan_callgrind_driver rawscan module|fair|floor COUNT
//        portolan_callgrind_driver findarea module|fair COUNT
// "filled": lookups of the last value in a primary store of SIZE bytes with
// LIVE live records, as the benchmark's GetConfigValue cases build it; "fair":
// the fair baseline's lookup over that store (FairLookup.h); "floor": one pass
// over it with a copy of each live record (Floor.h). The Foundation's call log
// is off, as in the timed benchmarks. "rawscan": LocateFlashMap on the image
// whose table only the raw scan finds, at its lowest address, or that scan's
// fair baseline or floor (FairScan.h). "findarea": FindAreaEntries for the
// main area after the entry on the stage 1 image, or its fair baseline
// (FairAreaSearch.h).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include "ConfigPpi.h"
#include "FlashMap.h"
#include "flash/FlashWindow.h"
#include "flashmap/FlashMapService.h"
#include "foundation/Foundation.h"
#include "layout/Layout.h"
#include "config/ConfigService.h"
#include "startup/Startup.h"
#include "workload/Workloads.h"
#include "../FairAreaSearch.h"
#include "../FairLookup.h"
#include "../FairScan.h"
#include "../Floor.h"

using portolan::host::FlashWindow;
using portolan::host::Foundation;
using portolan::host::FoundationConfig;

namespace {

int Filled(const std::string &Mode, std::uint32_t Size, unsigned Live, long Count) {
  constexpr std::uint32_t kWindow = 0x40000;
  constexpr std::uint32_t kStore = 0xFFFC0000;
  std::vector<std::uint8_t> Image(kWindow, 0xFF);
  auto Store = portolan::workload::FilledStore(Size, Live, u"Value");
  std::copy(Store.begin(), Store.end(), Image.begin());
  auto Window = FlashWindow::FromBuffer(Image, "store");
  Window.Activate();
  FoundationConfig Config;
  Config.LogCalls = false;  // as in the timed benchmarks
  Config.HeapSize = 32u << 20;
  Foundation Pei(Config);
  Pei.Activate();
  InstallConfigPpi(0, 0, kStore, Size);
  auto *Ppi = static_cast<CONFIG_PPI *>(Pei.FindPpi(gConfigPpiGuid)->Ppi);
  auto Name = portolan::workload::LastName(u"Value", Live);
  if (Mode == "fair") {
    for (long I = 0; I < Count; ++I) {
      unsigned char Data[16];
      UINT32 DataSize = sizeof(Data);
      EFI_STATUS Status =
          portolan::bench::FairLookup(Window.At(kStore), Size, nullptr, 0, Name.c_str(), &DataSize, Data);
      if (Status != EFI_SUCCESS) {
        std::fprintf(stderr, "fair lookup failed: %llx\n", static_cast<unsigned long long>(Status));
        return 1;
      }
    }
    return 0;
  }
  if (Mode == "floor") {
    std::vector<std::uint8_t> Arena(Size);
    std::size_t Copied = 0;
    for (long I = 0; I < Count; ++I) {
      Copied += portolan::bench::FloorStore(Window.At(kStore), Size, Arena.data());
    }
    return Copied == 0 ? 1 : 0;
  }
  for (long I = 0; I < Count; ++I) {
    unsigned char Data[16];
    UINT32 DataSize = sizeof(Data);
    if (Ppi->GetConfigValue(nullptr, Ppi, Name.c_str(), &DataSize, Data) != EFI_SUCCESS) {
      std::fprintf(stderr, "lookup failed\n");
      return 1;
    }
  }
  return 0;
}

// A workload image's window and a Foundation that boots from its volume, both
// active; the call log off, as in the timed benchmarks.
struct ImageMachine {
  explicit ImageMachine(const portolan::workload::FlashImage &Image)
      : Window(FlashWindow::FromBuffer(Image.Image, Image.Name)), Pei(Quiet(Image.BootFv)) {
    Window.Activate();
    Pei.Activate();
  }
  static FoundationConfig Quiet(std::uint32_t BootFv) {
    FoundationConfig Config;
    Config.LogCalls = false;
    Config.BootFv = BootFv;
    return Config;
  }
  FlashWindow Window;
  Foundation Pei;
};

int RawScan(const std::string &Mode, long Count) {
  auto Image = portolan::workload::TableByRawScan(true);
  ImageMachine M(Image);
  const std::uint32_t Want = portolan::workload::kPrimaryStore + 0x400;
  for (long I = 0; I < Count; ++I) {
    if (Mode == "fair") {
      if (portolan::bench::FairScan(M.Window, Image.BootFv) != Want) return 1;
    } else if (Mode == "floor") {
      if (portolan::bench::FloorScan(M.Window, Image.BootFv) != Want) return 1;
    } else {
      UINT64 Base = 0;
      UINT32 Size = 0;
      UINT32 Map = FLASH_MAP_NONE;
      if (LocateFlashMap(&Base, &Size, &Map) != EFI_SUCCESS || Map != Want) {
        std::fprintf(stderr, "the raw scan did not find the table\n");
        return 1;
      }
    }
  }
  return 0;
}

int FindArea(const std::string &Mode, long Count) {
  auto Image = portolan::workload::TableInFixedVolume();
  ImageMachine M(Image);
  if (PeimEntry(nullptr, M.Pei.Services()) != EFI_SUCCESS) return 1;
  auto *Ppi = const_cast<FLASH_MAP_PPI *>(&gFlashMapPpi);
  auto *Fair = const_cast<FLASH_MAP_PPI *>(&portolan::bench::kFairFlashMapPpi);
  for (long I = 0; I < Count; ++I) {
    UINT32 N = 0;
    FLASH_AREA_ENTRY *Entries = nullptr;
    EFI_STATUS Status = Mode == "fair"
                            ? Fair->FindAreaEntries(M.Pei.Services(), Fair, FLASH_AREA_TYPE_MAIN, nullptr, &N, &Entries)
                            : Ppi->FindAreaEntries(M.Pei.Services(), Ppi, FLASH_AREA_TYPE_MAIN, nullptr, &N, &Entries);
    if (Status != EFI_SUCCESS || N != 1) return 1;
  }
  return 0;
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc == 4 && std::string(Argv[1]) == "rawscan") {
    return RawScan(Argv[2], std::strtol(Argv[3], nullptr, 10));
  }
  if (Argc == 4 && std::string(Argv[1]) == "findarea") {
    return FindArea(Argv[2], std::strtol(Argv[3], nullptr, 10));
  }
  if (Argc != 5) {
    std::fprintf(stderr, "usage: %s LAYOUT entry|lookup NAME COUNT\n", Argv[0]);
    return 2;
  }
  try {
    const std::string First = Argv[1];
    if (First == "filled" || First == "fair" || First == "floor") {
      return Filled(First, static_cast<std::uint32_t>(std::strtoul(Argv[2], nullptr, 0)),
                    static_cast<unsigned>(std::strtoul(Argv[3], nullptr, 0)), std::strtol(Argv[4], nullptr, 10));
    }
    auto Image = portolan::layout::BuildLayoutFile(Argv[1]).Build();
    auto Window = FlashWindow::FromBuffer(Image, Argv[1]);
    Window.Activate();
    const std::string Mode = Argv[2];
    std::u16string Name;
    for (const char *C = Argv[3]; *C != 0; ++C) {
      Name.push_back(static_cast<char16_t>(*C));
    }
    const long Count = std::strtol(Argv[4], nullptr, 10);
    FoundationConfig Config;
    Config.LogCalls = false;  // as in the timed benchmarks
    Config.BootFv = 0xFFFE0000;
    Config.HeapSize = 16u << 20;
    if (Mode == "entry") {
      for (long I = 0; I < Count; ++I) {
        Foundation Pei(Config);
        Pei.Activate();
        if (PeimEntry(nullptr, Pei.Services()) != EFI_SUCCESS) {
          std::fprintf(stderr, "%s: the entry failed\n", Argv[0]);
          return 1;
        }
      }
      return 0;
    }
    Foundation Pei(Config);
    Pei.Activate();
    if (PeimEntry(nullptr, Pei.Services()) != EFI_SUCCESS || Pei.FindPpi(gConfigPpiGuid) == nullptr) {
      std::fprintf(stderr, "%s: no configuration PPI on %s\n", Argv[0], Argv[1]);
      return 1;
    }
    auto *Ppi = static_cast<CONFIG_PPI *>(Pei.FindPpi(gConfigPpiGuid)->Ppi);
    for (long I = 0; I < Count; ++I) {
      unsigned char Data[64];
      UINT32 Size = sizeof(Data);
      if (Ppi->GetConfigValue(nullptr, Ppi, Name.c_str(), &Size, Data) != EFI_SUCCESS) {
        std::fprintf(stderr, "%s: GetConfigValue failed for %s\n", Argv[0], Argv[3]);
        return 1;
      }
    }
  } catch (const std::exception &E) {
    std::fprintf(stderr, "%s: %s\n", Argv[0], E.what());
    return 1;
  }
  return 0;
}
