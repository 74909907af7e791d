// SPDX-License-Identifier: Apache-2.0
// Area names: what each kind of entry is called, an index only where two
// would share a name, and every name of any table unique and short enough for
// an FMAP area.
#include <gtest/gtest.h>

#include <set>

#include "Guid.h"
#include "review/AreaNames.h"

namespace portolan {
namespace {

using inspect::AreaInfo;

// Runs NameAreas over small hand-made tables and checks the names it writes back. Area makes one
// entry, Names numbers the entries by position, names them against one fixed table address and
// boot volume, and returns the names in table order. The first test pins exact names for chosen
// tables; the second drops exact names and tries many combinations for the rules that must hold
// whatever the names are. An entry's position matters, because it is the suffix used when names
// collide.
constexpr EFI_GUID kUnknown = {0x1a954ab1, 0x1be4, 0x4418, {0x93, 0xc0, 0x61, 0x78, 0x98, 0x17, 0xba, 0x60}};
constexpr std::uint32_t kTable = 0xFF9B0148, kBootFv = 0xFFFE0000;

// The default range, 0xFF800000 to 0xFF80FFFF, holds neither kTable nor kBootFv, so a volume entry
// made without a base comes out as plain "volume".
AreaInfo Area(std::uint16_t Kind, std::uint8_t Type, std::uint32_t Base = 0xFF800000, std::uint32_t Length = 0x10000,
              const EFI_GUID &Guid = {}) {
  AreaInfo A;
  A.Kind = Kind;
  A.AreaType = Type;
  A.Base = Base;
  A.Length = Length;
  A.AreaGuid = Guid;
  return A;
}

// Areas is taken by value: Index and Name are written into this copy, so the case tables and the
// pool can stay const and be used again.
std::vector<std::string> Names(std::vector<AreaInfo> Areas) {
  for (std::size_t I = 0; I < Areas.size(); ++I) Areas[I].Index = I;
  inspect::NameAreas(Areas, kTable, kBootFv);
  std::vector<std::string> Out;
  for (const AreaInfo &A : Areas) Out.push_back(A.Name);
  return Out;
}

TEST(AreaNames, EachEntryIsNamedByWhatTheModuleMakesOfIt) {
  struct Case {
    const char *What;
    std::vector<AreaInfo> Areas;
    std::vector<std::string> Names;
  };
  // Ranges are half open: the area at kTable - 0x1000 with length 0x1000 ends exactly at kTable
  // and stays "volume". A suffix is the entry's place in the table, not a count of its namesakes,
  // hence volume_0 and volume_2 around "main". The suffix counts towards the 31 characters:
  // "efi_pei_boot_in_recovery_mode" is 29, and "_0" fills the rest.
  const Case Cases[] = {
      {"main", {Area(0, 1)}, {"main"}},
      {"volume areas by what they hold",
       {Area(0, 0, 0xFF9B0000), Area(0, 0, 0xFFFE0000, 0x20000), Area(0, 0, 0xFFA00000)},
       {"flash_map", "boot", "volume"}},
      {"the table's last byte still counts; the byte past the area does not",
       {Area(0, 0, kTable, 1), Area(0, 0, kTable - 0x1000, 0x1000)},
       {"flash_map", "volume"}},
      {"type 0xFE by its area type GUID", {Area(0, 0xFE)}, {"area_type_fe"}},
      {"another type by its number", {Area(0, 5), Area(0, 0x2A)}, {"type_05", "type_2a"}},
      {"Kind 1 by its GUID's name", {Area(1, 2, 0, 0, gConfigStoreAreaGuid)}, {"config_store_area"}},
      {"Kind 1 of an unknown GUID", {Area(1, 2, 0, 0, kUnknown)}, {"guid_1a954ab1"}},
      {"Kind 1 ignores the type, main included", {Area(1, 1, 0, 0, kUnknown)}, {"guid_1a954ab1"}},
      {"unpublished kinds", {Area(7, 1), Area(0xFFFF, 0)}, {"kind_7", "kind_65535"}},
      {"only shared names take the index",
       {Area(0, 0), Area(0, 1), Area(0, 0), Area(0, 5)},
       {"volume_0", "main", "volume_2", "type_05"}},
      {"a long GUID name is cut to 31 characters",
       {Area(1, 0, 0, 0, gEfiFirmwareVolumeBlockProtocolGuid)},
       {"efi_firmware_volume_block_proto"}},
      {"and cut further to keep its index",
       {Area(1, 0, 0, 0, gEfiPeiBootInRecoveryModePpiGuid), Area(1, 0, 0, 0, gEfiPeiBootInRecoveryModePpiGuid)},
       {"efi_pei_boot_in_recovery_mode_0", "efi_pei_boot_in_recovery_mode_1"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(Names(C.Areas), C.Names);
  }
}

// Every table of three entries drawn from a mix that provokes shared, cut and
// look-alike names: the names are unique, at most 31 characters, and of the
// characters FMAP and flashrom tools take.
TEST(AreaNames, EveryTableGetsUniqueShortNames) {
  // Ten entries taken three at a time, repeats included, give 1000 tables. Drawing the long GUID
  // name two or three times is what tests that cutting leaves room for the suffix.
  const std::vector<AreaInfo> Pool = {
      Area(0, 0),
      Area(0, 0, 0xFF9B0000),
      Area(0, 0, 0xFFFE0000, 0x20000),
      Area(0, 1),
      Area(0, 5),
      Area(0, 0xFE),
      Area(7, 0),
      Area(1, 0, 0, 0, kUnknown),
      Area(1, 0, 0, 0, gConfigStoreAreaGuid),
      Area(1, 0, 0, 0, gEfiFirmwareVolumeBlockProtocolGuid),
  };
  for (std::size_t A = 0; A < Pool.size(); ++A) {
    for (std::size_t B = 0; B < Pool.size(); ++B) {
      for (std::size_t C = 0; C < Pool.size(); ++C) {
        const std::vector<std::string> N = Names({Pool[A], Pool[B], Pool[C]});
        SCOPED_TRACE(N[0] + " " + N[1] + " " + N[2]);
        // A set drops duplicates, so a size below 3 means two entries got the same name.
        EXPECT_EQ(std::set<std::string>(N.begin(), N.end()).size(), 3u);
        for (const std::string &Name : N) {
          EXPECT_LE(Name.size(), inspect::kAreaNameMax);
          EXPECT_EQ(Name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos);
        }
      }
    }
  }
}

}  // namespace
}  // namespace portolan
