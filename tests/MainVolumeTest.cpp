// SPDX-License-Identifier: Apache-2.0
// The main-volume check: the first flash map record of the main area type is
// tested, and a missing or damaged volume switches the boot to recovery mode.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FlashMap.h"
#include "flashmap/FlashMapHobs.h"
#include "image/ImageBuilder.h"
#include "platform/host/HostPlatform.h"
#include "startup/Startup.h"
#include "fixtures/Harness.h"
#include "support/Hob.h"
#include "fixtures/ReadOnly.h"

namespace {

// Listings name each case rather than dumping its bytes.
template <typename Case>
requires requires(const Case &C) { C.What; }
void PrintTo(const Case &C, std::ostream *Os) { *Os << C.What; }

using portolan::host::Foundation;
using portolan::host::FoundationConfig;
using portolan::host::Service;
using portolan::image::Bytes;
using portolan::image::FfsFile;
using portolan::image::FlashMapEntry;
using portolan::image::FlashMapTable;
using portolan::image::Image;
using portolan::image::Volume;
using portolan::image::VolumeLayout;

constexpr std::uint32_t kImageSize = 0x100000;  // the window is [0xFFF00000, 4 GiB)
constexpr std::uint32_t kTableAt = 0xFFF00101;
constexpr std::uint32_t kMainBase = 0xFFF10000;
constexpr std::uint32_t kMainLength = 0x10000;
constexpr std::uint32_t kOtherBase = 0xFFF30000;
constexpr EFI_BOOT_MODE kStartMode = BOOT_WITH_FULL_CONFIGURATION;
constexpr EFI_GUID kFileA = {0x0b7d4c11, 0x2f6e, 0x4a83, {0x9d, 0x10, 0x66, 0x2a, 0xe4, 0x05, 0x7b, 0x31}};
constexpr EFI_GUID kFileB = {0x5e93a0c2, 0x71b4, 0x4d0f, {0x8a, 0x6c, 0x02, 0x9f, 0x3d, 0xb8, 0x14, 0x77}};
constexpr EFI_GUID kAreaName = {0x9c4f2e6a, 0x13d5, 0x4b70, {0xa2, 0x8e, 0x4f, 0x01, 0x6d, 0x93, 0xc5, 0x2b}};
constexpr std::uint8_t kDeleted =
    EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | EFI_FILE_DELETED;

FfsFile File(const EFI_GUID &Name, std::size_t BodyBytes, std::uint8_t State = EFI_FILE_DATA_VALID,
             bool BadHeaderChecksum = false) {
  FfsFile F;
  F.Name = Name;
  F.State = State;
  F.Body = Bytes(BodyBytes, 0x3C);
  F.BadHeaderChecksum = BadHeaderChecksum;
  return F;
}

Volume MainVolume(std::vector<FfsFile> Files, std::uint32_t Base = kMainBase, std::uint32_t Length = kMainLength) {
  Volume V;
  V.Base = Base;
  V.Length = Length;
  V.Files = std::move(Files);
  return V;
}

Volume SoundVolume(std::uint32_t Base = kMainBase) {
  return MainVolume({File(kFileA, 0x100), File(kFileB, 0x40)}, Base);
}
Volume DamagedVolume(std::uint32_t Base = kMainBase) {
  return MainVolume({File(kFileA, 0x100), File(kFileB, 0x40, EFI_FILE_DATA_VALID, true)}, Base);
}

// Every file damaged, behind an extension header.
Volume ExtHeaderVolume() {
  Volume V = MainVolume({File(kFileA, 0x100, EFI_FILE_DATA_VALID, true)});
  V.ExtHeader = true;
  return V;
}

FlashMapEntry MainEntry(std::uint32_t Base, std::uint32_t Length = kMainLength, std::uint16_t Kind = 0) {
  return {kAreaName, Kind, FLASH_AREA_TYPE_MAIN, Base, Length};
}

FoundationConfig Config() {
  FoundationConfig C;
  C.BootMode = kStartMode;
  return C;
}

// Publishes the table's HOBs the way the entry does just before the check.
void Publish(portolan::test::Harness &) {  // the harness the module runs under
  BOOLEAN MainLeftOut;
  ASSERT_EQ(PublishFlashMapHobs(kTableAt, &MainLeftOut), EFI_SUCCESS);
  ASSERT_EQ(MainLeftOut, FALSE);
}

bool RecoveryAnnounced(const Foundation &F) { return F.FindPpi(gEfiPeiBootInRecoveryModePpiGuid) != nullptr; }

void ExpectRecovery(const Foundation &F, bool Recovery) {
  EXPECT_EQ(F.BootMode(), Recovery ? static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE) : kStartMode);
  EXPECT_EQ(RecoveryAnnounced(F), Recovery);
  EXPECT_EQ(F.CallCount(Service::SetBootMode), Recovery ? 1u : 0u);
  EXPECT_EQ(F.CallCount(Service::GetBootMode), 0u) << "the current boot mode is never consulted";
}

