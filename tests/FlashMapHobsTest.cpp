// SPDX-License-Identifier: Apache-2.0
// Publishing the flash map table as flash map HOBs and area HOBs, and the
// file-data HOB, checked byte for byte against independently laid-out HOBs.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <vector>

#include "FlashMap.h"
#include "flashmap/FlashMapHobs.h"
#include "image/ImageBuilder.h"
#include "fixtures/AreaHobBytes.h"
#include "fixtures/Harness.h"

namespace {

// Listings name each case rather than dumping its bytes.
template <typename Case>
requires requires(const Case &C) { C.What; }
void PrintTo(const Case &C, std::ostream *Os) { *Os << C.What; }

using portolan::host::FoundationConfig;
using portolan::host::Service;
using portolan::image::Bytes;
using portolan::image::FlashMapEntry;
using portolan::image::FlashMapTable;
using portolan::image::Image;
using portolan::test::ExpectHobs;
using portolan::test::FileDataHob;
using portolan::test::FlashMapHob;
using portolan::test::GuidHobBytes;
using portolan::test::HobBytes;
using portolan::test::NamedAreaHob;

constexpr std::uint8_t kFill = 0x5C;  // what CreateHob leaves behind the generic header
constexpr std::uint32_t kImageSize = 0x10000;
constexpr EFI_GUID kAreaA = {0x3a1f0e52, 0x8c07, 0x4b9d, {0x81, 0x2e, 0x5f, 0x60, 0x7a, 0x19, 0xc3, 0xd4}};
constexpr EFI_GUID kAreaB = {0x6d2c9b10, 0x47e3, 0x4f2a, {0x9b, 0x05, 0x1e, 0xa8, 0x33, 0x7c, 0x40, 0xe1}};

FoundationConfig Config(bool RoundHobLengths = false) {
  FoundationConfig C;
  C.HobFill = kFill;
  C.RoundHobLengths = RoundHobLengths;
  return C;
}

// An image holding only the table, at an odd address so no field of it is aligned.
Image TableImage(const Bytes &Table, std::optional<std::uint32_t> At = {}) {
  Image Img(kImageSize);
  Img.Place(At.value_or(Img.Base() + 0x101), Table);
  return Img;
}

std::uint32_t TableAddress(const Image &Img) { return Img.Base() + 0x101; }

EFI_STATUS Publish(std::uint32_t Table) {
  BOOLEAN MainLeftOut;
  return PublishFlashMapHobs(Table, &MainLeftOut);
}

struct ContentCase {
  const char *What;
  FlashMapEntry Entry;
  HobBytes Expected;
};

class EntryContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(EntryContent, PublishesTheRecordByteForByte) {
  const ContentCase &C = GetParam();
  Image Img = TableImage(FlashMapTable({C.Entry}));
  portolan::test::Harness H(Img.Build(), Config());
  EXPECT_EQ(Publish(TableAddress(Img)), EFI_SUCCESS);
  ExpectHobs(GuidHobBytes(H.Foundation()), {C.Expected});
  EXPECT_TRUE(H.Foundation().ValidateHobList().empty());
}

const EFI_GUID &kFfs2 = gEfiFirmwareFileSystem2Guid;
const EFI_GUID &kFvb = gEfiFirmwareVolumeBlockProtocolGuid;

INSTANTIATE_TEST_SUITE_P(
    FlashMapHobs, EntryContent,
    ::testing::Values(
        ContentCase{
            "Kind0Type0", {kAreaA, 0, 0, 0xFFF80000, 0x20000}, FlashMapHob(0, 0xFFF80000, 0x20000, kFfs2, kFvb)},
        ContentCase{
            "Kind0Type1", {kAreaA, 0, 1, 0xFFA00000, 0x10000}, FlashMapHob(1, 0xFFA00000, 0x10000, kFfs2, kFvb)},
        ContentCase{"Kind0Type2", {kAreaA, 0, 2, 0xFFB00000, 0x1000}, FlashMapHob(2, 0xFFB00000, 0x1000, {}, {})},
        ContentCase{"Kind0TypeFE",
                    {kAreaA, 0, 0xFE, 0xFFC00000, 0x2000},
                    FlashMapHob(0xFE, 0xFFC00000, 0x2000, gAreaTypeFeGuid, kFvb)},
        ContentCase{
            "Kind0TypeFF", {kAreaA, 0, 0xFF, 0xFFD00000, 0x3000}, FlashMapHob(0xFF, 0xFFD00000, 0x3000, {}, {})},
        // High addresses and lengths must not spill into the upper halves.
        ContentCase{"Kind0HighBase",
                    {kAreaA, 0, 1, 0xFFF00000, 0xFFFFFFFF},
                    FlashMapHob(1, 0xFFF00000, 0xFFFFFFFF, kFfs2, kFvb)},
        ContentCase{"Kind1TypeFE",
                    {kAreaA, 1, 0xFE, 0xFFC00000, 0x2000},
                    NamedAreaHob(kAreaA, 0xFE, 0xFFC00000, 0x2000, kFill)},
        ContentCase{
            "Kind1Type1", {kAreaB, 1, 1, 0xFFA00000, 0x10000}, NamedAreaHob(kAreaB, 1, 0xFFA00000, 0x10000, kFill)},
        ContentCase{"Kind1Type0", {kAreaB, 1, 0, 0xFFE00000, 0x800}, NamedAreaHob(kAreaB, 0, 0xFFE00000, 0x800, kFill)},
        ContentCase{"Kind1HighBase",
                    {kAreaB, 1, 9, 0xFFF00000, 0xFFFFFFFF},
                    NamedAreaHob(kAreaB, 9, 0xFFF00000, 0xFFFFFFFF, kFill)}),
    [](const ::testing::TestParamInfo<ContentCase> &Info) { return std::string(Info.param.What); });

TEST(FlashMapHobs, EmptyTablePublishesNothing) {
  Image Img = TableImage(FlashMapTable({}));
  portolan::test::Harness H(Img.Build(), Config());
  EXPECT_EQ(Publish(TableAddress(Img)), EFI_SUCCESS);
  EXPECT_EQ(H.Foundation().CallCount(Service::CreateHob), 0u);
  EXPECT_TRUE(GuidHobBytes(H.Foundation()).empty());
}

TEST(FlashMapHobs, PublishesInTableOrderAndPassesOverOtherKinds) {
  Image Img = TableImage(FlashMapTable({
      {kAreaA, 0, 5, 0xFFA00000, 0x1000},
      {kAreaA, 7, 1, 0xFFB00000, 0x2000},  // neither kind: no HOB, and the visit goes on
      {kAreaB, 0, 5, 0xFFC00000, 0x3000},  // same type again: a second HOB, after the first
      {kAreaB, 1, 5, 0xFFD00000, 0x4000},
      {kAreaA, 0xFFFF, 0, 0xFFE00000, 0x5000},
  }));
  portolan::test::Harness H(Img.Build(), Config());
  EXPECT_EQ(Publish(TableAddress(Img)), EFI_SUCCESS);
  ExpectHobs(GuidHobBytes(H.Foundation()), {
                                               FlashMapHob(5, 0xFFA00000, 0x1000, {}, {}),
                                               FlashMapHob(5, 0xFFC00000, 0x3000, {}, {}),
                                               NamedAreaHob(kAreaB, 5, 0xFFD00000, 0x4000, kFill),
                                           });
  EXPECT_EQ(H.Foundation().CallCount(Service::CreateHob), 3u);
}

// The reserved bytes of an entry are never read: set, they change no HOB. The
// word after Base would be its upper half to a reader that took Base as 64 bits.
TEST(FlashMapHobs, ReservedEntryBytesNeverReachAHob) {
  Bytes Table = FlashMapTable({
      {kAreaA, 0, 1, 0xFFA00000, 0x10000},
      {kAreaB, 1, 0xFE, 0xFFB00000, 0x2000},
      {kAreaA, 7, 1, 0xFFC00000, 0x3000},
  });
  for (std::size_t Entry = 12; Entry < Table.size(); Entry += sizeof(FLASH_MAP_ENTRY)) {
    for (std::size_t Offset : {0, 1, 2, 3, 23, 28, 29, 30, 31}) Table[Entry + Offset] = 0xA5;
  }
  Image Img = TableImage(Table);
  portolan::test::Harness H(Img.Build(), Config());
  EXPECT_EQ(Publish(TableAddress(Img)), EFI_SUCCESS);
  ExpectHobs(GuidHobBytes(H.Foundation()), {
                                               FlashMapHob(1, 0xFFA00000, 0x10000, kFfs2, kFvb),
                                               NamedAreaHob(kAreaB, 0xFE, 0xFFB00000, 0x2000, kFill),
                                           });
}

struct FaultCase {
  const char *What;
  std::uint16_t ThirdKind;  // the third entry is of the main area type
  unsigned FailingCall;     // of CreateHob
  EFI_STATUS Fault;
  EFI_STATUS Expected;
  std::vector<int> Published;  // table indices that got a HOB
  unsigned CreateHobCalls;
  bool MainLeftOut;
};

class CreateHobFault : public ::testing::TestWithParam<FaultCase> {};

// A failed area HOB ends the conversion with its status; a failed flash map HOB
// leaves only its own entry out. A success without a HOB is a failure. The
// caller learns whether the first Kind 0 main entry went without a HOB.
TEST_P(CreateHobFault, StopsOnlyForAnAreaHob) {
  const FaultCase &C = GetParam();
  std::vector<FlashMapEntry> Entries = {
      {kAreaA, 0, 0, 0xFFA00000, 0x1000},           {kAreaB, 1, 3, 0xFFB00000, 0x2000},
      {kAreaA, C.ThirdKind, 1, 0xFFC00000, 0x3000}, {kAreaB, 0, 2, 0xFFD00000, 0x4000},
      {kAreaA, 1, 4, 0xFFE00000, 0x5000},
  };
  std::vector<HobBytes> AllHobs = {
      FlashMapHob(0, 0xFFA00000, 0x1000, kFfs2, kFvb),
      NamedAreaHob(kAreaB, 3, 0xFFB00000, 0x2000, kFill),
      C.ThirdKind == 0 ? FlashMapHob(1, 0xFFC00000, 0x3000, kFfs2, kFvb) : HobBytes{},
      FlashMapHob(2, 0xFFD00000, 0x4000, {}, {}),
      NamedAreaHob(kAreaA, 4, 0xFFE00000, 0x5000, kFill),
  };
  Image Img = TableImage(FlashMapTable(Entries));
  portolan::test::Harness H(Img.Build(), Config());
  H.Foundation().InjectFault(Service::CreateHob, C.FailingCall, C.Fault);

  BOOLEAN MainLeftOut = 2;
  EXPECT_EQ(PublishFlashMapHobs(TableAddress(Img), &MainLeftOut), C.Expected);
  EXPECT_EQ(MainLeftOut, C.MainLeftOut ? TRUE : FALSE);
  std::vector<HobBytes> Expected;
  for (int Index : C.Published) Expected.push_back(AllHobs[Index]);
  ExpectHobs(GuidHobBytes(H.Foundation()), Expected);
  EXPECT_EQ(H.Foundation().CallCount(Service::CreateHob), C.CreateHobCalls);
  EXPECT_TRUE(H.Foundation().ValidateHobList().empty());
}

INSTANTIATE_TEST_SUITE_P(
    FlashMapHobs, CreateHobFault,
    ::testing::Values(
        FaultCase{"AreaHob", 1, 3, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {0, 1}, 3, true},
        FaultCase{"FlashMapHob", 0, 3, EFI_DEVICE_ERROR, EFI_SUCCESS, {0, 1, 3, 4}, 5, true},
        FaultCase{"AreaHobSuccessWithoutHob", 1, 3, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, {0, 1}, 3, true},
        FaultCase{"FlashMapHobSuccessWithoutHob", 0, 3, EFI_SUCCESS, EFI_SUCCESS, {0, 1, 3, 4}, 5, true},
        FaultCase{"AreaHobAfterTheMainEntry", 0, 5, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {0, 1, 2, 3}, 5, false},
        FaultCase{"SecondAreaHobSuccessWithoutHob", 0, 2, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, {0}, 2, true}),
    [](const ::testing::TestParamInfo<FaultCase> &Info) { return std::string(Info.param.What); });

// Exact HobLengths put the HOBs after a 36-byte one at 4-byte boundaries; rounded
// ones keep 8. Both must give the same records (the sanitized build also checks
// that nothing is stored through a misaligned typed pointer).
class HobLengths : public ::testing::TestWithParam<bool> {};

TEST_P(HobLengths, RecordsAreTheSameAtAnyBoundary) {
  const bool Round = GetParam();
  Image Img = TableImage(FlashMapTable({
      {kAreaA, 0, 1, 0xFFA00000, 0x10000},
      {kAreaB, 1, 0xFE, 0xFFB00000, 0x2000},
      {kAreaA, 0, 0xFE, 0xFFC00000, 0x3000},
  }));
  portolan::test::Harness H(Img.Build(), Config(Round));
  PublishFileDataHob(0xFF9B0123, 0x4C);
  EXPECT_EQ(Publish(TableAddress(Img)), EFI_SUCCESS);

  const std::uint16_t FileHobLength = Round ? 40 : 36;
  ExpectHobs(GuidHobBytes(H.Foundation()), {
                                               FileDataHob(0xFF9B0123, 0x4C, FileHobLength, kFill),
                                               FlashMapHob(1, 0xFFA00000, 0x10000, kFfs2, kFvb),
                                               NamedAreaHob(kAreaB, 0xFE, 0xFFB00000, 0x2000, kFill),
                                               FlashMapHob(0xFE, 0xFFC00000, 0x3000, gAreaTypeFeGuid, kFvb),
                                           });
  std::vector<const EFI_HOB_GENERIC_HEADER *> Hobs;
  for (const EFI_HOB_GENERIC_HEADER *Hob : H.Foundation().Hobs()) {
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION) Hobs.push_back(Hob);
  }
  ASSERT_EQ(Hobs.size(), 4u);
  const std::uintptr_t Misalignment = reinterpret_cast<std::uintptr_t>(Hobs[1]) % 8;
  EXPECT_EQ(Misalignment, Round ? 0u : 4u) << "the fixture no longer exercises the boundary it is meant to";
  EXPECT_TRUE(H.Foundation().ValidateHobList().empty());
}

