// SPDX-License-Identifier: Apache-2.0
// The module's costs on builder-made images, each beside the least work its
// design mandates, measured in the same run. Times are of the module's calls
// alone (manual timing: Foundations are made and torn down outside them).
//
// Counters, per operation: FlashBytes (bytes granted by the flash window
// accessor), PoolBytes (AllocatePool sizes), PoolHobBytes (the pool HOBs
// carrying them), HobBytes (CreateHob lengths); Ratio is our time over the
// baseline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ConfigPpi.h"
#include "ConfigStore.h"
#include "FlashMap.h"
#include "config/ConfigService.h"
#include "flash/FlashWindow.h"
#include "foundation/Foundation.h"
#include "flashmap/FlashMapService.h"
#include "fv/FvWalk.h"
#include "platform/host/HostPlatform.h"
#include "startup/Startup.h"
#include "workload/Workloads.h"
#include "FairAreaSearch.h"
#include "FairLookup.h"
#include "FairScan.h"
#include "Floor.h"

namespace {

using portolan::host::FlashWindow;
using portolan::host::Foundation;
using portolan::host::FoundationConfig;
using Clock = std::chrono::steady_clock;
namespace workload = portolan::workload;
using Bytes = std::vector<std::uint8_t>;

// One past the last 32-bit address, held in 64 bits because it does not fit in 32. Taking the
// 0x40000-byte store window from it gives 0xFFFC0000, which does fit.
constexpr std::uint64_t kTop = 0x100000000ULL;

double Seconds(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }

// Per-operation averages of what the Foundation and the flash window counted.
struct Tally {
  // Sums over every Add, divided by Ops only in Report. Time is in seconds, the other four in
  // bytes.
  double Flash = 0, Pool = 0, PoolHobs = 0, Hobs = 0, Time = 0;
  // Module calls, not benchmark iterations: a batch of 64 calls adds 64 here.
  std::uint64_t Ops = 0;

  // The Foundation's byte counts are running totals, so the caller passes the readings to
  // subtract, or zeros when the Foundation was made for this one operation. The flash count is
  // taken as it stands, so HostResetFlashCounters must come before the timed calls. T covers all
  // Calls together, not one of them.
  void Add(const Foundation &Pei, std::size_t Pool0, std::size_t PoolHob0, std::size_t Hob0, double T,
           unsigned Calls = 1) {
    Flash += static_cast<double>(HostFlashBytesRequested());
    Pool += static_cast<double>(Pei.PoolBytes() - Pool0);
    PoolHobs += static_cast<double>(Pei.PoolHobBytes() - PoolHob0);
    Hobs += static_cast<double>(Pei.HobBytes() - Hob0);
    Time += T;
    Ops += Calls;
  }
  // Fair and Floor: seconds per call of the two baselines (0: none applies).
  void Report(benchmark::State &S, double Fair, double Floor) const {
    // With nothing added the sums are zero too, and dividing by 1 reports zeros instead of NaN.
    double N = Ops == 0 ? 1 : static_cast<double>(Ops);
    S.counters["FlashBytes"] = Flash / N;
    S.counters["PoolBytes"] = Pool / N;
    S.counters["PoolHobBytes"] = PoolHobs / N;
    S.counters["HobBytes"] = Hobs / N;
    if (Fair > 0) {
      S.counters["FairNs"] = Fair * 1e9;
      // Both sides are seconds per call, so the unit cancels: 3 us a call against a baseline of
      // 1.5 us reports 2.
      S.counters["VsFair"] = (Time / N) / Fair;
    }
    if (Floor > 0) {
      S.counters["FloorNs"] = Floor * 1e9;
      S.counters["VsFloor"] = (Time / N) / Floor;
    }
  }
};

// Seconds per call of Body, over enough calls to be steady.
template <typename Body>
double TimePerCall(Body Do) {
  // The number of calls doubles until one batch lasts over 0.05 s, and only that batch counts; the
  // shorter ones before it serve as warm-up. A body of 1 us stops at 65536 calls (about 66 ms),
  // since 32768 take only about 33 ms. Do has to keep its own result alive, for example with
  // DoNotOptimize, or the compiler may empty the loop.
  std::size_t Calls = 1;
  for (;;) {
    auto Start = Clock::now();
    for (std::size_t I = 0; I < Calls; ++I) {
      Do();
    }
    double T = Seconds(Start);
    if (T > 0.05) {
      return T / static_cast<double>(Calls);
    }
    Calls *= 2;
  }
}

// ---------------------------------------------------------------------------
// The entry, and the raw scan on its own.
// ---------------------------------------------------------------------------
void Entry(benchmark::State &S, workload::FlashImage Image) {
  auto Window = FlashWindow::FromBuffer(Image.Image, Image.Name);
  // The module reaches flash through the active window, not through an argument, so this has to
  // come before any call that reads the image.
  Window.Activate();
  FoundationConfig Config;
  Config.LogCalls = false;  // time the module, not the emulator's bookkeeping
  Config.BootFv = Image.BootFv;
  Tally T;
  for (auto _ : S) {
    // A new Foundation for each iteration, so that no entry finds the HOBs or PPIs of the one
    // before. Making and destroying it falls outside the two clock readings.
    Foundation Pei(Config);
    Pei.Activate();
    // Reset after the Foundation is set up, so that the count holds the entry's own reads and
    // nothing from earlier iterations.
    HostResetFlashCounters();
    auto Start = Clock::now();
    EFI_STATUS Status = PeimEntry(nullptr, Pei.Services());
    double Took = Seconds(Start);
    benchmark::DoNotOptimize(Status);
    S.SetIterationTime(Took);
    // The Foundation started with this iteration, so its totals are measured from zero.
    T.Add(Pei, 0, 0, 0, Took);
    if (Status != EFI_SUCCESS) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      S.SkipWithError("the entry failed");
      break;
    }
  }
  T.Report(S, 0, 0);
}

