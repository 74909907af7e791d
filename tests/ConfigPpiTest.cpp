// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>

#include "ConfigPpi.h"
#include "config/ConfigService.h"
#include "config/ConfigStoreReader.h"
#include "image/ConfigStoreWriter.h"
#include "image/ImageBuilder.h"
#include "fixtures/Harness.h"

namespace {

using portolan::host::Service;
using portolan::host::StatusHex;
using portolan::image::Bytes;
using portolan::image::ConfigStoreWriter;
using portolan::test::Harness;

// Compares statuses as text, so that a failure prints the codes in hex. As a macro it also reports
// the line of the test that used it.
#define EXPECT_STATUS(Actual, Expected) EXPECT_EQ(StatusHex(Actual), StatusHex(Expected))
// A failure returns from the current function only, so this form fits functions that return void,
// and a caller of such a helper carries on.
#define ASSERT_STATUS(Actual, Expected) ASSERT_EQ(StatusHex(Actual), StatusHex(Expected))

// 64 KiB, so the window runs from 0xFFFF0000 to 4 GiB.
constexpr std::uint32_t kWindowSize = 0x10000;
// Needs 64 bits: one past the top 32-bit address, from which a store's size is subtracted to get
// its base.
constexpr std::uint64_t kFourGiB = 0x100000000ULL;
// The fallback sits 0x1000 above the window's start, which leaves 0xF000 bytes for it and the
// primary store together. Larger test stores would run into each other.
constexpr std::uint32_t kFallbackAt = 0xFFFF1000;  // the primary store ends at 4 GiB
// A vendor other than the one the service looks under, so values stored under it must not be
// found.
constexpr EFI_GUID kOtherGuid = {0x9a0b1c2d, 0x3e4f, 0x4051, {0x86, 0x27, 0x38, 0x49, 0x5a, 0x6b, 0x7c, 0x8d}};

// Counts up from First, so that a copy which is shifted or cut short is seen: Ramp(5) is 1, 2, 3,
// 4, 5. The bytes wrap round to 0 after 0xFF.
Bytes Ramp(std::size_t Length, std::uint8_t First = 1) {
  Bytes Data(Length);
  std::iota(Data.begin(), Data.end(), First);
  return Data;
}

// A store holding Data as "Target" under Vendor, beside another value.
ConfigStoreWriter StoreWriter(const Bytes &Data, const EFI_GUID &Vendor = gConfigVendorGuid) {
  ConfigStoreWriter W;
  // The order of these five records matters, since the pool call numbers further down are counted
  // from it. The last two arguments of a value are its name's number and its bytes, so 0x99
  // belongs to "Other" and Data to "Target". A lookup that took the first value of the vendor
  // would return 0x99.
  W.Guid(1, Vendor).Name(1, u"Other").Name(2, u"Target").Value(1, 1, {0x99}).Value(1, 2, Data);
  return W;
}

Bytes StoreWith(const Bytes &Data, const EFI_GUID &Vendor = gConfigVendorGuid) {
  return StoreWriter(Data, Vendor).Finish();
}

// Opens without error but holds no records, so a lookup in it finds nothing. That differs from a
// store that fails to open.
Bytes EmptyStore() { return ConfigStoreWriter().Finish(); }

// The first record is good and the second is written with a size of 0, so opening takes pool for
// one record before it fails. The status of that failure is EFI_CRC_ERROR, as the case where the
// fallback is broken expects.
Bytes BrokenStore() {
  ConfigStoreWriter W;
  W.Guid(1, gConfigVendorGuid).Guid(2, kOtherGuid, {.Size = 0});
  return W.Finish();
}

// What one call of the service gave back. DataSize is the value the service left in the caller's
// variable. Data is cut to that size after a success and is otherwise the whole 64-byte buffer, so
// it is worth comparing only after a success.
struct Answer {
  EFI_STATUS Status;
  UINT32 DataSize;
  Bytes Data;
};

// Keeps the store regions and the harness between the steps of a test. A test may change the
// recorded bases and sizes between two installs to give the instances different stores.
class ConfigPpi : public ::testing::Test {
 protected:
  // Primary at the window's end, fallback lower down; either may be absent.
  void Load(std::optional<Bytes> PrimaryStore, std::optional<Bytes> FallbackStore) {
    portolan::image::Image Img(kWindowSize);
    // An absent store is then passed on as base 0 and size 0, and nothing remains from an earlier
    // Load.
    PrimaryBase = PrimarySize = FallbackBase = FallbackSize = 0;
    if (PrimaryStore) {
      PrimarySize = static_cast<std::uint32_t>(PrimaryStore->size());
      // The store ends exactly at 4 GiB, so its base depends on its length: 0x80 bytes would start
      // at 0xFFFFFF80.
      PrimaryBase = static_cast<std::uint32_t>(kFourGiB - PrimarySize);
      Img.Place(static_cast<std::uint32_t>(PrimaryBase), *PrimaryStore);
    }
    if (FallbackStore) {
      FallbackBase = kFallbackAt;
      FallbackSize = static_cast<std::uint32_t>(FallbackStore->size());
      Img.Place(kFallbackAt, *FallbackStore);
    }
    Image = Img.Build();
    // A new harness means fresh pool, call counts and PPI list. Interfaces obtained before another
    // Load belong to the old one.
    H = std::make_unique<Harness>(Image);
  }

