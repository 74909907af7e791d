// SPDX-License-Identifier: Apache-2.0
// The whole entry on a builder-made flash image: the HOBs it publishes byte for
// byte, the PPIs it installs, the order of its service calls, and its status
// rules when a service fails.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "FlashMap.h"
#include "ConfigPpi.h"
#include "FlashMapPpi.h"
#include "config/ConfigService.h"
#include "flashmap/FlashMapService.h"
#include "guid/GuidText.h"
#include "image/ConfigStoreWriter.h"
#include "image/ImageBuilder.h"
#include "fixtures/AreaHobBytes.h"
#include "fixtures/Harness.h"
#include "support/Hob.h"

namespace {

// Listings name each case rather than dumping its bytes.
template <typename Case>
requires requires(const Case &C) { C.What; }
void PrintTo(const Case &C, std::ostream *Os) { *Os << C.What; }

using portolan::host::FoundationConfig;
using portolan::host::InstalledPpi;
using portolan::host::Service;
using portolan::host::StatusHex;
using portolan::image::Bytes;
using portolan::image::ConfigStoreWriter;
using portolan::image::FfsFile;
using portolan::image::FlashMapEntry;
using portolan::image::FlashMapTable;
using portolan::image::Image;
using portolan::image::Section;
using portolan::image::Volume;
using portolan::test::ExpectHobs;
using portolan::test::FileDataHob;
using portolan::test::FlashMapHob;
using portolan::test::GuidHobBytes;
using portolan::test::HobBytes;
using portolan::test::NamedAreaHob;

constexpr std::uint32_t kImageSize = 0x800000;  // the window is [0xFF800000, 4 GiB)
constexpr std::uint32_t kFixedVolume = 0xFF9B0000;
constexpr std::uint32_t kMainBase = 0xFFA00000;
constexpr std::uint32_t kMainLength = 0x20000;
constexpr std::uint32_t kStoreBase = 0xFFB00000;
constexpr std::uint32_t kStoreLength = 0x1000;
constexpr std::uint8_t kFill = 0x5C;
constexpr EFI_GUID kFileA = {0x0b7d4c11, 0x2f6e, 0x4a83, {0x9d, 0x10, 0x66, 0x2a, 0xe4, 0x05, 0x7b, 0x31}};
constexpr EFI_GUID kFileB = {0x5e93a0c2, 0x71b4, 0x4d0f, {0x8a, 0x6c, 0x02, 0x9f, 0x3d, 0xb8, 0x14, 0x77}};
constexpr EFI_GUID kRecoveryArea = {0x2b8e61d4, 0x0c3a, 0x4e57, {0xb1, 0x9f, 0x73, 0x0d, 0x5a, 0xe2, 0x48, 0x16}};

// One entry of each kind and type, the configuration store area among them.
const std::vector<FlashMapEntry> kEntries = {
    {kFileA, 0, 0, 0xFF800000, 0x1B0000},
    {kFileA, 0, FLASH_AREA_TYPE_MAIN, kMainBase, kMainLength},
    {kFileA, 0, 0xFE, 0xFFC00000, 0x10000},
    {kFileA, 0, 2, 0xFFD00000, 0x8000},
    {gConfigStoreAreaGuid, 1, 0x10, kStoreBase, kStoreLength},
    {kRecoveryArea, 1, 0xFE, 0xFFE00000, 0x4000},
    {kFileA, 3, 1, 0xFFF00000, 0x1000},  // neither kind: not published
};

struct Flash {
  Bytes Image;
  std::uint32_t FileData = 0;  // the flash-map file's first section data
  std::uint32_t FileSize = 0;  // its body size
};

FfsFile File(const EFI_GUID &Name, std::size_t BodyBytes, bool BadHeaderChecksum = false) {
  FfsFile F;
  F.Name = Name;
  F.Body = Bytes(BodyBytes, 0x3C);
  F.BadHeaderChecksum = BadHeaderChecksum;
  return F;
}

// The table in the flash-map file of the volume at 0xFF9B0000, a main volume
// (damaged on request) and a configuration store.
Flash BuildFlash(bool DamagedMain, const std::vector<FlashMapEntry> &Entries = kEntries) {
  Image Img(kImageSize);
  Volume Fixed;
  Fixed.Base = kFixedVolume;
  Fixed.Length = 0x10000;
  FfsFile MapFile;
  MapFile.Name = gFlashMapFileGuid;
  MapFile.Sections = {Section{EFI_SECTION_RAW, FlashMapTable(Entries)}};
  Fixed.Files = {File(kFileB, 0x30), MapFile};
  auto FixedLayout = Img.AddVolume(Fixed);

  Volume Main;
  Main.Base = kMainBase;
  Main.Length = kMainLength;
  Main.Files = {File(kFileA, 0x200), File(kFileB, 0x80, DamagedMain)};
  Img.AddVolume(Main);

  ConfigStoreWriter Store;
  Store.Guid(0, gConfigVendorGuid).Name(0, u"BootOrder").Value(0, 0, {1, 2, 3, 4});
  Img.Place(kStoreBase, Store.Finish());

  const auto &MapLayout = FixedLayout.Files.at(1);
  return {Img.Build(), MapLayout.DataAddress, MapLayout.Size - MapLayout.HeaderSize};
}

FoundationConfig Config() {
  FoundationConfig C;
  C.HobFill = kFill;
  C.BootFv = 0xFFFF0000;
  return C;
}

// What the table of kEntries publishes, in order.
std::vector<HobBytes> AreaHobs() {
  return {
      FlashMapHob(0, 0xFF800000, 0x1B0000, gEfiFirmwareFileSystem2Guid, gEfiFirmwareVolumeBlockProtocolGuid),
      FlashMapHob(1, kMainBase, kMainLength, gEfiFirmwareFileSystem2Guid, gEfiFirmwareVolumeBlockProtocolGuid),
      FlashMapHob(0xFE, 0xFFC00000, 0x10000, gAreaTypeFeGuid, gEfiFirmwareVolumeBlockProtocolGuid),
      FlashMapHob(2, 0xFFD00000, 0x8000, {}, {}),
      NamedAreaHob(gConfigStoreAreaGuid, 0x10, kStoreBase, kStoreLength, kFill),
      NamedAreaHob(kRecoveryArea, 0xFE, 0xFFE00000, 0x4000, kFill),
  };
}

// The services called, in order, with their essential arguments; each HOB
// search asks for the list once. The size of the configuration PPI's pool is
// that PPI's own business, so AllocatePool is shown without it.
std::vector<std::string> CallLog(const portolan::host::Foundation &F) {
  std::vector<std::string> Out;
  for (const auto &Call : F.Calls()) {
    std::string Line = ServiceName(Call.Which);
    if (Call.Which != Service::AllocatePool) Line += " " + Call.Args;
    Out.push_back(Line);
  }
  return Out;
}

std::vector<std::string> PpiNames(const portolan::host::Foundation &F) {
  std::vector<std::string> Out;
  for (const InstalledPpi &P : F.Ppis()) Out.push_back(portolan::guid::FormatGuid(P.Guid));
  return Out;
}

const std::string kRecoveryPpi = portolan::guid::FormatGuid(gEfiPeiBootInRecoveryModePpiGuid);
const std::string kFlashMapPpi = portolan::guid::FormatGuid(gFlashMapPpiGuid);
const std::string kConfigPpi = portolan::guid::FormatGuid(gConfigPpiGuid);

struct EntryCase {
  const char *What;
  bool DamagedMain;
  std::vector<std::string> Log;
  std::vector<std::string> Ppis;
};

// Both HobLength behaviours of a Foundation: exact, so the HOBs after the 36-byte
// file-data HOB sit at 4-byte boundaries, and rounded up to 8.
class FullEntry : public ::testing::TestWithParam<std::tuple<EntryCase, bool>> {};

TEST_P(FullEntry, PublishesEveryHobAndPpiInOrder) {
  const auto &[C, Round] = GetParam();
  Flash Image = BuildFlash(C.DamagedMain);
  FoundationConfig Cfg = Config();
  Cfg.RoundHobLengths = Round;
  portolan::test::Harness H(Image.Image, Cfg);

  EXPECT_EQ(H.RunEntry(), EFI_SUCCESS);

  std::vector<HobBytes> Expected = AreaHobs();
  Expected.push_back(FileDataHob(Image.FileData, Image.FileSize, Round ? 40 : 36, kFill));
  ExpectHobs(GuidHobBytes(H.Foundation()), Expected);
  EXPECT_TRUE(H.Foundation().ValidateHobList().empty());

  EXPECT_EQ(CallLog(H.Foundation()), C.Log);
  EXPECT_EQ(PpiNames(H.Foundation()), C.Ppis);
  EXPECT_TRUE(H.Foundation().ValidatePpis().empty()) << "an installed descriptor changed after the entry returned";
  EXPECT_EQ(H.Foundation().BootMode(),
            C.DamagedMain ? static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE) : BOOT_WITH_FULL_CONFIGURATION);
  const InstalledPpi *FlashMap = H.Foundation().FindPpi(gFlashMapPpiGuid);
  ASSERT_NE(FlashMap, nullptr);
  EXPECT_EQ(FlashMap->Descriptor, &gFlashMapPpiDescriptor);
  EXPECT_EQ(FlashMap->Flags, static_cast<UINTN>(0x80000010));
}