INSTANTIATE_TEST_SUITE_P(FlashMapHobs, HobLengths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) {
                           return std::string(Info.param ? "Rounded" : "Exact");
                         });

struct WindowCase {
  const char *What;
  std::size_t Entries;       // entries written
  std::uint16_t NumEntries;  // as the header claims
  std::size_t CutBytes;      // bytes of the last entry missing at the window's end
  std::size_t Published;
};

class TableAtWindowEnd : public ::testing::TestWithParam<WindowCase> {};

// The table ends at the last byte of the window (guard page behind it): only the
// entries wholly inside the window are published.
TEST_P(TableAtWindowEnd, PublishesOnlyWholeEntriesInsideTheWindow) {
  const WindowCase &C = GetParam();
  std::vector<FlashMapEntry> Entries;
  std::vector<HobBytes> Expected;
  for (std::size_t I = 0; I < C.Entries; I++) {
    const std::uint32_t Base = 0xFFA00000 + static_cast<std::uint32_t>(I) * 0x10000;
    Entries.push_back({kAreaA, 0, 2, Base, 0x1000});
    if (I < C.Published) Expected.push_back(FlashMapHob(2, Base, 0x1000, {}, {}));
  }
  Bytes Table = FlashMapTable(Entries, C.NumEntries);
  Table.resize(Table.size() - C.CutBytes);
  Image Img(kImageSize);
  const std::uint32_t At = static_cast<std::uint32_t>(0x100000000ULL - Table.size());
  Img.Place(At, Table);
  portolan::test::Harness H(Img.Build(), Config());

  EXPECT_EQ(Publish(At), EFI_SUCCESS);
  ExpectHobs(GuidHobBytes(H.Foundation()), Expected);
}