  // Installs one more instance over the recorded regions and returns its interface, or null if it
  // is not in the PPI list. The instance number goes up with every call, so the second call finds
  // the second instance and not the first again. A direct call of InstallConfigPpi is not counted
  // here.
  CONFIG_PPI *Install() {
    // The fallback region is passed before the primary one, the reverse of the order in which they
    // are searched.
    EFI_STATUS Status = InstallConfigPpi(FallbackBase, FallbackSize, PrimaryBase, PrimarySize);
    EXPECT_STATUS(Status, EFI_SUCCESS);
    const auto *Installed = H->Pei.FindPpi(gConfigPpiGuid, Instances++);
    return Installed == nullptr ? nullptr : static_cast<CONFIG_PPI *>(Installed->Ppi);
  }

  // Calls the service once the way a client does. DataSize is a by-value parameter whose address
  // is passed on, so the size the service writes goes into the Answer and not back to the caller.
  // With real data it must not be over 64, the length of the buffer behind it.
  Answer Get(CONFIG_PPI *Ppi, const char16_t *Name, UINT32 DataSize = 64, bool NullData = false) {
    // Filled with a byte that the stores used here do not hold, so that a success which copied too
    // little is noticed in the comparison.
    Bytes Buffer(64, 0xEE);
    EFI_STATUS Status =
        Ppi->GetConfigValue(H->Pei.Services(), Ppi, Name, &DataSize, NullData ? nullptr : Buffer.data());
    // Cuts the buffer to the reported length, so that comparing Data checks size and content
    // together. An empty value leaves an empty Data.
    if (Status == EFI_SUCCESS) {
      Buffer.resize(DataSize);
    }
    return {Status, DataSize, Buffer};
  }

  // AllocatePool calls one open of the region makes.
  unsigned PoolCallsToOpen(std::uint64_t Base, std::uint32_t Size) {
    unsigned Before = H->Pei.CallCount(Service::AllocatePool);
    CONFIG_STORE *Store;
    (void)OpenConfigStore(static_cast<std::uint32_t>(Base), Size, &Store);
    return H->Pei.CallCount(Service::AllocatePool) - Before;
  }

  // The built window that the harness is made from.
  Bytes Image;
  std::unique_ptr<Harness> H;
  // 64 bits wide, as the install call takes them, although only the low half is used as an
  // address.
  std::uint64_t PrimaryBase = 0, FallbackBase = 0;
  std::uint32_t PrimarySize = 0, FallbackSize = 0;
  // Number of the next instance Install will look for, from 0.
  unsigned Instances = 0;
};

// A HOB whose length is not a multiple of 8, as the file-data HOB's 36, leaves
// the pool that follows only 4-byte aligned.
void MisalignPool(Harness &H) {
  const EFI_PEI_SERVICES **Services = H.Pei.Services();
  VOID *Hob = nullptr;
  // 36 is 4 more than a multiple of 8, which moves the free memory behind this HOB off the 8-byte
  // boundary.
  ASSERT_STATUS((*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION, 36, &Hob), EFI_SUCCESS);
  VOID *Probe = nullptr;
  ASSERT_STATUS((*Services)->AllocatePool(Services, 4, &Probe), EFI_SUCCESS);
  // Proves that the shift took effect. If the pool were still 8-byte aligned here, the test that
  // follows would pass without having tried the hard case.
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(Probe) % 8, 4u);
}

// The parameter says whether the pool is put off its 8-byte alignment before the install.
class Installs : public ConfigPpi, public ::testing::WithParamInterface<bool> {};