struct VolumeCase {
  const char *What;
  std::optional<Volume> Main;  // the volume put at the area, if any
  // The area's Length in the table, from the volume as laid out.
  std::function<std::uint32_t(const VolumeLayout *)> AreaLength;
  std::uint32_t AreaBase = kMainBase;
  std::function<void(Image &)> Extra;
  bool Recovery;
};

std::function<std::uint32_t(const VolumeLayout *)> Fixed(std::uint32_t Length) {
  return [Length](const VolumeLayout *) { return Length; };
}
// The area's Length as an offset from the start of the volume's second file.
std::function<std::uint32_t(const VolumeLayout *)> FromSecondFile(std::int32_t Delta) {
  return [Delta](const VolumeLayout *L) { return L->Files.at(1).Offset + Delta; };
}

class MainVolumeContent : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(MainVolumeContent, RecoveryExactlyWhenMissingOrDamaged) {
  const VolumeCase &C = GetParam();
  Image Img(kImageSize);
  std::optional<VolumeLayout> Layout;
  if (C.Main) Layout = Img.AddVolume(*C.Main);
  const std::uint32_t Length = C.AreaLength(Layout ? &*Layout : nullptr);
  Img.Place(kTableAt, FlashMapTable({MainEntry(C.AreaBase, Length)}));
  if (C.Extra) C.Extra(Img);
  portolan::test::Harness H(Img.Build(), Config());
  Publish(H);

  EXPECT_EQ(CheckMainVolume(kTableAt, FALSE), EFI_SUCCESS);
  ExpectRecovery(H.Foundation(), C.Recovery);
}