// Unlike Entry, this calls LocateFlashMap directly on one Foundation kept for the whole run, so
// the figure leaves out the rest of the entry's work.
void RawScan(benchmark::State &S) {
  auto Image = workload::TableByRawScan(true);
  auto Window = FlashWindow::FromBuffer(Image.Image, Image.Name);
  Window.Activate();
  FoundationConfig Config;
  Config.LogCalls = false;  // time the module, not the emulator's bookkeeping
  Config.BootFv = Image.BootFv;
  // Both baselines take the window as an argument and call no PEI service, so they can be timed
  // before the Foundation exists.
  double Fair = TimePerCall([&] { benchmark::DoNotOptimize(portolan::bench::FairScan(Window, Image.BootFv)); });
  double Floor = TimePerCall([&] { benchmark::DoNotOptimize(portolan::bench::FloorScan(Window, Image.BootFv)); });
  Foundation Pei(Config);
  Pei.Activate();
  Tally T;
  for (auto _ : S) {
    UINT64 Base = 0;
    UINT32 Size = 0;
    // Set afresh in each iteration, so that a scan which writes nothing cannot pass the check
    // below on the last iteration's answer.
    UINT32 Map = FLASH_MAP_NONE;
    HostResetFlashCounters();
    auto Start = Clock::now();
    EFI_STATUS Status = LocateFlashMap(&Base, &Size, &Map);
    double Took = Seconds(Start);
    benchmark::DoNotOptimize(Status);
    S.SetIterationTime(Took);
    T.Add(Pei, Pei.PoolBytes(), Pei.PoolHobBytes(), Pei.HobBytes(), Took);
    if (Map != workload::kPrimaryStore + 0x400) {
      S.SkipWithError("the scan did not find the table at 0xFF800400");
      break;
    }
  }
  T.Report(S, Fair, Floor);
}