// Looks at the installed instance field by field, and then asks it for a value to show that the
// fields are also what the service uses.
TEST_P(Installs, OneInstanceInZeroFilledPool) {
  Load(StoreWith({1}), StoreWith({2}));
  if (GetParam()) {
    MisalignPool(*H);
  }
  // Taken after the shift, so that the HOB and the probe do not count as pool used by the install.
  std::size_t PoolBefore = H->Pei.PoolBytes();
  // Adds bits above the low 32 only: 0xFFFFFF80 would become 0x5FFFFFF80. The instance has to keep
  // the full value, while the lookup at the end has to read from the low half.
  const std::uint64_t Primary = PrimaryBase | 0x500000000ULL;  // the upper half rides along
  // Called directly and not through Install, because the primary base passed here is not the
  // recorded one.
  ASSERT_STATUS(InstallConfigPpi(FallbackBase, FallbackSize, Primary, PrimarySize), EFI_SUCCESS);

  ASSERT_EQ(H->Pei.CallCount(Service::InstallPpi), 1u);
  const auto *Installed = H->Pei.FindPpi(gConfigPpiGuid);
  ASSERT_NE(Installed, nullptr);
  EXPECT_EQ(Installed->Flags, 0x80000010u);
  // Goes from the public interface back to the instance around it by subtracting the offset of the
  // Ppi field. The service relies on the same layout to get from its This pointer to the store
  // regions.
  auto *Instance = BASE_CR(Installed->Ppi, CONFIG_PPI_INSTANCE, Ppi);
  // The PPI list keeps a pointer to the descriptor, not a copy, so the descriptor has to live in
  // the pool with the instance. One on the installer's stack would be gone after the call.
  EXPECT_EQ(Installed->Descriptor, &Instance->PpiDescriptor);
  EXPECT_EQ(0, std::memcmp(&Instance->Signature, "BCPI", 4));
  EXPECT_EQ(Instance->Ppi.GetConfigValue, &GetConfigValue);
  EXPECT_EQ(Instance->PpiDescriptor.Flags, EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  EXPECT_EQ(Instance->PpiDescriptor.Guid, &gConfigPpiGuid);
  EXPECT_EQ(Instance->PpiDescriptor.Ppi, &Instance->Ppi);
  EXPECT_EQ(Instance->FallbackBase, FallbackBase);
  EXPECT_EQ(Instance->FallbackSize, FallbackSize);
  EXPECT_EQ(Instance->PrimaryBase, Primary);
  EXPECT_EQ(Instance->PrimarySize, PrimarySize);
  // The install may take this much and no more, whichever alignment the pool had.
  EXPECT_EQ(H->Pei.PoolBytes() - PoolBefore, CONFIG_PPI_INSTANCE_POOL_SIZE);
  // The instance has 64-bit fields, so it must be properly aligned even where the pool itself
  // promises only 4 bytes.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(Instance) % alignof(CONFIG_PPI_INSTANCE), 0u);

  // Padding between the fields is part of the cleared instance.
  const auto *Raw = reinterpret_cast<const std::uint8_t *>(Instance);
  // Checks the bytes from From up to but not including To. Where the compiler left no gap the
  // range is empty and nothing is checked.
  auto ZeroBetween = [&](std::size_t From, std::size_t To) {
    for (std::size_t I = From; I < To; ++I) EXPECT_EQ(Raw[I], 0) << "byte " << I;
  };
  // The gaps looked at follow the 4-byte fields: the signature, the fallback size and the primary
  // size. The last of them reaches to the end of the structure.
  ZeroBetween(sizeof(UINT32), OFFSET_OF(CONFIG_PPI_INSTANCE, Ppi));
  ZeroBetween(OFFSET_OF(CONFIG_PPI_INSTANCE, FallbackSize) + 4, OFFSET_OF(CONFIG_PPI_INSTANCE, PrimaryBase));
  ZeroBetween(OFFSET_OF(CONFIG_PPI_INSTANCE, PrimarySize) + 4, sizeof(CONFIG_PPI_INSTANCE));

  // The primary holds 1 and the fallback 2, so the 1 below also shows that the primary region was
  // really read.
  Answer A = Get(&Instance->Ppi, u"Target");
  EXPECT_STATUS(A.Status, EFI_SUCCESS);
  EXPECT_EQ(A.Data, Bytes{1}) << "only the low half of a base is an address";
}

// Runs the test once for each alignment, under a readable name in place of a bare number.
INSTANTIATE_TEST_SUITE_P(Pool, Installs, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "FourByteAligned" : "EightByteAligned"; });

