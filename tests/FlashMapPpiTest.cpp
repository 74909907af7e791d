// SPDX-License-Identifier: Apache-2.0
// The flash map PPI: constant data, answering from the flash map HOBs only,
// earliest first, and leaving its out-values alone when nothing matches.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "FlashMap.h"
#include "flashmap/FlashMapHobs.h"
#include "flashmap/FlashMapService.h"
#include "image/ImageBuilder.h"
#include "fixtures/Harness.h"
#include "support/Hob.h"
#include "fixtures/ReadOnly.h"

namespace {

// Listings name each case rather than dumping its bytes.
template <typename Case>
requires requires(const Case &C) { C.What; }
void PrintTo(const Case &C, std::ostream *Os) { *Os << C.What; }

using portolan::host::Service;
using portolan::image::FlashMapEntry;
using portolan::image::FlashMapTable;
using portolan::image::Image;

constexpr std::uint32_t kImageSize = 0x10000;
constexpr std::uint32_t kTableAt = 0xFFFF0203;
constexpr EFI_GUID kAreaA = {0x3a1f0e52, 0x8c07, 0x4b9d, {0x81, 0x2e, 0x5f, 0x60, 0x7a, 0x19, 0xc3, 0xd4}};
constexpr EFI_GUID kOddTypeGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
FLASH_AREA_ENTRY *const kUntouched = reinterpret_cast<FLASH_AREA_ENTRY *>(static_cast<std::uintptr_t>(0x5EED));
constexpr UINT32 kUntouchedCount = 0xC0FFEE;

// One table for all lookups: Kind 0 entries of types 1, 5 (twice), 0xFE and 2; a
// type that only a Kind 1 entry carries; an entry of neither kind.
const std::vector<FlashMapEntry> kEntries = {
    {kAreaA, 1, 3, 0xFFF00000, 0x1000},  // type 3 only as an area HOB
    {kAreaA, 0, 1, 0xFFA00000, 0x10000},   {kAreaA, 0, 5, 0xFFB00000, 0x2000},
    {kAreaA, 0, 5, 0xFFC00000, 0x3000},                                         // the same type again: found second
    {kAreaA, 0, 0xFE, 0xFFD00000, 0x4000}, {kAreaA, 7, 6, 0xFFE00000, 0x5000},  // not published: type 6 unknown
    {kAreaA, 0, 2, 0xFFE80000, 0x800},
};

struct Published {
  Image Img{kImageSize};
  portolan::test::Harness H;
  explicit Published(const std::vector<FlashMapEntry> &Entries) : H(Build(Img, Entries)) {}
  static portolan::image::Bytes Build(Image &Img, const std::vector<FlashMapEntry> &Entries) {
    Img.Place(kTableAt, FlashMapTable(Entries));
    return Img.Build();
  }
};

struct Answer {
  EFI_STATUS Status;
  UINT32 NumEntries;
  FLASH_AREA_ENTRY *Entries;
};

// Called through the interface, the way another PEI module would.
Answer Ask(portolan::test::Harness &H, UINT8 AreaType, EFI_GUID *TypeGuid = nullptr) {
  Answer A{0, kUntouchedCount, kUntouched};
  A.Status = gFlashMapPpi.FindAreaEntries(H.Foundation().Services(), const_cast<FLASH_MAP_PPI *>(&gFlashMapPpi),
                                          AreaType, TypeGuid, &A.NumEntries, &A.Entries);
  return A;
}

// The record's fields read from the entry address handed out (copied: the HOB
// may sit at any 4-byte boundary).
FLASH_AREA_ENTRY Read(const FLASH_AREA_ENTRY *Entry) {
  FLASH_AREA_ENTRY Out;
  std::memcpy(&Out, Entry, sizeof(Out));
  return Out;
}

// Where a record's Entries[0] lies inside the Index-th flash map HOB.
const FLASH_AREA_ENTRY *EntryOfHob(const portolan::test::Harness &H, std::size_t Index) {
  auto Hobs = portolan::test::GuidHobs(H.Foundation(), &gFlashMapHobGuid);
  return reinterpret_cast<const FLASH_AREA_ENTRY *>(reinterpret_cast<const std::uint8_t *>(Hobs.at(Index)) + 48);
}

struct LookupCase {
  const char *What;
  UINT8 AreaType;
  bool UseTypeGuid;
  bool Found;
  std::size_t HobIndex;  // which flash map HOB answers
  std::uint32_t Base;
  std::uint32_t Length;
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, AnswersFromTheEarliestFlashMapHob) {
  const LookupCase &C = GetParam();
  Published P(kEntries);
  BOOLEAN MainLeftOut;
  ASSERT_EQ(PublishFlashMapHobs(kTableAt, &MainLeftOut), EFI_SUCCESS);
  EFI_GUID TypeGuid = kOddTypeGuid;

  const unsigned ListCalls = P.H.Foundation().CallCount(Service::GetHobList);
  Answer A = Ask(P.H, C.AreaType, C.UseTypeGuid ? &TypeGuid : nullptr);
  EXPECT_EQ(P.H.Foundation().CallCount(Service::GetHobList) - ListCalls, 1u)
      << "one look at the list per lookup, however many HOBs it passes";
  if (!C.Found) {
    EXPECT_EQ(A.Status, EFI_NOT_FOUND);
    EXPECT_EQ(A.NumEntries, kUntouchedCount);
    EXPECT_EQ(A.Entries, kUntouched);
    return;
  }
  ASSERT_EQ(A.Status, EFI_SUCCESS);
  EXPECT_EQ(A.NumEntries, 1u);
  EXPECT_EQ(A.Entries, EntryOfHob(P.H, C.HobIndex)) << "the entry must point into the HOB list";
  FLASH_AREA_ENTRY E = Read(A.Entries);
  EXPECT_EQ(E.Attributes, 5u);
  EXPECT_EQ(E.Base, static_cast<UINT64>(C.Base));
  EXPECT_EQ(E.Length, static_cast<UINT64>(C.Length));
}

INSTANTIATE_TEST_SUITE_P(FlashMapPpi, Lookup,
                         ::testing::Values(LookupCase{"MainArea", 1, false, true, 0, 0xFFA00000, 0x10000},
                                           LookupCase{"EarlierOfTwo", 5, false, true, 1, 0xFFB00000, 0x2000},
                                           // The type alone decides; whatever AreaTypeGuid points to is not read.
                                           LookupCase{"TypeFEWithUnrelatedGuid", 0xFE, true, true, 3, 0xFFD00000,
                                                      0x4000},
                                           LookupCase{"TypeFEWithNullGuid", 0xFE, false, true, 3, 0xFFD00000, 0x4000},
                                           LookupCase{"LastHob", 2, false, true, 4, 0xFFE80000, 0x800},
                                           LookupCase{"OnlyAnAreaHobCarriesIt", 3, false, false, 0, 0, 0},
                                           LookupCase{"OnlyAnUnpublishedKindCarriesIt", 6, false, false, 0, 0, 0},
                                           LookupCase{"NoRecordCarriesIt", 0, false, false, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<LookupCase> &Info) { return std::string(Info.param.What); });

TEST(FlashMapPpi, EmptyOrMissingHobListFindsNothing) {
  Published P({});
  EXPECT_EQ(Ask(P.H, 1).Status, EFI_NOT_FOUND);

  P.H.Foundation().InjectFault(Service::GetHobList, P.H.Foundation().CallCount(Service::GetHobList) + 1, EFI_NOT_FOUND);
  Answer A = Ask(P.H, 1);
  EXPECT_EQ(A.Status, EFI_NOT_FOUND);
  EXPECT_EQ(A.NumEntries, kUntouchedCount);
  EXPECT_EQ(A.Entries, kUntouched);
}

// Records under the flash map HOB name answer whoever made them; one too short to
// hold a record is passed over rather than read past its end.
TEST(FlashMapPpi, AnswersRecordsOfAnyMakerButSkipsShortOnes) {
  Published P({{kAreaA, 0, 9, 0xFFA00000, 0x1000}});
  const UINT8 Short[4] = {0, 0, 0, 9};
  ASSERT_NE(AddGuidHob(&gFlashMapHobGuid, Short, sizeof(Short)), nullptr);
  FLASH_AREA_RECORD Foreign{};
  Foreign.AreaType = 8;
  Foreign.NumEntries = 3;
  Foreign.Entries[0].Base = 0xFFB00000;
  ASSERT_NE(AddGuidHob(&gFlashMapHobGuid, &Foreign, sizeof(Foreign)), nullptr);
  BOOLEAN MainLeftOut;
  ASSERT_EQ(PublishFlashMapHobs(kTableAt, &MainLeftOut), EFI_SUCCESS);

  Answer Type9 = Ask(P.H, 9);
  ASSERT_EQ(Type9.Status, EFI_SUCCESS);
  EXPECT_EQ(Read(Type9.Entries).Base, 0xFFA00000u);

  Answer Type8 = Ask(P.H, 8);
  ASSERT_EQ(Type8.Status, EFI_SUCCESS);
  EXPECT_EQ(Type8.NumEntries, 3u);
  EXPECT_EQ(Read(Type8.Entries).Base, 0xFFB00000u);
}

// In PEI nothing guards address 0: a null out-pointer is refused, for a type
// that is there as for one that is not, and the other out-value is left alone.
TEST(FlashMapPpi, NullOutPointersAreRefused) {
  Published P(kEntries);
  BOOLEAN MainLeftOut;
  ASSERT_EQ(PublishFlashMapHobs(kTableAt, &MainLeftOut), EFI_SUCCESS);
  for (UINT8 AreaType : {UINT8{1}, UINT8{3}}) {
    for (int Null : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "type " << int(AreaType) << " null " << Null);
      UINT32 Count = kUntouchedCount;
      FLASH_AREA_ENTRY *Entries = kUntouched;
      EXPECT_EQ(gFlashMapPpi.FindAreaEntries(P.H.Foundation().Services(), const_cast<FLASH_MAP_PPI *>(&gFlashMapPpi),
                                             AreaType, nullptr, (Null & 1) ? nullptr : &Count,
                                             (Null & 2) ? nullptr : &Entries),
                EFI_INVALID_PARAMETER);
      EXPECT_EQ(Count, kUntouchedCount);
      EXPECT_EQ(Entries, kUntouched);
    }
  }
}

TEST(FlashMapPpi, InterfaceAndDescriptorAreConstantData) {
  EXPECT_EQ(gFlashMapPpiDescriptor.Flags, static_cast<UINTN>(0x80000010));
  EXPECT_EQ(gFlashMapPpiDescriptor.Guid, &gFlashMapPpiGuid);
  EXPECT_EQ(gFlashMapPpiDescriptor.Ppi, &gFlashMapPpi);
  EXPECT_EQ(gFlashMapPpi.FindAreaEntries, &FindAreaEntries);
  EXPECT_TRUE(portolan::test::IsReadOnlyMemory(&gFlashMapPpiDescriptor, sizeof(gFlashMapPpiDescriptor)));
  EXPECT_TRUE(portolan::test::IsReadOnlyMemory(&gFlashMapPpi, sizeof(gFlashMapPpi)));
}

}  // namespace