// ---------------------------------------------------------------------------
// FindAreaEntries over the HOB list the entry leaves on the stage 1 image: the
// main area (fourth published HOB) and a type no HOB has (the whole list),
// timed in batches alternating with its fair baseline's (FairAreaSearch.h).
// ---------------------------------------------------------------------------
void AreaSearch(benchmark::State &S, std::uint8_t AreaType) {
  auto Image = workload::TableInFixedVolume();
  auto Window = FlashWindow::FromBuffer(Image.Image, Image.Name);
  Window.Activate();
  FoundationConfig Config;
  Config.LogCalls = false;  // time the module, not the emulator's bookkeeping
  Config.BootFv = Image.BootFv;
  Foundation Pei(Config);
  Pei.Activate();
  // The entry has to run first: it publishes the area HOBs that both searches then walk. It is not
  // timed.
  if (PeimEntry(nullptr, Pei.Services()) != EFI_SUCCESS) {
    S.SkipWithError("the entry failed");
    return;
  }
  // One search is short beside a reading of the clock, so 64 calls share each pair of readings.
  constexpr unsigned kCalls = 64;
  FLASH_MAP_PPI *Ppi = const_cast<FLASH_MAP_PPI *>(&gFlashMapPpi);
  // Called through the same interface type as the module's search, so that both sides pay for an
  // indirect call with the same six arguments.
  auto *Fair = const_cast<FLASH_MAP_PPI *>(&portolan::bench::kFairFlashMapPpi);
  Tally T;
  double FairTime = 0;
  for (auto _ : S) {
    UINT32 Count = 0, FairCount = 0;
    FLASH_AREA_ENTRY *Entries = nullptr, *FairEntries = nullptr;
    EFI_STATUS Status = EFI_SUCCESS, FairStatus = EFI_SUCCESS;
    HostResetFlashCounters();
    auto Start = Clock::now();
    for (unsigned I = 0; I < kCalls; ++I) {
      Status = Ppi->FindAreaEntries(Pei.Services(), Ppi, AreaType, nullptr, &Count, &Entries);
    }
    double Took = Seconds(Start);
    S.SetIterationTime(Took / kCalls);
    // Added before the fair batch runs, so that nothing the baseline does enters the module's
    // figures. Took is the whole batch here, and kCalls brings it down to one call.
    T.Add(Pei, Pei.PoolBytes(), Pei.PoolHobBytes(), Pei.HobBytes(), Took, kCalls);
    Start = Clock::now();
    for (unsigned I = 0; I < kCalls; ++I) {
      FairStatus = Fair->FindAreaEntries(Pei.Services(), Fair, AreaType, nullptr, &FairCount, &FairEntries);
    }
    FairTime += Seconds(Start);
    // The Entries pointers themselves are compared, so both searches must have chosen the same
    // HOB, not merely one with equal contents. For a missing type the fair search leaves its zero
    // count and null pointer alone, and the module has to match that too.
    if (Status != FairStatus || Count != FairCount || Entries != FairEntries) {
      S.SkipWithError("the search or its fair baseline gave another answer");
      break;
    }
  }
  T.Report(S, FairTime / static_cast<double>(T.Ops == 0 ? 1 : T.Ops), 0);
}

