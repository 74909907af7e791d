// SPDX-License-Identifier: Apache-2.0
// The module's HOB and pool routines over the emulated Foundation's list:
// searching with resumption, walks that end on broken lists, and HOB and pool
// creation with their failure paths.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/ImageBuilder.h"
#include "fixtures/Harness.h"
#include "support/Hob.h"
#include "support/Pool.h"

namespace {

using portolan::host::Foundation;
using portolan::host::FoundationConfig;
using portolan::host::Service;
using portolan::test::Harness;

constexpr std::uint8_t kFill = 0x5C;

constexpr EFI_GUID kGuidA = {0x4c1d9e27, 0x3b8a, 0x4f60, {0x9e, 0x12, 0x7a, 0x5b, 0xc3, 0x0d, 0x81, 0xf4}};
constexpr EFI_GUID kGuidB = {0x5d2eaf38, 0x4c9b, 0x4071, {0xaf, 0x23, 0x8b, 0x6c, 0xd4, 0x1e, 0x92, 0x05}};
constexpr EFI_GUID kGuidC = {0x6e3fb049, 0x5dac, 0x4182, {0xb0, 0x34, 0x9c, 0x7d, 0xe5, 0x2f, 0xa3, 0x16}};

FoundationConfig Config(std::size_t HeapSize = 256 * 1024, bool Round = false) {
  FoundationConfig C;
  C.HeapSize = HeapSize;
  C.HobFill = kFill;
  C.RoundHobLengths = Round;
  return C;
}

portolan::image::Bytes BlankImage() { return portolan::image::Image(0x1000).Build(); }

std::uint8_t *Bytes(void *P) { return static_cast<std::uint8_t *>(P); }
void SetLength(void *Hob, std::uint16_t Length) { std::memcpy(Bytes(Hob) + 2, &Length, 2); }
void SetType(void *Hob, std::uint16_t Type) { std::memcpy(Bytes(Hob), &Type, 2); }
std::uint8_t *EndHob(const Foundation &F) {
  return Bytes(const_cast<void *>(static_cast<const void *>(F.Hobs().back())));
}

// A GUID HOB carrying a 4-byte mark (so the HOBs after it stay aligned); returns the HOB.
EFI_HOB_GUID_TYPE *Add(const EFI_GUID &Name, std::uint32_t Mark) {
  void *Payload = AddGuidHob(&Name, &Mark, sizeof(Mark));
  return Payload == nullptr ? nullptr : reinterpret_cast<EFI_HOB_GUID_TYPE *>(Bytes(Payload) - 24);
}

std::uint32_t MarkOf(const EFI_HOB_GUID_TYPE *Hob) {
  std::uint32_t Mark;
  std::memcpy(&Mark, Hob + 1, sizeof(Mark));
  return Mark;
}

// A GUID HOB laid down by hand where no HOB should be found.
void PlantGuidHob(void *At, const EFI_GUID &Name) {
  EFI_HOB_GUID_TYPE Fake{{EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE), 0}, Name};
  std::memcpy(At, &Fake, sizeof(Fake));
}

// The end bound of a search, taken from the head it already fetched.
UINTN ListEnd() { return HobListEnd(HobListHead()); }

TEST(HobRoutines, ListHeadIsThePhit) {
  Harness H(BlankImage(), Config());
  EXPECT_EQ(HobListHead(), H.Foundation().HobList());
  EXPECT_EQ(H.Foundation().CallCount(Service::GetHobList), 1u);
}