INSTANTIATE_TEST_SUITE_P(FlashMapHobs, TableAtWindowEnd,
                         ::testing::Values(WindowCase{"CountPastTheEnd", 3, 5, 0, 3},
                                           WindowCase{"LastEntryCut", 3, 3, 18, 2},
                                           WindowCase{"LastEntryOneByteShort", 2, 2, 1, 1},
                                           WindowCase{"HugeCount", 1, 0xFFFF, 0, 1}),
                         [](const ::testing::TestParamInfo<WindowCase> &Info) { return std::string(Info.param.What); });

TEST(FileDataHob, CarriesBaseThenSizeAndNothingElse) {
  for (bool Round : {false, true}) {
    SCOPED_TRACE(Round ? "rounded HOB lengths" : "exact HOB lengths");
    Image Img(kImageSize);
    portolan::test::Harness H(Img.Build(), Config(Round));
    PublishFileDataHob(0xFFF0001C, 0x0001234C);
    ExpectHobs(GuidHobBytes(H.Foundation()), {FileDataHob(0xFFF0001C, 0x0001234C, Round ? 40 : 36, kFill)});
  }
}

TEST(FileDataHob, FailureLeavesNoHob) {
  Image Img(kImageSize);
  portolan::test::Harness H(Img.Build(), Config());
  H.Foundation().InjectFault(Service::CreateHob, 1, EFI_OUT_OF_RESOURCES);
  PublishFileDataHob(0xFFF0001C, 0x4C);
  EXPECT_TRUE(GuidHobBytes(H.Foundation()).empty());
  EXPECT_TRUE(H.Foundation().ValidateHobList().empty());
}

}  // namespace