INSTANTIATE_TEST_SUITE_P(
    MainVolume, MainVolumeContent,
    ::testing::Values(VolumeCase{"Sound", SoundVolume(), Fixed(kMainLength), kMainBase, {}, false},
                      VolumeCase{"NoSignatureAtBase", std::nullopt, Fixed(kMainLength), kMainBase, {}, true},
                      VolumeCase{"BaseBelowWindow", SoundVolume(), Fixed(kMainLength), 0xFFE00000, {}, true},
                      VolumeCase{"BaseFarOutsideWindow", SoundVolume(), Fixed(kMainLength), 0x00100000, {}, true},
                      // A "_FVH" word just below 4 GiB, but the header it belongs to runs past the window.
                      VolumeCase{"HeaderCutByWindowEnd", SoundVolume(), Fixed(0x30), 0xFFFFFFD0,
                                 [](Image &Img) {
                                   Img.Patch(0xFFFFFFF8, {'_', 'F', 'V', 'H'});
                                 },
                                 true},
                      VolumeCase{"DataValidFileWithBadHeaderChecksum",
                                 DamagedVolume(),
                                 Fixed(kMainLength),
                                 kMainBase,
                                 {},
                                 true},
                      VolumeCase{"FirstFileBadHeaderChecksum",
                                 MainVolume({File(kFileA, 0x100, EFI_FILE_DATA_VALID, true)}),
                                 Fixed(kMainLength),
                                 kMainBase,
                                 {},
                                 true},
                      VolumeCase{"DeletedFileWithBadHeaderChecksum",
                                 MainVolume({File(kFileA, 0x100, kDeleted, true), File(kFileB, 0x40)}),
                                 Fixed(kMainLength),
                                 kMainBase,
                                 {},
                                 false},
                      // Erased space after the files ends the walk, however far the area reaches.
                      VolumeCase{"AreaLongerThanVolume", SoundVolume(), Fixed(0x80000), kMainBase, {}, false},
                      // The damaged second file's header would end one byte past the area: not examined,
                      // although the volume's own FvLength covers it.
                      VolumeCase{
                          "DamagedFileBeyondAreaLength", DamagedVolume(), FromSecondFile(24), kMainBase, {}, false},
                      VolumeCase{
                          "DamagedFileJustInsideAreaLength", DamagedVolume(), FromSecondFile(25), kMainBase, {}, true},
                      // An area too short for its volume's header is damaged; one that ends where
                      // the first file would begin, or inside its header, leaves nothing to walk.
                      VolumeCase{"AreaLengthZero", DamagedVolume(), Fixed(0), kMainBase, {}, true},
                      VolumeCase{"AreaLength23",
                                 MainVolume({File(kFileA, 0x100, EFI_FILE_DATA_VALID, true)}),
                                 Fixed(23),
                                 kMainBase,
                                 {},
                                 true},
                      VolumeCase{"AreaLengthOneShortOfTheHeader",
                                 MainVolume({File(kFileA, 0x100, EFI_FILE_DATA_VALID, true)}),
                                 Fixed(0x47),
                                 kMainBase,
                                 {},
                                 true},
                      VolumeCase{"AreaLengthEndingAtTheFirstFile",
                                 MainVolume({File(kFileA, 0x100, EFI_FILE_DATA_VALID, true)}),
                                 Fixed(0x48),
                                 kMainBase,
                                 {},
                                 false},
                      VolumeCase{"AreaLengthEndingInsideTheFirstHeader",
                                 MainVolume({File(kFileA, 0x100, EFI_FILE_DATA_VALID, true)}),
                                 Fixed(0x48 + 24),
                                 kMainBase,
                                 {},
                                 false},
                      // An ExtHeaderSize that carries the first file past 4 GiB is a damaged header,
                      // not a volume without files.
                      VolumeCase{"ExtHeaderSizePastFourGiB", ExtHeaderVolume(), Fixed(kMainLength), kMainBase,
                                 [](Image &Img) {
                                   Img.Patch(kMainBase + 0x48 + 0x10, {0xFF, 0xFF, 0xFF, 0xFF});
                                 },
                                 true},
                      VolumeCase{"ExtHeaderSizeTwenty", ExtHeaderVolume(), Fixed(kMainLength), kMainBase, {}, true},
                      // A volume packed to the window's last byte with an area reaching past 4 GiB:
                      // the walk must stop at the window (a guard page lies behind it).
                      VolumeCase{"AreaPastWindowOverFullVolume",
                                 MainVolume({File(kFileA, 0x1000 - 0x48 - 24)}, 0xFFFFF000, 0x1000),
                                 Fixed(0xFFFFFFFF),
                                 0xFFFFF000,
                                 {},
                                 false},
                      VolumeCase{"AreaPastWindowOverDamagedVolume",
                                 MainVolume({File(kFileA, 0x100), File(kFileB, 0x40, EFI_FILE_DATA_VALID, true)},
                                            0xFFFFF000, 0x1000),
                                 Fixed(0xFFFFFFFF),
                                 0xFFFFF000,
                                 {},
                                 true}),
    [](const ::testing::TestParamInfo<VolumeCase> &Info) { return std::string(Info.param.What); });