// The bound comes from the PHIT at the head handed over, without asking the
// Foundation again; a head that is no PHIT gives none.
TEST(HobRoutines, ListEndIsWhatThePhitRecords) {
  Harness H(BlankImage(), Config());
  ASSERT_NE(Add(kGuidA, 1), nullptr);
  void *Head = H.Foundation().HobList();
  EXPECT_EQ(HobListEnd(Head), reinterpret_cast<UINTN>(EndHob(H.Foundation())));
  EXPECT_EQ(HobListEnd(nullptr), 0u);
  EXPECT_EQ(HobListEnd(H.Foundation().Hobs()[1]), 0u) << "a GUID HOB is no PHIT";
  const EFI_HOB_GENERIC_HEADER Short{EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  EXPECT_EQ(HobListEnd(&Short), 0u) << "a handoff HOB too short for its fields is no PHIT";
  EXPECT_EQ(H.Foundation().CallCount(Service::GetHobList), 0u);
}

TEST(HobRoutines, FindGuidHobResumesAfterEachMatch) {
  Harness H(BlankImage(), Config());
  ASSERT_NE(Add(kGuidA, 1), nullptr);
  ASSERT_NE(PoolAlloc(20), nullptr);  // a memory-pool HOB between GUID HOBs
  ASSERT_NE(Add(kGuidB, 2), nullptr);
  ASSERT_NE(Add(kGuidA, 3), nullptr);
  void *Short = nullptr;  // type 0x0004 but too short for a Name: stepped over
  const EFI_PEI_SERVICES **S = H.Foundation().Services();
  ASSERT_EQ((*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, 16, &Short), EFI_SUCCESS);
  ASSERT_NE(Add(kGuidA, 4), nullptr);

  std::vector<std::uint32_t> Found;
  for (const EFI_HOB_GUID_TYPE *Hob = FindGuidHob(&kGuidA, HobListHead(), ListEnd()); Hob != nullptr;
       Hob = FindGuidHob(&kGuidA, HobAfter(Hob), ListEnd())) {
    Found.push_back(MarkOf(Hob));
  }
  EXPECT_EQ(Found, (std::vector<std::uint32_t>{1, 3, 4}));

  const EFI_HOB_GUID_TYPE *B = FindGuidHob(&kGuidB, HobListHead(), ListEnd());
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(MarkOf(B), 2u);
  EXPECT_EQ(FindGuidHob(&kGuidB, HobAfter(B), ListEnd()), nullptr);
  EXPECT_EQ(FindGuidHob(&kGuidC, HobListHead(), ListEnd()), nullptr);

  std::vector<std::uint32_t> Every;
  for (const EFI_HOB_GUID_TYPE *Hob = NextGuidExtHob(HobListHead(), ListEnd()); Hob != nullptr;
       Hob = NextGuidExtHob(HobAfter(Hob), ListEnd())) {
    Every.push_back(MarkOf(Hob));
  }
  EXPECT_EQ(Every, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(NextGuidExtHob(nullptr, 0), nullptr);
  EXPECT_EQ(FindGuidHob(&kGuidA, nullptr, 0), nullptr);
}

TEST(HobRoutines, SearchStopsAtTheFirstEndHob) {
  Harness H(BlankImage(), Config());
  EFI_HOB_GUID_TYPE *A = Add(kGuidA, 1);
  EFI_HOB_GUID_TYPE *B = Add(kGuidB, 2);
  ASSERT_NE(B, nullptr);
  // A GUID HOB behind the list's real end is not part of the list.
  PlantGuidHob(EndHob(H.Foundation()) + 8, kGuidC);
  EXPECT_EQ(FindGuidHob(&kGuidC, HobListHead(), ListEnd()), nullptr);
  // An end HOB earlier than the PHIT says ends the list there.
  SetType(B, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(FindGuidHob(&kGuidB, HobListHead(), ListEnd()), nullptr);
  EXPECT_EQ(FindGuidHob(&kGuidA, HobListHead(), ListEnd()), A);
  EXPECT_EQ(FindGuidHob(&kGuidA, HobAfter(A), ListEnd()), nullptr);
}

// The first HOB's length is broken; a GUID HOB named A sits where a walk
// that trusted the length would land, and a real one after the broken HOB.
struct BrokenCase {
  const char *What;
  std::size_t HeapSize;
  std::function<std::uint16_t(std::uint8_t *First, std::uint8_t *End)> Length;
  bool Plant;
};

class BrokenLength : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenLength, EndsTheWalkWithoutOverrun) {
  const BrokenCase &C = GetParam();
  Harness H(BlankImage(), Config(C.HeapSize));
  EFI_HOB_GUID_TYPE *First = Add(kGuidC, 1);
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Add(kGuidA, 2), nullptr);
  std::uint8_t *End = EndHob(H.Foundation());
  std::uint16_t Length = C.Length(Bytes(First), End);
  if (C.Plant) PlantGuidHob(Bytes(First) + Length, kGuidA);
  SetLength(First, Length);
  EXPECT_EQ(FindGuidHob(&kGuidA, HobListHead(), ListEnd()), nullptr);
  EXPECT_EQ(NextGuidExtHob(HobListHead(), ListEnd()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    HobRoutines, BrokenLength,
    ::testing::Values(
        BrokenCase{"Zero", 256 * 1024, [](std::uint8_t *, std::uint8_t *) { return std::uint16_t{0}; }, false},
        BrokenCase{"BelowHeader", 256 * 1024, [](std::uint8_t *, std::uint8_t *) { return std::uint16_t{4}; }, false},
        // Lands just behind the end HOB, in free memory.
        BrokenCase{"PastTheEndHob", 256 * 1024,
                   [](std::uint8_t *First, std::uint8_t *End) { return static_cast<std::uint16_t>(End - First + 8); },
                   true},
        BrokenCase{"FarPastTheEnd", 256 * 1024, [](std::uint8_t *, std::uint8_t *) { return std::uint16_t{0xFFF8}; },
                   true},
        // Lands outside the heap altogether: a walk that went there would
        // read memory that is not the list's.
        BrokenCase{"PastTheHeap", 512, [](std::uint8_t *, std::uint8_t *) { return std::uint16_t{0xFFF8}; }, false}),
    [](const ::testing::TestParamInfo<BrokenCase> &Info) { return std::string(Info.param.What); });

struct AddCase {
  const char *What;
  bool Round;
  UINT16 DataLength;
  UINT16 HobLength;
};

class AddGuidHobLength : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddGuidHobLength, CopiesThePayloadBehindTheName) {
  const AddCase &C = GetParam();
  Harness H(BlankImage(), Config(256 * 1024, C.Round));
  std::vector<std::uint8_t> Data(C.DataLength);
  for (std::size_t I = 0; I < Data.size(); I++) Data[I] = static_cast<std::uint8_t>(I * 7 + 1);
  void *Payload = AddGuidHob(&kGuidB, C.DataLength == 0 ? nullptr : Data.data(), C.DataLength);
  ASSERT_NE(Payload, nullptr);
  auto GuidHobs = portolan::test::GuidHobs(H.Foundation(), &kGuidB);
  ASSERT_EQ(GuidHobs.size(), 1u);
  const EFI_HOB_GUID_TYPE *Hob = GuidHobs[0];
  EXPECT_EQ(Payload, Hob + 1);
  std::vector<std::uint8_t> Bytes = Harness::HobBytes(&Hob->Header);
  ASSERT_EQ(Bytes.size(), C.HobLength);
  EXPECT_EQ(std::memcmp(Bytes.data() + 8, &kGuidB, 16), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(Bytes.begin() + 24, Bytes.begin() + 24 + C.DataLength), Data);
  // What rounding adds stays as CreateHob left it.
  EXPECT_EQ(std::vector<std::uint8_t>(Bytes.begin() + 24 + C.DataLength, Bytes.end()),
            std::vector<std::uint8_t>(C.HobLength - 24u - C.DataLength, kFill));
  EXPECT_EQ(H.Foundation().Calls().back().Args, "Type=0x0004 Length=" + std::to_string(24 + C.DataLength));
  EXPECT_EQ(H.Foundation().ValidateHobList(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(HobRoutines, AddGuidHobLength,
                         ::testing::Values(AddCase{"Empty", false, 0, 24}, AddCase{"EmptyRounded", true, 0, 24},
                                           AddCase{"Twelve", false, 12, 36}, AddCase{"TwelveRounded", true, 12, 40},
                                           AddCase{"Record", false, 64, 88},
                                           AddCase{"Largest", false, 0xFFFF - 24, 0xFFFF}),
                         [](const ::testing::TestParamInfo<AddCase> &Info) { return std::string(Info.param.What); });

// 24 + DataLength must fit a HobLength; a wrapped length would make a HOB too
// short for what is copied into it.
TEST(HobRoutines, AddGuidHobRefusesPayloadsNoHobCanHold) {
  for (UINT16 DataLength : {UINT16{0xFFFF - 23}, UINT16{0xFFF0}, UINT16{0xFFFF}}) {
    SCOPED_TRACE(DataLength);
    Harness H(BlankImage(), Config());
    std::vector<std::uint8_t> Data(DataLength, 0xEE);
    std::size_t Free = H.Foundation().FreeHeapBytes();
    EXPECT_EQ(AddGuidHob(&kGuidA, Data.data(), DataLength), nullptr);
    EXPECT_EQ(H.Foundation().FreeHeapBytes(), Free);
    EXPECT_EQ(H.Foundation().ValidateHobList(), std::vector<std::string>{});
  }
}

TEST(HobRoutines, NewGuidExtHobIsTheCreatedHob) {
  Harness H(BlankImage(), Config());
  const void *Where = H.Foundation().Hobs().back();
  EFI_HOB_GUID_TYPE *Hob = NewGuidExtHob(40);
  ASSERT_EQ(static_cast<const void *>(Hob), Where);
  EXPECT_EQ(Hob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Hob->Header.HobLength, 40);
  EXPECT_EQ(H.Foundation().Calls().back().Args, "Type=0x0004 Length=40");
}

// Both ways CreateHob can fail: an injected error, and a heap that is full.
TEST(HobRoutines, NoHobMadeGivesNull) {
  const std::uint8_t Data[12] = {1, 2, 3};
  {
    Harness H(BlankImage(), Config());
    H.Foundation().InjectFault(Service::CreateHob, 1, EFI_DEVICE_ERROR);
    H.Foundation().InjectFault(Service::CreateHob, 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(NewGuidExtHob(40), nullptr);
    EXPECT_EQ(AddGuidHob(&kGuidA, Data, sizeof(Data)), nullptr);
    EXPECT_NE(AddGuidHob(&kGuidA, Data, sizeof(Data)), nullptr);  // the third call is served
    EXPECT_EQ(portolan::test::GuidHobs(H.Foundation()).size(), 1u);
  }
  {
    Harness H(BlankImage(), Config(64 + 40));  // room for one 36-byte HOB, not two
    EXPECT_NE(AddGuidHob(&kGuidA, Data, sizeof(Data)), nullptr);
    std::vector<std::uint8_t> Before(Bytes(H.Foundation().HobList()), Bytes(H.Foundation().HobList()) + 64 + 40);
    EXPECT_EQ(AddGuidHob(&kGuidA, Data, sizeof(Data)), nullptr);
    EXPECT_EQ(NewGuidExtHob(24), nullptr);
    // Nothing was written anywhere in the heap.
    EXPECT_EQ(std::vector<std::uint8_t>(Bytes(H.Foundation().HobList()), Bytes(H.Foundation().HobList()) + 64 + 40),
              Before);
    EXPECT_EQ(H.Foundation().ValidateHobList(), std::vector<std::string>{});
  }
}

TEST(PoolRoutines, PoolAllocGivesTheFoundationsMemoryAsItIs) {
  Harness H(BlankImage(), Config());
  std::uint8_t *P = static_cast<std::uint8_t *>(PoolAlloc(13));
  ASSERT_NE(P, nullptr);
  const EFI_HOB_GENERIC_HEADER *PoolHob = H.Foundation().Hobs()[1];
  EXPECT_EQ(PoolHob->HobType, EFI_HOB_TYPE_MEMORY_POOL);
  EXPECT_EQ(P, reinterpret_cast<const std::uint8_t *>(PoolHob) + 8);
  EXPECT_EQ(std::vector<std::uint8_t>(P, P + 13), std::vector<std::uint8_t>(13, kFill));
  EXPECT_EQ(H.Foundation().PoolBytes(), 13u);
}

TEST(PoolRoutines, PoolAllocZeroClearsExactlyWhatWasAsked) {
  Harness H(BlankImage(), Config());
  std::uint8_t *P = static_cast<std::uint8_t *>(PoolAllocZero(13));  // in a 24-byte pool HOB
  ASSERT_NE(P, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(P, P + 13), std::vector<std::uint8_t>(13, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(P + 13, P + 16), std::vector<std::uint8_t>(3, kFill));
  EXPECT_EQ(H.Foundation().ValidateHobList(), std::vector<std::string>{});
}

TEST(PoolRoutines, NoMemoryGivesNull) {
  Harness H(BlankImage(), Config(4096));
  H.Foundation().InjectFault(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  H.Foundation().InjectFault(Service::AllocatePool, 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(PoolAlloc(16), nullptr);
  EXPECT_EQ(PoolAllocZero(16), nullptr);
  EXPECT_EQ(PoolAlloc(4096), nullptr);         // larger than the heap
  EXPECT_EQ(PoolAllocZero(0x10000), nullptr);  // larger than one HOB
  EXPECT_EQ(H.Foundation().PoolBytes(), 0u);
  EXPECT_NE(PoolAllocZero(16), nullptr);
}

}  // namespace