const std::string kAreaHob = "CreateHob Type=0x0004 Length=88";
const std::string kFileDataHob = "CreateHob Type=0x0004 Length=36";
const std::string kSetRecovery = "SetBootMode Mode=0x20";
const std::string kHobList = "GetHobList ";
std::string Install(const std::string &Guid) { return "InstallPpi Guid=" + Guid + " Flags=0x80000010"; }

// CreateHob is asked for 36 bytes in both modes: rounding is the Foundation's business.
INSTANTIATE_TEST_SUITE_P(
    StartupSequence, FullEntry,
    ::testing::Combine(::testing::Values(EntryCase{"Healthy",
                                                   false,
                                                   {kAreaHob, kAreaHob, kAreaHob, kAreaHob, kAreaHob, kAreaHob,
                                                    kHobList, Install(kFlashMapPpi), kFileDataHob, kHobList,
                                                    "AllocatePool", Install(kConfigPpi)},
                                                   {kFlashMapPpi, kConfigPpi}},
                                         EntryCase{
                                             "Recovery",
                                             true,
                                             {kAreaHob, kAreaHob, kAreaHob, kAreaHob, kAreaHob, kAreaHob, kHobList,
                                              kSetRecovery, Install(kRecoveryPpi), Install(kFlashMapPpi), kFileDataHob,
                                              kHobList, "AllocatePool", Install(kConfigPpi)},
                                             {kRecoveryPpi, kFlashMapPpi, kConfigPpi}}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<EntryCase, bool>> &Info) {
      return std::string(std::get<0>(Info.param).What) + (std::get<1>(Info.param) ? "Rounded" : "Exact");
    });

// Another module finds the PPI in the database and asks it, after the entry has returned.
TEST(StartupSequence, FlashMapPpiAnswersAnotherModule) {
  Flash Image = BuildFlash(false);
  portolan::test::Harness H(Image.Image, Config());
  ASSERT_EQ(H.RunEntry(), EFI_SUCCESS);

  const InstalledPpi *Found = H.Foundation().FindPpi(gFlashMapPpiGuid);
  ASSERT_NE(Found, nullptr);
  auto *Ppi = static_cast<FLASH_MAP_PPI *>(Found->Ppi);

  UINT32 Count = 0;
  FLASH_AREA_ENTRY *Entries = nullptr;
  ASSERT_EQ(Ppi->FindAreaEntries(H.Foundation().Services(), Ppi, FLASH_AREA_TYPE_MAIN, nullptr, &Count, &Entries),
            EFI_SUCCESS);
  FLASH_AREA_ENTRY Main;
  std::memcpy(&Main, Entries, sizeof(Main));
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(Main.Attributes, 5u);
  EXPECT_EQ(Main.Base, static_cast<UINT64>(kMainBase));
  EXPECT_EQ(Main.Length, static_cast<UINT64>(kMainLength));

  // Type 0x10 is carried only by the store's area HOB, which the PPI never searches.
  Count = 77;
  EXPECT_EQ(Ppi->FindAreaEntries(H.Foundation().Services(), Ppi, 0x10, nullptr, &Count, &Entries), EFI_NOT_FOUND);
  EXPECT_EQ(Count, 77u);
}

struct FaultCase {
  const char *What;
  bool DamagedMain;
  Service Failing;
  unsigned Nth;
  EFI_STATUS Expected;
  std::vector<std::string> Ppis;
  bool FileDataHob;
  std::size_t AreaHobsKept;  // of the six the table yields
  EFI_STATUS Fault = EFI_DEVICE_ERROR;
  int LeftOut = -1;  // one area HOB missing alone
};

class EntryFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EntryFault, FollowsTheStatusRules) {
  const FaultCase &C = GetParam();
  Flash Image = BuildFlash(C.DamagedMain);
  portolan::test::Harness H(Image.Image, Config());
  H.Foundation().InjectFault(C.Failing, C.Nth, C.Fault);