TEST(MainVolume, RecoveryIsSetThenAnnouncedWhateverTheModeWas) {
  Image Img(kImageSize);
  Img.AddVolume(DamagedVolume());
  Img.Place(kTableAt, FlashMapTable({MainEntry(kMainBase)}));
  FoundationConfig C = Config();
  C.BootMode = BOOT_IN_RECOVERY_MODE;  // already recovery: set again all the same
  portolan::test::Harness H(Img.Build(), C);
  Publish(H);
  const std::size_t Before = H.Foundation().Calls().size();

  EXPECT_EQ(CheckMainVolume(kTableAt, FALSE), EFI_SUCCESS);

  std::vector<Service> Order;
  for (std::size_t I = Before; I < H.Foundation().Calls().size(); I++) {
    Service S = H.Foundation().Calls()[I].Which;
    if (S != Service::GetHobList) Order.push_back(S);
  }
  EXPECT_EQ(Order, (std::vector<Service>{Service::SetBootMode, Service::InstallPpi}));
  EXPECT_EQ(H.Foundation().BootMode(), static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE));
  EXPECT_EQ(H.Foundation().CallCount(Service::GetBootMode), 0u);

  ASSERT_EQ(H.Foundation().Ppis().size(), 1u);
  const auto &Ppi = H.Foundation().Ppis()[0];
  EXPECT_EQ(Ppi.Flags, static_cast<UINTN>(0x80000010));
  EXPECT_EQ(std::memcmp(&Ppi.Guid, &gEfiPeiBootInRecoveryModePpiGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(Ppi.Ppi, nullptr);
  EXPECT_TRUE(portolan::test::IsReadOnlyMemory(Ppi.Descriptor, sizeof(EFI_PEI_PPI_DESCRIPTOR)))
      << "the recovery descriptor must be constant data: the module runs from flash";
}

struct PairCase {
  const char *What;
  bool FirstDamaged;
  bool SecondDamaged;
  bool Recovery;
};

class TwoMainRecords : public ::testing::TestWithParam<PairCase> {};

TEST_P(TwoMainRecords, OnlyTheFirstPublishedIsTested) {
  const PairCase &C = GetParam();
  Image Img(kImageSize);
  Img.AddVolume(C.FirstDamaged ? DamagedVolume(kMainBase) : SoundVolume(kMainBase));
  Img.AddVolume(C.SecondDamaged ? DamagedVolume(kOtherBase) : SoundVolume(kOtherBase));
  Img.Place(kTableAt, FlashMapTable({
                          {kAreaName, 0, 2, kOtherBase, kMainLength},  // another type first: passed over
                          MainEntry(kMainBase),
                          MainEntry(kOtherBase),
                      }));
  portolan::test::Harness H(Img.Build(), Config());
  Publish(H);
  EXPECT_EQ(CheckMainVolume(kTableAt, FALSE), EFI_SUCCESS);
  ExpectRecovery(H.Foundation(), C.Recovery);
}

INSTANTIATE_TEST_SUITE_P(MainVolume, TwoMainRecords,
                         ::testing::Values(PairCase{"FirstSoundSecondDamaged", false, true, false},
                                           PairCase{"FirstDamagedSecondSound", true, false, true},
                                           PairCase{"BothSound", false, false, false}),
                         [](const ::testing::TestParamInfo<PairCase> &Info) { return std::string(Info.param.What); });

// The first main entry got no HOB (here its CreateHob fails): the later entry's
// HOB is the record every other module is handed, so its volume is tested; the
// volume the left-out entry names is tested from the table as well. Either one
// damaged means recovery.
TEST_P(TwoMainRecords, FirstEntryWithoutAHobIsTestedBesideThePublishedOne) {
  const PairCase &C = GetParam();
  Image Img(kImageSize);
  Img.AddVolume(C.FirstDamaged ? DamagedVolume(kMainBase) : SoundVolume(kMainBase));
  Img.AddVolume(C.SecondDamaged ? DamagedVolume(kOtherBase) : SoundVolume(kOtherBase));
  Img.Place(kTableAt, FlashMapTable({MainEntry(kMainBase), MainEntry(kOtherBase)}));
  portolan::test::Harness H(Img.Build(), Config());
  H.Foundation().InjectFault(Service::CreateHob, 1, EFI_OUT_OF_RESOURCES);
  BOOLEAN MainLeftOut = FALSE;
  ASSERT_EQ(PublishFlashMapHobs(kTableAt, &MainLeftOut), EFI_SUCCESS);
  ASSERT_EQ(MainLeftOut, TRUE);
  ASSERT_EQ(portolan::test::GuidHobs(H.Foundation(), &gFlashMapHobGuid).size(), 1u) << "the second entry's HOB";

  EXPECT_EQ(CheckMainVolume(kTableAt, MainLeftOut), EFI_SUCCESS);
  ExpectRecovery(H.Foundation(), C.FirstDamaged || C.SecondDamaged);
}

// Told that the main entry got no HOB, the check reads the table; a table
// without a Kind 0 main entry leaves it to the HOB search, which finds nothing.
TEST(MainVolume, LeftOutMainEntryIsReadFromTheTable) {
  struct Case {
    const char *What;
    std::vector<FlashMapEntry> Entries;
    BOOLEAN MainLeftOut;
    bool Recovery;
  } Cases[] = {
      {"left out", {MainEntry(kMainBase)}, TRUE, true},
      {"not left out: no HOB, nothing tested", {MainEntry(kMainBase)}, FALSE, false},
      {"only a Kind 1 main entry", {MainEntry(kMainBase, kMainLength, 1)}, TRUE, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image Img(kImageSize);
    Img.AddVolume(DamagedVolume());
    Img.Place(kTableAt, FlashMapTable(C.Entries));
    portolan::test::Harness H(Img.Build(), Config());
    EXPECT_EQ(CheckMainVolume(kTableAt, C.MainLeftOut), EFI_SUCCESS);
    ExpectRecovery(H.Foundation(), C.Recovery);
  }
}

struct NothingCase {
  const char *What;
  std::vector<FlashMapEntry> Entries;
  bool NoHobList;
};

class NothingTested : public ::testing::TestWithParam<NothingCase> {};

// Without a flash map record of the main type nothing is read: not even a damaged
// volume sitting where a main area of another kind points.
TEST_P(NothingTested, LeavesTheBootModeAlone) {
  const NothingCase &C = GetParam();
  Image Img(kImageSize);
  Img.AddVolume(DamagedVolume());
  Img.Place(kTableAt, FlashMapTable(C.Entries));
  portolan::test::Harness H(Img.Build(), Config());
  Publish(H);
  if (C.NoHobList) {
    // The next GetHobList yields nothing.
    H.Foundation().InjectFault(Service::GetHobList, H.Foundation().CallCount(Service::GetHobList) + 1, EFI_NOT_FOUND);
  }
  HostResetFlashCounters();

  EXPECT_EQ(CheckMainVolume(kTableAt, FALSE), EFI_SUCCESS);
  ExpectRecovery(H.Foundation(), false);
  EXPECT_EQ(HostFlashBytesRequested(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    MainVolume, NothingTested,
    ::testing::Values(NothingCase{"MainAreaOnlyAsAreaHob", {MainEntry(kMainBase, kMainLength, 1)}, false},
                      NothingCase{
                          "OtherTypesOnly",
                          {{kAreaName, 0, 0, kMainBase, kMainLength}, {kAreaName, 0, 0xFE, kMainBase, kMainLength}},
                          false},
                      NothingCase{"EmptyTable", {}, false}, NothingCase{"NoHobList", {MainEntry(kMainBase)}, true}),
    [](const ::testing::TestParamInfo<NothingCase> &Info) { return std::string(Info.param.What); });

// A HOB named like a flash map record but too short to carry one was made by some
// other module: it is passed over, not read past its end.
TEST(MainVolume, ShortHobUnderTheRecordNameIsPassedOver) {
  Image Img(kImageSize);
  Img.AddVolume(SoundVolume());
  Img.Place(kTableAt, FlashMapTable({MainEntry(kMainBase)}));
  portolan::test::Harness H(Img.Build(), Config());
  const UINT8 Foreign[4] = {0, 0, 0, FLASH_AREA_TYPE_MAIN};
  ASSERT_NE(AddGuidHob(&gFlashMapHobGuid, Foreign, sizeof(Foreign)), nullptr);
  Publish(H);

  EXPECT_EQ(CheckMainVolume(kTableAt, FALSE), EFI_SUCCESS);
  ExpectRecovery(H.Foundation(), false);
}

struct ServiceFaultCase {
  const char *What;
  Service Failing;
  EFI_BOOT_MODE ModeAfter;
};

class RecoveryServiceFault : public ::testing::TestWithParam<ServiceFaultCase> {};

TEST_P(RecoveryServiceFault, ReturnsTheServiceStatus) {
  const ServiceFaultCase &C = GetParam();
  Image Img(kImageSize);
  Img.AddVolume(DamagedVolume());
  Img.Place(kTableAt, FlashMapTable({MainEntry(kMainBase)}));
  portolan::test::Harness H(Img.Build(), Config());
  Publish(H);
  H.Foundation().InjectFault(C.Failing, H.Foundation().CallCount(C.Failing) + 1, EFI_DEVICE_ERROR);

  EXPECT_EQ(CheckMainVolume(kTableAt, FALSE), EFI_DEVICE_ERROR);
  EXPECT_EQ(H.Foundation().BootMode(), C.ModeAfter);
  EXPECT_FALSE(RecoveryAnnounced(H.Foundation()));
  EXPECT_EQ(H.Foundation().CallCount(Service::InstallPpi), C.Failing == Service::SetBootMode ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(MainVolume, RecoveryServiceFault,
                         ::testing::Values(ServiceFaultCase{"SetBootMode", Service::SetBootMode, kStartMode},
                                           ServiceFaultCase{"InstallPpi", Service::InstallPpi, BOOT_IN_RECOVERY_MODE}),
                         [](const ::testing::TestParamInfo<ServiceFaultCase> &Info) {
                           return std::string(Info.param.What);
                         });

}  // namespace
