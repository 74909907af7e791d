// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigStoreReader.h"
#include "image/ConfigStoreWriter.h"
#include "image/ImageBuilder.h"
#include "platform/host/HostPlatform.h"
#include "review/ImageBytes.h"
#include "review/Review.h"
#include "fixtures/Harness.h"

namespace {

using portolan::host::Service;
using portolan::host::StatusHex;
using portolan::image::Bytes;
using portolan::image::ConfigStoreWriter;
using portolan::image::StoreRecordKnobs;
using portolan::test::Harness;

// Both sides pass through StatusHex before they are compared, so a mismatch prints in that form
// and not as a bare integer.
#define EXPECT_STATUS(Actual, Expected) EXPECT_EQ(StatusHex(Actual), StatusHex(Expected))
#define ASSERT_STATUS(Actual, Expected) ASSERT_EQ(StatusHex(Actual), StatusHex(Expected))

constexpr std::uint32_t kWindowSize = 0x10000;
// Needs 64 bits: the address just past the window does not fit in 32, while a base computed by
// subtracting a store's length from it does, as long as the store is not empty.
constexpr std::uint64_t kFourGiB = 0x100000000ULL;
constexpr EFI_GUID kOtherGuid = {0x9a0b1c2d, 0x3e4f, 0x4051, {0x86, 0x27, 0x38, 0x49, 0x5a, 0x6b, 0x7c, 0x8d}};

// The values wrap after 255, so Ramp(4092) runs 1 to 255, then 0, 1 and so on. Neighbouring bytes
// differ, which makes a copy shifted by one show up as wrong data.
Bytes Ramp(std::size_t Length, std::uint8_t First = 1) {
  Bytes Data(Length);
  std::iota(Data.begin(), Data.end(), First);
  return Data;
}

// A store in flash: by default its region is its bytes, laid so that the last
// byte is the window's last, and a read past the region's end hits the guard page.
struct Region {
  Bytes Store;
  // A smaller Size cuts the region short inside its bytes; a larger one makes it claim addresses
  // past 4 GiB.
  std::optional<std::uint32_t> Size;  // instead of the store's length
  std::optional<std::uint32_t> Base;  // instead of 4 GiB - the store's length
};

// DataSize is what the call left behind. Data is cut to that length only on success; after a
// failure it is still the whole buffer as it was passed in.
struct Answer {
  EFI_STATUS Status;
  UINT32 DataSize;
  Bytes Data;
};

struct ListCounts {
  std::size_t Guids, Names, Values;
  // EXPECT_EQ needs this comparison, and googletest finds the PrintTo below by argument type to
  // print a mismatch in words.
  bool operator==(const ListCounts &) const = default;
};

void PrintTo(const ListCounts &C, std::ostream *Os) {
  *Os << "{" << C.Guids << " GUID, " << C.Names << " name, " << C.Values << " value}";
}

// The record copies of a list, walking forward; every back link must mirror it.
// Links are copied out before comparing: in 4-byte aligned pool they are
// packed fields, which a reference must not bind to.
std::vector<const UINT8 *> ListRecords(const STORE_LIST_LINK *Head) {
  std::vector<const UINT8 *> Records;
  const STORE_LIST_LINK *Previous = Head;
  for (const STORE_LIST_LINK *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    // Back and Previous are plain pointer copies, so EXPECT_EQ binds its references to aligned
    // locals and not to the fields of the node.
    const STORE_LIST_LINK *Back = Link->BackLink;
    EXPECT_EQ(Back, Previous) << "back link of node " << Records.size();
    // The cast from link to node holds only while the link is the first member of STORE_LIST_NODE.
    const VOID *Record = reinterpret_cast<const STORE_LIST_NODE *>(Link)->Record;
    Records.push_back(static_cast<const UINT8 *>(Record));
    Previous = Link;
    // A list whose forward links loop without reaching the head would hang the test, so the walk
    // gives up here with a failure and the caller gets the records gathered so far.
    if (Records.size() > 100000) {
      ADD_FAILURE() << "list does not come back to its head";
      break;
    }
  }
  // In an empty list the loop never runs and Previous is still the head, so this also checks that
  // an empty head points back to itself.
  const STORE_LIST_LINK *Last = Head->BackLink;
  EXPECT_EQ(Last, Previous) << "head's back link is not the last node";
  return Records;
}

// Counting walks each list through ListRecords, so every use of this also checks the links in both
// directions.
ListCounts CountsOf(CONFIG_STORE *Store) {
  return {ListRecords(&Store->GuidList).size(), ListRecords(&Store->NameList).size(),
          ListRecords(&Store->ValueList).size()};
}

// One report of ObserveConfigStore.
struct Met {
  CONFIG_STORE_EVENT Event;
  // Counted from the region's base, not from 4 GiB or the image's start.
  UINT64 Offset;
  UINT8 Type;
  // Zero in reports that concern no record, and in those made before a record's length could be
  // worked out.
  UINT32 Length;
  bool operator==(const Met &) const = default;
};

void PrintTo(const Met &M, std::ostream *Os) {
  *Os << "{event " << M.Event << " at +" << std::hex << M.Offset << ", Type " << unsigned(M.Type) << std::dec << ", "
      << M.Length << " bytes}";
}

// The lambda captures nothing, so it can convert to a plain callback pointer; the vector travels
// through Context instead. Events come back in the order they were reported, including those
// before a failing end.
std::vector<Met> Observe(UINT32 Base, UINT32 Size, EFI_STATUS *Status) {
  std::vector<Met> Events;
  *Status = ObserveConfigStore(
      Base, Size,
      [](VOID *Context, CONFIG_STORE_EVENT Event, UINT64 Offset, UINT8 Type, UINT32 Length) {
        static_cast<std::vector<Met> *>(Context)->push_back(Met{Event, Offset, Type, Length});
      },
      &Events);
  return Events;
}

// Load may be called again within a test, which the table-driven tests do for each case. It
// replaces the image and the harness but leaves Store alone, so Open has to follow before Store is
// used again.
class ConfigStoreReader : public ::testing::Test {
 protected:
  // Builds a window holding the region's store, and starts a Foundation.
  void Load(const Region &R) {
    // A store of 0x40 bytes gets base 0xFFFFFFC0, so its last byte is at 0xFFFFFFFF. An empty
    // store would come out at base 0, so a region without bytes has to name its own Base.
    Base = R.Base.value_or(static_cast<std::uint32_t>(kFourGiB - R.Store.size()));
    Size = R.Size.value_or(static_cast<std::uint32_t>(R.Store.size()));
    portolan::image::Image Img(kWindowSize);
    if (!R.Store.empty()) {
      std::uint32_t At = R.Base.value_or(Base);
      // Bytes are placed only if they fit the window whole; otherwise the region points at flash
      // that does not hold them, which the below-window case relies on. The lower bound is tested
      // first because the unsigned subtraction after it would wrap for an address under the
      // window.
      if (At >= Img.Base() && At - Img.Base() + R.Store.size() <= kWindowSize) {
        Img.Place(At, R.Store);
      }
    }
    // Kept as a member so that tests can compare pool copies with the bytes they were made from.
    Image = Img.Build();
    H = std::make_unique<Harness>(Image);
  }

  void Load(const ConfigStoreWriter &W) { Load(Region{W.Finish()}); }