  EXPECT_EQ(H.RunEntry(), C.Expected);
  EXPECT_EQ(PpiNames(H.Foundation()), C.Ppis);
  EXPECT_EQ(H.Foundation().BootMode(), C.DamagedMain && C.Failing != Service::SetBootMode
                                           ? static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE)
                                           : BOOT_WITH_FULL_CONFIGURATION);
  std::vector<HobBytes> Expected = AreaHobs();
  Expected.resize(C.AreaHobsKept);
  if (C.LeftOut >= 0) Expected.erase(Expected.begin() + C.LeftOut);
  if (C.FileDataHob) Expected.push_back(FileDataHob(Image.FileData, Image.FileSize));
  ExpectHobs(GuidHobBytes(H.Foundation()), Expected);
  EXPECT_TRUE(H.Foundation().ValidateHobList().empty());
}

INSTANTIATE_TEST_SUITE_P(
    StartupSequence, EntryFault,
    ::testing::Values(
        // Recovery cannot be set: its PPI is not installed, nor anything after it.
        FaultCase{"SetBootModeFails", true, Service::SetBootMode, 1, EFI_DEVICE_ERROR, {}, false, 6},
        FaultCase{"RecoveryPpiFails", true, Service::InstallPpi, 1, EFI_DEVICE_ERROR, {}, false, 6},
        FaultCase{"FlashMapPpiFails", false, Service::InstallPpi, 1, EFI_DEVICE_ERROR, {}, false, 6},
        FaultCase{
            "FlashMapPpiFailsInRecovery", true, Service::InstallPpi, 2, EFI_DEVICE_ERROR, {kRecoveryPpi}, false, 6},
        // The store's area HOB (fifth) cannot be made: the table's conversion stops,
        // the entry goes on, and without a store area it ends with the flash map PPI's status.
        FaultCase{"StoreAreaHobFails", false, Service::CreateHob, 5, EFI_SUCCESS, {kFlashMapPpi}, true, 4},
        // A lost file-data HOB is not reported.
        FaultCase{"FileDataHobFails", false, Service::CreateHob, 7, EFI_SUCCESS, {kFlashMapPpi, kConfigPpi}, false, 6},
        FaultCase{"ConfigPpiFails", false, Service::InstallPpi, 2, EFI_DEVICE_ERROR, {kFlashMapPpi}, true, 6},
        // The main area's HOB (second) cannot be made: the volume the table names
        // is tested all the same, so a damaged one still means recovery.
        FaultCase{"MainHobFails",
                  true,
                  Service::CreateHob,
                  2,
                  EFI_SUCCESS,
                  {kRecoveryPpi, kFlashMapPpi, kConfigPpi},
                  true,
                  6,
                  EFI_OUT_OF_RESOURCES,
                  1},
        FaultCase{"MainHobFailsOverASoundVolume",
                  false,
                  Service::CreateHob,
                  2,
                  EFI_SUCCESS,
                  {kFlashMapPpi, kConfigPpi},
                  true,
                  6,
                  EFI_OUT_OF_RESOURCES,
                  1},
        // Success without a HOB is no HOB, for an area HOB as for a flash map HOB.
        FaultCase{"MainHobSuccessWithoutHob",
                  true,
                  Service::CreateHob,
                  2,
                  EFI_SUCCESS,
                  {kRecoveryPpi, kFlashMapPpi, kConfigPpi},
                  true,
                  6,
                  EFI_SUCCESS,
                  1},
        FaultCase{"StoreAreaHobSuccessWithoutHob",
                  false,
                  Service::CreateHob,
                  5,
                  EFI_SUCCESS,
                  {kFlashMapPpi},
                  true,
                  4,
                  EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<FaultCase> &Info) { return std::string(Info.param.What); });

// The first store area HOB answers, whoever made it: its Base goes to the
// configuration PPI in all 64 bits, its Length only in the low 32, and a lookup
// uses the low half of the base as the address.
TEST(StartupSequence, StoreAreaBaseInSixtyFourBitsLengthInThirtyTwo) {
  Flash Image = BuildFlash(false);
  portolan::test::Harness H(Image.Image, Config());
  FLASH_AREA_RECORD Foreign{};
  Foreign.NumEntries = 1;
  Foreign.Entries[0].Base = 0x500000000ULL | kStoreBase;
  Foreign.Entries[0].Length = 0x300000000ULL | kStoreLength;
  ASSERT_NE(AddGuidHob(&gConfigStoreAreaGuid, &Foreign, sizeof(Foreign)), nullptr);

  ASSERT_EQ(H.RunEntry(), EFI_SUCCESS);
  const InstalledPpi *Found = H.Foundation().FindPpi(gConfigPpiGuid);
  ASSERT_NE(Found, nullptr);
  auto *Ppi = static_cast<CONFIG_PPI *>(Found->Ppi);
  const auto *Instance = BASE_CR(Ppi, CONFIG_PPI_INSTANCE, Ppi);
  EXPECT_EQ(Instance->PrimaryBase, 0x500000000ULL | kStoreBase);
  EXPECT_EQ(Instance->PrimarySize, kStoreLength);

  UINT8 Data[8] = {};
  UINT32 DataSize = sizeof(Data);
  ASSERT_EQ(Ppi->GetConfigValue(H.Foundation().Services(), Ppi, u"BootOrder", &DataSize, Data), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(Data, Data + DataSize), (std::vector<UINT8>{1, 2, 3, 4}));
}

// Some other module's HOB under the store area's name, too short for a record,
// is passed over: the module's own record behind it names the store.
TEST(StartupSequence, ShortStoreAreaHobIsPassedOver) {
  Flash Image = BuildFlash(false);
  portolan::test::Harness H(Image.Image, Config());
  const UINT8 Short[4] = {0, 0, 0, 0x10};
  ASSERT_NE(AddGuidHob(&gConfigStoreAreaGuid, Short, sizeof(Short)), nullptr);

  ASSERT_EQ(H.RunEntry(), EFI_SUCCESS);
  const InstalledPpi *Found = H.Foundation().FindPpi(gConfigPpiGuid);
  ASSERT_NE(Found, nullptr);
  const auto *Instance = BASE_CR(static_cast<CONFIG_PPI *>(Found->Ppi), CONFIG_PPI_INSTANCE, Ppi);
  EXPECT_EQ(Instance->PrimaryBase, kStoreBase);
  EXPECT_EQ(Instance->PrimarySize, kStoreLength);
}

// A heap with room for one HOB only: the main area's record is never made,
// yet its damaged volume is tested from the table and the boot recovers.
TEST(StartupSequence, HeapShortageDoesNotSkipTheMainVolumeCheck) {
  Flash Image = BuildFlash(true);
  FoundationConfig Cfg = Config();
  Cfg.HeapSize = 64 + FLASH_AREA_HOB_LENGTH;
  portolan::test::Harness H(Image.Image, Cfg);

  EXPECT_EQ(H.RunEntry(), EFI_SUCCESS);
  ExpectHobs(GuidHobBytes(H.Foundation()), {AreaHobs()[0]});
  EXPECT_EQ(H.Foundation().BootMode(), static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE));
  EXPECT_EQ(PpiNames(H.Foundation()), (std::vector<std::string>{kRecoveryPpi, kFlashMapPpi}));
}