TEST_F(ConfigPpi, InstallFailures) {
  Load(StoreWith({1}), std::nullopt);
  // Calls are numbered from the harness's start, so the next one is the current count plus 1. The
  // fault hits that one call only, which is why the second install below gets its pool and reaches
  // InstallPpi.
  H->Pei.InjectFault(Service::AllocatePool, H->Pei.CallCount(Service::AllocatePool) + 1, EFI_OUT_OF_RESOURCES);
  EXPECT_STATUS(InstallConfigPpi(0, 0, PrimaryBase, PrimarySize), EFI_OUT_OF_RESOURCES);
  // Without memory for the instance there must be nothing in the PPI list, so the service must not
  // be called at all.
  EXPECT_EQ(H->Pei.CallCount(Service::InstallPpi), 0u);

  // The number 1 is right because the failed install before it never got as far as InstallPpi.
  H->Pei.InjectFault(Service::InstallPpi, 1, EFI_DEVICE_ERROR);
  EXPECT_STATUS(InstallConfigPpi(0, 0, PrimaryBase, PrimarySize), EFI_DEVICE_ERROR);
  EXPECT_EQ(H->Pei.FindPpi(gConfigPpiGuid), nullptr);
}

// One lookup with its stores, its arguments and everything it should leave behind. The fields are
// filled by position in the table below, so a new one belongs at the end and needs a default
// value.
struct LookupCase {
  const char *Name;
  // A function and not a finished store, so that the bytes are made when the test runs and not
  // when the cases are registered.
  std::function<std::optional<Bytes>()> Primary;   // nullopt: PrimarySize 0
  std::function<std::optional<Bytes>()> Fallback;  // nullopt: FallbackBase and FallbackSize 0
  const char16_t *Query;
  UINT32 DataSize;
  bool NullData;
  EFI_STATUS Status;
  // Equals the size passed in for every error except EFI_BUFFER_TOO_SMALL, where it is the size
  // needed. After a success it is the value's length.
  UINT32 DataSizeAfter;
  // Compared after a success only, so the error cases leave it empty.
  Bytes Data;
  // True as soon as the service tries to open the fallback, even if there is none. In that case
  // the open of base 0 and size 0 fails, and its EFI_INVALID_PARAMETER is the lookup's answer.
  bool FallbackConsulted;
  // Counted over the whole lookup and not per store. An empty primary costs one call, its context,
  // so the copy of the fallback's "Target" value, its 11th call, is number 12 of the lookup.
  std::vector<unsigned> PoolFaults = {};  // AllocatePool calls of the lookup that fail, from 1
  // A failing call is still counted, so a failed copy needs 0 here. A failed node leaves out its
  // copy, which makes 1. A failed context ends the open at its first call of 11, which makes 10.
  unsigned CallsNotMade = 0;              // a failed node asks for no copy, a failed context for nothing
};

// Makes the test framework print a case by its name and not as raw bytes. It is found through the
// argument's type, so it has to stay in the namespace of LookupCase.
void PrintTo(const LookupCase &C, std::ostream *Os) { *Os << C.Name; }

// AllocatePool calls opening StoreWith() makes: the context, then a node and a
// copy per record (GUID, "Other", "Target", Other's value, Target's value).
constexpr unsigned kOtherValueCopy = 9;
// Call 1 is the context, and record n then takes calls 2n and 2n + 1. Target's value is the fifth
// record, so its node is call 10 and its copy call 11; Other's value is the fourth, with its copy
// at 9.
constexpr unsigned kTargetValueNode = 10;
// Also the total for opening such a store, as this is its last record.
constexpr unsigned kTargetValueCopy = 11;

// Runs the one test below for every row of the case table.
class Lookups : public ConfigPpi, public ::testing::WithParamInterface<LookupCase> {};

// Besides status, size and bytes this compares the number of pool calls, which is how it tells
// whether the fallback was opened. An answer alone would not show a fallback opened for nothing.
TEST_P(Lookups, PrimaryThenFallback) {
  const LookupCase &C = GetParam();
  Load(C.Primary(), C.Fallback());
  CONFIG_PPI *Ppi = Install();
  ASSERT_NE(Ppi, nullptr);
  // Both measurements have to be done before the starting count is noted and before faults are
  // set, or the opens made here would be counted as the lookup's own and would run into the
  // faults.
  unsigned Expected = PoolCallsToOpen(PrimaryBase, PrimarySize);
  if (C.FallbackConsulted) {
    Expected += PoolCallsToOpen(FallbackBase, FallbackSize);
  }

  unsigned Before = H->Pei.CallCount(Service::AllocatePool);
  // Turns the numbers within the lookup into numbers within the harness. If 30 calls were made so
  // far, fault 11 is set on call 41.
  for (unsigned Nth : C.PoolFaults) H->Pei.InjectFault(Service::AllocatePool, Before + Nth, EFI_OUT_OF_RESOURCES);
  Answer A = Get(Ppi, C.Query, C.DataSize, C.NullData);
  EXPECT_STATUS(A.Status, C.Status);
  EXPECT_EQ(A.DataSize, C.DataSizeAfter);
  if (C.Status == EFI_SUCCESS) {
    EXPECT_EQ(A.Data, C.Data);
  }
  // With a full primary store, 11 calls are expected. If its last node fails, 10 are made; if its
  // context fails, only 1. A lookup that also opened the fallback would exceed the number, and one
  // that wrongly stopped at the primary would fall short.
  EXPECT_EQ(H->Pei.CallCount(Service::AllocatePool) - Before, Expected - C.CallsNotMade)
      << (C.FallbackConsulted ? "both stores opened once" : "only the primary store opened");
}

