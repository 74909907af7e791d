// SPDX-License-Identifier: Apache-2.0
#include "fuzz/lib/Seeds.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "FlashMap.h"
#include "fuzz/lib/FuzzBodies.h"
#include "image/ConfigStoreWriter.h"
#include "layout/Layout.h"
#include "workload/Workloads.h"
#include "platform/Platform.h"

namespace portolan::fuzz {
namespace {

using image::FfsFile;
using image::Section;
using image::Volume;
using workload::FlashImage;

// Turns built flash images, volumes and stores into corpus entries for five fuzz targets. SeedsFor
// gathers the images, picks the branch for the target's name and hands each item to a helper,
// which fills a parameter struct, encodes it together with the raw bytes and appends the result to
// Out. Variants begin as copies of a base struct and change a few fields, so which struct is
// copied decides what a variant inherits. Seed names are the item's name plus a suffix. A target
// name that matches no branch yields an empty list.
std::vector<EntryQuery> StandardQueries() {
  std::vector<EntryQuery> Q;
  // Seven queries, the most an entry input holds.
  for (int Type : {1, 2, 0xFE}) {
    EntryQuery A;
    A.AreaType = static_cast<std::uint8_t>(Type);
    Q.push_back(A);
  }
  auto Get = [&](std::u16string Name, std::uint16_t Size, bool NullData = false) {
    EntryQuery G;
    G.IsGet = true;
    G.Get.Name = std::move(Name);
    G.Get.DataSize = Size;
    G.Get.NullData = NullData;
    Q.push_back(G);
  };
  // The same name is asked twice, first with NullData and a size of 0, then with room for 2 bytes,
  // so both forms of the call are in each entry seed.
  Get(u"BootTimeout", 0, true);
  Get(u"BootTimeout", 2);
  Get(u"SafeMode", 1);
  Get(u"Language", 64);
  return Q;
}

// Matches on the exact size, not on the nearest window that fits; an image of another size gets
// the literal fallback index, which therefore depends on the order of kEntryWindowSizes.
std::uint8_t WindowIndexFor(std::size_t Size) {
  for (std::uint8_t I = 0; I < std::size(kEntryWindowSizes); ++I) {
    if (kEntryWindowSizes[I] == Size) {
      return I;
    }
  }
  return 5;
}

// The image's table bytes after "_FLASH_MAP", as far as the image holds them; empty without one.
Bytes TableOf(const Bytes &Image) {
  auto Table =
      std::search(Image.begin(), Image.end(), FLASH_MAP_SIGNATURE, &FLASH_MAP_SIGNATURE[FLASH_MAP_SIGNATURE_SIZE]);
  // std::search returns the end when nothing matches, so this one test covers both a missing
  // signature and one with fewer than 12 bytes left: 10 of signature and 2 of count, which the
  // next step reads.
  if (Image.end() - Table < 12) {
    return {};
  }
  const std::size_t Count = Table[10] | (Table[11] << 8);
  // The result starts at the count, so it is 2 bytes plus 36 per entry: a count of 3 gives 110
  // bytes. The cap keeps a count larger than the image can hold from reading past its end.
  const auto Length = static_cast<std::ptrdiff_t>(std::min<std::size_t>(2 + 36 * Count, Image.end() - Table - 10));
  return Bytes(Table + 10, Table + 10 + Length);
}

// Appends five seeds for an image without a table, six with one, and seven when the image is also
// as large as the last entry window. The first leaves the image as it is; the others vary
// placement, heap, faults and the choice of boot volume.
void EntrySeeds(const FlashImage &F, std::vector<Seed> &Out) {
  EntryInput P;
  P.WindowIndex = WindowIndexFor(F.Image.size());
  // Zero first and last bytes are taken as the sign of an image erased to zero. The empty test has
  // to come first, as front() and back() need at least one byte.
  P.ZeroFill = !F.Image.empty() && F.Image.back() == 0x00 && F.Image.front() == 0x00;
  P.BootFv = BootFvChoice::Raw;
  P.BootFvValue = F.BootFv;
  P.Queries = StandardQueries();
  Out.push_back({F.Name, EncodeEntryInput(P, F.Image)});

  // The variants place the image's own table below the boot volume, so that
  // their mutations seldom scan the window; the scan's own images keep the
  // table where the image has it.
  EntryInput Placed = P;
  Placed.Table = TableOf(F.Image);
  if (!Placed.Table.empty() && F.Name.find("raw-scan") == std::string::npos) {
    Placed.Place = TablePlace::BelowBoot;
  }

  EntryInput Faulty = Placed;
  // These faults carry higher call numbers than the single one in the next variant (CreateHob 3
  // against 2), so the two stop the run at different points.
  Faulty.Faults = {{FaultService::CreateHob, 3, 0}, {FaultService::InstallPpi, 2, 1}};
  Out.push_back({F.Name + "-faults", EncodeEntryInput(Faulty, F.Image)});

  // The second HOB (the store area's in the workload plan) fails: the conversion
  // stops before the main area, whose volume is still checked.
  EntryInput AreaLost = Placed;
  AreaLost.Faults = {{FaultService::CreateHob, 2, 0}};
  Out.push_back({F.Name + "-area-hob-lost", EncodeEntryInput(AreaLost, F.Image)});

  // Starts from Placed and not from Faulty, so this variant runs without the faults above and
  // shows the effect of the heap and HOB settings alone.
  EntryInput Tight = Placed;
  Tight.SmallHeap = true;
  Tight.RoundHobLengths = true;
  Tight.HobFill = 0x00;
  Tight.BootFv = BootFvChoice::HighestVolume;
  Out.push_back({F.Name + "-tight", EncodeEntryInput(Tight, F.Image)});

  if (!Placed.Table.empty()) {
    EntryInput Raw = Placed;
    Raw.Place = TablePlace::Raw;
    Raw.PlaceValue = 3;
    Out.push_back({F.Name + "-placed-raw", EncodeEntryInput(Raw, F.Image)});
    // The fixed-volume placement is seeded just for images that fill the last window listed; the
    // raw placement above is seeded for any image with a table.
    if (F.Image.size() == kEntryWindowSizes[std::size(kEntryWindowSizes) - 1]) {
      EntryInput Fixed = Placed;
      Fixed.Place = TablePlace::FixedVolume;
      Out.push_back({F.Name + "-placed-fixed", EncodeEntryInput(Fixed, F.Image)});
    }
  }

  // Copied from P rather than Placed, so no separate table is supplied and the image's own one
  // stays where it lies.
  EntryInput NoBoot = P;
  NoBoot.BootFv = BootFvChoice::Fails;
  NoBoot.RecoveryAlready = true;
  NoBoot.Faults = {{FaultService::SetBootMode, 1, 2}, {FaultService::AllocatePool, 1, 0}};
  Out.push_back({F.Name + "-no-boot-volume", EncodeEntryInput(NoBoot, F.Image)});
}

// The image's table with what lies around it: the top of the image (as much
// as the largest publication window holds) and its table where the image has
// it, then against the top, with faults and with a tight heap.
void PublishSeeds(const FlashImage &F, std::vector<Seed> &Out) {
  auto Table =
      std::search(F.Image.begin(), F.Image.end(), FLASH_MAP_SIGNATURE, &FLASH_MAP_SIGNATURE[FLASH_MAP_SIGNATURE_SIZE]);
  // An image without a complete signature and count gives no publish seeds. An empty image also
  // leaves here, which is what makes the front() and back() calls below valid.
  if (F.Image.end() - Table < 12) {
    return;
  }
  std::uint8_t Window = 0;
  // Takes the first window that holds the whole image, or the last one when none does. This relies
  // on the sizes being in ascending order.
  while (Window + 1u < std::size(kPublishWindowSizes) && kPublishWindowSizes[Window] < F.Image.size()) {
    ++Window;
  }
  const std::size_t Size = std::min<std::size_t>(kPublishWindowSizes[Window], F.Image.size());
  const std::span<const std::uint8_t> Top(F.Image.data() + (F.Image.size() - Size), Size);
  const std::size_t Count = Table[10] | (Table[11] << 8);
  // Unlike TableOf, this keeps the signature, hence 12 and not 2: two entries give 12 + 72 = 84
  // bytes, again capped at the image's end.
  const auto Length = static_cast<std::ptrdiff_t>(std::min<std::size_t>(12 + 36 * Count, F.Image.end() - Table));
  PublishInput P;
  P.WindowIndex = Window;
  P.ZeroFill = F.Image.back() == 0x00 && F.Image.front() == 0x00;
  P.Table.assign(Table, Table + Length);
  const std::size_t At = static_cast<std::size_t>(Table - F.Image.begin());
  // Rebases the table's offset from the whole image to the tail kept in Top. With a 0x20000 image
  // and a 0x10000 tail, a table at 0x18000 becomes 0x8000; one at 0x8000 lies below the tail and
  // gets 0.
  P.TableOffset = static_cast<std::uint32_t>(At >= F.Image.size() - Size ? At - (F.Image.size() - Size) : 0);
  P.AreaQueries = {0, 1, 2, 0xFE};
  Out.push_back({F.Name, EncodePublishInput(P, Top)});
  PublishInput Top1 = P;
  Top1.AgainstTop = true;
  Top1.Faults = {{FaultService::CreateHob, 2, 0}, {FaultService::SetBootMode, 1, 3}};
  Out.push_back({F.Name + "-against-top-faults", EncodePublishInput(Top1, Top)});
  // Copied from P, so AgainstTop keeps its default and the fault list replaces nothing inherited
  // from Top1.
  PublishInput Tight = P;
  Tight.SmallHeap = true;
  Tight.RoundHobLengths = true;
  Tight.HobFill = 0;
  Tight.Faults = {{FaultService::CreateHob, 1, 3}, {FaultService::InstallPpi, 1, 1}};
  Out.push_back({F.Name + "-tight", EncodePublishInput(Tight, Top)});
}

// A 128 KiB part: the boot volume in the top 64 KiB, the flash-map volume below.
FlashImage TinyPart() {
  image::Image I(0x20000);
  // The two entries describe regions that are filled separately below, so their addresses must
  // agree with the Place call and with Boot's base and length.
  std::vector<image::FlashMapEntry> E = {
      {gConfigStoreAreaGuid, FLASH_MAP_KIND_AREA, 2, 0xFFFEF000, 0x1000},
      {{}, FLASH_MAP_KIND_HOB, FLASH_AREA_TYPE_MAIN, 0xFFFF0000, 0x10000},
  };
  I.Place(0xFFFEF000, workload::PrimaryStore());
  FfsFile Map;
  Map.Name = gFlashMapFileGuid;
  Map.Sections = {Section{EFI_SECTION_RAW, workload::FallbackStore()},
                  Section{EFI_SECTION_RAW, image::FlashMapTable(E)}};
  Volume V;
  V.Base = 0xFFFE0000;
  // 0xFFFE0000 + 0xF000 is 0xFFFEF000, where the primary store begins; the store's 0x1000 bytes
  // then reach 0xFFFF0000, where Boot begins. The three regions fill the part without gap or
  // overlap, so changing one length means moving the others.
  V.Length = 0xF000;
  V.Files = {Map};
  I.AddVolume(V);
  Volume Boot;
  Boot.Base = 0xFFFF0000;
  Boot.Length = 0x10000;
  FfsFile F;
  F.Name = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
  F.Body = Bytes(40, 0x90);
  Boot.Files = {F};
  I.AddVolume(Boot);
  return {"tiny-part", I.Build(), 0xFFFF0000};
}

// Volumes on their own, for the walk.
struct VolumeCase {
  std::string Name;
  Volume V;
};

// Passes the bytes as the file's Body rather than as Sections, which lets a case choose the exact
// offset of the table within the file.
FfsFile MapFile(Bytes Body) {
  FfsFile F;
  F.Name = gFlashMapFileGuid;
  F.Body = std::move(Body);
  return F;
}

// Tag goes into both ends of the GUID and fills the body, so files with different tags differ in
// name and content. The cases below use each tag from 1 to 10 once.
FfsFile Plain(std::uint8_t Tag, std::size_t Length = 40) {
  FfsFile F;
  F.Name = {0xfeed0000u + Tag, 0, 0, {1, 2, 3, 4, 5, 6, 7, Tag}};
  F.Body = Bytes(Length, Tag);
  return F;
}

// Surrounds a one-entry table with zero bytes; Before sets the table's offset in the body, and
// After the slack behind it.
Bytes TableBody(std::size_t Before, std::size_t After) {
  Bytes B(Before, 0x00);
  auto T = image::FlashMapTable({{{}, 0, 1, 0xFFF00000, 0x1000}});
  B.insert(B.end(), T.begin(), T.end());
  B.resize(B.size() + After, 0x00);
  return B;
}

// Each case damages or stretches one property of a volume, and its name becomes the prefix of the
// three seeds that VolumeSeeds makes of it.
std::vector<VolumeCase> VolumeCases() {
  std::vector<VolumeCase> C;
  auto Base = [](std::uint32_t Length = 0x10000) {
    Volume V;
    // The volume ends exactly at the top of the flash window, which matches the image of the same
    // length that SeedsFor builds around it.
    V.Base = static_cast<std::uint32_t>(FLASH_WINDOW_END - Length);
    V.Length = Length;
    return V;
  };
  {
    Volume V = Base();
    // Three leading bytes put the table at an odd offset, and the plain files on both sides make
    // the walk step over a neighbour before and after it.
    V.Files = {Plain(1), MapFile(TableBody(3, 0)), Plain(2)};
    C.push_back({"odd-table", V});
  }
  {
    Volume V = Base();
    V.Files = {MapFile(TableBody(0, 0))};
    V.Files[0].Body->resize(V.Files[0].Body->size() - 5);  // the table runs past the file's end
    C.push_back({"overhanging-table", V});
  }
  {
    Volume V = Base();
    FfsFile Deleted = MapFile(TableBody(0, 4));
    Deleted.State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | EFI_FILE_DELETED;
    Deleted.BadHeaderChecksum = true;
    FfsFile Invalid = MapFile(TableBody(0, 4));
    // With erase polarity 1 the state byte is stored inverted, so 0xDF reads as 0x20, the
    // header-invalid bit by itself.
    Invalid.RawState = 0xDF;
    FfsFile Marked = MapFile(TableBody(8, 4));
    Marked.State =
        EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | EFI_FILE_MARKED_FOR_UPDATE;
    V.Files = {Deleted, Invalid, Marked};
    C.push_back({"deleted-invalid-marked", V});
  }
  {
    Volume V = Base();
    FfsFile A = Plain(3);
    // Inverted, 0xF8 reads as 0x07 (construction, header valid, data valid), a normal complete
    // file, while 0xFB below reads as 0x04, data valid without the two earlier bits.
    A.RawState = 0xF8;
    FfsFile B = Plain(4);
    B.RawState = 0xFB;
    FfsFile D = Plain(5);
    D.RawState = 0xFD;  // header valid only: corrupted
    V.Files = {A, B, D};
    C.push_back({"raw-states", V});
  }
  {
    Volume V = Base();
    V.ErasePolarity = false;
    V.ExtHeader = true;
    // 27 is no multiple of 8, so the end of the extension header has to be rounded up to find the
    // first file: a header at 0x48 ends at 0x63 and the files start at 0x68.
    V.ExtHeaderSize = 27;
    V.Files = {Plain(6), MapFile(TableBody(1, 1))};
    C.push_back({"polarity-0-ext-header", V});
  }
  {
    Volume V = Base(0x20000);
    FfsFile Large;
    Large.Name = gFlashMapFileGuid;
    // The body is far below the 24-bit size limit, so it is this flag and not the size that calls
    // for the large header.
    Large.LargeFile = true;
    Large.Sections = {Section{EFI_SECTION_RAW, TableBody(100, 0), true}};
    V.Files = {Large};
    C.push_back({"large-file", V});
  }
  {
    Volume V = Base();
    FfsFile Zero = Plain(7);
    // A walk that advances by the stored size would stay on this file; the plain file before it
    // shows that the walk got this far.
    Zero.SizeOverride = 0;
    V.Files = {Plain(8), Zero};
    C.push_back({"zero-size-file", V});
  }
  {
    Volume V = Base();
    FfsFile Short = MapFile(Bytes(8, 0));
    Short.SizeOverride = 10;  // smaller than its own header
    V.Files = {Short};
    C.push_back({"short-flash-map-file", V});
  }
  {
    Volume V = Base();
    // Both files carry the flash-map name but the first holds no table, so a search that stops at
    // the first name match finds nothing.
    V.Files = {MapFile(Bytes(64, 0x11)), MapFile(TableBody(0, 0))};
    C.push_back({"two-flash-map-files", V});
  }
  {
    Volume V = Base();
    // 0x88 is the 0x48-byte volume header plus the first file's 24-byte header and 40-byte body.
    // This file starts there, and its header and body end at 0xFFE8, 24 bytes below the volume's
    // end.
    FfsFile Last = Plain(9, 0x10000 - 0x88 - 24 - 24);  // leaves exactly one header of room
    V.Files = {Plain(10), Last};
    C.push_back({"full-volume", V});
  }
  return C;
}

// Makes three seeds from one volume. P is changed in place between them, so the header-only seed
// also inherits the placement against the top. L.Base must not lie below ImageBase, or the offset
// wraps.
void VolumeSeeds(const std::string &Name, std::span<const std::uint8_t> Image, std::uint32_t ImageBase,
                 const image::VolumeLayout &L, std::vector<Seed> &Out) {
  std::uint64_t Offset = L.Base - static_cast<std::uint64_t>(ImageBase);
  std::uint64_t Length = std::min<std::uint64_t>(L.Length, Image.size() - Offset);
  // The bytes up to the free space and a little of it: the rest is erased.
  std::uint64_t Used = std::min<std::uint64_t>(Length, L.FreeSpace - L.Base + 64);
  Used = std::min<std::uint64_t>(Used, kVolumeWindowSizes[std::size(kVolumeWindowSizes) - 1]);
  auto Bytes = Image.subspan(Offset, Used);
  std::uint8_t Window = 0;
  // The window is chosen by the volume's declared length, not by the shorter run of bytes stored
  // in the input.
  while (Window + 1u < std::size(kVolumeWindowSizes) && kVolumeWindowSizes[Window] < L.Length) {
    ++Window;
  }
  VolumeInput P;
  P.WindowIndex = Window;
  // Used normally reaches a little into the free space, so its last byte shows the erased value.
  P.ZeroFill = !Bytes.empty() && Image[Offset + Used - 1] == 0x00;
  P.Place = VolumePlace::WindowBase;
  P.Length = VolumeLengthChoice::FvLength;
  Out.push_back({Name, EncodeVolumeInput(P, Bytes)});
  P.Place = VolumePlace::AgainstTop;
  P.Length = VolumeLengthChoice::InputBytes;
  Out.push_back({Name + "-against-top", EncodeVolumeInput(P, Bytes)});
  P.Length = VolumeLengthChoice::Raw;
  // 0x48 for the volume header and 24 for one file header, 96 bytes in all, so the length ends
  // before the first file's body.
  P.RawLength = 0x48 + 24;
  Out.push_back({Name + "-header-only", EncodeVolumeInput(P, Bytes)});
}

// Primary is the number of leading bytes of Store that form the primary store; 0 means a single
// store that is looked up directly. A split store gives one seed, a single store three.
void StoreSeed(const std::string &Name, const Bytes &Store, std::vector<Seed> &Out, std::uint16_t Primary = 0) {
  StoreInput P;
  auto Look = [](NameChoice N, std::uint8_t Pick, std::uint16_t Size, GuidChoice G = GuidChoice::Vendor) {
    StoreLookup L;
    L.Name = N;
    L.Pick = Pick;
    L.DataSize = Size;
    L.Guid = G;
    return L;
  };
  // Picks 0 to 3 name different records, with sizes from 0 to 4096 so that both too small and
  // ample buffers occur.
  P.Lookups = {Look(NameChoice::FromStore, 0, 64), Look(NameChoice::FromStore, 1, 0),
               Look(NameChoice::FromStore, 2, 4096, GuidChoice::FromStore), Look(NameChoice::FromStore, 3, 2)};
  StoreLookup Literal = Look(NameChoice::Literal, 0, 16);
  Literal.Literal = u"BootTimeout";
  P.Lookups.push_back(Literal);
  StoreLookup NullData = Look(NameChoice::FromStore, 0, 8);
  NullData.NullData = true;
  P.Lookups.push_back(NullData);
  if (Primary != 0) {
    P.ThroughPpi = true;
    P.PrimaryBytes = Primary;
  }
  Out.push_back({Name, EncodeStoreInput(P, Store)});
  if (Primary == 0) {
    StoreInput Faulty = P;
    Faulty.PoolFaults = {3, 6};
    Out.push_back({Name + "-pool-faults", EncodeStoreInput(Faulty, Store)});
    StoreInput Low = P;
    Low.AgainstTop = false;
    Low.Size = StoreSizeChoice::ToTop;
    Out.push_back({Name + "-to-top", EncodeStoreInput(Low, Store)});
  }
}

// Lets a case override just the fields it needs: Knobs({}, 0, {}, 0x1000) sets a false DataLength
// and leaves Type and Size empty.
image::StoreRecordKnobs Knobs(std::optional<std::uint8_t> Type, std::uint32_t Attributes = 0,
                              std::optional<std::uint16_t> Size = {}, std::optional<std::uint32_t> DataLength = {}) {
  image::StoreRecordKnobs K;
  K.Type = Type;
  K.Attributes = Attributes;
  K.Size = Size;
  K.DataLength = DataLength;
  return K;
}

// The order matters, as SeedsFor takes entry 6, zero-size-record, by its index. Add new cases
// behind that one, or change the index with them.
std::vector<std::pair<std::string, Bytes>> StoreCases() {
  using image::ConfigStoreWriter;
  std::vector<std::pair<std::string, Bytes>> C;
  C.push_back({"primary", workload::PrimaryStore()});
  C.push_back({"fallback", workload::FallbackStore()});
  C.push_back({"filled-1k-8", workload::FilledStore(0x400, 8, u"Value")});
  C.push_back({"filled-4k-64", workload::FilledStore(0x1000, 64, u"Value")});
  {
    ConfigStoreWriter W;
    W.Value(0, 0, {1, 2, 3});  // before its GUID and name
    W.Record(0x51, Bytes(12, 0));
    W.Record(0x59, Bytes(12, 0));
    W.Record(0x01, Bytes(12, 0));
    W.Record(0x40, Bytes(8, 0));  // live, kind 0
    W.Guid(0, gConfigVendorGuid, Knobs(0xC9));
    W.Name(0, u"Mixed");
    W.Value(0, 0, {9, 9}, 0, Knobs(0x53, 0x10000000));
    // One value for each nonzero scale code. StoreRecords reads their units as 16, 256 and 4096
    // bytes, so the 20 bytes of Scaled3 still take up more than 4 KiB.
    W.Name(1, u"Scaled1").Value(0, 1, Bytes(30, 1), 1);
    W.Name(2, u"Scaled2").Value(0, 2, Bytes(300, 2), 2);
    W.Name(3, u"Scaled3").Value(0, 3, Bytes(20, 3), 3);
    W.Value(0, 1, {7});  // a duplicate pair: the earlier answers
    C.push_back({"every-record-type", W.Finish()});
  }
  {
    ConfigStoreWriter W;
    W.Guid(0xFFFF, gConfigVendorGuid).Guid(0, gConfigVendorGuid);
    // Two near misses come before the real name: one differs in the case of its first letter, the
    // other lacks the last one. The value belongs to index 2, so a loose comparison picks a name
    // without a value.
    W.Name(0, u"bootTimeout").Name(1, u"BootTimeou").Name(2, u"BootTimeout");
    W.Value(0, 2, {1});
    C.push_back({"index-none-and-near-names", W.Finish()});
  }
  {
    ConfigStoreWriter W;
    W.Guid(0, gConfigVendorGuid);
    W.Record(0x59, {}, 0);  // skipped by 4 whatever its Size
    W.Name(0, u"AfterShort").Value(0, 0, {5});
    W.Record(0x42, {}, 0);  // Size 0: the parse fails
    C.push_back({"zero-size-record", W.Finish()});
  }
  {
    ConfigStoreWriter W;
    W.HeaderLength(0x400);
    C.push_back({"header-past-end", W.Finish(false)});
  }
  {
    ConfigStoreWriter W;
    C.push_back({"empty", W.Finish()});
  }
  {
    ConfigStoreWriter W;
    W.Guid(0, gConfigVendorGuid).Name(0, u"Long");
    W.Value(0, 0, Bytes(40, 4), 1, Knobs({}, 0, {}, 0x1000));  // DataLength beyond the record
    // A Size of 10 leaves 4 bytes after the 6-byte record header, which is two characters and no
    // terminator.
    W.Name(1, u"Unterminated", Knobs({}, 0, 10));
    C.push_back({"unsound-records", W.Finish(false)});
  }
  return C;
}

EditFile SeedFile(std::uint8_t Kind, std::uint8_t Name, std::size_t Size, std::uint8_t Attributes = 0) {
  EditFile F;
  F.Kind = Kind;
  F.Name = Name;
  F.Attributes = Attributes;
  // The sum is cut to its low byte: Name 1 gives 31, 38, 45 and so on, and Name 9 starts at 279 -
  // 256 = 23. Different small names thus give visibly different contents.
  for (std::size_t I = 0; I < Size; ++I) F.Data.push_back(static_cast<std::uint8_t>(Name * 31 + I * 7));
  return F;
}

// Images built like OVMF's: FVMAIN_COMPACT in flash holding an LZMA section
// with PEIFV (an apriori file, PEIMs) and a second volume; nested two deep;
// plain volume image sections; pad files; erase polarity 0; a volume too
// full for the new file. Each with the commands aimed at every volume.
void EditSeeds(std::vector<Seed> &Out) {
  struct Shape {
    const char *Name;
    EditInput In;
  };
  std::vector<Shape> Shapes;
  EditInput Ovmf;
  // Depth counts the nested levels, so 1 uses Levels[0] and Levels[1]; Deep below sets 2 and must
  // fill Levels[2] as well.
  Ovmf.Depth = 1;
  Ovmf.Apriori = true;
  Ovmf.InsertApriori = true;
  Ovmf.Levels[0] = {.Units = 4, .Files = {SeedFile(1, 1, 0x40)}};
  Ovmf.Levels[1] = {.Sibling = true,
                    .Units = 2,
                    .ImageFileAt = 1,
                    .Files = {SeedFile(2, 1, 0x80, FFS_ATTRIB_CHECKSUM), SeedFile(2, 2, 0x100), SeedFile(0, 3, 0x20)}};
  Ovmf.New = SeedFile(2, 9, 0xC0, FFS_ATTRIB_CHECKSUM);
  Shapes.push_back({"ovmf-like", Ovmf});
  EditInput Deep = Ovmf;
  Deep.Depth = 2;
  Deep.Levels[2] = {.Units = 1, .Files = {SeedFile(0, 1, 0x30), SeedFile(4, 2, 0x18), SeedFile(1, 3, 0x50)}};
  Shapes.push_back({"two-deep", Deep});
  // This local hides the function Plain for the rest of EditSeeds. It has more Units at the outer
  // level than Deep, 6 against 4, as the nested volumes now lie there uncompressed.
  EditInput Plain = Deep;
  Plain.Levels[0].Compressed = false;
  Plain.Levels[1].Compressed = false;
  Plain.Levels[0].Units = 6;
  Shapes.push_back({"plain-sections", Plain});
  EditInput Mixed = Deep;
  Mixed.Levels[1].Compressed = false;
  Mixed.Levels[0].ZeroPolarity = true;
  Mixed.Levels[2].ZeroPolarity = true;
  Mixed.ReplaceWithin = true;
  Shapes.push_back({"mixed-polarity", Mixed});
  EditInput Pads;
  Pads.Depth = 0;
  Pads.Levels[0] = {
      .Units = 0, .Files = {SeedFile(0, 1, 0x100), SeedFile(4, 2, 0x200), SeedFile(2, 3, 0x40), SeedFile(4, 4, 0x80)}};
  // The new file shares the number 3 with a file already in the volume, so its name is not new
  // there.
  Pads.New = SeedFile(1, 3, 0x60);
  Pads.NewTakesLevel = true;
  Shapes.push_back({"pad-files", Pads});
  EditInput Full = Ovmf;
  Full.Levels[1].Units = 0;
  // Four files of 0x3C0 bytes hold 0xF00 bytes of data; the new file would bring that to 0x12C0,
  // more than 4 KiB even before headers.
  Full.Levels[1].Files = {SeedFile(1, 1, 0x3C0), SeedFile(1, 2, 0x3C0), SeedFile(1, 3, 0x3C0), SeedFile(1, 4, 0x3C0)};
  Full.New = SeedFile(1, 9, 0x3C0);
  Shapes.push_back({"full", Full});
  EditInput Damaged = Deep;
  Damaged.Patches = {{1, 0x20, 0x00}, {2, 0x60, 0x5A}, {0, 0x30, 0x12}};
  Shapes.push_back({"damaged", Damaged});
  // Seven shapes with four targets each give 28 seeds. The shape is edited in place, which works
  // because both fields are set again on every pass.
  for (Shape &S : Shapes) {
    for (std::uint8_t Target = 0; Target < 4; ++Target) {
      S.In.Target = Target;
      S.In.Replaced = Target;
      Out.push_back({std::string(S.Name) + "-" + std::to_string(Target), EncodeEditInput(S.In)});
    }
  }
}

}  // namespace

std::vector<Seed> SeedsFor(std::string_view Target, const std::filesystem::path &SampleLayout) {
  std::vector<Seed> Out;
  std::vector<FlashImage> Images = workload::AllImages();
  Images.push_back(TinyPart());
  std::error_code Ignored;
  // The error_code overload turns a failed file lookup into a plain false, so an unreachable path
  // drops the sample instead of throwing.
  if (!SampleLayout.empty() && std::filesystem::exists(SampleLayout, Ignored)) {
    auto Sample = layout::BuildLayoutFile(SampleLayout);
    // The boot volume's address is written here and not read from the layout, so it has to follow
    // the sample layout if that volume moves.
    Images.push_back({"sample", Sample.Build(), 0xFFFE0000});
  }

  if (Target == "fuzz_entry") {
    for (auto &F : Images) {
      EntrySeeds(F, Out);
    }
  } else if (Target == "fuzz_fv_walk") {
    for (auto &F : Images) {
      std::uint32_t Base = static_cast<std::uint32_t>(FLASH_WINDOW_END - F.Image.size());
      // Rebuilding the image's volumes would need its plan; read them from the image instead.
      for (std::uint64_t A = Base; A < FLASH_WINDOW_END; A += 0x10000) {
        std::uint64_t Off = A - Base;
        std::uint32_t Sig;
        std::memcpy(&Sig, F.Image.data() + Off + 0x28, 4);
        if (Sig != EFI_FVH_SIGNATURE) {
          continue;
        }
        image::VolumeLayout L;
        L.Base = static_cast<std::uint32_t>(A);
        std::memcpy(&L.Length, F.Image.data() + Off + 0x20, 8);
        // Up to the first long erased run: enough for the files.
        std::uint64_t End = Off, Erased = 0;
        // Byte 0x2D holds bits 8 to 15 of the volume's attributes, and 0x08 in it is the
        // erase-polarity bit 0x800.
        std::uint8_t E = F.Image[Off + 0x2C + 1] & 0x08 ? 0xFF : 0x00;
        // Stops after 256 erased bytes in a row. If the last file ends at offset 0x1000 with a
        // byte that is not erased, End becomes 0x1100. A run that long inside a file ends the scan
        // early.
        while (End < F.Image.size() && End - Off < L.Length && Erased < 256) {
          Erased = F.Image[End] == E ? Erased + 1 : 0;
          ++End;
        }
        L.FreeSpace = static_cast<std::uint32_t>(Base + End);
        VolumeSeeds(F.Name + "-" + std::to_string((A - Base) >> 16), F.Image, Base, L, Out);
      }
    }
    for (auto &C : VolumeCases()) {
      image::Image I(static_cast<std::uint32_t>(C.V.Length));
      auto L = I.AddVolume(C.V);
      VolumeSeeds(C.Name, I.Build(), I.Base(), L, Out);
    }
  } else if (Target == "fuzz_edit") {
    EditSeeds(Out);
  } else if (Target == "fuzz_publish") {
    for (auto &F : Images) {
      PublishSeeds(F, Out);
    }
  } else if (Target == "fuzz_config_store") {
    auto Cases = StoreCases();
    for (auto &[Name, Store] : Cases) {
      StoreSeed(Name, Store, Out);
    }
    Bytes Both = workload::PrimaryStore();
    auto Fallback = workload::FallbackStore();
    // Taken before the fallback is appended, since Both.size() would then cover both stores. The
    // value has 16 bits, so the primary store must stay below 64 KiB.
    auto Split = static_cast<std::uint16_t>(Both.size());
    Both.insert(Both.end(), Fallback.begin(), Fallback.end());
    StoreSeed("ppi-primary-fallback", Both, Out, Split);
    Bytes Broken = Cases[6].second;  // a primary store that fails to open
    auto BrokenSplit = static_cast<std::uint16_t>(Broken.size());
    Broken.insert(Broken.end(), Fallback.begin(), Fallback.end());
    StoreSeed("ppi-broken-primary", Broken, Out, BrokenSplit);
  }
  return Out;
}

}  // namespace portolan::fuzz
