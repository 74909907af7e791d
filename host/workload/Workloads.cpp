// SPDX-License-Identifier: Apache-2.0
#include "workload/Workloads.h"

#include <cstdio>

#include "FlashMap.h"
#include "image/ConfigStoreWriter.h"

namespace portolan::workload {
namespace {

using image::FfsFile;
using image::FlashMapEntry;
using image::Image;
using image::Section;
using image::Volume;

constexpr std::uint32_t k8MiB = 8u << 20;
constexpr std::uint32_t kFixedVolume = 0xFF9B0000;
constexpr std::uint32_t kSpareArea = 0xFF820000;
// The spare area ends where the fixed volume starts: 0xFF820000 + 0x190000 = 0xFF9B0000.
constexpr std::uint32_t kSpareLength = 0x190000;
constexpr std::uint32_t kBootLength = 0x20000;

constexpr EFI_GUID kOtherVendor = {0x40568da6, 0x8125, 0x416b, {0xb5, 0xe9, 0xe4, 0x2f, 0x27, 0x64, 0xa2, 0x94}};
constexpr EFI_GUID kMainFiles[] = {
    {0x4e246045, 0xed89, 0x43f7, {0xb8, 0x53, 0xd5, 0x3b, 0x50, 0xe7, 0xcd, 0x1c}},
    {0xbd8faaa0, 0x7adc, 0x4509, {0x8b, 0x8a, 0x53, 0x61, 0xb1, 0x47, 0xd5, 0x89}},
    {0xb5f9916b, 0x969b, 0x49d3, {0x8c, 0xc6, 0x7c, 0xb5, 0x76, 0x6a, 0x98, 0x8c}},
};
constexpr EFI_GUID kBootFile = {0x6efee322, 0x4c20, 0x40fb, {0xbf, 0x7f, 0x5a, 0x69, 0x79, 0x6a, 0xa7, 0x48}};

Bytes U16(std::uint16_t V) { return {static_cast<std::uint8_t>(V), static_cast<std::uint8_t>(V >> 8)}; }

Bytes Utf16(const std::u16string &Text) {
  Bytes B;
  for (char16_t C : Text) {
    B.push_back(static_cast<std::uint8_t>(C));
    B.push_back(static_cast<std::uint8_t>(C >> 8));
  }
  B.push_back(0);
  B.push_back(0);
  return B;
}

// The addresses must match where the caller places things, since nothing here checks them.
// MapVolume 0 leaves out the map volume's entry, for an image that has no such volume.
std::vector<FlashMapEntry> Entries(std::uint32_t StoreBase, std::uint32_t StoreLength, std::uint32_t MapVolume,
                                   std::uint32_t MapVolumeLength) {
  // The store's area HOB sits between flash map HOBs: a failure to make it
  // leaves the earlier HOBs and stops the later ones.
  std::vector<FlashMapEntry> E;
  E.push_back({{}, FLASH_MAP_KIND_HOB, 0xFE, kSpareArea, kSpareLength});
  E.push_back({gConfigStoreAreaGuid, FLASH_MAP_KIND_AREA, 2, StoreBase, StoreLength});
  if (MapVolume != 0) {
    E.push_back({{}, FLASH_MAP_KIND_HOB, 0, MapVolume, MapVolumeLength});
  }
  E.push_back({{}, FLASH_MAP_KIND_HOB, FLASH_AREA_TYPE_MAIN, kMainVolume, kMainVolumeLength});
  E.push_back({{}, FLASH_MAP_KIND_HOB, 0, kBootVolume, kBootLength});
  return E;
}

// The fallback store is the first raw section and the table, if there is one, the second. An empty
// Table leaves the store as the file's sole section.
FfsFile FlashMapFile(const Bytes &Table, bool Large = false) {
  FfsFile F;
  F.Name = gFlashMapFileGuid;
  F.LargeFile = Large;
  F.Sections.push_back(Section{EFI_SECTION_RAW, FallbackStore(), Large});
  if (!Table.empty()) {
    F.Sections.push_back(Section{EFI_SECTION_RAW, Table});
  }
  if (Large) {
    // PI writes 0 in a large file's 24-bit Size, but the walk steps and scans by
    // that field: a part that wants its large flash-map file found keeps it true.
    F.SizeOverride = static_cast<std::uint32_t>(image::FileBytes(F).size());
  }
  return F;
}

// Damaged spoils the header checksum of the last file, so a walk must get past a good file and a
// deleted one before it meets the bad header.
void AddMainVolume(Image &I, bool Damaged, bool Polarity = true) {
  Volume V;
  V.Base = kMainVolume;
  V.Length = kMainVolumeLength;
  V.ErasePolarity = Polarity;
  V.ExtHeader = true;
  V.FvName = {0x1a954ab1, 0x1be4, 0x4418, {0x93, 0xc0, 0x61, 0x78, 0x98, 0x17, 0xba, 0x60}};
  FfsFile Platform;
  Platform.Name = kMainFiles[0];
  Platform.Attributes = FFS_ATTRIB_CHECKSUM;
  Platform.Sections.push_back(Section{EFI_SECTION_RAW, Utf16(u"PlatformPei")});
  FfsFile Old;
  Old.Name = kMainFiles[1];
  Old.State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | EFI_FILE_DELETED;
  Old.Sections.push_back(Section{EFI_SECTION_RAW, Bytes(512, 0x5A)});
  FfsFile Memory;
  Memory.Name = kMainFiles[2];
  Memory.Sections.push_back(Section{EFI_SECTION_RAW, Bytes(4096, 0xA5)});
  Memory.BadHeaderChecksum = Damaged;
  V.Files = {Platform, Old, Memory};
  I.AddVolume(V);
}

void AddBootVolume(Image &I, bool Polarity = true) {
  Volume V;
  V.Base = kBootVolume;
  V.Length = kBootLength;
  V.ErasePolarity = Polarity;
  FfsFile F;
  F.Name = kBootFile;
  F.Type = EFI_FV_FILETYPE_RAW;
  std::string Text = "Boot volume: the SEC and PEI core of a real part go here.";
  F.Body = Bytes(Text.begin(), Text.end());
  V.Files = {F};
  I.AddVolume(V);
}

void AddMapVolume(Image &I, std::uint32_t Base, const FfsFile &File, bool Polarity = true) {
  Volume V;
  V.Base = Base;
  V.Length = 0x10000;
  V.ErasePolarity = Polarity;
  V.Files = {File};
  I.AddVolume(V);
}

// The table lists the main volume even when MainPresent is false, so the entry then points at a
// range where no volume was added. Damaged has no effect in that case.
FlashImage Stage1(const std::string &Name, bool Damaged, bool MainPresent, bool Large) {
  Image I(k8MiB);
  I.Place(kPrimaryStore, PrimaryStore());
  auto Table = image::FlashMapTable(Entries(kPrimaryStore, kPrimaryStoreLength, kFixedVolume, 0x10000));
  AddMapVolume(I, kFixedVolume, FlashMapFile(Table, Large));
  if (MainPresent) {
    AddMainVolume(I, Damaged);
  }
  AddBootVolume(I);
  return {Name, I.Build(), kBootVolume};
}

std::u16string Numbered(const std::u16string &Prefix, unsigned N) {
  char Digits[16];
  std::snprintf(Digits, sizeof(Digits), "%04u", N);
  std::u16string Name = Prefix;
  for (const char *C = Digits; *C != 0; ++C) {
    Name.push_back(static_cast<char16_t>(*C));
  }
  return Name;
}

}  // namespace

// The first two arguments of Value are the indexes given to Guid and Name. BootTimeout has three
// value records, of which 5 is the live one for gConfigVendorGuid; 10 is marked superseded and 99
// belongs to the other vendor.
Bytes PrimaryStore() {
  image::ConfigStoreWriter W;
  W.Guid(0, gConfigVendorGuid).Guid(1, kOtherVendor);
  W.Name(0, u"BootTimeout");
  image::StoreRecordKnobs Superseded;
  Superseded.Type = 0x53;
  W.Value(0, 0, U16(10), 0, Superseded);  // superseded by the next
  W.Value(0, 0, U16(5));
  W.Value(1, 0, U16(99));  // another vendor's
  W.Name(1, u"Language").Value(0, 1, Utf16(u"fr-FR"));
  W.Name(2, u"SerialBaudRate").Value(0, 2, {0x00, 0xC2, 0x01, 0x00});
  W.Name(3, u"PlatformName");
  std::string Board = "Portolan Workload Board";
  W.Value(0, 3, Bytes(Board.begin(), Board.end()), 1);
  return W.Finish();
}

// BootTimeout is 3 here and 5 in the primary store, so the answer to a lookup shows which store it
// came from. SafeMode and RecoveryTimeout are absent from PrimaryStore, so they can be answered
// from here alone.
Bytes FallbackStore() {
  image::ConfigStoreWriter W;
  W.Guid(0, gConfigVendorGuid);
  W.Name(0, u"BootTimeout").Value(0, 0, U16(3));
  W.Name(1, u"SafeMode").Value(0, 1, {0x00});
  W.Name(2, u"RecoveryTimeout").Value(0, 2, U16(30));
  return W.Finish();
}

FlashImage TableInFixedVolume() { return Stage1("table-in-fixed-volume", false, true, false); }
FlashImage DamagedMainVolume() { return Stage1("damaged-main-volume", true, true, false); }
FlashImage MainVolumeMissing() { return Stage1("main-volume-missing", false, false, false); }
FlashImage LargeFlashMapFile() { return Stage1("large-flash-map-file", false, true, true); }

FlashImage TableInVolumeBelowBoot() {
  constexpr std::uint32_t kMapVolume = kBootVolume - 3 * 0x10000;
  Image I(k8MiB);
  I.Place(kPrimaryStore, PrimaryStore());
  auto Table = image::FlashMapTable(Entries(kPrimaryStore, kPrimaryStoreLength, kMapVolume, 0x10000));
  AddMapVolume(I, kMapVolume, FlashMapFile(Table));
  AddMainVolume(I, false);
  AddBootVolume(I);
  return {"table-in-volume-below-boot", I.Build(), kBootVolume};
}

// Neither variant has the table in a flash-map file. With Lowest there is no map volume either,
// and the table directly follows the store at kPrimaryStore + 0x400, so the store has to fit in
// 0x400 bytes; otherwise the table lies at 0xFFF00000.
FlashImage TableByRawScan(bool Lowest) {
  Image I(k8MiB);
  if (Lowest) {
    constexpr std::uint32_t kStoreLength = 0x400;
    I.Place(kPrimaryStore, PrimaryStore());
    I.Place(kPrimaryStore + kStoreLength, image::FlashMapTable(Entries(kPrimaryStore, kStoreLength, 0, 0)));
    AddMainVolume(I, false);
    AddBootVolume(I);
    return {"table-by-raw-scan-lowest", I.Build(), kBootVolume};
  }
  I.Place(kPrimaryStore, PrimaryStore());
  // The flash-map file without a table: the walk leaves its data for the raw scan's table.
  AddMapVolume(I, kFixedVolume, FlashMapFile({}));
  I.Place(0xFFF00000, image::FlashMapTable(Entries(kPrimaryStore, kPrimaryStoreLength, kFixedVolume, 0x10000)));
  AddMainVolume(I, false);
  AddBootVolume(I);
  return {"table-by-raw-scan", I.Build(), kBootVolume};
}

FlashImage NoTable() {
  Image I(k8MiB);
  I.Place(kPrimaryStore, PrimaryStore());
  AddMapVolume(I, kFixedVolume, FlashMapFile({}));
  AddMainVolume(I, false);
  AddBootVolume(I);
  return {"no-table", I.Build(), kBootVolume};
}

// Fill byte and polarity belong together: ErasePolarity false says that erased bits read 0, so the
// image is filled with 0x00 to match.
FlashImage ZeroPolarityVolumes() {
  Image I(k8MiB, 0x00);
  I.Place(kPrimaryStore, PrimaryStore());
  auto Table = image::FlashMapTable(Entries(kPrimaryStore, kPrimaryStoreLength, kFixedVolume, 0x10000));
  AddMapVolume(I, kFixedVolume, FlashMapFile(Table), false);
  AddMainVolume(I, false, false);
  AddBootVolume(I, false);
  return {"zero-polarity-volumes", I.Build(), kBootVolume};
}

FlashImage SmallPart() {
  constexpr std::uint32_t kMapVolume = kBootVolume - 0x10000;
  constexpr std::uint32_t kStore = kMapVolume - 0x10000;
  constexpr std::uint32_t kMain = 0xFFF00000;
  Image I(1u << 20);
  I.Place(kStore, PrimaryStore());
  // Entries is not used because its spare area at 0xFF820000 lies below this 1 MiB image, which
  // starts at 0xFFF00000. The main volume runs from the image's first byte up to 0xFFFC0000.
  std::vector<FlashMapEntry> E = {
      {gConfigStoreAreaGuid, FLASH_MAP_KIND_AREA, 2, kStore, 0x10000},
      {{}, FLASH_MAP_KIND_HOB, FLASH_AREA_TYPE_MAIN, kMain, 0xC0000},
      {{}, FLASH_MAP_KIND_HOB, 0, kMapVolume, 0x10000},
      {{}, FLASH_MAP_KIND_HOB, 0, kBootVolume, kBootLength},
  };
  AddMapVolume(I, kMapVolume, FlashMapFile(image::FlashMapTable(E)));
  Volume Main;
  Main.Base = kMain;
  Main.Length = 0xC0000;
  FfsFile F;
  F.Name = kMainFiles[0];
  F.Sections.push_back(Section{EFI_SECTION_RAW, Utf16(u"PlatformPei")});
  Main.Files = {F};
  I.AddVolume(Main);
  AddBootVolume(I);
  return {"small-part", I.Build(), kBootVolume};
}

std::vector<FlashImage> AllImages() {
  return {TableInFixedVolume(),
          TableInVolumeBelowBoot(),
          TableByRawScan(false),
          TableByRawScan(true),
          DamagedMainVolume(),
          MainVolumeMissing(),
          NoTable(),
          LargeFlashMapFile(),
          ZeroPolarityVolumes(),
          SmallPart()};
}

image::VolumeLayout AddSmallFilesVolume(Image &I, std::uint32_t Base, std::uint32_t Length, unsigned Files,
                                        std::uint32_t Body) {
  Volume V;
  V.Base = Base;
  V.Length = Length;
  for (unsigned N = 0; N < Files; ++N) {
    FfsFile F;
    // The file number goes into the last four bytes of the name, high byte first, so the names
    // differ: file 258 ends in 00 00 01 02. The body fill keeps just the low byte and repeats
    // after 256 files.
    F.Name = {0x5a11f11e,
              0,
              0,
              {0, 0, 0, 0, static_cast<std::uint8_t>(N >> 24), static_cast<std::uint8_t>(N >> 16),
               static_cast<std::uint8_t>(N >> 8), static_cast<std::uint8_t>(N)}};
    F.Type = EFI_FV_FILETYPE_RAW;
    F.Body = Bytes(Body, static_cast<std::uint8_t>(N));
    V.Files.push_back(std::move(F));
  }
  return I.AddVolume(V);
}

namespace {
struct StorePlan {
  unsigned Pairs;
  bool SecondGuid;
  std::uint32_t LiveBytes;
};

// One GUID record plus name and value pairs gives an odd count, so an even count needs the second
// GUID: 7 records are 3 pairs, 8 are 3 pairs and the extra GUID. LiveBytes starts at 22 for the
// first GUID record.
StorePlan PlanStore(unsigned LiveRecords, const std::u16string &Prefix) {
  StorePlan P{(LiveRecords - 1) / 2, LiveRecords % 2 == 0, 22};
  for (unsigned N = 0; N < P.Pairs; ++N) {
    // A name record takes 6 bytes plus its UTF-16 text with null, a value record 16: "Value0000"
    // costs 6 + 20 + 16 = 42. These sizes must agree with what the writer emits.
    P.LiveBytes += 6 + 2 * static_cast<std::uint32_t>(Numbered(Prefix, N).size() + 1) + 16;
  }
  P.LiveBytes += P.SecondGuid ? 22 : 0;
  return P;
}
}  // namespace

// Names the pair written last, so 7 live records give number 0002. Below 3 live records there is
// no pair to name.
std::u16string LastName(const std::u16string &Prefix, unsigned LiveRecords) {
  return Numbered(Prefix, (LiveRecords - 1) / 2 - 1);
}

// The test for 3 comes first and keeps PlanStore from running on 0, where its unsigned subtraction
// would wrap. The sizes are for the prefix "Value"; a longer prefix needs more room.
bool StoreFits(std::uint32_t Size, unsigned LiveRecords) {
  // Room for the header, the live records and at least one filler per live record.
  return LiveRecords >= 3 && STORE_HEADER_SIZE + PlanStore(LiveRecords, u"Value").LiveBytes + 32 <= Size;
}

Bytes FilledStore(std::uint32_t Size, unsigned LiveRecords, const std::u16string &Prefix) {
  Bytes Store = FilledStoreWriter(Size, LiveRecords, Prefix).Finish(false);
  if (Store.size() != Size) {
    throw image::BuildError("store came out " + std::to_string(Store.size()) + " bytes instead of " +
                            std::to_string(Size));
  }
  return Store;
}

image::ConfigStoreWriter FilledStoreWriter(std::uint32_t Size, unsigned LiveRecords, const std::u16string &Prefix) {
  StorePlan P = PlanStore(LiveRecords, Prefix);
  if (LiveRecords < 3 || STORE_HEADER_SIZE + P.LiveBytes > Size) {
    throw image::BuildError("store of " + std::to_string(Size) + " bytes cannot hold " + std::to_string(LiveRecords) +
                            " live records");
  }
  constexpr std::uint32_t kFiller = 32;
  std::uint32_t FillBytes = Size - STORE_HEADER_SIZE - P.LiveBytes;
  unsigned Slots = P.Pairs + 1;  // fillers after the GUID record and after each pair
  std::uint32_t Fillers = FillBytes / kFiller;
  std::uint32_t Remainder = FillBytes % kFiller;

  image::ConfigStoreWriter W;
  auto Fill = [&](unsigned Slot) {
    // The first Fillers % Slots slots take one extra. With 7 live records and 330 bytes to fill
    // there are 4 slots, 10 fillers and a remainder of 10: slots 0 to 3 get 3, 3, 2 and 2.
    std::uint32_t Count = Fillers / Slots + (Slot < Fillers % Slots ? 1 : 0);
    for (std::uint32_t N = 0; N < Count; ++N) {
      // The very first filler absorbs the remainder. In that example it is 42 bytes long, and 42 +
      // 9 * 32 makes up the 330 exactly. The 4 bytes taken off below are the record's own header.
      std::uint32_t Length = kFiller + (Slot == 0 && N == 0 ? Remainder : 0);
      W.Record(0x53, Bytes(Length - 4, 0x00));  // a superseded value record
    }
    // Slot 0 is without a filler just when there are none at all, so the remainder needs a record
    // of its own.
    if (Count == 0 && Slot == 0 && Remainder != 0) {
      W.Record(0x53, Bytes(Remainder >= 4 ? Remainder - 4 : 0, 0x00));
    }
  };
  W.Guid(0, gConfigVendorGuid);
  Fill(0);
  for (unsigned N = 0; N < P.Pairs; ++N) {
    W.Name(static_cast<std::uint16_t>(N), Numbered(Prefix, N));
    W.Value(0, static_cast<std::uint16_t>(N), {static_cast<std::uint8_t>(N), static_cast<std::uint8_t>(N >> 8), 0, 0});
    // This record just makes the count even; the values written here all refer to GUID 0.
    if (N + 1 == P.Pairs && P.SecondGuid) {
      W.Guid(1, kOtherVendor);
    }
    Fill(N + 1);
  }
  return W;
}

}  // namespace portolan::workload