  EFI_STATUS Open() {
    // The address of Sentinel marks Store as not yet written. It is not a store and must never be
    // followed; a failed open has to leave exactly this pointer behind.
    Store = reinterpret_cast<CONFIG_STORE *>(&Sentinel);
    return OpenConfigStore(Base, Size, &Store);
  }

  // DataSize is a by-value parameter that serves as the in and out argument of the call, so the
  // Answer carries the updated size. The default of 0x2000 is larger than the longest value stored
  // here, 4092 bytes.
  Answer Read(const char16_t *Name, UINT32 DataSize = 0x2000, const EFI_GUID &Guid = gConfigVendorGuid) {
    // The buffer is allocated at exactly the size announced to the reader, filled with 0xEE so
    // that unwritten bytes do not look like zeroes from the store.
    Bytes Buffer(DataSize, 0xEE);
    EFI_STATUS Status = ReadConfigValue(Store, Name, &Guid, &DataSize, Buffer.data());
    if (Status == EFI_SUCCESS) {
      Buffer.resize(DataSize);
    }
    return {Status, DataSize, Buffer};
  }

  // Pool calls so far, for aiming a fault at the Nth one still to come.
  unsigned PoolCalls() const { return H->Pei.CallCount(Service::AllocatePool); }

  Bytes Image;
  std::unique_ptr<Harness> H;
  std::uint32_t Base = 0;
  std::uint32_t Size = 0;
  CONFIG_STORE *Store = nullptr;
  int Sentinel = 0;
};

// The store most tests start from: the vendor GUID, a name and a value.
ConfigStoreWriter Basic(const Bytes &Data = {0x11, 0x22, 0x33}) {
  ConfigStoreWriter W;
  W.Guid(1, gConfigVendorGuid).Name(1, u"Target").Value(1, 1, Data);
  return W;
}

TEST_F(ConfigStoreReader, ParsesLiveRecordsIntoListsOfFullCopies) {
  ConfigStoreWriter W;
  // The indexes are deliberately out of step with record order: "First" has index 7 and leads to
  // the second live value, "Second" has index 2 and leads to the first. A lookup that paired names
  // and values by position would return the wrong data.
  W.Guid(4, kOtherGuid)
      .Name(7, u"First")
      .Guid(1, gConfigVendorGuid)
      .Value(1, 2, Ramp(28), 1)
      .Guid(9, kOtherGuid, {.Type = 0x51})
      .Name(2, u"Second")
      .Value(1, 7, {0xAB});
  Load(W);
  ASSERT_STATUS(Open(), EFI_SUCCESS);
  // Copied into locals before comparing, for the same reason as the list links: the fields may sit
  // at addresses a reference cannot bind to.
  const UINT32 StoreBase = Store->Base, StoreSize = Store->Size;
  EXPECT_EQ(StoreBase, Base);
  EXPECT_EQ(StoreSize, Size);

  auto Records = W.Records();
  // Which holds positions in the writer's record list, where record 4, the superseded GUID,
  // belongs to no list. The ASSERT inside returns from the lambda only, so a wrong count in one
  // list still lets the other lists be checked.
  auto Expect = [&](const STORE_LIST_LINK *Head, std::vector<std::size_t> Which, const char *List) {
    auto Copies = ListRecords(Head);
    ASSERT_EQ(Copies.size(), Which.size()) << List;
    for (std::size_t I = 0; I < Which.size(); ++I) {
      const auto &R = Records[Which[I]];
      EXPECT_EQ(HostFlashAddressOf(Copies[I]), 0u) << List << " " << I << ": a copy, not flash";
      // The store ends where the image ends, so it starts at Image.size() - Size, and the record's
      // offset is added to that. Comparing R.Length bytes covers header and fixed fields as well
      // as the data.
      EXPECT_EQ(0, std::memcmp(Copies[I], &Image[Image.size() - Size + R.Offset], R.Length))
          << List << " " << I << ": the whole record, " << R.Length << " bytes";
    }
  };
  Expect(&Store->GuidList, {0, 2}, "GUID list");
  Expect(&Store->NameList, {1, 5}, "name list");
  Expect(&Store->ValueList, {3, 6}, "value list");

  EXPECT_EQ(Read(u"Second").Data, Ramp(28));
  EXPECT_EQ(Read(u"First").Data, Bytes{0xAB});
  VOID *Value = nullptr;
  ASSERT_STATUS(FindConfigValue(Store, u"First", &gConfigVendorGuid, &Value), EFI_SUCCESS);
  // The lookup hands out the pool copy of the whole record, not a pointer to its data: here the
  // second node's copy, since "First" has name index 7.
  EXPECT_EQ(Value, ListRecords(&Store->ValueList)[1]);
  EXPECT_STATUS(CloseConfigStore(Store), EFI_SUCCESS);
}

// After a HOB of 36 bytes, pool is only 4-byte aligned: contexts and nodes
// must work there all the same (the sanitized build checks every access).
TEST_F(ConfigStoreReader, WorksInFourByteAlignedPool) {
  // Load comes first because it creates the harness whose pool the HOB then shifts; the HOB must
  // in turn come before Open, which makes the allocations under test.
  Load(Basic());
  const EFI_PEI_SERVICES **Services = H->Pei.Services();
  VOID *Hob = nullptr;
  ASSERT_STATUS((*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION, 36, &Hob), EFI_SUCCESS);
  ASSERT_STATUS(Open(), EFI_SUCCESS);
  // Guards the setup: if the context landed on an 8-byte boundary, the rest would pass without
  // testing the lower alignment.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(Store) % 8, 4u) << "the pool this test means to use";
  EXPECT_EQ(CountsOf(Store), (ListCounts{1, 1, 1}));
  EXPECT_EQ(Read(u"Target").Data, (Bytes{0x11, 0x22, 0x33}));
}

struct LengthCase {
  const char *Name;
  std::function<void(ConfigStoreWriter &)> Build;
  Bytes Expected;  // what "Target" reads
  // Live records kept per list. A record wrongly kept or dropped shows here even when the lookup
  // still happens to give the right bytes.
  ListCounts Counts;
};

void PrintTo(const LengthCase &C, std::ostream *Os) { *Os << C.Name; }

class RecordLengths : public ConfigStoreReader, public ::testing::WithParamInterface<LengthCase> {};

// Each store puts the record under test among the records a lookup needs, so a
// wrong step, a wrong liveness or a wrong kind loses or changes the answer.
TEST_P(RecordLengths, StepsEachRecordByItsLength) {
  // The writer only has to live until Load has finished the bytes; the parse works on the image.
  ConfigStoreWriter W;
  GetParam().Build(W);
  Load(W);
  ASSERT_STATUS(Open(), EFI_SUCCESS);
  Answer A = Read(u"Target");
  EXPECT_STATUS(A.Status, EFI_SUCCESS);
  EXPECT_EQ(A.Data, GetParam().Expected);
  EXPECT_EQ(CountsOf(Store), GetParam().Counts);
}

INSTANTIATE_TEST_SUITE_P(
    Types, RecordLengths,
    ::testing::Values(
        // A live reading of these would give the vendor GUID index 2 first.
        LengthCase{"Superseded0x51BySize",
                   [](ConfigStoreWriter &W) {
                     W.Guid(2, gConfigVendorGuid, {.Type = 0x51, .Size = 40}).Guid(1, gConfigVendorGuid);
                     W.Name(1, u"Target").Value(1, 1, {5});
                   },
                   {5},
                   {1, 1, 1}},
        LengthCase{"ShortSkip0x59ByFour",
                   [](ConfigStoreWriter &W) {
                     W.Guid(2, gConfigVendorGuid, {.Type = 0x59}).Guid(1, gConfigVendorGuid);
                     W.Name(1, u"Target").Value(1, 1, {5});
                   },
                   {5},
                   {1, 1, 1}},
        LengthCase{"ShortSkip0x59SizeZero",
                   [](ConfigStoreWriter &W) {
                     // A 0x59 record is stepped by four bytes whatever its Size field says, so a
                     // Size of 0, which fails the open for records stepped by Size, must do no
                     // harm here.
                     W.Guid(2, gConfigVendorGuid, {.Type = 0x59, .Size = 0}).Guid(1, gConfigVendorGuid);
                     W.Name(1, u"Target").Value(1, 1, {5});
                   },
                   {5},
                   {1, 1, 1}},
        LengthCase{"BitSixClear0x01BySize",
                   [](ConfigStoreWriter &W) {
                     // Type 0x01 has the same kind bits as the live GUID type 0x41 but lacks bit
                     // 0x40. It is stepped over by its Size and kept in no list.
                     W.Guid(2, gConfigVendorGuid, {.Type = 0x01}).Guid(1, gConfigVendorGuid);
                     W.Name(1, u"Target").Value(1, 1, {5});
                   },
                   {5},
                   {1, 1, 1}},
        // Scaled, it would be 44 bytes long and swallow the records after it.
        LengthCase{"SkippedScaledValue0x53BySize",
                   [](ConfigStoreWriter &W) {
                     // The Size field is 14 with scale code 1, and the scaled reading would be (14
                     // - 12) x 16 + 12 = 44. Scaling applies to live values only, so this
                     // superseded one is stepped by 14.
                     W.Value(1, 1, Ramp(28), 1, {.Type = 0x53});
                     W.Guid(1, gConfigVendorGuid).Name(1, u"Target").Value(1, 1, {5});
                   },
                   {5},
                   {1, 1, 1}},
        LengthCase{"C9IsALiveGuidRecordBySize",
                   [](ConfigStoreWriter &W) {
                     // 0xC9 has bit 0x40 set and its low two bits are 1, so it counts as a live
                     // GUID although it is not the usual 0x41. Losing it would leave the vendor
                     // GUID without an index.
                     W.Guid(1, gConfigVendorGuid, {.Type = 0xC9}).Name(1, u"Target").Value(1, 1, {5});
                   },
                   {5},
                   {1, 1, 1}},
        LengthCase{"LiveKindZeroKeptNowhere",
                   [](ConfigStoreWriter &W) {
                     // The type has the live bit but kind 0, so no list takes it. Kept as a name
                     // it would come first, resolve "Target" to index 2 and hide the value stored
                     // for (1, 1).
                     W.Name(2, u"Target", {.Type = 0x40}).Guid(1, gConfigVendorGuid);
                     W.Name(1, u"Target").Value(1, 1, {5});
                   },
                   {5},
                   {1, 1, 1}},
        LengthCase{
            "Scale1Size14Is44Long",
            [](ConfigStoreWriter &W) { W.Value(1, 1, Ramp(28), 1).Guid(1, gConfigVendorGuid).Name(1, u"Target"); },
            Ramp(28),
            {1, 1, 1}},
        LengthCase{
            "Scale3Size13Is4108Long",
            [](ConfigStoreWriter &W) { W.Value(1, 1, Ramp(4092), 3).Guid(1, gConfigVendorGuid).Name(1, u"Target"); },
            Ramp(4092),
            {1, 1, 1}},
        // DataLength may fill the scaled record exactly: 28 bytes, 12 of data.
        LengthCase{"DataLengthFillsScaledRecord",
                   [](ConfigStoreWriter &W) {
                     // The four data bytes and the 16 bytes before them need 20, which scale 1
                     // rounds up to (13 - 12) x 16 + 12 = 28. A DataLength of 12 then ends exactly
                     // at the record's end, so the padding reads as eight zeroes.
                     W.Value(1, 1, Ramp(4), 1, {.DataLength = 12}).Guid(1, gConfigVendorGuid).Name(1, u"Target");
                   },
                   {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0},
                   {1, 1, 1}},
        LengthCase{"EmptyValue", [](ConfigStoreWriter &W) { W = Basic({}); }, {}, {1, 1, 1}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A record whose length is its Size, with Size 0, fails the open whether live
// or skipped; a live value under 12 bytes has no length at all.
TEST_F(ConfigStoreReader, SizeZeroFailsTheOpen) {
  struct Case {
    const char *Name;
    std::function<void(ConfigStoreWriter &)> Add;
  };
  const Case Cases[] = {
      {"LiveGuid", [](ConfigStoreWriter &W) { W.Guid(1, gConfigVendorGuid, {.Size = 0}); }},
      {"LiveKindZero", [](ConfigStoreWriter &W) { W.Guid(1, gConfigVendorGuid, {.Type = 0x40, .Size = 0}); }},
      {"Superseded0x51", [](ConfigStoreWriter &W) { W.Guid(1, gConfigVendorGuid, {.Type = 0x51, .Size = 0}); }},
      {"BitSixClear0x01", [](ConfigStoreWriter &W) { W.Guid(1, gConfigVendorGuid, {.Type = 0x01, .Size = 0}); }},
      {"LiveValue", [](ConfigStoreWriter &W) { W.Value(1, 1, {}, 0, {.Size = 0}); }},
      {"LiveValueUnder12", [](ConfigStoreWriter &W) { W.Value(1, 1, {}, 0, {.Size = 11}); }},
      // (11 - 12) x 16 + 12 would step backwards.
      {"LiveScaledValueUnder12", [](ConfigStoreWriter &W) { W.Value(1, 1, {}, 1, {.Size = 11}); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case starts with three sound records, so the failure comes in the middle of a parse
    // that has already kept something.
    ConfigStoreWriter W = Basic();
    C.Add(W);
    // A name after the bad record means the walk is not at the end of its records when it fails;
    // it must stop at the bad one and not search for the next.
    W.Name(2, u"After");
    Load(W);
    EXPECT_STATUS(Open(), EFI_CRC_ERROR);
    EXPECT_EQ(Store, reinterpret_cast<CONFIG_STORE *>(&Sentinel)) << "*Store written on failure";
  }
}

TEST_F(ConfigStoreReader, EmptyStoresOpenAndFindNothing) {
  struct Case {
    const char *Name;
    Region R;
  };
  ConfigStoreWriter Long = Basic();
  // A header length of 0x40 moves the start of the records, so the region sizes in the table below
  // put that start at or beyond the region's end.
  Long.HeaderLength(0x40);
  Bytes LongStore = Long.Finish();
  const Case Cases[] = {
      {"EndAtFirstRecord", {ConfigStoreWriter().Finish()}},
      {"EndBeforeRecords", {[] {
         Bytes B = Basic().Finish();
         // An end marker in place of the first record's type hides the three records whose bytes
         // still follow it.
         B[STORE_HEADER_SIZE] = STORE_END_TYPE;
         return B;
       }()}},
      {"HeaderLengthAtSize", {LongStore, 0x40}},
      {"HeaderLengthPastSize", {LongStore, 0x3F}},
      {"HeaderLengthPastSmallRegion", {LongStore, 4}},
      {"NoRecordsNoEnd", {ConfigStoreWriter().Finish(false)}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Load(C.R);
    ASSERT_STATUS(Open(), EFI_SUCCESS);
    EXPECT_EQ(CountsOf(Store), (ListCounts{0, 0, 0}));
    // Links are copied to locals first. An empty list is a head that points to itself, which is
    // also what a walk needs in order to stop at once.
    const STORE_LIST_LINK *GuidFirst = Store->GuidList.ForwardLink;
    const STORE_LIST_LINK *ValueLast = Store->ValueList.BackLink;
    EXPECT_EQ(GuidFirst, &Store->GuidList);
    EXPECT_EQ(ValueLast, &Store->ValueList);
    EXPECT_STATUS(Read(u"Target").Status, EFI_NOT_FOUND);
  }
}

TEST_F(ConfigStoreReader, RefusesRegionWithBaseOrSizeZero) {
  Load(Basic());
  // Both refusals happen before the output pointer is written, so one marker serves for the two
  // calls.
  CONFIG_STORE *Untouched = reinterpret_cast<CONFIG_STORE *>(&Sentinel);
  Store = Untouched;
  EXPECT_STATUS(OpenConfigStore(0, Size, &Store), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(OpenConfigStore(Base, 0, &Store), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store, Untouched);
  CONFIG_STORE Local{};
  // ParseConfigStore is called directly with a context on the stack, to show that it checks the
  // region itself and does not depend on OpenConfigStore having done so.
  EXPECT_STATUS(ParseConfigStore(0, 16, &Local), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(ParseConfigStore(Base, 0, &Local), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigStoreReader, LookupRules) {
  struct Case {
    const char *Name;
    std::function<void(ConfigStoreWriter &)> Build;
    const char16_t *Query;
    EFI_STATUS Status;
    Bytes Data;
  };
  const Case Cases[] = {
      {"EarliestDuplicateWins",
       [](ConfigStoreWriter &W) {
         // Values are searched in store order, so the first record for the pair (1, 1) answers and
         // the second one stays unreachable although it is kept.
         W = Basic({1});
         W.Value(1, 1, {2});
       },
       u"Target",
       EFI_SUCCESS,
       {1}},
      {"ValueBeforeItsGuidAndName",
       [](ConfigStoreWriter &W) { W.Value(3, 4, {7}).Name(4, u"Target").Guid(3, gConfigVendorGuid); },
       u"Target",
       EFI_SUCCESS,
       {7}},
      {"FirstGuidRecordWithIndexNone",
       [](ConfigStoreWriter &W) {
         // The first vendor GUID record settles the index. Its index is STORE_INDEX_NONE, so the
         // lookup ends there: it neither moves on to the next record with index 1 nor matches the
         // value stored under STORE_INDEX_NONE.
         W.Guid(STORE_INDEX_NONE, gConfigVendorGuid).Guid(1, gConfigVendorGuid).Name(1, u"Target");
         W.Value(1, 1, {1}).Value(STORE_INDEX_NONE, 1, {2});
       },
       u"Target",
       EFI_NOT_FOUND,
       {}},
      {"FirstNameRecordWithIndexNone",
       [](ConfigStoreWriter &W) {
         // The same rule on the name side: the first "Target" carries no usable index, and neither
         // the later "Target" nor the value filed under STORE_INDEX_NONE may answer.
         W.Guid(1, gConfigVendorGuid).Name(STORE_INDEX_NONE, u"Target").Name(1, u"Target");
         W.Value(1, 1, {1}).Value(1, STORE_INDEX_NONE, {2});
       },
       u"Target",
       EFI_NOT_FOUND,
       {}},
      {"FirstMatchingGuidIndexOnly",
       [](ConfigStoreWriter &W) {
         // Both GUID records match, but only the first one's index, 1, is used. The value is
         // stored under index 2, so it is not found.
         W.Guid(1, gConfigVendorGuid).Guid(2, gConfigVendorGuid).Name(1, u"Target").Value(2, 1, {1});
       },
       u"Target",
       EFI_NOT_FOUND,
       {}},
      {"OtherGuidSameName",
       [](ConfigStoreWriter &W) { W.Guid(1, kOtherGuid).Name(1, u"Target").Value(1, 1, {1}); },
       u"Target",
       EFI_NOT_FOUND,
       {}},
      {"NoValueForThePair",
       [](ConfigStoreWriter &W) { W.Guid(1, gConfigVendorGuid).Name(1, u"Target").Value(1, 2, {1}); },
       u"Target",
       EFI_NOT_FOUND,
       {}},
      {"CaseDiffers", [](ConfigStoreWriter &W) { W = Basic(); }, u"target", EFI_NOT_FOUND, {}},
      {"ProperPrefix", [](ConfigStoreWriter &W) { W = Basic(); }, u"Targ", EFI_NOT_FOUND, {}},
      {"StoredIsPrefix", [](ConfigStoreWriter &W) { W = Basic(); }, u"TargetX", EFI_NOT_FOUND, {}},
      {"EmptyName",
       [](ConfigStoreWriter &W) { W.Guid(1, gConfigVendorGuid).Name(1, u"").Value(1, 1, {9}); },
       u"",
       EFI_SUCCESS,
       {9}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ConfigStoreWriter W;
    C.Build(W);
    Load(W);
    ASSERT_STATUS(Open(), EFI_SUCCESS);
    // Sixteen is more than any value in the table needs, so a success must shrink DataSize to the
    // value's length, while a lookup that finds nothing must leave it at 16.
    Answer A = Read(C.Query, 16);
    EXPECT_STATUS(A.Status, C.Status);
    EXPECT_EQ(A.DataSize, C.Status == EFI_SUCCESS ? C.Data.size() : 16u) << "DataSize";
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(A.Data, C.Data);
    }
  }
}

TEST_F(ConfigStoreReader, DataSizeAndBufferRules) {
  Bytes Data = Ramp(10);
  ConfigStoreWriter W = Basic(Data);
  // "Empty" is filed under GUID index 1, the vendor GUID, so the kOtherGuid record with index 2
  // plays no part in its lookup.
  W.Guid(2, kOtherGuid).Name(2, u"Empty").Value(1, 2, {});
  Load(W);
  ASSERT_STATUS(Open(), EFI_SUCCESS);

  struct Case {
    const char *Name;
    const char16_t *Query;
    UINT32 DataSize;
    bool NullData;
    EFI_STATUS Status;
    // Once a value is found this is its full length, even when the call fails; that lets a caller
    // ask with size 0 and then allocate.
    UINT32 DataSizeAfter;
    bool Copied;
  };
  // The order of checks shows in the rows with a null buffer: the size is compared first, so size
  // 0 against 10 bytes is EFI_BUFFER_TOO_SMALL, and only a size that fits gets as far as
  // EFI_INVALID_PARAMETER. An empty value fits size 0, so a null buffer is refused for it too.
  const Case Cases[] = {
      {"Exact", u"Target", 10, false, EFI_SUCCESS, 10, true},
      {"Larger", u"Target", 64, false, EFI_SUCCESS, 10, true},
      {"OneShort", u"Target", 9, false, EFI_BUFFER_TOO_SMALL, 10, false},
      {"ZeroSizeNullData", u"Target", 0, true, EFI_BUFFER_TOO_SMALL, 10, false},
      {"FitsNullData", u"Target", 10, true, EFI_INVALID_PARAMETER, 10, false},
      {"EmptyValueNullData", u"Empty", 0, true, EFI_INVALID_PARAMETER, 0, false},
      {"EmptyValue", u"Empty", 4, false, EFI_SUCCESS, 0, false},
      {"MissingLeavesDataSize", u"Nothing", 3, false, EFI_NOT_FOUND, 3, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The buffer has 64 bytes whatever DataSize claims, so a write past the announced size lands
    // in it and shows as a changed 0xEE.
    Bytes Buffer(64, 0xEE);
    UINT32 DataSize = C.DataSize;
    EFI_STATUS Status =
        ReadConfigValue(Store, C.Query, &gConfigVendorGuid, &DataSize, C.NullData ? nullptr : Buffer.data());
    EXPECT_STATUS(Status, C.Status);
    EXPECT_EQ(DataSize, C.DataSizeAfter);
    // The comparison covers the whole buffer: the data where a copy is due, and untouched fill
    // everywhere else, including on each failure.
    Bytes Expected(64, 0xEE);
    if (C.Copied) {
      std::copy(Data.begin(), Data.end(), Expected.begin());
    }
    EXPECT_EQ(Buffer, Expected) << "bytes written to the buffer";
  }
}

TEST_F(ConfigStoreReader, NullArguments) {
  Load(Basic());
  ASSERT_STATUS(Open(), EFI_SUCCESS);
  UINT32 DataSize = 8;
  UINT8 Buffer[8];
  VOID *Value = nullptr;
  EXPECT_STATUS(FindConfigValue(Store, nullptr, &gConfigVendorGuid, &Value), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(FindConfigValue(Store, u"Target", nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(FindConfigValue(nullptr, u"Target", &gConfigVendorGuid, &Value), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(FindConfigValue(Store, u"Target", &gConfigVendorGuid, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(OpenConfigStore(Base, Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(ParseConfigStore(Base, Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(ObserveConfigStore(Base, Size, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(ReadConfigValue(Store, nullptr, &gConfigVendorGuid, &DataSize, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(ReadConfigValue(Store, u"Target", nullptr, &DataSize, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DataSize, 8u);
  // A null DataSize is neither read nor written: refused once the value is found...
  EXPECT_STATUS(ReadConfigValue(Store, u"Target", &gConfigVendorGuid, nullptr, Buffer), EFI_INVALID_PARAMETER);
  // ...while a lookup that fails first keeps its own status.
  EXPECT_STATUS(ReadConfigValue(Store, u"Nothing", &gConfigVendorGuid, nullptr, Buffer), EFI_NOT_FOUND);
  EXPECT_STATUS(CloseConfigStore(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(CloseConfigStore(Store), EFI_SUCCESS);
}

struct UnsoundCase {
  const char *Name;
  std::function<Region()> Make;
  EFI_STATUS Open;
  // Left out in cases whose open fails, where it is zero and never looked at.
  EFI_STATUS Lookup;  // of "Target", when the open succeeds
  // Shows which list a refused record is missing from, which the lookup status alone cannot tell.
  std::optional<ListCounts> Counts;
};

void PrintTo(const UnsoundCase &C, std::ostream *Os) { *Os << C.Name; }

class UnsoundStores : public ConfigStoreReader, public ::testing::WithParamInterface<UnsoundCase> {};

// Stores end at the window's last byte unless a case says otherwise, so any
// read past a record or the region faults on the guard page.
TEST_P(UnsoundStores, NeverReadOutsideTheRegion) {
  const UnsoundCase &C = GetParam();
  Load(C.Make());
  ASSERT_STATUS(Open(), C.Open);
  // After a failed open Store is still the marker pointer, so nothing below may touch it.
  if (C.Open != EFI_SUCCESS) {
    return;
  }
  EXPECT_STATUS(Read(u"Target").Status, C.Lookup);
  if (C.Counts) {
    EXPECT_EQ(CountsOf(Store), *C.Counts);
  }
}

// The parse's two walks agree: the one the module runs, copying into pool,
// and the one tools observe, asking none; and the inspector, built on the
// latter, says what the module does. Each kept record is its list's next copy.
TEST_P(UnsoundStores, InspectorAndObservedWalkAgreeWithTheParse) {
  Load(GetParam().Make());
  const EFI_STATUS Opened = Open();
  EFI_STATUS Observed;
  const std::vector<Met> Events = Observe(Base, Size, &Observed);
  EXPECT_STATUS(Observed, Opened);
  ASSERT_FALSE(Events.empty());
  const CONFIG_STORE_EVENT End = Events.back().Event;
  // Only two last events count as a sound end, the end marker and the region's end. The open must
  // succeed in exactly those cases, so a new kind of end has to be sorted into one side here.
  EXPECT_EQ(End == StoreEndMarker || End == StoreEndRegion, Opened == EFI_SUCCESS) << ::testing::PrintToString(Events);

  std::vector<std::uint32_t> KeptLengths;
  // Indexed by the kind bits of Type, with slot 0 unused by the comparison below. The pointers
  // stay valid because Events is const and no longer grows.
  std::vector<const Met *> Kept[4];
  for (const Met &M : Events) {
    EXPECT_NE(M.Event, StoreRecordNoPool) << "the observed walk asks no pool";
    if (M.Event == StoreRecordKept) {
      Kept[M.Type & STORE_TYPE_KIND_MASK].push_back(&M);
      KeptLengths.push_back(M.Length);
    }
  }
  if (Opened == EFI_SUCCESS) {
    const STORE_LIST_LINK *Lists[4] = {nullptr, &Store->GuidList, &Store->NameList, &Store->ValueList};
    for (int Kind = GUID_RECORD; Kind <= VALUE_RECORD; ++Kind) {
      SCOPED_TRACE(Kind);
      const auto Copies = ListRecords(Lists[Kind]);
      ASSERT_EQ(Copies.size(), Kept[Kind].size());
      for (std::size_t I = 0; I < Copies.size(); ++I) {
        // Turns a flash address into an index into the image, which covers the bytes up to 4 GiB.
        // With a 64 KiB image, base 0xFFFFFFC0 and offset 0x14 give 0xFFFFFFD4 - 0xFFFF0000 =
        // 0xFFD4. The offset is 64-bit, so the sum does not wrap.
        const std::size_t At = static_cast<std::size_t>(Base + Kept[Kind][I]->Offset - (kFourGiB - Image.size()));
        // Must hold before the memcmp: a record reported past the window's end would otherwise
        // make the test itself read beyond the image.
        ASSERT_LE(At + Kept[Kind][I]->Length, Image.size());
        EXPECT_EQ(0, std::memcmp(Copies[I], &Image[At], Kept[Kind][I]->Length)) << "copy " << I;
      }
    }
  }

  portolan::inspect::Report R;
  portolan::inspect::StoreInfo S;
  S.Role = "primary";
  S.Base = Base;
  S.Size = Size;
  portolan::inspect::InspectStore(
      portolan::inspect::ImageBytes(Image, static_cast<std::uint32_t>(kFourGiB - Image.size())), S, R);
  EXPECT_EQ(S.Opens, Opened == EFI_SUCCESS) << S.End;
  // Lengths are compared across all kinds in walk order, not list by list, so a record kept in a
  // different order or stepped by a different length is noticed.
  EXPECT_EQ(S.KeptLengths, KeptLengths) << S.End;
}

// The store with its last Cut bytes taken off.
Bytes CutStore(const ConfigStoreWriter &W, std::size_t Cut) {
  // Written without an end marker, so the cut comes off the last record and the region ends inside
  // it. Cut must not exceed the store's length.
  Bytes B = W.Finish(false);
  B.resize(B.size() - Cut);
  return B;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsoundStores,
    ::testing::Values(
        UnsoundCase{"RegionTooSmallForHeaderLength",
                    [] {
                      // Three bytes hold only the first half of the two-byte header length at
                      // offset 2. Reading it whole would touch the byte past the window.
                      return Region{Bytes{0, 0, 20}};
                    },
                    EFI_CRC_ERROR},
        UnsoundCase{"RecordHeaderCutByRegionEnd",
                    [] {
                      Bytes B = Basic().Finish(false);
                      // Three of a record header's four bytes. The type is not a live one, but its
                      // Size is still needed to step over it, so the parse cannot go on.
                      B.insert(B.end(), {0x01, 0x00, 0x10});
                      return Region{B};
                    },
                    EFI_CRC_ERROR},
        UnsoundCase{"ValueFixedFieldsCutByRegionEnd",
                    [] {
                      Bytes B = Basic().Finish(false);
                      // A live value with Size 0x20 but only ten of its twelve fixed bytes. Its
                      // length depends on the scale code in byte 11, so that length must not be
                      // computed here.
                      B.insert(B.end(), {0x43, 0x00, 0x20, 0x00, 1, 0, 1, 0, 0, 0});
                      return Region{B};
                    },
                    EFI_CRC_ERROR},
        UnsoundCase{"LiveRecordPastRegionEnd",
                    [] {
                      ConfigStoreWriter W = Basic();
                      // Thirty of the 40 bytes remain, enough for the index and the GUID. It is
                      // the record's announced length that runs past the end, and this alone must
                      // fail the open.
                      W.Guid(2, kOtherGuid, {.Size = 40});
                      return Region{CutStore(W, 10)};
                    },
                    EFI_CRC_ERROR},
        UnsoundCase{"ScaledValuePastRegionEnd",
                    [] {
                      ConfigStoreWriter W = Basic();
                      // The record is 44 bytes by its scale and 43 are left. Taken unscaled, its
                      // Size of 14 would seem to fit.
                      W.Value(1, 2, Ramp(28), 1);
                      return Region{CutStore(W, 1)};
                    },
                    EFI_CRC_ERROR},
        UnsoundCase{"RecordStraddlesWindowEnd",
                    [] {
                      ConfigStoreWriter W = Basic();
                      W.Guid(2, kOtherGuid, {.Size = 40});
                      Bytes B = CutStore(W, 10);
                      // The region's size covers the missing ten bytes, but they would lie past 4
                      // GiB. The window's end has to bound the record as well as the region's size
                      // does.
                      return Region{B, static_cast<std::uint32_t>(B.size() + 0x100)};
                    },
                    EFI_CRC_ERROR},
        // The part in the window is read as a store that ends there.
        UnsoundCase{"RegionRunsPastFourGiB",
                    [] {
                      Bytes B = Basic().Finish(false);
                      return Region{B, static_cast<std::uint32_t>(B.size() + 0x1000)};
                    },
                    EFI_SUCCESS, EFI_SUCCESS, ListCounts{1, 1, 1}},
        UnsoundCase{"RegionOfFullSizeAtWindowEnd",
                    [] {
                      // Base plus this size exceeds 32 bits. A sum kept in 32 bits would wrap to
                      // an end below the base, yet the store must open as if it ended at the
                      // window's end.
                      return Region{Basic().Finish(false), 0xFFFFFFFFu};
                    },
                    EFI_SUCCESS, EFI_SUCCESS, ListCounts{1, 1, 1}},
        UnsoundCase{
            "RegionBelowWindow",
            [] {
              // The region starts 0x100 bytes below the window and reaches 0x100 bytes into it.
              // Only its start is checked by Load, so the store's bytes are not placed.
              return Region{Basic().Finish(), 0x200, static_cast<std::uint32_t>(kFourGiB - kWindowSize - 0x100)};
            },
            EFI_CRC_ERROR},
        UnsoundCase{"RegionInLowMemory",
                    [] {
                      // The base is given because there are no bytes to derive it from. It is not
                      // zero, so the refusal is EFI_CRC_ERROR and not the EFI_INVALID_PARAMETER of
                      // a missing region.
                      return Region{Bytes{}, 0x100, 0x1000};
                    },
                    EFI_CRC_ERROR},
        // Refused records: left out, the parse going on past them.
        UnsoundCase{"ScaledValueTooShortForDataLength",
                    [] {
                      ConfigStoreWriter Refused;
                      // With Size 12 the record is 12 bytes long at any scale, but a scaled value
                      // keeps its DataLength in the four bytes after those. It is refused and
                      // stepped by 12, which the second name in the counts confirms.
                      Refused.Guid(1, gConfigVendorGuid).Name(1, u"Target").Value(1, 1, {}, 1, {.Size = 12});
                      Refused.Name(2, u"After");
                      return Region{Refused.Finish(false)};
                    },
                    EFI_SUCCESS, EFI_NOT_FOUND, ListCounts{1, 2, 0}},
        UnsoundCase{"DataLengthPastRecord",
                    [] {
                      ConfigStoreWriter W;
                      W.Guid(1, gConfigVendorGuid).Name(1, u"Target");
                      // The record is 28 bytes long with 16 before the data, so 12 is the most it
                      // can hold and 13 is one too many.
                      W.Value(1, 1, Ramp(4), 1, {.DataLength = 13});
                      return Region{W.Finish(false)};
                    },
                    EFI_SUCCESS, EFI_NOT_FOUND, ListCounts{1, 1, 0}},
        UnsoundCase{"HugeDataLength",
                    [] {
                      ConfigStoreWriter W;
                      W.Guid(1, gConfigVendorGuid).Name(1, u"Target");
                      // Added to the 16 bytes before the data, this DataLength gives 0x100000000,
                      // which is 0 in 32 bits. A check that adds first would let it through; the
                      // limit has to be compared without wrapping.
                      W.Value(1, 1, Ramp(4), 3, {.DataLength = 0xFFFFFFF0});
                      return Region{W.Finish(false)};
                    },
                    EFI_SUCCESS, EFI_NOT_FOUND, ListCounts{1, 1, 0}},
        UnsoundCase{"GuidRecordUnder22",
                    [] {
                      ConfigStoreWriter W;
                      // A GUID record needs 22 bytes: four of header, two of index and 16 of GUID.
                      // At 21 the last GUID byte is missing, and as the record comes last, a full
                      // compare would read past the window.
                      W.Name(1, u"Target").Value(1, 1, {1}).Guid(1, gConfigVendorGuid, {.Size = 21});
                      return Region{W.Finish(false)};
                    },
                    EFI_SUCCESS, EFI_NOT_FOUND, ListCounts{0, 1, 1}},
        UnsoundCase{"GuidRecordHeaderOnly",
                    [] {
                      ConfigStoreWriter W;
                      W.Name(1, u"Target").Value(1, 1, {1}).Guid(1, gConfigVendorGuid, {.Size = 4});
                      return Region{W.Finish(false)};
                    },
                    EFI_SUCCESS, EFI_NOT_FOUND, ListCounts{0, 1, 1}},
        UnsoundCase{"NameWithoutTerminator",
                    [] {
                      ConfigStoreWriter W;
                      W.Guid(1, gConfigVendorGuid).Value(1, 1, {1});
                      // Six bytes of header and index plus 12 for the six characters, with nothing
                      // left for the terminator. The record is last in the store, so a search for
                      // the terminator that ignored the length would run off the window.
                      W.Name(1, u"Target", {.Size = 6 + 12});
                      return Region{W.Finish(false)};
                    },
                    EFI_SUCCESS, EFI_NOT_FOUND, ListCounts{1, 0, 1}},
        UnsoundCase{"NameWithHalfATerminator",
                    [] {
                      ConfigStoreWriter W;
                      W.Guid(1, gConfigVendorGuid).Value(1, 1, {1});
                      // One byte of the two-byte terminator is inside the record. Half a character
                      // must not count as the end of the name.
                      W.Name(1, u"Target", {.Size = 6 + 13});
                      return Region{W.Finish(false)};
                    },
                    EFI_SUCCESS, EFI_NOT_FOUND, ListCounts{1, 0, 1}},
        UnsoundCase{"NameRecordUnderIndex",
                    [] {
                      ConfigStoreWriter W;
                      W.Guid(1, gConfigVendorGuid).Value(1, 1, {1});
                      // Five bytes cut the index itself in half, so there is no name length to
                      // compute; subtracting 6 from this Size in unsigned arithmetic would give a
                      // huge one.
                      W.Name(1, u"Target", {.Size = 5});
                      return Region{W.Finish(false)};
                    },
                    EFI_SUCCESS, EFI_NOT_FOUND, ListCounts{1, 0, 1}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The observed walk names each record's fate with the step it takes, and how
// the parse ends: every kind of record, then every kind of end after a store
// the lookups need.
TEST_F(ConfigStoreReader, ObservedWalkReportsEachRecordAndItsEnd) {
  ConfigStoreWriter Every;
  Every.Guid(1, gConfigVendorGuid)
      .Guid(2, kOtherGuid, {.Size = 21})
      .Name(3, u"Gone", {.Type = 0x02})
      .Guid(4, kOtherGuid, {.Type = 0x51})
      .Guid(5, kOtherGuid, {.Type = 0x59})
      .Name(6, u"Zero", {.Type = 0x40})
      .Value(1, 1, Ramp(28), 1, {.DataLength = 29})
      .Value(1, 1, {5});
  const CONFIG_STORE_EVENT Fates[] = {StoreRecordKept,       StoreRecordMalformed, StoreRecordNotLive,
                                      StoreRecordSuperseded, StoreRecordShortSkip, StoreRecordNoKind,
                                      StoreRecordMalformed,  StoreRecordKept};
  // The events of W's records, the first FateCount of them with those fates,
  // the rest kept.
  auto RecordsMet = [&](const ConfigStoreWriter &W, const CONFIG_STORE_EVENT *Fate) {
    std::vector<Met> Events{{StoreRecordsBegin, STORE_HEADER_SIZE, 0, 0}};
    std::size_t I = 0;
    for (const auto &R : W.Records()) {
      Events.push_back({Fate ? Fate[I++] : StoreRecordKept, R.Offset, R.Type, R.Length});
    }
    return Events;
  };
  auto Then = [](std::vector<Met> Events, std::initializer_list<Met> More) {
    Events.insert(Events.end(), More);
    return Events;
  };
  const ConfigStoreWriter B = Basic();
  const std::uint32_t After = B.EndOffset();
  ConfigStoreWriter Long = Basic();
  Long.HeaderLength(0x40);
  ConfigStoreWriter Skipped = Basic(), Live = Basic(), Zero = Basic();
  Skipped.Guid(2, kOtherGuid, {.Type = 0x51, .Size = 40});
  Live.Guid(2, kOtherGuid, {.Size = 40});
  Zero.Guid(2, kOtherGuid, {.Size = 0});
  auto With = [&](std::initializer_list<std::uint8_t> Tail) {
    Bytes Cut = B.Finish(false);
    Cut.insert(Cut.end(), Tail);
    return Region{Cut};
  };

  struct Case {
    const char *Name;
    Region R;
    EFI_STATUS Status;
    std::vector<Met> Events;
  };
  const Case Cases[] = {
      {"EveryFateThenEndMarker", Region{Every.Finish()}, EFI_SUCCESS,
       Then(RecordsMet(Every, Fates), {{StoreEndMarker, Every.EndOffset(), STORE_END_TYPE, 0}})},
      {"RegionEnd", Region{B.Finish(false)}, EFI_SUCCESS,
       Then(RecordsMet(B, nullptr), {{StoreEndRegion, After, 0, 0}})},
      {"HeaderLengthPastRegion",
       Region{Long.Finish(), 0x3F},
       EFI_SUCCESS,
       {{StoreRecordsBegin, 0x40, 0, 0}, {StoreEndRegion, 0x40, 0, 0}}},
      {"NoHeaderLength", Region{Bytes{0, 0, 20}}, EFI_CRC_ERROR, {{StoreNoHeaderLength, 2, 0, 0}}},
      {"RecordHeaderPastEnd", With({0x01, 0x00, 0x10}), EFI_CRC_ERROR,
       Then(RecordsMet(B, nullptr), {{StoreHeaderPastEnd, After, 0x01, 0}})},
      {"ValueFieldsPastEnd", With({0x43, 0, 0x20, 0, 1, 0, 1, 0, 0, 0}), EFI_CRC_ERROR,
       Then(RecordsMet(B, nullptr), {{StoreFieldsPastEnd, After, 0x43, 0}})},
      {"LengthZero", Region{Zero.Finish()}, EFI_CRC_ERROR,
       Then(RecordsMet(B, nullptr), {{StoreLengthZero, After, 0x41, 0}})},
      {"LiveRecordPastEnd", Region{CutStore(Live, 10)}, EFI_CRC_ERROR,
       Then(RecordsMet(B, nullptr), {{StoreRecordPastEnd, After, 0x41, 40}})},
      // The end lies inside the skipped record; the parse ends there soundly.
      {"SkippedRecordPastEnd", Region{CutStore(Skipped, 10)}, EFI_SUCCESS,
       Then(RecordsMet(B, nullptr), {{StoreRecordSuperseded, After, 0x51, 40}, {StoreEndRegion, After + 40, 0, 0}})},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Load(C.R);
    EFI_STATUS Status;
    EXPECT_EQ(Observe(Base, Size, &Status), C.Events);
    EXPECT_STATUS(Status, C.Status);
    EXPECT_STATUS(Open(), C.Status);
  }
  EFI_STATUS Status;
  EXPECT_TRUE(Observe(0, 16, &Status).empty());
  EXPECT_STATUS(Status, EFI_INVALID_PARAMETER);
}

// A refused record is out of the lists, so a later record of the same pair answers.
TEST_F(ConfigStoreReader, RefusedRecordLeavesLaterDuplicateToAnswer) {
  ConfigStoreWriter W;
  W.Guid(1, gConfigVendorGuid, {.Size = 21}).Guid(1, gConfigVendorGuid).Name(1, u"Target");
  // The first value is 28 bytes long with room for 12 of data and claims 13, so it is refused.
  // Were it kept, it would come first for the pair (1, 1) and hide the 0x42.
  W.Value(1, 1, Ramp(4), 1, {.DataLength = 13}).Value(1, 1, {0x42});
  Load(W);
  ASSERT_STATUS(Open(), EFI_SUCCESS);
  EXPECT_EQ(Read(u"Target").Data, Bytes{0x42});
}

struct FaultCase {
  const char *Name;
  // A node is allocated before its copy, so the GUID record takes calls 2 and 3, name "First" 4
  // and 5, its value 6 and 7, name "Second" 8 and 9, and its value 10 and 11. Call 12 is never
  // reached by the open.
  unsigned Nth;  // AllocatePool call of the open: 1 the context, then node and copy per live record
  EFI_STATUS Open;
  EFI_STATUS First, Second;  // lookups of "First" and "Second"
  ListCounts Counts;
};

// Records: GUID, name First, value First, name Second, value Second.
TEST_F(ConfigStoreReader, PoolExhaustionLeavesOneRecordOut) {
  ConfigStoreWriter W;
  W.Guid(1, gConfigVendorGuid).Name(1, u"First").Value(1, 1, {1}).Name(2, u"Second").Value(1, 2, {2});
  // Only one allocation fails and the parse goes on after it, so exactly one record is lost.
  // Losing the GUID breaks both lookups, while losing a name leaves its value in the list but
  // unreachable, as in {1, 1, 2}.
  const FaultCase Cases[] = {
      {"Context", 1, EFI_OUT_OF_RESOURCES, 0, 0, {}},
      {"GuidNode", 2, EFI_SUCCESS, EFI_NOT_FOUND, EFI_NOT_FOUND, {0, 2, 2}},
      {"GuidCopy", 3, EFI_SUCCESS, EFI_NOT_FOUND, EFI_NOT_FOUND, {0, 2, 2}},
      {"FirstNameCopy", 5, EFI_SUCCESS, EFI_NOT_FOUND, EFI_SUCCESS, {1, 1, 2}},
      {"FirstValueNode", 6, EFI_SUCCESS, EFI_NOT_FOUND, EFI_SUCCESS, {1, 2, 1}},
      {"SecondValueCopy", 11, EFI_SUCCESS, EFI_SUCCESS, EFI_NOT_FOUND, {1, 2, 1}},
      {"PastTheOpen", 12, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, {1, 2, 2}},
  };
  for (const FaultCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    Load(W);
    // The fault is aimed by absolute call number, so calls made before the open have to be added.
    // It must be set after Load, which makes a new harness.
    H->Pei.InjectFault(Service::AllocatePool, PoolCalls() + C.Nth, EFI_OUT_OF_RESOURCES);
    ASSERT_STATUS(Open(), C.Open);
    if (C.Open != EFI_SUCCESS) {
      EXPECT_EQ(Store, reinterpret_cast<CONFIG_STORE *>(&Sentinel));
      continue;
    }
    EXPECT_EQ(CountsOf(Store), C.Counts);
    // Eleven calls make up the open, one for the context and two for each of five records. The
    // count is how a caller can tell a lookup that failed for want of pool from a name that is not
    // stored.
    EXPECT_EQ(Store->RecordsLeftOut, C.Nth <= 11 ? 1u : 0u) << "the record left out is counted";
    EXPECT_STATUS(Read(u"First").Status, C.First);
    EXPECT_STATUS(Read(u"Second").Status, C.Second);
  }
}

// An open spends the context, one node per kept record and each record's full
// length; lookups and the close spend nothing more. A refused or skipped
// record costs nothing.
TEST_F(ConfigStoreReader, PoolSpentIsContextNodesAndCopies) {
  ConfigStoreWriter W;
  W.Guid(1, gConfigVendorGuid)
      .Name(1, u"Target")
      .Value(1, 1, Ramp(28), 1)
      .Guid(2, kOtherGuid, {.Type = 0x51})
      .Guid(3, kOtherGuid, {.Type = 0x59})
      .Name(9, u"Kind0", {.Type = 0x40})
      .Guid(4, kOtherGuid, {.Size = 21})
      .Value(1, 9, {1, 2, 3});
  Load(W);
  auto R = W.Records();
  // Records 0, 1, 2 and 7 are the live, well-formed ones. Records 3 to 6 are superseded,
  // short-skipped, of kind 0 and too short, and add nothing.
  std::size_t Copies = R[0].Length + R[1].Length + R[2].Length + R[7].Length;
  // Confirms that the scaled value counts with its full 16 + 28 bytes and not with its Size field
  // of 14.
  ASSERT_EQ(R[2].Length, 44u);

  std::size_t Before = H->Pei.PoolBytes();
  ASSERT_STATUS(Open(), EFI_SUCCESS);
  // An exact sum, so an allocation added to the open, or a larger node, has to be reflected here.
  EXPECT_EQ(H->Pei.PoolBytes() - Before, sizeof(CONFIG_STORE) + 4 * sizeof(STORE_LIST_NODE) + Copies);
  EXPECT_EQ(Store->RecordsLeftOut, 0u) << "a refused record is not a pool shortage";

  std::size_t Opened = H->Pei.PoolBytes();
  EXPECT_STATUS(Read(u"Target").Status, EFI_SUCCESS);
  EXPECT_STATUS(Read(u"Nothing").Status, EFI_NOT_FOUND);
  EXPECT_STATUS(CloseConfigStore(Store), EFI_SUCCESS);
  EXPECT_EQ(H->Pei.PoolBytes(), Opened);

  // Each open is afresh: the same again, nothing given back.
  ASSERT_STATUS(Open(), EFI_SUCCESS);
  // The second open costs as much as the first, since closing the store returned no pool for it to
  // reuse.
  EXPECT_EQ(H->Pei.PoolBytes() - Opened, Opened - Before);
}

TEST_F(ConfigStoreReader, FailedOpenAbandonsWhatItTook) {
  ConfigStoreWriter W = Basic();
  W.Guid(2, kOtherGuid, {.Size = 0});
  Load(W);
  auto R = W.Records();
  std::size_t Before = H->Pei.PoolBytes();
  ASSERT_STATUS(Open(), EFI_CRC_ERROR);
  // The three sound records were already copied when the zero Size stopped the parse. Their pool
  // and the context stay spent, though the caller gets no pointer to them.
  EXPECT_EQ(H->Pei.PoolBytes() - Before,
            sizeof(CONFIG_STORE) + 3 * sizeof(STORE_LIST_NODE) + R[0].Length + R[1].Length + R[2].Length);
}

TEST(ValueRecordSize, ScalesSizeAboveTwelve) {
  struct Case {
    std::uint16_t Size;
    std::uint32_t Code;
    UINT32 Length;
  };
  // The length is (Size - 12) x factor + 12, with factor 1 for code 0, 16 for code 1 and 4096 for
  // code 3. The largest case, 65523 x 4096 + 12 = 268382220, still fits in 32 bits. A Size of
  // exactly 12 gives 12 at any scale, and anything below it gives 0, which callers take as no
  // length.
  const Case Cases[] = {{12, 0, 12}, {40, 0, 40}, {14, 1, 44}, {13, 3, 4108}, {0xFFFF, 3, (0xFFFFu - 12) * 4096 + 12},
                        {12, 3, 12}, {11, 0, 0},  {0, 2, 0}};
  for (const Case &C : Cases) {
    // Size is stored low byte first in bytes 2 and 3, and the scale code in the high half of byte
    // 11. The array is exactly 12 bytes, so the function has to work from the fixed fields alone.
    UINT8 Record[12] = {0x43, 0, static_cast<UINT8>(C.Size),     static_cast<UINT8>(C.Size >> 8), 1, 0, 1, 0, 0,
                        0,    0, static_cast<UINT8>(C.Code << 4)};
    EXPECT_EQ(ValueRecordSize(Record), C.Length) << "Size " << C.Size << " scale code " << C.Code;
  }
}

}  // namespace