TEST(StartupSequence, NoStoreAreaEndsWithTheFlashMapPpiStatus) {
  std::vector<FlashMapEntry> Entries = kEntries;
  Entries.erase(Entries.begin() + 4);  // the store's area entry
  Flash Image = BuildFlash(false, Entries);
  portolan::test::Harness H(Image.Image, Config());

  EXPECT_EQ(H.RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(PpiNames(H.Foundation()), std::vector<std::string>{kFlashMapPpi});
  EXPECT_EQ(H.Foundation().CallCount(Service::AllocatePool), 0u);
}

TEST(StartupSequence, NoTablePublishesNothing) {
  Image Img(kImageSize);
  portolan::test::Harness H(Img.Build(), Config());
  EXPECT_EQ(H.RunEntry(), EFI_NOT_FOUND);
  EXPECT_TRUE(GuidHobBytes(H.Foundation()).empty());
  EXPECT_TRUE(H.Foundation().Ppis().empty());
  EXPECT_EQ(H.Foundation().CallCount(Service::CreateHob), 0u);
  EXPECT_EQ(H.Foundation().CallCount(Service::SetBootMode), 0u);
}

// GetHobList calls made before the file-data HOB in a clean run: the next one is
// the entry's fresh look at the list before the store area search.
unsigned HobListCallsBeforeFileDataHob(const Bytes &Image) {
  portolan::test::Harness Clean(Image, Config());
  EXPECT_EQ(Clean.RunEntry(), EFI_SUCCESS);
  unsigned Count = 0;
  for (const auto &Call : Clean.Foundation().Calls()) {
    if (Call.Which == Service::CreateHob && Call.Args == "Type=0x0004 Length=36") return Count;
    if (Call.Which == Service::GetHobList) Count++;
  }
  ADD_FAILURE() << "the clean run made no file-data HOB";
  return Count;
}

// A status that is no error, so an entry that hands back EFI_SUCCESS of its own
// instead of InstallPpi's status shows.
constexpr EFI_STATUS kWarning = 1;

struct TailCase {
  const char *What;
  bool StoreArea;          // the table names the store area
  bool NoHobList;          // the fresh look at the HOB list yields nothing
  EFI_STATUS FlashMapPpi;  // what installing the flash map PPI answers
  EFI_STATUS Expected;
  bool ConfigPpi;
};

class EntryTail : public ::testing::TestWithParam<TailCase> {};

// Steps 5 and 6: without a list or a store area the entry ends with the flash
// map PPI installation's own status; with both, with InstallConfigPpi's.
TEST_P(EntryTail, EndsWithTheStatusOfTheLastStepRun) {
  const TailCase &C = GetParam();
  std::vector<FlashMapEntry> Entries = kEntries;
  if (!C.StoreArea) Entries.erase(Entries.begin() + 4);
  Flash Image = BuildFlash(false, Entries);
  const unsigned FreshLook = C.NoHobList ? HobListCallsBeforeFileDataHob(Image.Image) + 1 : 0;
  portolan::test::Harness H(Image.Image, Config());
  if (C.FlashMapPpi != EFI_SUCCESS) H.Foundation().InjectFault(Service::InstallPpi, 1, C.FlashMapPpi);
  if (C.NoHobList) H.Foundation().InjectFault(Service::GetHobList, FreshLook, EFI_NOT_FOUND);

  EXPECT_EQ(StatusHex(H.RunEntry()), StatusHex(C.Expected));
  EXPECT_EQ(H.Foundation().FindPpi(gConfigPpiGuid) != nullptr, C.ConfigPpi);
  EXPECT_EQ(H.Foundation().CallCount(Service::AllocatePool), C.ConfigPpi ? 1u : 0u);
  // The file-data HOB comes before the fresh look, whatever it finds.
  EXPECT_EQ(GuidHobBytes(H.Foundation(), gFlashMapFileGuid).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(StartupSequence, EntryTail,
                         ::testing::Values(TailCase{"NoStoreArea", false, false, EFI_SUCCESS, EFI_SUCCESS, false},
                                           TailCase{"NoStoreAreaWarning", false, false, kWarning, kWarning, false},
                                           TailCase{"NoHobList", true, true, EFI_SUCCESS, EFI_SUCCESS, false},
                                           TailCase{"NoHobListWarning", true, true, kWarning, kWarning, false},
                                           TailCase{"StoreAreaAfterWarning", true, false, kWarning, EFI_SUCCESS, true}),
                         [](const ::testing::TestParamInfo<TailCase> &Info) { return std::string(Info.param.What); });

struct FileDataCase {
  const char *What;
  bool EmptyMapFile;  // the fixed volume holds a flash-map file with no body
};

class FileDataWithoutTableFile : public ::testing::TestWithParam<FileDataCase> {};

// The table is found only by the raw scan. Without a flash-map file the file's
// base and size stay 0; an empty flash-map file leaves a base but a size of 0.
// Either way no file-data HOB is made, and the configuration PPI has no
// fallback store to answer from.
TEST_P(FileDataWithoutTableFile, NoFileDataHobUnlessBaseAndSizeAreSet) {
  const FileDataCase &C = GetParam();
  constexpr std::uint32_t kRawTable = 0xFFE80000;  // whole 1 KiB steps below the boot volume
  Image Img(kImageSize);
  if (C.EmptyMapFile) {
    Volume Fixed;
    Fixed.Base = kFixedVolume;
    Fixed.Length = 0x10000;
    FfsFile MapFile;
    MapFile.Name = gFlashMapFileGuid;
    MapFile.Body = Bytes{};
    Fixed.Files = {File(kFileB, 0x30), MapFile};
    Img.AddVolume(Fixed);
  }
  Volume Main;
  Main.Base = kMainBase;
  Main.Length = kMainLength;
  Main.Files = {File(kFileA, 0x200)};
  Img.AddVolume(Main);
  ConfigStoreWriter Store;
  Store.Guid(0, gConfigVendorGuid).Name(0, u"BootOrder").Value(0, 0, {1, 2, 3, 4});
  Img.Place(kStoreBase, Store.Finish());
  Img.Place(kRawTable, FlashMapTable(kEntries));
  portolan::test::Harness H(Img.Build(), Config());

  ASSERT_EQ(H.RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(H.Foundation().CallCount(Service::CreateHob), AreaHobs().size()) << "no file-data HOB asked for";
  ExpectHobs(GuidHobBytes(H.Foundation()), AreaHobs());

  const InstalledPpi *Found = H.Foundation().FindPpi(gConfigPpiGuid);
  ASSERT_NE(Found, nullptr);
  auto *Ppi = static_cast<CONFIG_PPI *>(Found->Ppi);
  const auto *Instance = BASE_CR(Ppi, CONFIG_PPI_INSTANCE, Ppi);
  EXPECT_EQ(Instance->FallbackBase != 0, C.EmptyMapFile);
  EXPECT_EQ(Instance->FallbackSize, 0u);

  UINT8 Data[8] = {};
  UINT32 DataSize = sizeof(Data);
  EXPECT_EQ(Ppi->GetConfigValue(H.Foundation().Services(), Ppi, u"BootOrder", &DataSize, Data), EFI_SUCCESS);
  EXPECT_EQ(DataSize, 4u);
  DataSize = sizeof(Data);
  EXPECT_EQ(StatusHex(Ppi->GetConfigValue(H.Foundation().Services(), Ppi, u"Missing", &DataSize, Data)),
            StatusHex(EFI_INVALID_PARAMETER))
      << "a fallback store of size 0 answers EFI_INVALID_PARAMETER";
}

INSTANTIATE_TEST_SUITE_P(StartupSequence, FileDataWithoutTableFile,
                         ::testing::Values(FileDataCase{"NoMapFile", false}, FileDataCase{"EmptyMapFile", true}),
                         [](const ::testing::TestParamInfo<FileDataCase> &Info) {
                           return std::string(Info.param.What);
                         });

}  // namespace
