// SPDX-License-Identifier: Apache-2.0
// The pool one GetConfigValue spends, on the stores the benchmarks measure:
// for each store it opens, the context, one list node and one copy of every
// live record at its full record length, and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ConfigPpi.h"
#include "ConfigStore.h"
#include "config/ConfigService.h"
#include "config/ConfigStoreReader.h"
#include "foundation/Foundation.h"
#include "image/ConfigStoreWriter.h"
#include "review/LookupPool.h"
#include "fixtures/Harness.h"
#include "workload/Workloads.h"

namespace {

using portolan::host::FoundationConfig;
using portolan::host::Service;
using portolan::test::Harness;
namespace workload = portolan::workload;

constexpr std::uint32_t kWindow = 0x40000;
constexpr std::uint32_t kPrimary = 0xFFFC0000;
constexpr std::uint32_t kFallback = 0xFFFE0000;

struct Shape {
  std::uint32_t Size;
  unsigned Live;
  bool FromFallback;  // the value only in the fallback: both stores are opened
};

void PrintTo(const Shape &S, std::ostream *Os) {
  *Os << S.Size << " bytes, " << S.Live << " live, " << (S.FromFallback ? "fallback" : "primary");
}

struct Mandated {
  std::size_t Bytes = 0;
  unsigned Allocations = 0;
  std::size_t Heap = 0;  // the memory-pool HOBs
};

// From the writer's own layout of the store, not from the reader, by the
// definition the inspector reports (here with the host's pointers).
Mandated MandatedFor(std::uint32_t Size, unsigned Live, const std::u16string &Prefix) {
  std::vector<std::uint32_t> Lengths;
  for (const auto &R : workload::FilledStoreWriter(Size, Live, Prefix).Records()) {
    bool IsLive = (R.Type & (STORE_TYPE_LIVE | STORE_TYPE_SUPERSEDED)) == STORE_TYPE_LIVE;
    if (IsLive && (R.Type & STORE_TYPE_KIND_MASK) != 0) Lengths.push_back(R.Length);
  }
  const portolan::inspect::PoolCost Cost = portolan::inspect::StoreLookupPool(Lengths, sizeof(VOID *));
  return Mandated{static_cast<std::size_t>(Cost.Bytes), static_cast<unsigned>(Cost.Allocations),
                  static_cast<std::size_t>(Cost.Heap)};
}

class LookupPool : public ::testing::TestWithParam<Shape> {};

TEST_P(LookupPool, SpendsTheContextNodesAndCopiesOnly) {
  const Shape &S = GetParam();
  std::vector<std::uint8_t> Image(kWindow, 0xFF);
  auto Primary = workload::FilledStore(S.Size, S.Live, u"Value");
  auto Fallback = workload::FilledStore(S.Size, S.Live, u"Spare");
  std::memcpy(Image.data() + (kPrimary - (0x100000000ULL - kWindow)), Primary.data(), Primary.size());
  std::memcpy(Image.data() + (kFallback - (0x100000000ULL - kWindow)), Fallback.data(), Fallback.size());
  FoundationConfig Config;
  Config.HeapSize = 4u << 20;
  Harness H(Image, Config);
  ASSERT_EQ(InstallConfigPpi(kFallback, S.Size, kPrimary, S.Size), EFI_SUCCESS);
  auto *Ppi = static_cast<CONFIG_PPI *>(H.Foundation().FindPpi(gConfigPpiGuid)->Ppi);

  Mandated Want = MandatedFor(S.Size, S.Live, u"Value");
  if (S.FromFallback) {
    Mandated Second = MandatedFor(S.Size, S.Live, u"Spare");
    Want.Bytes += Second.Bytes;
    Want.Allocations += Second.Allocations;
    Want.Heap += Second.Heap;
  }
  auto Name = workload::LastName(S.FromFallback ? u"Spare" : u"Value", S.Live);
  // Twice: the second lookup spends the same again, nothing is cached or reused.
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round);
    std::size_t Pool0 = H.Foundation().PoolBytes();
    std::size_t Heap0 = H.Foundation().PoolHobBytes();
    unsigned Calls0 = H.Foundation().CallCount(Service::AllocatePool);
    std::uint8_t Data[16];
    UINT32 DataSize = sizeof(Data);
    ASSERT_EQ(Ppi->GetConfigValue(nullptr, Ppi, Name.c_str(), &DataSize, Data), EFI_SUCCESS);
    EXPECT_EQ(DataSize, 4u);
    EXPECT_EQ(H.Foundation().PoolBytes() - Pool0, Want.Bytes);
    EXPECT_EQ(H.Foundation().PoolHobBytes() - Heap0, Want.Heap);
    EXPECT_EQ(H.Foundation().CallCount(Service::AllocatePool) - Calls0, Want.Allocations);
  }
  EXPECT_TRUE(H.Foundation().ValidateHobList().empty());
}

INSTANTIATE_TEST_SUITE_P(BenchmarkStores, LookupPool,
                         ::testing::Values(Shape{0x400, 8, false}, Shape{0x1000, 64, false}, Shape{0x4000, 512, false},
                                           Shape{0x10000, 512, false}, Shape{0x10000, 512, true},
                                           Shape{0x4000, 64, true}));

// A copy one pool HOB cannot hold is refused: the record is left out, and the
// open takes its node and the refused call, no heap for the copy.
TEST(LookupPool, CopyTooLargeForOnePoolHobTakesOnlyItsCall) {
  for (const std::uint32_t Data : {65508u, 65509u}) {  // a value record of 65520 bytes fits, one more does not
    SCOPED_TRACE(Data);
    portolan::image::ConfigStoreWriter W;
    W.Guid(1, gConfigVendorGuid).Name(1, u"Big").Value(1, 1, portolan::image::Bytes(Data, 7));
    const auto Store = W.Finish();
    std::vector<std::uint8_t> Image(kWindow, 0xFF);
    std::memcpy(Image.data() + (kPrimary - (0x100000000ULL - kWindow)), Store.data(), Store.size());
    FoundationConfig Config;
    Config.HeapSize = 4u << 20;
    Harness H(Image, Config);
    std::vector<std::uint32_t> Lengths;
    for (const auto &R : W.Records()) Lengths.push_back(R.Length);
    const portolan::inspect::PoolCost Want = portolan::inspect::StoreLookupPool(Lengths, sizeof(VOID *));

    const std::size_t Pool0 = H.Foundation().PoolBytes(), Heap0 = H.Foundation().PoolHobBytes();
    const unsigned Calls0 = H.Foundation().CallCount(Service::AllocatePool);
    CONFIG_STORE *Open = nullptr;
    ASSERT_EQ(OpenConfigStore(kPrimary, static_cast<UINT32>(Store.size()), &Open), EFI_SUCCESS);
    const UINT32 LeftOut = Open->RecordsLeftOut;
    EXPECT_EQ(LeftOut, Data > 65508 ? 1u : 0u);
    EXPECT_EQ(H.Foundation().PoolBytes() - Pool0, Want.Bytes);
    EXPECT_EQ(H.Foundation().PoolHobBytes() - Heap0, Want.Heap);
    EXPECT_EQ(H.Foundation().CallCount(Service::AllocatePool) - Calls0, Want.Allocations);
  }
}

}  // namespace