// ---------------------------------------------------------------------------
// The main-volume check's walk over 4 MiB of small files.
// ---------------------------------------------------------------------------
void VerifyVolume(benchmark::State &S) {
  // The volume's 4 MiB end exactly at 4 GiB: 0xFFC00000 + 0x400000 = 0x100000000.
  constexpr std::uint32_t kVolume = 0xFFC00000;
  constexpr std::uint32_t kLength = 4u << 20;
  constexpr std::uint32_t kBody = 232;  // 256 bytes a file with its header
  // Static, because the library may call this function several times while it settles on an
  // iteration count, and the image need be built only once.
  static const auto Built = [] {
    portolan::image::Image I(kLength);
    // The file count is worked out from the space: (4194304 - 72) / 256 is 16383 in whole files,
    // and one less gives 16382.
    auto L = workload::AddSmallFilesVolume(I, kVolume, kLength, (kLength - 0x48) / 256 - 1, kBody);
    return std::make_pair(I.Build(), L.Files.size());
  }();
  auto Window = FlashWindow::FromBuffer(Built.first, "small files");
  Window.Activate();
  Foundation Pei;
  Pei.Activate();
  Tally T;
  for (auto _ : S) {
    HostResetFlashCounters();
    auto Start = Clock::now();
    EFI_STATUS Status = VerifyFvFileHeaders(kVolume, kLength);
    double Took = Seconds(Start);
    benchmark::DoNotOptimize(Status);
    S.SetIterationTime(Took);
    T.Add(Pei, 0, 0, 0, Took);
    if (Status != EFI_SUCCESS) {
      S.SkipWithError("the volume is not sound");
      break;
    }
  }
  T.Report(S, 0, 0);
  S.counters["Files"] = static_cast<double>(Built.second);
  // With kIsRate the library divides the files walked in all iterations by the measured time,
  // which here is the manual time.
  S.counters["FilesPerSecond"] =
      benchmark::Counter(static_cast<double>(Built.second) * S.iterations(), benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------
// GetConfigValue over stores of a size and a live-record count.
// ---------------------------------------------------------------------------
enum class Where { Primary, Fallback, Missing };
const char *WhereName(Where W) {
  return W == Where::Primary ? "primary" : W == Where::Fallback ? "fallback" : "missing";
}

constexpr std::uint32_t kStoreWindow = 0x40000;
// 0xFFFC0000. The fallback starts 0x20000 higher, at 0xFFFE0000, so each store has 128 KiB of
// room, and the largest size registered below is 64 KiB.
constexpr std::uint32_t kPrimaryAt = static_cast<std::uint32_t>(kTop - kStoreWindow);
constexpr std::uint32_t kFallbackAt = kPrimaryAt + 0x20000;

// A lookup is timed in batches of kBatch calls, alternating with a batch of
// the fair baseline's on the same Foundation, so both pay the same allocator
// and the same clock; a fresh Foundation replaces the old before its pool runs
// out (nothing a lookup takes is given back).
constexpr unsigned kBatch = 16;

// Where decides how much is searched: a name from the primary store ends there, while a name from
// the fallback, or from neither, makes the lookup go through both stores.
void Lookup(benchmark::State &S, std::uint32_t StoreSize, unsigned Live, Where W) {
  Bytes Image(kStoreWindow, 0xFF);
  // The two stores take different name prefixes, so that a "Spare" name cannot be answered by the
  // primary store.
  auto Primary = workload::FilledStore(StoreSize, Live, u"Value");
  auto Fallback = workload::FilledStore(StoreSize, Live, u"Spare");
  std::memcpy(Image.data() + (kPrimaryAt - kPrimaryAt), Primary.data(), Primary.size());
  std::memcpy(Image.data() + (kFallbackAt - kPrimaryAt), Fallback.data(), Fallback.size());
  auto Window = FlashWindow::FromBuffer(Image, "stores");
  Window.Activate();
  // The last name filled in, so that a search from the head of the list has to pass the other
  // records first.
  std::u16string Name = W == Where::Primary    ? workload::LastName(u"Value", Live)
                        : W == Where::Fallback ? workload::LastName(u"Spare", Live)
                                               : u"NotInEitherStore";

  // Room for both stores: the fallback's copies start at StoreSize, clear of the primary's.
  std::vector<std::uint8_t> Arena(2 * StoreSize);
  double Floor = TimePerCall([&] {
    std::size_t N = portolan::bench::FloorStore(Window.At(kPrimaryAt), StoreSize, Arena.data());
    // The floor reads the same stores as the lookup it is set beside: the primary alone when the
    // name is there, otherwise both.
    if (W != Where::Primary) {
      N += portolan::bench::FloorStore(Window.At(kFallbackAt), StoreSize, Arena.data() + StoreSize);
    }
    benchmark::DoNotOptimize(N);
    // Makes the compiler treat the arena as read, so that the copies are not dropped as dead
    // stores.
    benchmark::ClobberMemory();
  });

  FoundationConfig Config;
  Config.LogCalls = false;  // time the module, not the emulator's bookkeeping
  Config.HeapSize = 32u << 20;
  std::unique_ptr<Foundation> Pei;
  CONFIG_PPI *Ppi = nullptr;
  // Heap bytes one module lookup used, learned from the latest batch. It is zero until the first
  // batch has run, when the full 32 MiB are still free.
  std::size_t PerLookup = 0;
  auto Fresh = [&] {
    // Destroys the old Foundation first; the assignment alone would build the new one while the
    // old was still alive.
    Pei.reset();
    Pei = std::make_unique<Foundation>(Config);
    Pei->Activate();
    // The fallback store comes first in the argument list, then the primary.
    InstallConfigPpi(kFallbackAt, StoreSize, kPrimaryAt, StoreSize);
    // Looked up again each time, because the earlier pointer came from the Foundation just
    // destroyed.
    Ppi = static_cast<CONFIG_PPI *>(Pei->FindPpi(gConfigPpiGuid)->Ppi);
  };
  Fresh();
  const EFI_STATUS Want = W == Where::Missing ? EFI_NOT_FOUND : EFI_SUCCESS;
  Tally T;
  double FairTime = 0;
  for (auto _ : S) {
    // The factor 2 covers the module's batch and the fair one, both drawn from this heap. At 10000
    // bytes a lookup, a new Foundation is made once fewer than 2 * 16 * 10000 + 4096 = 324096
    // bytes are free.
    if (Pei->FreeHeapBytes() < 2 * kBatch * PerLookup + 4096) {
      Fresh();
    }
    std::size_t Pool0 = Pei->PoolBytes(), PoolHob0 = Pei->PoolHobBytes(), Hob0 = Pei->HobBytes();
    std::size_t Free0 = Pei->FreeHeapBytes();
    std::uint8_t Data[16];
    UINT32 DataSize = 0;
    bool Wrong = false;  // any call of the batch answered otherwise
    HostResetFlashCounters();
    auto Start = Clock::now();
    for (unsigned I = 0; I < kBatch; ++I) {
      // DataSize is the buffer's size going in and the value's length coming out, so it must be
      // set again before each call.
      DataSize = sizeof(Data);
      Wrong |= Ppi->GetConfigValue(nullptr, Ppi, Name.c_str(), &DataSize, Data) != Want;
    }
    double Took = Seconds(Start);
    S.SetIterationTime(Took / kBatch);
    T.Add(*Pei, Pool0, PoolHob0, Hob0, Took, kBatch);
    // Taken from the free heap, not from PoolBytes, so that it includes whatever the heap spends
    // beyond the sizes asked for. It is read before the fair batch uses the same heap.
    PerLookup = (Free0 - Pei->FreeHeapBytes()) / kBatch;

    std::uint8_t FairData[16];
    UINT32 FairSize = 0;
    Start = Clock::now();
    for (unsigned I = 0; I < kBatch; ++I) {
      FairSize = sizeof(FairData);
      Wrong |= portolan::bench::FairLookup(Window.At(kPrimaryAt), StoreSize, Window.At(kFallbackAt), StoreSize,
                                           Name.c_str(), &FairSize, FairData) != Want;
    }
    FairTime += Seconds(Start);
    // A missing name leaves FairSize at 16, and the module's size must agree. The data is compared
    // only on success, since otherwise neither buffer need have been written.
    if (Wrong || FairSize != DataSize || (Want == EFI_SUCCESS && std::memcmp(Data, FairData, DataSize) != 0)) {
      S.SkipWithError("the lookup or its fair baseline gave another answer");
      break;
    }
  }
  T.Report(S, FairTime / static_cast<double>(T.Ops == 0 ? 1 : T.Ops), Floor);
}

// ---------------------------------------------------------------------------
// The emulated Foundation's AllocatePool and CreateHob on their own, beside a
// bump allocator called the same way (through a pointer of the service's type):
// what the Foundation's bookkeeping adds to each of a lookup's allocations.
// ---------------------------------------------------------------------------
struct BumpHeap {
  // The next free byte; End is one past the last.
  std::uint8_t *Top;
  std::uint8_t *End;
};
// Global, because the AllocatePool signature has no argument that could carry the heap.
BumpHeap gBump;

EFI_STATUS EFIAPI BumpAllocatePool(const EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  // Rounds up to a multiple of 8, so that Top moves in steps of 8: 20 becomes 24, while 24, 88 and
  // 200 stay as they are.
  std::size_t Length = (Size + 7) & ~std::size_t{7};
  // Compares against the space left, so that no pointer past the arena is ever formed.
  if (static_cast<std::size_t>(gBump.End - gBump.Top) < Length) return EFI_OUT_OF_RESOURCES;
  *Buffer = gBump.Top;
  gBump.Top += Length;
  return EFI_SUCCESS;
}

enum class Allocator { AllocatePool, CreateHob, Bump };

void ServiceCall(benchmark::State &S, Allocator Which, std::uint16_t Size) {
  constexpr unsigned kCalls = 1024;
  FoundationConfig Config;
  Config.LogCalls = false;
  // For 24-byte calls this is 1024 * 40 + 4096 = 45056 bytes.
  Config.HeapSize = kCalls * (Size + 16u) + 4096;  // enough for every call, and no more to fill
  std::vector<std::uint8_t> BumpArena(Config.HeapSize);
  using AllocatePoolFn = EFI_STATUS(EFIAPI *)(const EFI_PEI_SERVICES **, UINTN, VOID **);
  // Volatile, so that the compiler must load the pointer for each call and cannot inline the
  // allocator, which would spare it the cost of the call the service pays.
  volatile AllocatePoolFn Bump = BumpAllocatePool;
  double Total = 0;
  for (auto _ : S) {
    Foundation Pei(Config);
    Pei.Activate();
    // Starts the bump heap over, as the new Foundation does for the real one; 1024 further calls
    // would not fit in what is left.
    gBump = {BumpArena.data(), BumpArena.data() + BumpArena.size()};
    const EFI_PEI_SERVICES **Services = Pei.Services();
    EFI_STATUS Status = EFI_SUCCESS;
    VOID *Out = nullptr;
    auto Start = Clock::now();
    switch (Which) {
      case Allocator::AllocatePool:
        // EFI_SUCCESS is zero, so OR-ing the results keeps a failure of any call for the one check
        // after the clock stops.
        for (unsigned I = 0; I < kCalls; ++I) Status |= (*Services)->AllocatePool(Services, Size, &Out);
        break;
      case Allocator::CreateHob:
        for (unsigned I = 0; I < kCalls; ++I) {
          Status |= (*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION, Size, &Out);
        }
        break;
      case Allocator::Bump:
        for (unsigned I = 0; I < kCalls; ++I) Status |= Bump(Services, Size, &Out);
        break;
    }
    double Took = Seconds(Start);
    benchmark::DoNotOptimize(Out);
    // The time of all 1024 calls, as the benchmark names say; NsPerCall below gives the share of
    // one.
    S.SetIterationTime(Took);
    Total += Took;
    if (Status != EFI_SUCCESS) {
      S.SkipWithError("an allocation failed");
      break;
    }
  }
  S.counters["NsPerCall"] = Total * 1e9 / (static_cast<double>(S.iterations()) * kCalls);
}

void RegisterAll() {
  // Returns the benchmark, so that a registration can go on to change its unit or minimum time.
  auto Manual = [](benchmark::internal::Benchmark *B) { return B->UseManualTime()->Unit(benchmark::kMicrosecond); };
  // The image is built here, at registration, even if a filter later leaves the benchmark out.
  Manual(benchmark::RegisterBenchmark("Entry/stage1_fixed_volume", Entry, workload::TableInFixedVolume()));
  Manual(benchmark::RegisterBenchmark("Entry/stage2_volume_below_boot", Entry, workload::TableInVolumeBelowBoot()));
  Manual(benchmark::RegisterBenchmark("Entry/stage3_raw_scan_lowest", Entry, workload::TableByRawScan(true)));
  Manual(benchmark::RegisterBenchmark("RawScan/lowest_of_8MiB", RawScan));
  Manual(benchmark::RegisterBenchmark("FindAreaEntries/main_area", AreaSearch, FLASH_AREA_TYPE_MAIN))
      ->Unit(benchmark::kNanosecond);
  Manual(benchmark::RegisterBenchmark("FindAreaEntries/missing_type", AreaSearch, 0x77))->Unit(benchmark::kNanosecond);
  Manual(benchmark::RegisterBenchmark("VerifyFvFileHeaders/4MiB_small_files", VerifyVolume));
  auto Service = [](benchmark::internal::Benchmark *B) { B->UseManualTime()->Unit(benchmark::kMicrosecond); };
  Service(benchmark::RegisterBenchmark("Service/AllocatePool/24/1024_calls", ServiceCall, Allocator::AllocatePool, 24));
  Service(
      benchmark::RegisterBenchmark("Service/AllocatePool/200/1024_calls", ServiceCall, Allocator::AllocatePool, 200));
  Service(benchmark::RegisterBenchmark("Service/bump/24/1024_calls", ServiceCall, Allocator::Bump, 24));
  Service(benchmark::RegisterBenchmark("Service/bump/200/1024_calls", ServiceCall, Allocator::Bump, 200));
  Service(benchmark::RegisterBenchmark("Service/CreateHob/88/1024_calls", ServiceCall, Allocator::CreateHob, 88));
  Service(benchmark::RegisterBenchmark("Service/bump/88/1024_calls", ServiceCall, Allocator::Bump, 88));
  for (std::uint32_t Size : {0x400u, 0x1000u, 0x4000u, 0x10000u}) {
    for (unsigned Live : {8u, 64u, 512u}) {
      // Skips the pairs where that many live records do not fit in a store of that size.
      if (!workload::StoreFits(Size, Live)) {
        continue;
      }
      for (Where W : {Where::Primary, Where::Fallback, Where::Missing}) {
        std::string Name =
            "GetConfigValue/" + std::to_string(Size / 1024) + "KiB/" + std::to_string(Live) + "_live/" + WhereName(W);
        // Each iteration is two batches of calls, but counts as one call's time.
        Manual(benchmark::RegisterBenchmark(Name.c_str(), Lookup, Size, Live, W))->MinTime(0.05);
      }
    }
  }
}

}  // namespace

int main(int Argc, char **Argv) {
  // Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered by
  // then.
  RegisterAll();
  benchmark::Initialize(&Argc, Argv);
  // Initialize removes the flags it knows from Argv; anything left over is reported and ends the
  // run with 1.
  if (benchmark::ReportUnrecognizedArguments(Argc, Argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