// Taken together, the cases fix when a lookup moves on. A found value, one too long for the
// buffer, and a shortage of pool end it at the primary. The fallback is tried if the name is
// missing, if the name is null, if the data pointer is null though the value fits, or if the
// primary is absent or damaged. Damage outranks a shortage met earlier in the same store. From
// then on the fallback's status is the answer, so a fallback value lost to a pool shortage reads
// as EFI_NOT_FOUND and not as EFI_OUT_OF_RESOURCES.
INSTANTIATE_TEST_SUITE_P(Cases, Lookups,
                         ::testing::Values(LookupCase{"InBothPrimaryAnswers",
                                                      [] { return StoreWith({1}); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_SUCCESS,
                                                      1,
                                                      {1},
                                                      false},
                                           LookupCase{"OnlyInFallback", [] { return EmptyStore(); },
                                                      [] { return StoreWith(Ramp(5)); }, u"Target", 8, false,
                                                      EFI_SUCCESS, 5, Ramp(5), true},
                                           LookupCase{"PrimaryTooLongDoesNotFallBack",
                                                      [] { return StoreWith(Ramp(20)); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_BUFFER_TOO_SMALL,
                                                      20,
                                                      {},
                                                      false},
                                           LookupCase{"PrimaryTooLongNullData",
                                                      [] { return StoreWith(Ramp(20)); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      0,
                                                      true,
                                                      EFI_BUFFER_TOO_SMALL,
                                                      20,
                                                      {},
                                                      false},
                                           LookupCase{"MissingWithNoFallback",
                                                      [] { return StoreWith({1}); },
                                                      [] { return std::nullopt; },
                                                      u"Nothing",
                                                      8,
                                                      false,
                                                      EFI_INVALID_PARAMETER,
                                                      8,
                                                      {},
                                                      true},
                                           LookupCase{"MissingFromBoth",
                                                      [] { return StoreWith({1}); },
                                                      [] { return StoreWith({2}); },
                                                      u"Nothing",
                                                      8,
                                                      false,
                                                      EFI_NOT_FOUND,
                                                      8,
                                                      {},
                                                      true},
                                           LookupCase{"NullNameFallbackOpens",
                                                      [] { return StoreWith({1}); },
                                                      [] { return StoreWith({2}); },
                                                      nullptr,
                                                      8,
                                                      false,
                                                      EFI_INVALID_PARAMETER,
                                                      8,
                                                      {},
                                                      true},
                                           // The fallback's longer value proves it was asked.
                                           LookupCase{"NullDataFittingPrimaryFallsBack",
                                                      [] { return StoreWith({1}); },
                                                      [] { return StoreWith(Ramp(20)); },
                                                      u"Target",
                                                      8,
                                                      true,
                                                      EFI_BUFFER_TOO_SMALL,
                                                      20,
                                                      {},
                                                      true},
                                           LookupCase{"NullDataFittingBoth",
                                                      [] { return StoreWith({1}); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      true,
                                                      EFI_INVALID_PARAMETER,
                                                      8,
                                                      {},
                                                      true},
                                           LookupCase{"PrimaryOpenFailsFallbackAnswers",
                                                      [] { return BrokenStore(); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_SUCCESS,
                                                      1,
                                                      {2},
                                                      true},
                                           LookupCase{"NoPrimaryRegionFallbackAnswers",
                                                      [] { return std::nullopt; },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_SUCCESS,
                                                      1,
                                                      {2},
                                                      true},
                                           LookupCase{"FallbackOpenErrorIsTheAnswer",
                                                      [] { return EmptyStore(); },
                                                      [] { return BrokenStore(); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_CRC_ERROR,
                                                      8,
                                                      {},
                                                      true},
                                           LookupCase{"OnlyTheVendorGuidCounts",
                                                      [] { return StoreWith({1}, kOtherGuid); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_SUCCESS,
                                                      1,
                                                      {2},
                                                      true},
                                           LookupCase{"EmptyValueInPrimary",
                                                      [] { return StoreWith({}); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_SUCCESS,
                                                      0,
                                                      {},
                                                      false},
                                           // A primary record left out for lack of pool may have been the answer: the
                                           // fallback's value would be a wrong one reported as success.
                                           LookupCase{"PrimaryValueWithoutPoolIsOutOfResources",
                                                      [] { return StoreWith({1}); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_OUT_OF_RESOURCES,
                                                      8,
                                                      {},
                                                      false,
                                                      {kTargetValueCopy}},
                                           LookupCase{"PrimaryNodeWithoutPoolIsOutOfResources",
                                                      [] { return StoreWith({1}); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_OUT_OF_RESOURCES,
                                                      8,
                                                      {},
                                                      false,
                                                      {kTargetValueNode},
                                                      1},
                                           LookupCase{"PrimaryRecordWithoutPoolMissingNameIsOutOfResources",
                                                      [] { return StoreWith({1}); },
                                                      [] { return StoreWith({2}); },
                                                      u"Nothing",
                                                      8,
                                                      false,
                                                      EFI_OUT_OF_RESOURCES,
                                                      8,
                                                      {},
                                                      false,
                                                      {kOtherValueCopy}},
                                           LookupCase{"PrimaryContextWithoutPoolIsOutOfResources",
                                                      [] { return StoreWith({1}); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_OUT_OF_RESOURCES,
                                                      8,
                                                      {},
                                                      false,
                                                      {1},
                                                      kTargetValueCopy - 1},
                                           // What the kept records answer stays the answer.
                                           LookupCase{"PrimaryValueKeptAnswersDespiteALostRecord",
                                                      [] { return StoreWith({1}); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_SUCCESS,
                                                      1,
                                                      {1},
                                                      false,
                                                      {kOtherValueCopy}},
                                           LookupCase{"PrimaryTooLongDespiteALostRecord",
                                                      [] { return StoreWith(Ramp(20)); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_BUFFER_TOO_SMALL,
                                                      20,
                                                      {},
                                                      false,
                                                      {kOtherValueCopy}},
                                           // A damaged primary still sends the lookup on, whatever it left out first.
                                           LookupCase{"BrokenPrimaryWithALostRecordFallsBack",
                                                      [] { return BrokenStore(); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_SUCCESS,
                                                      1,
                                                      {2},
                                                      true,
                                                      {3}},
                                           // A left-out fallback record changes nothing: its status is the answer.
                                           LookupCase{"FallbackRecordWithoutPoolIsNotFound",
                                                      [] { return EmptyStore(); },
                                                      [] { return StoreWith({2}); },
                                                      u"Target",
                                                      8,
                                                      false,
                                                      EFI_NOT_FOUND,
                                                      8,
                                                      {},
                                                      true,
                                                      {1 + kTargetValueCopy}}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A primary value record of 65,548 bytes fits no single pool allocation: the
// lookup reports the shortage rather than the fallback's value under the name.
TEST(ConfigPpiPool, PrimaryRecordTooLargeForPoolIsOutOfResources) {
  // The 64 KiB window of the other tests is too small for a record of 65,548 bytes, so this test
  // builds its own of 256 KiB.
  constexpr std::uint32_t kWindow = 0x40000;
  ConfigStoreWriter Primary;
  Primary.Guid(1, gConfigVendorGuid).Name(1, u"BootTimeout").Name(2, u"Other");
  // The value for "Other" is stored before the oversized one, which keeps the latter at the end of
  // the record list. The record is 16 bytes longer than its data: 65,532 + 16 = 65,548.
  Primary.Value(1, 2, {7}).Value(1, 1, Bytes(65548 - 16, 0x42), 1);
  // Guards the premise. Pool memory comes in HOBs whose length field has 16 bits, so a record past
  // 65,535 bytes cannot be copied. A smaller one would make the test pass through the ordinary
  // path.
  ASSERT_EQ(Primary.Records().back().Length, 65548u);
  const Bytes PrimaryStore = Primary.Finish();
  ConfigStoreWriter Fallback;
  // The same name with a plain value of 5. A lookup that moved on to the fallback would return it
  // as a success.
  Fallback.Guid(1, gConfigVendorGuid).Name(1, u"BootTimeout").Value(1, 1, {5, 0});
  const Bytes FallbackStore = Fallback.Finish();
  const std::uint32_t PrimaryBase = static_cast<std::uint32_t>(kFourGiB - PrimaryStore.size());
  // The very start of the window, 0xFFFC0000, as far as possible from the primary store that ends
  // at 4 GiB.
  const std::uint32_t FallbackBase = static_cast<std::uint32_t>(kFourGiB - kWindow);
  portolan::image::Image Img(kWindow);
  Img.Place(PrimaryBase, PrimaryStore);
  Img.Place(FallbackBase, FallbackStore);
  Harness H(Img.Build());
  ASSERT_STATUS(InstallConfigPpi(FallbackBase, static_cast<UINT32>(FallbackStore.size()), PrimaryBase,
                                 static_cast<UINT32>(PrimaryStore.size())),
                EFI_SUCCESS);
  auto *Ppi = static_cast<CONFIG_PPI *>(H.Pei.FindPpi(gConfigPpiGuid)->Ppi);

  // Cleared, so that a first byte of 0 after the failed call shows that nothing was written.
  UINT8 Data[8] = {};
  UINT32 DataSize = sizeof(Data);
  EXPECT_STATUS(Ppi->GetConfigValue(H.Pei.Services(), Ppi, u"BootTimeout", &DataSize, Data), EFI_OUT_OF_RESOURCES);
  // The size stays as passed in. Only a buffer that is too small makes an error change it.
  EXPECT_EQ(DataSize, sizeof(Data));
  EXPECT_EQ(Data[0], 0) << "nothing copied, the fallback's 5 least of all";
  // Set again before each call, because a success overwrites it with the value's length.
  DataSize = sizeof(Data);
  // The lost record does not spoil the rest of the store: a name whose value was kept is still
  // answered, from the primary.
  EXPECT_STATUS(Ppi->GetConfigValue(H.Pei.Services(), Ppi, u"Other", &DataSize, Data), EFI_SUCCESS);
  EXPECT_EQ(Data[0], 7);
}

// Each instance answers from its own stores: the service finds it from This.
TEST_F(ConfigPpi, EachInstanceReadsItsOwnStores) {
  Load(StoreWith({1}), StoreWith({2}));
  CONFIG_PPI *PrimaryFirst = Install();
  // From here the two regions trade places. The first instance keeps the bases and sizes it was
  // installed with, so only the second one sees the exchange.
  std::swap(PrimaryBase, FallbackBase);
  std::swap(PrimarySize, FallbackSize);
  CONFIG_PPI *FallbackFirst = Install();
  ASSERT_NE(PrimaryFirst, nullptr);
  ASSERT_NE(FallbackFirst, nullptr);
  // Two installs must give two interfaces. If the second reused the first, the checks below could
  // not tell the instances apart.
  ASSERT_NE(PrimaryFirst, FallbackFirst);
  EXPECT_EQ(Get(PrimaryFirst, u"Target").Data, Bytes{1});
  // The region holding 2 was installed as this instance's primary. A service that kept its regions
  // in one shared place would give both instances the same answer.
  EXPECT_EQ(Get(FallbackFirst, u"Target").Data, Bytes{2});
}

// No cache: every call opens, parses and copies afresh, and keeps nothing back.
TEST_F(ConfigPpi, EveryCallSpendsPoolAfresh) {
  // Keeps the writer and not just the finished bytes, because the lengths of its records are
  // needed below.
  ConfigStoreWriter Fallback = StoreWriter(Ramp(3));
  // The empty primary makes the lookup open both stores, while only the fallback adds nodes and
  // copies to the sum.
  Load(EmptyStore(), Fallback.Finish());
  CONFIG_PPI *Ppi = Install();
  ASSERT_NE(Ppi, nullptr);
  std::size_t Copies = 0;
  // Each record is copied whole, so the copies cost the sum of all record lengths, not just that
  // of the value asked for.
  for (const auto &R : Fallback.Records()) Copies += R.Length;
  // Read after the install, so the instance's own memory is left out.
  std::size_t Start = H->Pei.PoolBytes();
  EXPECT_STATUS(Get(Ppi, u"Target").Status, EFI_SUCCESS);
  std::size_t OneCall = H->Pei.PoolBytes() - Start;
  // Two contexts, one for each store opened, then a node for each of the fallback's five records,
  // and the copies. The value goes into the caller's buffer and costs no pool.
  EXPECT_EQ(OneCall, 2 * sizeof(CONFIG_STORE) + 5 * sizeof(STORE_LIST_NODE) + Copies);
  EXPECT_STATUS(Get(Ppi, u"Target").Status, EFI_SUCCESS);
  // A second, identical call costs exactly as much again. Pool cannot be freed in this phase, so
  // callers that ask often use it up for good.
  EXPECT_EQ(H->Pei.PoolBytes() - Start, 2 * OneCall);
}

// Through the entry: the flash map names the primary store's area, and the
// flash-map file's data, where the table sits behind a store, is the fallback.
TEST(ConfigPpiFromEntry, AnswersFromTheStoreAreaThenTheFlashMapFile) {
  // An 8 MiB part starts at 0xFF800000, which puts the volume at offset 0x1B0000.
  constexpr std::uint32_t kImageSize = 0x800000;
  constexpr std::uint32_t kFixedVolume = 0xFF9B0000;
  ConfigStoreWriter Primary;
  // Every value in the two stores is a different byte, so the result names both the store and the
  // record it came from.
  Primary.Guid(1, gConfigVendorGuid).Name(1, u"Both").Name(2, u"PrimaryOnly").Value(1, 1, {1}).Value(1, 2, {3});
  Bytes PrimaryStore = Primary.Finish();
  // Needed before the flash map is made, since the table has to name the store's address.
  const std::uint32_t PrimaryBase = static_cast<std::uint32_t>(kFourGiB - PrimaryStore.size());
  ConfigStoreWriter Fallback;
  // Numbers mean something only within one store: here the vendor is 7 and "Both" is name 2, while
  // in the primary they are 1 and 1. A lookup that carried numbers over from the primary would
  // pick the wrong value, 4, or none.
  Fallback.Guid(7, gConfigVendorGuid).Name(1, u"FallbackOnly").Name(2, u"Both").Value(7, 2, {2}).Value(7, 1, {4});
  Bytes Body = Fallback.Finish();
  Bytes Table = portolan::image::FlashMapTable(
      {{gConfigStoreAreaGuid, 1, 0x10, PrimaryBase, static_cast<std::uint32_t>(PrimaryStore.size())}});
  // The table goes behind the store, not before it. The fallback region begins at the start of the
  // file's data, so the store has to come first there, and the search for the table has to get
  // past it.
  Body.insert(Body.end(), Table.begin(), Table.end());

  portolan::image::Image Img(kImageSize);
  portolan::image::Volume Fixed;
  Fixed.Base = kFixedVolume;
  Fixed.Length = 0x10000;
  portolan::image::FfsFile MapFile;
  MapFile.Name = gFlashMapFileGuid;
  MapFile.Sections = {portolan::image::Section{EFI_SECTION_RAW, Body}};
  Fixed.Files = {MapFile};
  // The returned layout records where the file's data ended up, which the checks on the instance
  // use below.
  auto Layout = Img.AddVolume(Fixed);
  Img.Place(PrimaryBase, PrimaryStore);
  portolan::host::FoundationConfig Config;
  // The volume with the table is also given as the boot volume, so this part needs no other one.
  Config.BootFv = kFixedVolume;
  Harness H(Img.Build(), Config);

  // The test installs nothing itself. Finding the table, the store area and the file's data is the
  // entry's work, and the instance shows the outcome.
  ASSERT_STATUS(H.RunEntry(), EFI_SUCCESS);
  const auto *Installed = H.Pei.FindPpi(gConfigPpiGuid);
  ASSERT_NE(Installed, nullptr);
  auto *Ppi = static_cast<CONFIG_PPI *>(Installed->Ppi);
  const auto *Instance = BASE_CR(Ppi, CONFIG_PPI_INSTANCE, Ppi);
  const auto &File = Layout.Files.at(0);
  EXPECT_EQ(Instance->FallbackBase, File.DataAddress);
  // The whole of the file's data, so the region also covers the table behind the store. The reader
  // has to stop at the store's end and not take the table for more records.
  EXPECT_EQ(Instance->FallbackSize, File.Size - File.HeaderSize);
  // Comes from the area entry in the table, not from the test's own call, and so shows that the
  // entry was read.
  EXPECT_EQ(Instance->PrimaryBase, PrimaryBase);
  EXPECT_EQ(Instance->PrimarySize, PrimaryStore.size());

  struct Case {
    const char16_t *Name;
    EFI_STATUS Status;
    UINT8 Data;
  };
  // "Both" must give the primary's 1 and not the fallback's 2. "FallbackOnly" shows that the
  // fallback is reached, and "Neither" that a name missing from both ends in the fallback's
  // EFI_NOT_FOUND.
  const Case Cases[] = {{u"Both", EFI_SUCCESS, 1},
                        {u"PrimaryOnly", EFI_SUCCESS, 3},
                        {u"FallbackOnly", EFI_SUCCESS, 4},
                        {u"Neither", EFI_NOT_FOUND, 0}};
  for (const Case &C : Cases) {
    // Reset for each case, so that the last one can check that a failed lookup leaves the byte at
    // 0.
    UINT8 Data = 0;
    // Exactly the length of each stored value: a size equal to the value's length is enough.
    UINT32 DataSize = 1;
    EXPECT_STATUS(Ppi->GetConfigValue(H.Pei.Services(), Ppi, C.Name, &DataSize, &Data), C.Status);
    EXPECT_EQ(Data, C.Data);
  }
}

}  // namespace
