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
#include "fv/FvWalk.h"
#include "platform/host/HostPlatform.h"
#include "startup/Startup.h"
#include "workload/Workloads.h"
#include "Baseline.h"

namespace {

using portolan::host::FlashWindow;
using portolan::host::Foundation;
using portolan::host::FoundationConfig;
using Clock = std::chrono::steady_clock;
namespace workload = portolan::workload;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kTop = 0x100000000ULL;

double Seconds(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }

// Per-operation averages of what the Foundation and the flash window counted.
struct Tally {
  double Flash = 0, Pool = 0, PoolHobs = 0, Hobs = 0, Time = 0;
  std::uint64_t Ops = 0;

  void Add(const Foundation &Pei, std::size_t Pool0, std::size_t PoolHob0, std::size_t Hob0, double T) {
    Flash += static_cast<double>(HostFlashBytesRequested());
    Pool += static_cast<double>(Pei.PoolBytes() - Pool0);
    PoolHobs += static_cast<double>(Pei.PoolHobBytes() - PoolHob0);
    Hobs += static_cast<double>(Pei.HobBytes() - Hob0);
    Time += T;
    ++Ops;
  }
  void Report(benchmark::State &S, double Baseline) const {
    double N = Ops == 0 ? 1 : static_cast<double>(Ops);
    S.counters["FlashBytes"] = Flash / N;
    S.counters["PoolBytes"] = Pool / N;
    S.counters["PoolHobBytes"] = PoolHobs / N;
    S.counters["HobBytes"] = Hobs / N;
    if (Baseline > 0) {
      S.counters["BaselineNs"] = Baseline * 1e9;
      S.counters["Ratio"] = (Time / N) / Baseline;
    }
  }
};

// Seconds per call of Body, over enough calls to be steady.
template <typename Body>
double TimePerCall(Body Do) {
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
  Window.Activate();
  FoundationConfig Config;
  Config.LogCalls = false;  // time the module, not the emulator's bookkeeping
  Config.BootFv = Image.BootFv;
  Tally T;
  for (auto _ : S) {
    Foundation Pei(Config);
    Pei.Activate();
    HostResetFlashCounters();
    auto Start = Clock::now();
    EFI_STATUS Status = PeimEntry(nullptr, Pei.Services());
    double Took = Seconds(Start);
    benchmark::DoNotOptimize(Status);
    S.SetIterationTime(Took);
    T.Add(Pei, 0, 0, 0, Took);
    if (Status != EFI_SUCCESS) {
      S.SkipWithError("the entry failed");
      break;
    }
  }
  T.Report(S, 0);
}

// The raw scan's least work: the 5-byte compares at the addresses it visits,
// straight from host memory, the second half only where the first matches.
std::uint32_t BaselineScan(const FlashWindow &W, std::uint32_t BootFv) {
  for (std::uint32_t A = BootFv; A > FLASH_SEARCH_FLOOR; A -= RAW_SCAN_STEP) {
    const std::uint8_t *P = W.At(A);
    if (P != nullptr && std::memcmp(P, "_FLAS", 5) == 0 && std::memcmp(P + 5, "H_MAP", 5) == 0) {
      return A;
    }
  }
  return 0;
}

void RawScan(benchmark::State &S) {
  auto Image = workload::TableByRawScan(true);
  auto Window = FlashWindow::FromBuffer(Image.Image, Image.Name);
  Window.Activate();
  FoundationConfig Config;
  Config.LogCalls = false;  // time the module, not the emulator's bookkeeping
  Config.BootFv = Image.BootFv;
  double Baseline = TimePerCall([&] { benchmark::DoNotOptimize(BaselineScan(Window, Image.BootFv)); });
  Foundation Pei(Config);
  Pei.Activate();
  Tally T;
  for (auto _ : S) {
    UINT64 Base = 0;
    UINT32 Size = 0;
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
  T.Report(S, Baseline);
}

// ---------------------------------------------------------------------------
// The main-volume check's walk over 4 MiB of small files.
// ---------------------------------------------------------------------------
void VerifyVolume(benchmark::State &S) {
  constexpr std::uint32_t kVolume = 0xFFC00000;
  constexpr std::uint32_t kLength = 4u << 20;
  constexpr std::uint32_t kBody = 232;  // 256 bytes a file with its header
  static const auto Built = [] {
    portolan::image::Image I(kLength);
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
  T.Report(S, 0);
  S.counters["Files"] = static_cast<double>(Built.second);
  S.counters["FilesPerSecond"] = benchmark::Counter(static_cast<double>(Built.second) * S.iterations(),
                                                    benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------
// GetConfigValue over stores of a size and a live-record count.
// ---------------------------------------------------------------------------
enum class Where { Primary, Fallback, Missing };
const char *WhereName(Where W) { return W == Where::Primary ? "primary" : W == Where::Fallback ? "fallback" : "missing"; }

constexpr std::uint32_t kStoreWindow = 0x40000;
constexpr std::uint32_t kPrimaryAt = static_cast<std::uint32_t>(kTop - kStoreWindow);
constexpr std::uint32_t kFallbackAt = kPrimaryAt + 0x20000;

void Lookup(benchmark::State &S, std::uint32_t StoreSize, unsigned Live, Where W) {
  Bytes Image(kStoreWindow, 0xFF);
  auto Primary = workload::FilledStore(StoreSize, Live, u"Value");
  auto Fallback = workload::FilledStore(StoreSize, Live, u"Spare");
  std::memcpy(Image.data() + (kPrimaryAt - kPrimaryAt), Primary.data(), Primary.size());
  std::memcpy(Image.data() + (kFallbackAt - kPrimaryAt), Fallback.data(), Fallback.size());
  auto Window = FlashWindow::FromBuffer(Image, "stores");
  Window.Activate();
  std::u16string Name = W == Where::Primary    ? workload::LastName(u"Value", Live)
                        : W == Where::Fallback ? workload::LastName(u"Spare", Live)
                                               : u"NotInEitherStore";

  std::vector<std::uint8_t> Arena(2 * StoreSize);
  double Baseline = TimePerCall([&] {
    std::size_t N = portolan::bench::BaselineStore(Window.At(kPrimaryAt), StoreSize, Arena.data());
    if (W != Where::Primary) {
      N += portolan::bench::BaselineStore(Window.At(kFallbackAt), StoreSize, Arena.data() + StoreSize);
    }
    benchmark::DoNotOptimize(N);
    benchmark::ClobberMemory();
  });

  FoundationConfig Config;
  Config.LogCalls = false;  // time the module, not the emulator's bookkeeping
  Config.HeapSize = 32u << 20;
  std::unique_ptr<Foundation> Pei;
  CONFIG_PPI *Ppi = nullptr;
  std::size_t PerLookup = 0;
  auto Fresh = [&] {
    Pei.reset();
    Pei = std::make_unique<Foundation>(Config);
    Pei->Activate();
    InstallConfigPpi(kFallbackAt, StoreSize, kPrimaryAt, StoreSize);
    Ppi = static_cast<CONFIG_PPI *>(Pei->FindPpi(gConfigPpiGuid)->Ppi);
  };
  Fresh();
  const EFI_STATUS Want = W == Where::Missing ? EFI_NOT_FOUND : EFI_SUCCESS;
  Tally T;
  for (auto _ : S) {
    // A fresh Foundation before pool runs out: nothing a lookup takes is given back.
    if (Pei->FreeHeapBytes() < 2 * PerLookup + 4096) {
      Fresh();
    }
    std::size_t Pool0 = Pei->PoolBytes(), PoolHob0 = Pei->PoolHobBytes(), Hob0 = Pei->HobBytes();
    std::size_t Free0 = Pei->FreeHeapBytes();
    std::uint8_t Data[16];
    UINT32 DataSize = sizeof(Data);
    HostResetFlashCounters();
    auto Start = Clock::now();
    EFI_STATUS Status = Ppi->GetConfigValue(nullptr, Ppi, Name.c_str(), &DataSize, Data);
    double Took = Seconds(Start);
    benchmark::DoNotOptimize(Status);
    S.SetIterationTime(Took);
    T.Add(*Pei, Pool0, PoolHob0, Hob0, Took);
    PerLookup = Free0 - Pei->FreeHeapBytes();
    if (Status != Want) {
      S.SkipWithError("the lookup gave another status");
      break;
    }
  }
  T.Report(S, Baseline);
}

void RegisterAll() {
  auto Manual = [](benchmark::internal::Benchmark *B) { B->UseManualTime()->Unit(benchmark::kMicrosecond); };
  Manual(benchmark::RegisterBenchmark("Entry/stage1_fixed_volume", Entry, workload::TableInFixedVolume()));
  Manual(benchmark::RegisterBenchmark("Entry/stage2_volume_below_boot", Entry, workload::TableInVolumeBelowBoot()));
  Manual(benchmark::RegisterBenchmark("Entry/stage3_raw_scan_lowest", Entry, workload::TableByRawScan(true)));
  Manual(benchmark::RegisterBenchmark("RawScan/lowest_of_8MiB", RawScan));
  Manual(benchmark::RegisterBenchmark("VerifyFvFileHeaders/4MiB_small_files", VerifyVolume));
  for (std::uint32_t Size : {0x400u, 0x1000u, 0x4000u, 0x10000u}) {
    for (unsigned Live : {8u, 64u, 512u}) {
      if (!workload::StoreFits(Size, Live)) {
        continue;
      }
      for (Where W : {Where::Primary, Where::Fallback, Where::Missing}) {
        std::string Name = "GetConfigValue/" + std::to_string(Size / 1024) + "KiB/" + std::to_string(Live) +
                           "_live/" + WhereName(W);
        Manual(benchmark::RegisterBenchmark(Name.c_str(), Lookup, Size, Live, W));
      }
    }
  }
}

}  // namespace

int main(int Argc, char **Argv) {
  RegisterAll();
  benchmark::Initialize(&Argc, Argv);
  if (benchmark::ReportUnrecognizedArguments(Argc, Argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
