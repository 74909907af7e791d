// SPDX-License-Identifier: Apache-2.0
// The emulated PEI Foundation: services table and descriptor-table convention,
// HOB list and pool on one heap, PPI database, boot mode, fault injection and
// the call log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Guid.h"
#include "foundation/Foundation.h"
#include "platform/host/HostPlatform.h"

namespace {

using portolan::host::CallRecord;
using portolan::host::Foundation;
using portolan::host::FoundationConfig;
using portolan::host::Service;

// The byte a new HOB body or pool buffer holds before anyone writes to it. It is non-zero, so a
// test can tell memory left as handed out from memory that was cleared.
constexpr std::uint8_t kFill = 0x5C;
// The PHIT takes 56 bytes and the end HOB 8, so 64 bytes is the smallest heap a Foundation
// accepts, and it then has no free byte. The free count of a new heap is its size less this value:
// 4096 - 64 = 4032.
constexpr std::size_t kPhitAndEnd = 56 + 8;

constexpr EFI_GUID kGuidA = {0x11f3a2c4, 0x5b6d, 0x4e7f, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7}};
constexpr EFI_GUID kGuidB = {0x22e4b3d5, 0x6c7e, 0x4f80, {0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08}};

// The defaults most tests start from. BootFv comes back unchanged as the handle of volume 0, and
// Round picks whether CreateHob keeps an odd length or rounds it up to a multiple of 8.
FoundationConfig Config(std::size_t HeapSize = 256 * 1024, bool Round = false) {
  FoundationConfig C;
  C.HeapSize = HeapSize;
  C.HobFill = kFill;
  C.RoundHobLengths = Round;
  C.BootFv = 0xFFF80000;
  return C;
}

// Copies the header out instead of casting the pointer. With rounding off, a 37-byte HOB puts the
// next one at an odd address, where reading the fields in place would be a misaligned access.
EFI_HOB_GENERIC_HEADER HeaderAt(const void *P) {
  EFI_HOB_GENERIC_HEADER H;
  std::memcpy(&H, P, sizeof(H));
  return H;
}

// A snapshot taken by copy: later service calls move the list's end in the heap but not in the
// returned struct. Call it again after a change, or keep the old copy to compare with.
EFI_HOB_HANDOFF_INFO_TABLE PhitOf(const Foundation &F) {
  EFI_HOB_HANDOFF_INFO_TABLE P;
  std::memcpy(&P, F.HobList(), sizeof(P));
  return P;
}

std::uint64_t Addr(const void *P) { return reinterpret_cast<std::uintptr_t>(P); }

// Calls through the services table as a PEIM would. The pointer passed as the first argument is
// what ties the call to F, so F need not be the active Foundation.
EFI_STATUS CreateHob(Foundation &F, UINT16 Type, UINT16 Length, void **Hob) {
  const EFI_PEI_SERVICES **S = F.Services();
  return (*S)->CreateHob(S, Type, Length, Hob);
}

EFI_STATUS AllocatePool(Foundation &F, UINTN Size, void **Buffer) {
  const EFI_PEI_SERVICES **S = F.Services();
  return (*S)->AllocatePool(S, Size, Buffer);
}

EFI_STATUS InstallPpi(Foundation &F, const EFI_PEI_PPI_DESCRIPTOR *List) {
  const EFI_PEI_SERVICES **S = F.Services();
  return (*S)->InstallPpi(S, List);
}

EFI_STATUS LocatePpi(Foundation &F, const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor,
                     void **Ppi) {
  const EFI_PEI_SERVICES **S = F.Services();
  return (*S)->LocatePpi(S, Guid, Instance, Descriptor, Ppi);
}

// The PHIT's view of the list's end must match the end HOB the walk meets.
void ExpectPhitTrue(const Foundation &F) {
  EXPECT_EQ(F.ValidateHobList(), std::vector<std::string>{});
  auto Hobs = F.Hobs();
  // A fatal assertion leaves only this helper, not the test that called it. It stands here because
  // back() on an empty vector is undefined.
  ASSERT_FALSE(Hobs.empty());
  const EFI_HOB_GENERIC_HEADER *End = Hobs.back();  // not aligned after an odd HobLength
  EXPECT_EQ(HeaderAt(End).HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(HeaderAt(End).HobLength, 8);
  EFI_HOB_HANDOFF_INFO_TABLE P = PhitOf(F);
  EXPECT_EQ(P.EfiEndOfHobList, Addr(End));
  // Free memory starts right behind the 8-byte end HOB, so FreeHeapBytes() already leaves that HOB
  // out. A caller can compare a wanted length with the free count directly, without adding 8.
  EXPECT_EQ(P.EfiFreeMemoryBottom, Addr(End) + 8);
  EXPECT_EQ(P.EfiFreeMemoryTop - P.EfiFreeMemoryBottom, F.FreeHeapBytes());
}

// --- services table and how the module finds it ---

TEST(FoundationTable, HeaderAndEverySlotFilled) {
  Foundation F(Config());
  const EFI_PEI_SERVICES *T = *F.Services();
  EXPECT_EQ(T->Hdr.Signature, PEI_SERVICES_SIGNATURE);
  EXPECT_EQ(T->Hdr.HeaderSize, sizeof(EFI_PEI_SERVICES));
  EXPECT_EQ(T->Hdr.Revision >> 16, 1u);
  // Every function slot; CpuIo and PciCfg are PPIs that other PEIMs provide.
  const void *const *Slots = reinterpret_cast<const void *const *>(&T->InstallPpi);
  // Treats everything after the table header as an array of pointers, with InstallPpi as slot 0.
  // This works while each member there is pointer-sized; the two data pointers are counted too and
  // skipped by index in the loop.
  std::size_t Count = (sizeof(EFI_PEI_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
  const std::size_t CpuIo = (OFFSET_OF(EFI_PEI_SERVICES, CpuIo) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
  for (std::size_t I = 0; I < Count; I++) {
    if (I == CpuIo || I == CpuIo + 1) continue;
    EXPECT_NE(Slots[I], nullptr) << "slot " << I;
  }
}

TEST(FoundationTable, UnusedServicesAreUnsupportedAndLogged) {
  Foundation F(Config());
  // Several services below, such as FfsGetFileInfo and RegisterForShadow, take no services
  // pointer. They can reach F only as the active Foundation, so without this call their counts and
  // log entries could not land on it.
  F.Activate();
  const EFI_PEI_SERVICES **S = F.Services();
  const EFI_PEI_SERVICES *T = *S;
  struct Case {
    Service Which;
    std::function<EFI_STATUS()> Call;
  };
  // Memory and Out are known values handed to the services as out-pointers. After the loop they
  // must be unchanged, which shows that an unsupported service refuses without writing results.
  EFI_PHYSICAL_ADDRESS Memory = 0;
  void *Out = nullptr;
  UINT32 Auth = 0;
  const Case Cases[] = {
      {Service::NotifyPpi, [&] { return T->NotifyPpi(S, nullptr); }},
      {Service::FfsFindNextFile, [&] { return T->FfsFindNextFile(S, 0, nullptr, &Out); }},
      {Service::FfsFindSectionData, [&] { return T->FfsFindSectionData(S, 0, nullptr, &Out); }},
      {Service::InstallPeiMemory, [&] { return T->InstallPeiMemory(S, 0x100000, 0x100000); }},
      {Service::AllocatePages, [&] { return T->AllocatePages(S, 4, 1, &Memory); }},
      {Service::ReportStatusCode, [&] { return T->ReportStatusCode(S, 0, 0, 0, nullptr, nullptr); }},
      {Service::ResetSystem, [&] { return T->ResetSystem(S); }},
      {Service::FfsFindFileByName, [&] { return T->FfsFindFileByName(&kGuidA, nullptr, &Out); }},
      {Service::FfsGetFileInfo, [&] { return T->FfsGetFileInfo(nullptr, nullptr); }},
      {Service::FfsGetVolumeInfo, [&] { return T->FfsGetVolumeInfo(nullptr, nullptr); }},
      {Service::RegisterForShadow, [&] { return T->RegisterForShadow(nullptr); }},
      {Service::FindSectionData3, [&] { return T->FindSectionData3(S, 0, 0, nullptr, &Out, &Auth); }},
      {Service::FfsGetFileInfo2, [&] { return T->FfsGetFileInfo2(nullptr, nullptr); }},
      {Service::FreePages, [&] { return T->FreePages(S, 0, 1); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(portolan::host::ServiceName(C.Which));
    EXPECT_EQ(C.Call(), EFI_UNSUPPORTED);
    // Holds because each service has a single entry in the table. A second entry for the same
    // service would make its count 2.
    EXPECT_EQ(F.CallCount(C.Which), 1u);
    ASSERT_FALSE(F.Calls().empty());
    EXPECT_EQ(F.Calls().back().Which, C.Which);
    EXPECT_EQ(F.Calls().back().Status, EFI_UNSUPPORTED);
  }
  EXPECT_EQ(Out, nullptr);
  EXPECT_EQ(Memory, 0u);
  // Kept out of the table because no status is taken from this call. Its count is the evidence
  // that it arrived, and the list check after it shows that none of these services disturbed the
  // heap.
  T->ResetSystem2(0, EFI_SUCCESS, 0, nullptr);
  EXPECT_EQ(F.CallCount(Service::ResetSystem2), 1u);
  EXPECT_EQ(F.ValidateHobList(), std::vector<std::string>{});
}

TEST(FoundationTable, CopyMemAndSetMemDoTheirJob) {
  Foundation F(Config());
  // CopyMem and SetMem carry no services pointer, so the Foundation that logs them is the active
  // one.
  F.Activate();
  const EFI_PEI_SERVICES *T = *F.Services();
  std::uint8_t Buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  T->CopyMem(Buf + 2, Buf, 4);  // overlapping, as memmove
  // Source and target overlap by two bytes. A plain forward byte copy would read bytes it had just
  // written and give 1, 2, 1, 2, 1, 2, 7, 8; the expected 3, 4 in the middle need the source to be
  // read as it was before the copy.
  EXPECT_EQ(std::vector<std::uint8_t>(Buf, Buf + 8), (std::vector<std::uint8_t>{1, 2, 1, 2, 3, 4, 7, 8}));
  T->SetMem(Buf, 3, 0xEE);
  EXPECT_EQ(std::vector<std::uint8_t>(Buf, Buf + 8), (std::vector<std::uint8_t>{0xEE, 0xEE, 0xEE, 2, 3, 4, 7, 8}));
  ASSERT_EQ(F.Calls().size(), 2u);
  EXPECT_EQ(F.Calls()[0].Args, "Length=4");
  EXPECT_EQ(F.Calls()[1].Args, "Size=3 Value=0xEE");
}

TEST(FoundationTable, FoundThroughTheSlotBelowTheDescriptorTable) {
  // Relies on every earlier test in the process having destroyed the Foundation it activated,
  // since destroying the active one empties the slot.
  EXPECT_EQ(PeiServicesPtr(), nullptr);
  {
    Foundation First(Config());
    First.Activate();
    EXPECT_EQ(PeiServicesPtr(), First.Services());
    {
      Foundation Second(Config());
      Second.Activate();
      EXPECT_EQ(PeiServicesPtr(), Second.Services());
      // First must be active again before the inner scope ends. Second is then destroyed while
      // inactive, which is the case the next check is about; without this line its destructor
      // would empty the slot.
      First.Activate();
    }
    // Destroying a Foundation that is not the active one leaves the active one alone.
    EXPECT_EQ(PeiServicesPtr(), First.Services());
  }
  EXPECT_EQ(PeiServicesPtr(), nullptr);
}

// B is active, yet the call made with A's services pointer changes A alone. Services that get a
// pointer go by that pointer, and the active Foundation matters only to those that get none.
TEST(FoundationTable, EachServiceWorksOnItsOwnFoundation) {
  Foundation A(Config());
  Foundation B(Config());
  B.Activate();
  void *Hob = nullptr;
  ASSERT_EQ(CreateHob(A, EFI_HOB_TYPE_GUID_EXTENSION, 24, &Hob), EFI_SUCCESS);
  EXPECT_EQ(A.HobBytes(), 24u);
  EXPECT_EQ(B.HobBytes(), 0u);
  EXPECT_EQ(B.CallCount(Service::CreateHob), 0u);
}

TEST(FoundationTableDeathTest, AServicesPointerOfNoFoundationIsCaught) {
  Foundation F(Config());
  // The copy holds working function pointers, so the call does enter the service. What fails is
  // the lookup of the owner: the address of CopyPtr is not the services pointer of any Foundation,
  // and the process ends with a message instead of using an unrelated heap.
  EFI_PEI_SERVICES Copy = **F.Services();  // a table that no Foundation owns
  const EFI_PEI_SERVICES *CopyPtr = &Copy;
  void *Hob = nullptr;
  EXPECT_DEATH(Copy.CreateHob(&CopyPtr, EFI_HOB_TYPE_GUID_EXTENSION, 24, &Hob), "no Foundation's services pointer");
}

TEST(FoundationConfig, HeapTooSmallForThePhitIsRefused) {
  // 63 bytes is one short of the PHIT and the end HOB, so the constructor throws. At exactly 64
  // bytes the list is valid and merely full.
  EXPECT_THROW(Foundation F(Config(63)), std::invalid_argument);
  Foundation F(Config(kPhitAndEnd));
  EXPECT_EQ(F.FreeHeapBytes(), 0u);
  EXPECT_EQ(F.ValidateHobList(), std::vector<std::string>{});
}

// --- HOB list ---

TEST(FoundationHobs, StartsWithPhitAndEndHob) {
  FoundationConfig C = Config(4096);
  C.BootMode = 0x11;
  Foundation F(C);
  auto Hobs = F.Hobs();
  ASSERT_EQ(Hobs.size(), 2u);
  EXPECT_EQ(static_cast<const void *>(Hobs[0]), F.HobList());
  EFI_HOB_HANDOFF_INFO_TABLE P = PhitOf(F);
  EXPECT_EQ(P.Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(P.Header.HobLength, 56);
  EXPECT_EQ(P.Header.Reserved, 0u);
  EXPECT_EQ(P.Version, 9u);
  EXPECT_EQ(P.BootMode, 0x11u);
  EXPECT_EQ(P.EfiMemoryBottom, Addr(F.HobList()));
  EXPECT_EQ(P.EfiMemoryTop, Addr(F.HobList()) + 4096);
  // The top of free memory starts at the top of the heap. HOBs and pool buffers are both carved
  // from the bottom, at the place of the end HOB, so what moves as they are made is the bottom
  // bound.
  EXPECT_EQ(P.EfiFreeMemoryTop, P.EfiMemoryTop);
  EXPECT_EQ(Addr(Hobs[1]), Addr(F.HobList()) + 56);
  EXPECT_EQ(F.FreeHeapBytes(), 4096u - kPhitAndEnd);
  ExpectPhitTrue(F);

  const EFI_PEI_SERVICES **S = F.Services();
  void *List = nullptr;
  EXPECT_EQ((*S)->GetHobList(S, &List), EFI_SUCCESS);
  EXPECT_EQ(List, F.HobList());
  EXPECT_EQ((*S)->GetHobList(S, nullptr), EFI_INVALID_PARAMETER);
}

TEST(FoundationHobs, CreateHobGoesWhereTheEndHobWasAndMovesItBehind) {
  Foundation F(Config());
  std::vector<void *> Made;
  // The lengths also cover an unaligned start. The first HOB lies at heap offset 56, the second at
  // 56 + 36 = 92, which is not a multiple of 8, the third at 180, and the end HOB finishes at 204.
  for (UINT16 Length : {UINT16{36}, UINT16{88}, UINT16{24}}) {
    // Has to be read before the call: CreateHob puts the new HOB at this address and moves the end
    // HOB behind it, updating the PHIT.
    void *OldEnd = reinterpret_cast<void *>(static_cast<std::uintptr_t>(PhitOf(F).EfiEndOfHobList));
    std::size_t FreeBefore = F.FreeHeapBytes();
    void *Hob = nullptr;
    ASSERT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, Length, &Hob), EFI_SUCCESS);
    EXPECT_EQ(Hob, OldEnd);
    EFI_HOB_GENERIC_HEADER H = HeaderAt(Hob);
    EXPECT_EQ(H.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(H.HobLength, Length);
    EXPECT_EQ(H.Reserved, 0u);
    std::vector<std::uint8_t> Body(static_cast<std::uint8_t *>(Hob) + 8, static_cast<std::uint8_t *>(Hob) + Length);
    // The service fills in the 8 header bytes and leaves the rest as uninitialised memory, shown
    // here by the fill byte. A module that needs zeros in its HOB has to write them itself.
    EXPECT_EQ(Body, std::vector<std::uint8_t>(Length - 8u, kFill));
    EXPECT_EQ(F.FreeHeapBytes(), FreeBefore - Length);
    ExpectPhitTrue(F);
    Made.push_back(Hob);
  }
  auto Hobs = F.Hobs();
  // PHIT, the three HOBs made and the end HOB. HobBytes() counts neither the PHIT nor the end HOB,
  // hence 36 + 88 + 24 = 148 below.
  ASSERT_EQ(Hobs.size(), 5u);
  EXPECT_EQ(static_cast<const void *>(Hobs[1]), Made[0]);
  EXPECT_EQ(static_cast<const void *>(Hobs[2]), Made[1]);
  EXPECT_EQ(static_cast<const void *>(Hobs[3]), Made[2]);
  EXPECT_EQ(F.HobBytes(), 36u + 88u + 24u);
  ASSERT_EQ(F.Calls().size(), 3u);
  EXPECT_EQ(F.Calls()[1].Args, "Type=0x0004 Length=88");
}

struct LengthCase {
  const char *What;
  bool Round;
  UINT16 Asked;
  EFI_STATUS Status;
  // This is what the heap is charged, and it differs from Asked when rounding is on. It is 0 and
  // not looked at in the cases that fail.
  UINT16 Made;  // HobLength of the HOB made
};

class CreateHobLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(CreateHobLength, KeepsOrRoundsTheLength) {
  const LengthCase &C = GetParam();
  Foundation F(Config(256 * 1024, C.Round));
  // A marker that is no real HOB address. If the call fails it must still be here, since a refused
  // CreateHob leaves the caller's pointer alone.
  void *Hob = reinterpret_cast<void *>(0x1234);
  std::size_t FreeBefore = F.FreeHeapBytes();
  EXPECT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, C.Asked, &Hob), C.Status);
  if (C.Status == EFI_SUCCESS) {
    EXPECT_EQ(HeaderAt(Hob).HobLength, C.Made);
    EXPECT_EQ(F.HobBytes(), C.Made);
    EXPECT_EQ(F.FreeHeapBytes(), FreeBefore - C.Made);
  } else {
    EXPECT_EQ(Hob, reinterpret_cast<void *>(0x1234));
    EXPECT_EQ(F.Hobs().size(), 2u);
    EXPECT_EQ(F.FreeHeapBytes(), FreeBefore);
  }
  ExpectPhitTrue(F);
}

// HobLength is a 16-bit field that covers the 8-byte header. With rounding, 0xFFF8 is already a
// multiple of 8 and fits, while 0xFFF9 would become 0x10000 and is refused rather than cut to 0.
// Lengths under 8 cannot hold the header and are refused too. The first field becomes part of the
// test name, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(FoundationHobs, CreateHobLength,
                         ::testing::Values(LengthCase{"ThirtySixStays", false, 36, EFI_SUCCESS, 36},
                                           LengthCase{"ThirtySixRounded", true, 36, EFI_SUCCESS, 40},
                                           LengthCase{"AlignedUnchanged", true, 88, EFI_SUCCESS, 88},
                                           LengthCase{"HeaderOnly", false, 8, EFI_SUCCESS, 8},
                                           LengthCase{"OddKept", false, 37, EFI_SUCCESS, 37},
                                           LengthCase{"LargestKept", false, 0xFFFF, EFI_SUCCESS, 0xFFFF},
                                           LengthCase{"LargestRounded", true, 0xFFF8, EFI_SUCCESS, 0xFFF8},
                                           LengthCase{"RoundsPastHobLength", true, 0xFFF9, EFI_OUT_OF_RESOURCES, 0},
                                           LengthCase{"BelowHeader", false, 7, EFI_OUT_OF_RESOURCES, 0},
                                           LengthCase{"Zero", false, 0, EFI_OUT_OF_RESOURCES, 0},
                                           LengthCase{"ZeroRounded", true, 0, EFI_OUT_OF_RESOURCES, 0}),
                         [](const ::testing::TestParamInfo<LengthCase> &Info) { return std::string(Info.param.What); });

TEST(FoundationHobs, CreateHobWithoutOutPointerIsInvalid) {
  Foundation F(Config());
  // A missing out-pointer is refused before anything is carved: the list still has just its PHIT
  // and end HOB, and no bytes are counted as used.
  EXPECT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 24, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(F.Hobs().size(), 2u);
  EXPECT_EQ(F.HobBytes(), 0u);
}

// 96 free bytes after the PHIT and the end HOB: a HOB needs its length plus
// room for the end HOB, which the free count already leaves out.
TEST(FoundationHobs, HeapFullExactlyAtItsLastByte) {
  Foundation F(Config(kPhitAndEnd + 96));
  void *Hob = nullptr;
  // One byte more than is free. The refusal must take nothing, or the 96-byte request on the next
  // line would no longer fit.
  EXPECT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 97, &Hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 96, &Hob), EFI_SUCCESS);
  EXPECT_EQ(F.FreeHeapBytes(), 0u);
  EXPECT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 8, &Hob), EFI_OUT_OF_RESOURCES);
  void *Buffer = nullptr;
  // Even a zero-size pool request needs an 8-byte HOB header, so it fails on a full heap.
  EXPECT_EQ(AllocatePool(F, 0, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Buffer, nullptr);
  ExpectPhitTrue(F);
  // The end HOB still sits wholly inside the heap.
  EXPECT_EQ(Addr(F.Hobs().back()) + 8, Addr(F.HobList()) + kPhitAndEnd + 96);
}

TEST(FoundationHobs, PoolAndHobsExhaustTogether) {
  // HOBs and pool draw on the same 96 bytes. The 40-byte pool buffer takes 48 and leaves 48, the
  // 40-byte HOB leaves 8, one more pool byte would need 8 + 1 rounded up to 16, and the zero-size
  // request takes the last 8.
  Foundation F(Config(kPhitAndEnd + 96));
  void *Buffer = nullptr;
  ASSERT_EQ(AllocatePool(F, 40, &Buffer), EFI_SUCCESS);  // a 48-byte pool HOB
  EXPECT_EQ(F.FreeHeapBytes(), 48u);
  void *Hob = nullptr;
  EXPECT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 49, &Hob), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 40, &Hob), EFI_SUCCESS);
  EXPECT_EQ(F.FreeHeapBytes(), 8u);
  void *Small = nullptr;
  EXPECT_EQ(AllocatePool(F, 1, &Small), EFI_OUT_OF_RESOURCES);  // needs a 16-byte HOB
  EXPECT_EQ(Small, nullptr);
  EXPECT_EQ(AllocatePool(F, 0, &Small), EFI_SUCCESS);  // the bare 8-byte header fits
  EXPECT_EQ(F.FreeHeapBytes(), 0u);
  // The three counters measure different things. PoolBytes() adds up the sizes asked for (40 + 0),
  // PoolHobBytes() the pool HOBs with header and padding (48 + 8), and HobBytes() what CreateHob
  // made (40). The last two together are the 96 bytes used.
  EXPECT_EQ(F.PoolBytes(), 40u);
  EXPECT_EQ(F.PoolHobBytes(), 56u);
  EXPECT_EQ(F.HobBytes(), 40u);
  ExpectPhitTrue(F);
}

// --- pool ---

struct PoolCase {
  const char *What;
  UINTN Size;
  EFI_STATUS Status;
  // Length of the whole pool HOB: Size plus the 8-byte header, rounded up to a multiple of 8. It
  // is 0 in the cases that fail.
  UINT16 HobLength;
};

class PoolSize : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolSize, CarvesAnAlignedPoolHob) {
  const PoolCase &C = GetParam();
  Foundation F(Config());
  void *Buffer = reinterpret_cast<void *>(0x1234);
  // Taken before the allocation, because a pool HOB goes where the end HOB stands now and the PHIT
  // is changed by the call.
  void *WhereHobGoes = reinterpret_cast<void *>(static_cast<std::uintptr_t>(PhitOf(F).EfiEndOfHobList));
  EXPECT_EQ(AllocatePool(F, C.Size, &Buffer), C.Status);
  if (C.Status != EFI_SUCCESS) {
    EXPECT_EQ(Buffer, reinterpret_cast<void *>(0x1234));
    EXPECT_EQ(F.Hobs().size(), 2u);
    EXPECT_EQ(F.PoolBytes(), 0u);
    ExpectPhitTrue(F);
    return;
  }
  EFI_HOB_GENERIC_HEADER H = HeaderAt(WhereHobGoes);
  EXPECT_EQ(H.HobType, EFI_HOB_TYPE_MEMORY_POOL);
  EXPECT_EQ(H.HobLength, C.HobLength);
  EXPECT_EQ(H.Reserved, 0u);
  // The caller gets the address just past the pool HOB's header. The buffer is thus part of the
  // HOB list, and writing beyond its end damages the HOB that follows.
  EXPECT_EQ(Buffer, static_cast<std::uint8_t *>(WhereHobGoes) + 8);
  EXPECT_EQ(F.PoolBytes(), C.Size);
  EXPECT_EQ(F.PoolHobBytes(), C.HobLength);
  EXPECT_EQ(F.HobBytes(), 0u);
  // Uninitialised, as pool is: the Foundation's fill shows through.
  const auto *Bytes = static_cast<const std::uint8_t *>(Buffer);
  EXPECT_EQ(std::vector<std::uint8_t>(Bytes, Bytes + C.Size), std::vector<std::uint8_t>(C.Size, kFill));
  // The next HOB starts 8-byte aligned.
  void *Next = nullptr;
  // Unlike CreateHob without rounding, the pool pads its own HOBs, so what follows one stays
  // aligned. For 61 bytes, 8 + 61 = 69 becomes 72 and the next HOB starts 72 bytes on.
  ASSERT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 24, &Next), EFI_SUCCESS);
  EXPECT_EQ(Addr(Next) % 8, 0u);
  EXPECT_EQ(Addr(Next), Addr(WhereHobGoes) + C.HobLength);
  ExpectPhitTrue(F);
}

// The limit comes from the 16-bit HobLength: 0xFFF0 + 8 = 0xFFF8 fits, while 0xFFF1 + 8 rounds up
// to 0x10000 and does not. In the last two cases Size + 8 wraps around to 7 and to 1, so the size
// has to be checked in a way that does not trust that sum.
INSTANTIATE_TEST_SUITE_P(FoundationPool, PoolSize,
                         ::testing::Values(PoolCase{"Zero", 0, EFI_SUCCESS, 8}, PoolCase{"One", 1, EFI_SUCCESS, 16},
                                           PoolCase{"Eight", 8, EFI_SUCCESS, 16},
                                           PoolCase{"SixtyFour", 64, EFI_SUCCESS, 72},
                                           PoolCase{"Odd", 61, EFI_SUCCESS, 72},
                                           PoolCase{"LargestHob", 0xFFF0, EFI_SUCCESS, 0xFFF8},
                                           PoolCase{"OneTooLarge", 0xFFF1, EFI_OUT_OF_RESOURCES, 0},
                                           PoolCase{"Huge", ~UINTN{0}, EFI_OUT_OF_RESOURCES, 0},
                                           PoolCase{"WrapsWithHeader", ~UINTN{0} - 6, EFI_OUT_OF_RESOURCES, 0}),
                         [](const ::testing::TestParamInfo<PoolCase> &Info) { return std::string(Info.param.What); });

TEST(FoundationPool, TooLargeForTheFreeHeap) {
  Foundation F(Config(4096));
  void *Buffer = nullptr;
  EXPECT_EQ(AllocatePool(F, 4096, &Buffer), EFI_OUT_OF_RESOURCES);
  // 4096 - 64 - 8 = 4024 bytes, which with the pool HOB's header is exactly the 4032 bytes free.
  EXPECT_EQ(AllocatePool(F, 4096 - kPhitAndEnd - 8, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(F.FreeHeapBytes(), 0u);
  // The heap is full by now, yet the answer is an invalid parameter rather than out of resources:
  // the null out-pointer is noticed first.
  EXPECT_EQ(AllocatePool(F, 64, nullptr), EFI_INVALID_PARAMETER);
  ExpectPhitTrue(F);
}

// --- PPI database ---

int gPpiOne, gPpiTwo, gPpiThree;  // PPI instances: only their addresses matter

constexpr UINTN kPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;
// A descriptor list has no count, so the terminate flag on its last descriptor is what ends it. A
// single descriptor therefore needs both flags.
constexpr UINTN kLast = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

struct InstallCase {
  const char *What;
  std::vector<EFI_PEI_PPI_DESCRIPTOR> List;  // as laid out in memory, whatever follows included
  EFI_STATUS Status;
  // How many descriptors from the front of List end up in the database: either the whole list as
  // far as its terminator, or 0 when one of them is refused.
  std::size_t Recorded;
};

class InstallPpiList : public ::testing::TestWithParam<InstallCase> {};

TEST_P(InstallPpiList, ValidatesBeforeRecording) {
  const InstallCase &C = GetParam();
  Foundation F(Config());
  // The database remembers the descriptors' addresses, and the loop below compares them with those
  // of this vector's elements. The vector must not grow or move once it is installed.
  std::vector<EFI_PEI_PPI_DESCRIPTOR> List = C.List;
  EXPECT_EQ(InstallPpi(F, List.data()), C.Status);
  ASSERT_EQ(F.Ppis().size(), C.Recorded);
  for (std::size_t I = 0; I < C.Recorded; I++) {
    EXPECT_EQ(F.Ppis()[I].Descriptor, &List[I]);
    EXPECT_EQ(F.Ppis()[I].Flags, List[I].Flags);
    // The GUID is compared by value because the database holds its own copy. The descriptor only
    // points to one, and that can change later.
    EXPECT_EQ(std::memcmp(&F.Ppis()[I].Guid, List[I].Guid, sizeof(EFI_GUID)), 0);
    EXPECT_EQ(F.Ppis()[I].Ppi, List[I].Ppi);
  }
  ASSERT_EQ(F.Calls().size(), 1u);
  EXPECT_EQ(F.Calls()[0].Status, C.Status);
}

// Builds a list whose memory ends right after its last descriptor, with nothing readable promised
// behind it. Count must be at least 1 when TerminateLast is set, as back() needs an element.
std::vector<EFI_PEI_PPI_DESCRIPTOR> Unterminated(std::size_t Count, bool TerminateLast) {
  std::vector<EFI_PEI_PPI_DESCRIPTOR> List(Count, EFI_PEI_PPI_DESCRIPTOR{kPpi, &kGuidA, &gPpiOne});
  if (TerminateLast) List.back().Flags = kLast;
  return List;
}

// Up to and including the one with the terminate flag, every descriptor needs the PPI flag and a
// GUID. With 65 entries the terminator sits at index 64, one past the last index the walk may
// read, so that list is refused just like one that has no terminator.
INSTANTIATE_TEST_SUITE_P(
    FoundationPpis, InstallPpiList,
    ::testing::Values(
        InstallCase{"One", {{kLast, &kGuidA, &gPpiOne}}, EFI_SUCCESS, 1},
        InstallCase{"Three",
                    {{kPpi, &kGuidA, &gPpiOne}, {kPpi, &kGuidB, &gPpiTwo}, {kLast, &kGuidA, &gPpiThree}},
                    EFI_SUCCESS,
                    3},
        InstallCase{"StopsAtTerminate", {{kLast, &kGuidA, &gPpiOne}, {0, nullptr, nullptr}}, EFI_SUCCESS, 1},
        InstallCase{
            "NotifyFlagsOnly",
            {{EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, &gPpiOne}},
            EFI_INVALID_PARAMETER,
            0},
        InstallCase{"TerminateWithoutPpiFlag",
                    {{EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, &gPpiOne}},
                    EFI_INVALID_PARAMETER,
                    0},
        InstallCase{"NullGuid", {{kLast, nullptr, &gPpiOne}}, EFI_INVALID_PARAMETER, 0},
        // A bad descriptor late in the list: nothing of the list is recorded.
        InstallCase{"SecondLacksPpiFlag",
                    {{kPpi, &kGuidA, &gPpiOne}, {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB, &gPpiTwo}},
                    EFI_INVALID_PARAMETER,
                    0},
        // No terminate flag: the walk goes on into what follows, here a blank descriptor.
        InstallCase{
            "OneWithoutTerminate", {{kPpi, &kGuidA, &gPpiOne}, {0, nullptr, nullptr}}, EFI_INVALID_PARAMETER, 0},
        InstallCase{
            "OneWithoutTerminateThenAnother", {{kPpi, &kGuidA, &gPpiOne}, {kLast, &kGuidB, &gPpiTwo}}, EFI_SUCCESS, 2},
        // The walk's bound: 64 descriptors. Each vector ends where its memory
        // does, so a walk past the bound would read outside it.
        InstallCase{"TerminatedAtTheBound", Unterminated(64, true), EFI_SUCCESS, 64},
        InstallCase{"NoTerminateWithinTheBound", Unterminated(64, false), EFI_INVALID_PARAMETER, 0},
        InstallCase{"TerminatedPastTheBound", Unterminated(65, true), EFI_INVALID_PARAMETER, 0}),
    [](const ::testing::TestParamInfo<InstallCase> &Info) { return std::string(Info.param.What); });

TEST(FoundationPpis, NullListIsInvalid) {
  Foundation F(Config());
  EXPECT_EQ(InstallPpi(F, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(F.Ppis().empty());
  ASSERT_EQ(F.Calls().size(), 1u);
  EXPECT_EQ(F.Calls()[0].Args, "PpiList=null");
}

TEST(FoundationPpis, LocatePpiFindsEachInstanceInInstallationOrder) {
  Foundation F(Config());
  const EFI_PEI_PPI_DESCRIPTOR First = {kLast, &kGuidA, &gPpiOne};
  const EFI_PEI_PPI_DESCRIPTOR Other = {kLast, &kGuidB, &gPpiTwo};
  const EFI_PEI_PPI_DESCRIPTOR Second = {kLast, &kGuidA, &gPpiThree};
  // Installed in the order A, B, A. Instance numbers count matches of the same GUID, so Second is
  // instance 1 of A although it is the third PPI in the database.
  for (const EFI_PEI_PPI_DESCRIPTOR *D : {&First, &Other, &Second}) ASSERT_EQ(InstallPpi(F, D), EFI_SUCCESS);

  struct Case {
    const EFI_GUID *Guid;
    UINTN Instance;
    EFI_STATUS Status;
    const EFI_PEI_PPI_DESCRIPTOR *Descriptor;
    void *Ppi;
  };
  const EFI_GUID Unknown = {0x33f5c4e6, 0x7d8f, 0x4091, {0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08, 0x19}};
  const Case Cases[] = {
      {&kGuidA, 0, EFI_SUCCESS, &First, &gPpiOne},           {&kGuidA, 1, EFI_SUCCESS, &Second, &gPpiThree},
      {&kGuidA, 2, EFI_NOT_FOUND, nullptr, nullptr},         {&kGuidB, 0, EFI_SUCCESS, &Other, &gPpiTwo},
      {&kGuidB, 1, EFI_NOT_FOUND, nullptr, nullptr},         {&Unknown, 0, EFI_NOT_FOUND, nullptr, nullptr},
      {nullptr, 0, EFI_INVALID_PARAMETER, nullptr, nullptr},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "instance " << C.Instance << (C.Guid == &kGuidA ? " of A" : ""));
    // This marker and the one for Ppi below show that a failed lookup writes neither out-value, so
    // callers cannot rely on getting null.
    auto *Untouched = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR *>(0x1111);
    EFI_PEI_PPI_DESCRIPTOR *Descriptor = Untouched;
    void *Ppi = reinterpret_cast<void *>(0x2222);
    EXPECT_EQ(LocatePpi(F, C.Guid, C.Instance, &Descriptor, &Ppi), C.Status);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Descriptor, C.Descriptor);
      EXPECT_EQ(Ppi, C.Ppi);
    } else {
      EXPECT_EQ(Descriptor, Untouched);
      EXPECT_EQ(Ppi, reinterpret_cast<void *>(0x2222));
    }
    // FindPpi takes the GUID by reference, so the null case has to be kept from being
    // dereferenced. It looks directly in the database and must agree with what the service
    // answered.
    const portolan::host::InstalledPpi *Found =
        C.Guid == nullptr ? nullptr : F.FindPpi(*C.Guid, static_cast<unsigned>(C.Instance));
    EXPECT_EQ(Found == nullptr ? nullptr : Found->Descriptor, C.Descriptor);
  }
  // Depends on the null GUID being the last case in the table, and on FindPpi() adding no log
  // entry after it.
  EXPECT_EQ(F.Calls().back().Args, "Guid=null Instance=0");
}

TEST(FoundationPpis, ReInstallReplacesTheDescriptorInPlace) {
  Foundation F(Config());
  const EFI_PEI_PPI_DESCRIPTOR Old = {kLast, &kGuidA, &gPpiOne};
  const EFI_PEI_PPI_DESCRIPTOR Other = {kLast, &kGuidB, &gPpiTwo};
  const EFI_PEI_PPI_DESCRIPTOR New = {kLast, &kGuidA, &gPpiThree};
  ASSERT_EQ(InstallPpi(F, &Old), EFI_SUCCESS);
  ASSERT_EQ(InstallPpi(F, &Other), EFI_SUCCESS);
  const EFI_PEI_SERVICES **S = F.Services();
  // The descriptor to be replaced comes first and its replacement second. It is matched by the
  // descriptor itself and not by GUID: New has the same GUID as Old but is not found.
  EXPECT_EQ((*S)->ReInstallPpi(S, &New, &Old), EFI_NOT_FOUND);  // New was never installed
  EXPECT_EQ((*S)->ReInstallPpi(S, &Old, &New), EFI_SUCCESS);
  ASSERT_EQ(F.Ppis().size(), 2u);
  // New takes over Old's position instead of being appended behind Other, so the instance order of
  // the PPIs stays the same.
  EXPECT_EQ(F.Ppis()[0].Descriptor, &New);
  EXPECT_EQ(F.FindPpi(kGuidA)->Ppi, &gPpiThree);
}

TEST(FoundationPpis, DescriptorChangedAfterInstallIsReported) {
  Foundation F(Config());
  EFI_PEI_PPI_DESCRIPTOR D = {kLast, &kGuidA, &gPpiOne};
  ASSERT_EQ(InstallPpi(F, &D), EFI_SUCCESS);
  EXPECT_EQ(F.ValidatePpis(), std::vector<std::string>{});
  // The database notes the GUID and the interface pointer at install time and compares the
  // caller's descriptor with them later. Two fields are changed, so two problems are expected, the
  // GUID's first.
  D.Ppi = &gPpiTwo;
  D.Guid = &kGuidB;
  auto Problems = F.ValidatePpis();
  ASSERT_EQ(Problems.size(), 2u);
  EXPECT_NE(Problems[0].find("Guid now names 22e4b3d5-6c7e-4f80-91a2-b3c4d5e6f708"), std::string::npos) << Problems[0];
  EXPECT_NE(Problems[1].find("Ppi pointer has changed"), std::string::npos) << Problems[1];
  // The database keeps what was installed.
  EXPECT_EQ(F.FindPpi(kGuidA)->Ppi, &gPpiOne);
}

// --- boot mode and volumes ---

TEST(FoundationBootMode, ConfiguredThenSetAndKeptInThePhit) {
  FoundationConfig C = Config();
  C.BootMode = 0x05;
  Foundation F(C);
  const EFI_PEI_SERVICES **S = F.Services();
  EFI_BOOT_MODE Mode = 0xFF;
  // The mode has one value seen in three places: this service, BootMode() and the PHIT's field.
  // SetBootMode has to change the PHIT as well, because code that walks the HOB list reads it
  // there.
  EXPECT_EQ((*S)->GetBootMode(S, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode, 0x05u);
  EXPECT_EQ(PhitOf(F).BootMode, 0x05u);
  EXPECT_EQ((*S)->SetBootMode(S, BOOT_IN_RECOVERY_MODE), EFI_SUCCESS);
  EXPECT_EQ(F.BootMode(), static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE));
  EXPECT_EQ(PhitOf(F).BootMode, static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE));
  EXPECT_EQ((*S)->GetBootMode(S, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode, static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE));
  EXPECT_EQ((*S)->GetBootMode(S, nullptr), EFI_INVALID_PARAMETER);
  // Entry 0 is the first GetBootMode. Reading BootMode() or the PHIT directly is not a service
  // call and leaves no entry, so the set is entry 1.
  EXPECT_EQ(F.Calls()[1].Args, "Mode=0x20");
  ExpectPhitTrue(F);
}

TEST(FoundationVolumes, OnlyInstanceZeroIsTheBootVolume) {
  Foundation F(Config());
  const EFI_PEI_SERVICES **S = F.Services();
  EFI_PEI_FV_HANDLE Handle = nullptr;
  EXPECT_EQ((*S)->FfsFindNextVolume(S, 0, &Handle), EFI_SUCCESS);
  // The handle is simply the configured BootFv address turned into a pointer.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(Handle), 0xFFF80000u);
  // A marker again: asking for a volume that does not exist must not overwrite the caller's
  // handle.
  Handle = reinterpret_cast<EFI_PEI_FV_HANDLE>(0x1234);
  EXPECT_EQ((*S)->FfsFindNextVolume(S, 1, &Handle), EFI_NOT_FOUND);
  EXPECT_EQ(Handle, reinterpret_cast<EFI_PEI_FV_HANDLE>(0x1234));
  EXPECT_EQ((*S)->FfsFindNextVolume(S, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(F.Calls()[1].Args, "Instance=1");
}

// --- fault injection and the call log ---

TEST(FoundationFaults, HitsExactlyTheNthCallOfThatService) {
  Foundation F(Config());
  // Call numbers start at 1 and are kept per service. Several faults can wait for the same service
  // at once, here for its second and fourth call.
  F.InjectFault(Service::CreateHob, 2, EFI_DEVICE_ERROR);
  F.InjectFault(Service::CreateHob, 4, EFI_OUT_OF_RESOURCES);
  F.InjectFault(Service::AllocatePool, 1, EFI_NOT_READY);
  void *Hob = nullptr;
  void *Buffer = nullptr;
  // Calls of other services do not move the CreateHob count.
  EXPECT_EQ(AllocatePool(F, 16, &Buffer), EFI_NOT_READY);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(AllocatePool(F, 16, &Buffer), EFI_SUCCESS);
  const EFI_STATUS Expected[] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS};
  for (std::size_t I = 0; I < std::size(Expected); I++) {
    void *Before = Hob;
    EXPECT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 24, &Hob), Expected[I]) << "call " << I + 1;
    if (Expected[I] != EFI_SUCCESS) {
      EXPECT_EQ(Hob, Before) << "call " << I + 1;
    }
  }
  // Faulted calls count as well. If they did not, the fault meant for the fourth call would hit a
  // later one.
  EXPECT_EQ(F.CallCount(Service::CreateHob), 5u);
  EXPECT_EQ(F.CallCount(Service::AllocatePool), 2u);
  EXPECT_EQ(F.HobBytes(), 3u * 24u);
  // The PHIT and the end HOB, one pool HOB from the second AllocatePool, and the three HOBs whose
  // calls were served.
  EXPECT_EQ(F.Hobs().size(), 2u + 1u + 3u);
  ExpectPhitTrue(F);
  // There is no call number 0, so such a fault could never fire. It is refused when it is set up
  // instead of being silently kept.
  EXPECT_THROW(F.InjectFault(Service::CreateHob, 0, EFI_DEVICE_ERROR), std::invalid_argument);
}

// A faulted call changes nothing, whatever the service.
TEST(FoundationFaults, AFaultedCallDoesNothing) {
  struct Case {
    Service Which;
    std::function<EFI_STATUS(Foundation &)> Call;
  };
  static const EFI_PEI_PPI_DESCRIPTOR Descriptor = {kLast, &kGuidA, &gPpiOne};
  void *Out = reinterpret_cast<void *>(0x1234);
  EFI_BOOT_MODE Mode = 0x77;
  EFI_PEI_PPI_DESCRIPTOR *Found = nullptr;
  const Case Cases[] = {
      {Service::CreateHob, [&](Foundation &F) { return CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 24, &Out); }},
      {Service::AllocatePool, [&](Foundation &F) { return AllocatePool(F, 24, &Out); }},
      {Service::InstallPpi, [&](Foundation &F) { return InstallPpi(F, &Descriptor); }},
      {Service::LocatePpi, [&](Foundation &F) { return LocatePpi(F, &kGuidA, 0, &Found, &Out); }},
      {Service::GetHobList, [&](Foundation &F) { return (*F.Services())->GetHobList(F.Services(), &Out); }},
      {Service::GetBootMode, [&](Foundation &F) { return (*F.Services())->GetBootMode(F.Services(), &Mode); }},
      {Service::SetBootMode,
       [&](Foundation &F) { return (*F.Services())->SetBootMode(F.Services(), BOOT_IN_RECOVERY_MODE); }},
      {Service::FfsFindNextVolume,
       [&](Foundation &F) { return (*F.Services())->FfsFindNextVolume(F.Services(), 0, &Out); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(portolan::host::ServiceName(C.Which));
    // The lambdas share these variables by reference, and the served call that ends each case
    // writes to some of them. Without the reset, the checks would compare with what the previous
    // case left behind.
    Out = reinterpret_cast<void *>(0x1234);
    Mode = 0x77;
    Found = nullptr;
    Foundation F(Config());
    // LocatePpi needs something to find, otherwise the served call at the end would fail for its
    // own reasons. This happens before the fault is armed, and the database size is taken
    // afterwards, so the baseline is 1 here and 0 for the other services.
    if (C.Which == Service::LocatePpi) {
      ASSERT_EQ(InstallPpi(F, &Descriptor), EFI_SUCCESS);
    }
    std::size_t Ppis = F.Ppis().size();
    F.InjectFault(C.Which, 1, EFI_ABORTED);
    EXPECT_EQ(C.Call(F), EFI_ABORTED);
    EXPECT_EQ(Out, reinterpret_cast<void *>(0x1234));
    EXPECT_EQ(Found, nullptr);
    EXPECT_EQ(Mode, 0x77u);
    EXPECT_EQ(F.BootMode(), static_cast<EFI_BOOT_MODE>(BOOT_WITH_FULL_CONFIGURATION));
    EXPECT_EQ(F.Hobs().size(), 2u);
    EXPECT_EQ(F.Ppis().size(), Ppis);
    EXPECT_EQ(F.PoolBytes() + F.PoolHobBytes() + F.HobBytes(), 0u);
    ASSERT_FALSE(F.Calls().empty());
    EXPECT_EQ(F.Calls().back().Which, C.Which);
    EXPECT_EQ(F.Calls().back().Status, EFI_ABORTED);
    // The next call is served.
    EXPECT_FALSE(EFI_ERROR(C.Call(F)));
  }
}

// An injected success on CreateHob or AllocatePool reports success and hands
// out nothing: null, and no HOB or pool taken.
TEST(FoundationFaults, AnInjectedSuccessHandsOutNull) {
  struct Case {
    Service Which;
    std::function<EFI_STATUS(Foundation &, void **)> Call;
  };
  const Case Cases[] = {
      {Service::CreateHob,
       [](Foundation &F, void **Out) { return CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 24, Out); }},
      {Service::AllocatePool, [](Foundation &F, void **Out) { return AllocatePool(F, 24, Out); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(portolan::host::ServiceName(C.Which));
    Foundation F(Config());
    F.InjectFault(C.Which, 1, EFI_SUCCESS);
    void *Out = reinterpret_cast<void *>(0x1234);
    EXPECT_EQ(C.Call(F, &Out), EFI_SUCCESS);
    // Differs from an injected error, which leaves the out-value as it was. Here the marker is
    // replaced with null, so a module that checks the status but not the pointer runs into it.
    EXPECT_EQ(Out, nullptr);
    EXPECT_EQ(F.Hobs().size(), 2u);
    EXPECT_EQ(F.PoolBytes() + F.PoolHobBytes() + F.HobBytes(), 0u);
    EXPECT_EQ(C.Call(F, &Out), EFI_SUCCESS);
    EXPECT_NE(Out, nullptr) << "the next call is served";
  }
}

TEST(FoundationLog, RecordsEveryCallInOrderWithItsEssentials) {
  Foundation F(Config());
  // The 36-byte HOB is the second CreateHob call, so its log entry has to show the injected status
  // together with the arguments it was called with.
  F.InjectFault(Service::CreateHob, 2, EFI_OUT_OF_RESOURCES);
  const EFI_PEI_SERVICES **S = F.Services();
  void *Out = nullptr;
  EFI_PEI_FV_HANDLE Volume = nullptr;
  static const EFI_PEI_PPI_DESCRIPTOR Descriptor = {kLast, &gFlashMapPpiGuid, &gPpiOne};
  (*S)->FfsFindNextVolume(S, 0, &Volume);
  (*S)->GetHobList(S, &Out);
  CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 88, &Out);
  CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 36, &Out);
  AllocatePool(F, 64, &Out);
  InstallPpi(F, &Descriptor);
  (*S)->SetBootMode(S, BOOT_IN_RECOVERY_MODE);
  // One PPI with this GUID is installed, so instance 1 does not exist. Calls that fail by
  // themselves are logged just like those served or faulted.
  LocatePpi(F, &gFlashMapPpiGuid, 1, nullptr, &Out);

  struct Expect {
    Service Which;
    std::string Args;
    EFI_STATUS Status;
  };
  const Expect Expected[] = {
      {Service::FfsFindNextVolume, "Instance=0", EFI_SUCCESS},
      {Service::GetHobList, "", EFI_SUCCESS},
      {Service::CreateHob, "Type=0x0004 Length=88", EFI_SUCCESS},
      {Service::CreateHob, "Type=0x0004 Length=36", EFI_OUT_OF_RESOURCES},
      {Service::AllocatePool, "Size=64", EFI_SUCCESS},
      {Service::InstallPpi, "Guid=f34c2fa0-de88-4270-8414-961222f4521c Flags=0x80000010", EFI_SUCCESS},
      {Service::SetBootMode, "Mode=0x20", EFI_SUCCESS},
      {Service::LocatePpi, "Guid=f34c2fa0-de88-4270-8414-961222f4521c Instance=1", EFI_NOT_FOUND},
  };
  const std::vector<CallRecord> &Calls = F.Calls();
  ASSERT_EQ(Calls.size(), std::size(Expected));
  for (std::size_t I = 0; I < Calls.size(); I++) {
    EXPECT_EQ(Calls[I].Which, Expected[I].Which) << I;
    EXPECT_EQ(Calls[I].Args, Expected[I].Args) << I;
    EXPECT_EQ(Calls[I].Status, Expected[I].Status) << I;
  }
  EXPECT_EQ(F.CallCount(Service::CreateHob), 2u);
  EXPECT_EQ(F.CallCount(Service::NotifyPpi), 0u);
}

TEST(FoundationLog, InstallPpiNamesEveryDescriptorItRead) {
  Foundation F(Config());
  // The second descriptor has neither the PPI flag nor a GUID, so the walk stops there and refuses
  // the list. The entry still names it, which tells a reader which descriptor was at fault.
  const EFI_PEI_PPI_DESCRIPTOR List[] = {{kPpi, &gConfigPpiGuid, &gPpiOne}, {0x00000020, nullptr, nullptr}};
  EXPECT_EQ(InstallPpi(F, List), EFI_INVALID_PARAMETER);
  EXPECT_EQ(F.Calls()[0].Args,
            "Guid=7e63ad81-c6cd-49bd-a175-4db3ac073243 Flags=0x00000010; Guid=null Flags=0x00000020");
}

// With the log off every service still does its work, counts its calls and
// honours injected faults; only the records are missing.
TEST(FoundationLog, OffKeepsCountsAndFaultsButRecordsNothing) {
  FoundationConfig C = Config();
  C.LogCalls = false;
  Foundation F(C);
  // CopyMem, SetMem and FfsGetFileInfo are called below without a services pointer, so their
  // counts reach F only while it is active.
  F.Activate();
  F.InjectFault(Service::CreateHob, 2, EFI_OUT_OF_RESOURCES);
  F.InjectFault(Service::AllocatePool, 1, EFI_NOT_READY);
  // CopyMem gives back no status, so a fault on it shows as a copy that does not take place; the
  // status given here reaches nobody.
  F.InjectFault(Service::CopyMem, 1, EFI_ABORTED);
  const EFI_PEI_SERVICES **S = F.Services();
  const EFI_PEI_SERVICES *T = *S;
  void *Out = nullptr;
  void *Hob = nullptr;
  void *Ppi = nullptr;
  EFI_PEI_FV_HANDLE Volume = nullptr;
  static const EFI_PEI_PPI_DESCRIPTOR Descriptor = {kLast, &gFlashMapPpiGuid, &gPpiOne};
  static const EFI_PEI_PPI_DESCRIPTOR Unterminated[] = {{kPpi, &gConfigPpiGuid, &gPpiOne}, {0x20, nullptr, nullptr}};

  EXPECT_EQ(T->FfsFindNextVolume(S, 0, &Volume), EFI_SUCCESS);
  EXPECT_EQ(Volume, reinterpret_cast<EFI_PEI_FV_HANDLE>(0xFFF80000));
  EXPECT_EQ(T->GetHobList(S, &Out), EFI_SUCCESS);
  EXPECT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 88, &Hob), EFI_SUCCESS);
  EXPECT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 36, &Hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AllocatePool(F, 64, &Out), EFI_NOT_READY);
  EXPECT_EQ(AllocatePool(F, 64, &Out), EFI_SUCCESS);
  EXPECT_EQ(InstallPpi(F, Unterminated), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InstallPpi(F, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InstallPpi(F, &Descriptor), EFI_SUCCESS);
  EXPECT_EQ(LocatePpi(F, &gFlashMapPpiGuid, 0, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, &gPpiOne);
  EXPECT_EQ(T->SetBootMode(S, BOOT_IN_RECOVERY_MODE), EFI_SUCCESS);
  EXPECT_EQ(T->NotifyPpi(S, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(T->FfsGetFileInfo(nullptr, nullptr), EFI_UNSUPPORTED);
  std::uint8_t Buf[4] = {1, 2, 3, 4};
  T->CopyMem(Buf + 2, Buf, 2);  // faulted: nothing moves
  T->CopyMem(Buf + 2, Buf, 2);
  T->SetMem(Buf, 1, 0xEE);
  // The served copy turns 1, 2, 3, 4 into 1, 2, 1, 2, and SetMem then overwrites the first byte.
  EXPECT_EQ(std::vector<std::uint8_t>(Buf, Buf + 4), (std::vector<std::uint8_t>{0xEE, 2, 1, 2}));

  EXPECT_TRUE(F.Calls().empty());
  // Refused and faulted calls are included. InstallPpi was called three times although one PPI is
  // recorded, and CreateHob twice although one HOB of 88 bytes exists.
  const std::pair<Service, unsigned> Counts[] = {
      {Service::FfsFindNextVolume, 1}, {Service::GetHobList, 1}, {Service::CreateHob, 2},   {Service::AllocatePool, 2},
      {Service::InstallPpi, 3},        {Service::LocatePpi, 1},  {Service::SetBootMode, 1}, {Service::NotifyPpi, 1},
      {Service::FfsGetFileInfo, 1},    {Service::CopyMem, 2},    {Service::SetMem, 1},      {Service::GetBootMode, 0},
  };
  for (const auto &[Which, Count] : Counts) EXPECT_EQ(F.CallCount(Which), Count) << portolan::host::ServiceName(Which);
  EXPECT_EQ(F.HobBytes(), 88u);
  EXPECT_EQ(F.PoolBytes(), 64u);
  EXPECT_EQ(F.Ppis().size(), 1u);
  EXPECT_EQ(F.BootMode(), static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE));
  ExpectPhitTrue(F);
}

// The lean path (log off) carves the very HOBs the logged path does: the same
// heap bytes after the PHIT, the fill byte in every odd and rounded length,
// the same PHIT bounds, statuses, faults and counters, and the same again with
// records kept but no argument text.
TEST(FoundationLog, EveryModeLeavesTheSameHeap) {
  struct Mode {
    bool Log, Args;
  };
  // Heaps are compared within one rounding setting, never across the two, because the HOB lengths
  // differ: 13 bytes stay 13 without rounding and become 16 with it.
  for (bool Round : {false, true}) {
    std::vector<std::uint8_t> Heaps[3];
    std::vector<EFI_STATUS> Statuses[3];
    // Mode 0, with log and arguments on, is the reference that the other two are held against
    // after the loop.
    const Mode Modes[] = {{true, true}, {true, false}, {false, false}};
    for (int M = 0; M < 3; ++M) {
      FoundationConfig C = Config(4096, Round);
      C.LogCalls = Modes[M].Log;
      C.LogArguments = Modes[M].Args;
      Foundation F(C);
      F.Activate();
      F.InjectFault(Service::AllocatePool, 3, EFI_OUT_OF_RESOURCES);
      F.InjectFault(Service::CreateHob, 2, EFI_DEVICE_ERROR);
      // Free memory that a stray write has changed: the fill must come from each carving.
      auto *Free = static_cast<std::uint8_t *>(F.HobList()) + kPhitAndEnd;
      // Clears the fill written when the heap was set up. Any fill byte found in a HOB afterwards
      // was put there when that HOB was carved.
      std::memset(Free, 0x00, F.FreeHeapBytes());
      void *Out = nullptr;
      // The third request, 24 bytes, is faulted and the last does not fit. The others take pool
      // HOBs of 16, 16, 8, 208, 24 and 3008 bytes, 3280 together, which leaves 4032 - 3280 = 752
      // bytes free.
      for (UINTN Size : {1u, 7u, 24u, 0u, 200u, 13u, 3000u, 0xFFF0u}) {
        Statuses[M].push_back(AllocatePool(F, Size, &Out));
      }
      // Mixes served, faulted and refused lengths: the second call is faulted, and neither
      // 2000-byte HOB fits into what the pool has left. The statuses of all modes have to match in
      // each of these outcomes.
      for (UINT16 Length : {88, 36, 13, 8, 7, 9, 2000, 2000}) {
        Statuses[M].push_back(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, Length, &Out));
      }
      ExpectPhitTrue(F);
      // Nothing wrote into what was handed out: every byte after a header is the fill.
      for (const EFI_HOB_GENERIC_HEADER *Hob : F.Hobs()) {
        EFI_HOB_GENERIC_HEADER H = HeaderAt(Hob);
        if (H.HobType == EFI_HOB_TYPE_HANDOFF || H.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) continue;
        auto *Bytes = reinterpret_cast<const std::uint8_t *>(Hob);
        EXPECT_EQ(std::count(Bytes + 8, Bytes + H.HobLength, kFill), H.HobLength - 8) << "length " << H.HobLength;
      }
      auto *Heap = static_cast<const std::uint8_t *>(F.HobList());
      const EFI_HOB_HANDOFF_INFO_TABLE Phit = PhitOf(F);
      // Starts behind the PHIT, whose address fields differ from one heap to another, and ends
      // with the 8 bytes of the end HOB. Free memory after that is left out.
      Heaps[M].assign(Heap + 56, Heap + (Phit.EfiEndOfHobList - Addr(Heap)) + 8);
      // Eight pool and eight HOB requests. The list checks above look at the heap directly and add
      // no entries.
      EXPECT_EQ(F.Calls().size(), Modes[M].Log ? 16u : 0u);
      EXPECT_EQ(F.CallCount(Service::AllocatePool), 8u);
      EXPECT_EQ(F.PoolBytes(), 1u + 7 + 0 + 200 + 13 + 3000) << "mode " << M;
      if (Modes[M].Log && !Modes[M].Args) {
        for (const CallRecord &R : F.Calls()) EXPECT_EQ(R.Args, "");
      }
    }
    EXPECT_EQ(Heaps[1], Heaps[0]) << "round " << Round;
    EXPECT_EQ(Heaps[2], Heaps[0]) << "round " << Round;
    EXPECT_EQ(Statuses[1], Statuses[0]);
    EXPECT_EQ(Statuses[2], Statuses[0]);
    // Makes sure the comparison means something: three equal heaps without a single fill byte
    // would say nothing about filling.
    EXPECT_NE(std::count(Heaps[0].begin(), Heaps[0].end(), kFill), 0);
  }
}

// A reset Foundation is a fresh one: same heap bytes to the heap's end (also
// under a new fill byte), no PPI, boot mode, counts, faults or log left over.
TEST(FoundationReset, LeavesWhatANewFoundationHas) {
  FoundationConfig Used = Config(4096);
  Foundation F(Used);
  F.Activate();
  // One allocation is made before the reset, so this fault is still waiting when Reset() runs. The
  // two allocations at the end of the loop would run into it if it survived.
  F.InjectFault(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  void *Out = nullptr;
  static const EFI_PEI_PPI_DESCRIPTOR Descriptor = {kLast, &gFlashMapPpiGuid, &gPpiOne};
  ASSERT_EQ(AllocatePool(F, 100, &Out), EFI_SUCCESS);
  ASSERT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 88, &Out), EFI_SUCCESS);
  std::memset(Out, 0x00, 80);  // a module writes its HOB
  ASSERT_EQ(InstallPpi(F, &Descriptor), EFI_SUCCESS);
  ASSERT_EQ((*F.Services())->SetBootMode(F.Services(), BOOT_IN_RECOVERY_MODE), EFI_SUCCESS);
  const EFI_PEI_SERVICES **Services = F.Services();

  // The first round resets to the same fill byte and the second to another one. By then the heap
  // also holds the pool buffers of the first round, so a reset has to rewrite the whole heap, not
  // just set its bounds back.
  for (std::uint8_t Fill : {kFill, std::uint8_t{0x3E}}) {
    FoundationConfig Next = Config(4096);
    Next.HobFill = Fill;
    F.Reset(Next);
    Foundation Fresh(Next);
    auto *A = static_cast<const std::uint8_t *>(F.HobList());
    auto *B = static_cast<const std::uint8_t *>(Fresh.HobList());
    // The first 16 bytes are the header, the version and the boot mode. From offset 16 on the PHIT
    // holds addresses, which differ between two heaps, so ExpectPhitTrue checks those separately.
    EXPECT_EQ(std::memcmp(A, B, 16), 0);  // PHIT up to its addresses
    EXPECT_EQ(std::vector<std::uint8_t>(A + 56, A + 4096), std::vector<std::uint8_t>(B + 56, B + 4096));
    ExpectPhitTrue(F);
    // The services pointer survives a reset, so code that kept it can go on using the same
    // Foundation.
    EXPECT_EQ(F.Services(), Services);
    EXPECT_TRUE(F.Ppis().empty());
    EXPECT_TRUE(F.Calls().empty());
    EXPECT_EQ(F.BootMode(), Fresh.BootMode());
    EXPECT_EQ(F.CallCount(Service::AllocatePool), 0u);
    EXPECT_EQ(F.PoolBytes() + F.HobBytes() + F.PoolHobBytes(), 0u);
    F.Activate();
    EXPECT_EQ(AllocatePool(F, 8, &Out), EFI_SUCCESS);
    EXPECT_EQ(AllocatePool(F, 8, &Out), EFI_SUCCESS) << "a fault armed before the reset is gone";
  }
}

// --- the validator itself: each damage is named ---

struct DamageCase {
  const char *What;
  // Gets the Foundation for damage to the PHIT, and the bytes of the second HOB for damage further
  // down the list.
  std::function<void(Foundation &, std::uint8_t *Second)> Damage;
  const char *Reported;
};

class HobListDamage : public ::testing::TestWithParam<DamageCase> {};

// Writes through memcpy, so P needs no alignment. In a HOB header the type is at offset 0 and the
// length at offset 2.
void Put16(std::uint8_t *P, std::uint16_t V) { std::memcpy(P, &V, 2); }
void Put64(std::uint8_t *P, std::uint64_t V) { std::memcpy(P, &V, 8); }

TEST_P(HobListDamage, IsReported) {
  const DamageCase &C = GetParam();
  Foundation F(Config(4096));
  void *First = nullptr;
  void *Second = nullptr;
  // With two 40-byte HOBs the layout is fixed: PHIT at 0, first HOB at 56, second at 96 (0x60),
  // end HOB at 136 (0x88), free memory from 144. The offsets in the expected messages come from
  // this, so other lengths here would change them.
  ASSERT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 40, &First), EFI_SUCCESS);
  ASSERT_EQ(CreateHob(F, EFI_HOB_TYPE_GUID_EXTENSION, 40, &Second), EFI_SUCCESS);
  ASSERT_EQ(F.ValidateHobList(), std::vector<std::string>{});
  C.Damage(F, static_cast<std::uint8_t *>(Second));
  auto Problems = F.ValidateHobList();
  // One damage can cause several reports, so the expected text is looked for in all of them joined
  // together.
  std::string All;
  for (const std::string &P : Problems) All += P + "\n";
  EXPECT_NE(All.find(C.Reported), std::string::npos) << All;
  // Hobs() stops before a broken HOB rather than hand it out.
  for (const EFI_HOB_GENERIC_HEADER *Hob : F.Hobs()) {
    // A length under 8 would keep a walk from advancing properly, and one past the heap would lead
    // it outside. Whatever Hobs() returns has to be free of both, even for a damaged list.
    EXPECT_GE(HeaderAt(Hob).HobLength, 8);
    EXPECT_LE(Addr(Hob) + HeaderAt(Hob).HobLength, Addr(F.HobList()) + 4096);
  }
}

std::uint8_t *Heap(Foundation &F) { return static_cast<std::uint8_t *>(F.HobList()); }

// PHIT fields are hit at their byte offsets: length 2, boot mode 12, free top 32, free bottom 40,
// end of list 48. A length of 48 in the second HOB leads to 96 + 48 = 144, beyond the end HOB at
// 136, and writing at Second + 40 overwrites that end HOB's type.
INSTANTIATE_TEST_SUITE_P(
    FoundationHobs, HobListDamage,
    ::testing::Values(
        DamageCase{"PhitType", [](Foundation &F, std::uint8_t *) { Put16(Heap(F), EFI_HOB_TYPE_GUID_EXTENSION); },
                   "PHIT missing"},
        DamageCase{"PhitLength", [](Foundation &F, std::uint8_t *) { Put16(Heap(F) + 2, 48); }, "PHIT HobLength is 48"},
        DamageCase{"PhitBootMode", [](Foundation &F, std::uint8_t *) { Heap(F)[12] = 0x20; }, "PHIT BootMode is 0x20"},
        DamageCase{"EndOfHobList", [](Foundation &F, std::uint8_t *Second) { Put64(Heap(F) + 48, Addr(Second)); },
                   "PHIT EfiEndOfHobList"},
        DamageCase{"FreeBottom", [](Foundation &F, std::uint8_t *Second) { Put64(Heap(F) + 40, Addr(Second) + 40); },
                   "PHIT EfiFreeMemoryBottom"},
        DamageCase{"FreeTop", [](Foundation &F, std::uint8_t *) { Put64(Heap(F) + 32, Addr(Heap(F)) + 64); },
                   "PHIT EfiFreeMemoryTop"},
        DamageCase{"ZeroLength", [](Foundation &, std::uint8_t *Second) { Put16(Second + 2, 0); }, "HobLength 0"},
        DamageCase{"BelowHeader", [](Foundation &, std::uint8_t *Second) { Put16(Second + 2, 6); },
                   "HobLength 6 is below the 8-byte generic header"},
        DamageCase{"PastTheHeap", [](Foundation &, std::uint8_t *Second) { Put16(Second + 2, 0xFFF8); },
                   "runs past the heap"},
        DamageCase{"SkipsTheEnd", [](Foundation &, std::uint8_t *Second) { Put16(Second + 2, 48); },
                   "HobLength 48 runs past the list's end HOB at heap offset 0x0088"},
        DamageCase{"EndOverwritten", [](Foundation &, std::uint8_t *Second) { Put16(Second + 40, 0x0004); },
                   "end HOB missing"},
        DamageCase{"EarlyEnd", [](Foundation &, std::uint8_t *Second) { Put16(Second, 0xFFFF); },
                   "the walk meets an end HOB at heap offset 0x0060"}),
    [](const ::testing::TestParamInfo<DamageCase> &Info) { return std::string(Info.param.What); });

// --- names ---

TEST(FoundationNames, ServicesRoundTrip) {
  // Goes through the enum by number, so the values must run from 0 without gaps up to
  // kServiceCount - 1. Two services sharing a name would fail here, because the name can lead back
  // to only one of them.
  for (std::size_t I = 0; I < portolan::host::kServiceCount; I++) {
    auto Which = static_cast<Service>(I);
    EXPECT_EQ(portolan::host::ServiceFromName(portolan::host::ServiceName(Which)), Which);
  }
  EXPECT_STREQ(portolan::host::ServiceName(Service::CreateHob), "CreateHob");
  EXPECT_STREQ(portolan::host::ServiceName(Service::FfsFindNextVolume), "FfsFindNextVolume");
  EXPECT_EQ(portolan::host::ServiceFromName("createhob"), std::nullopt);
  EXPECT_EQ(portolan::host::ServiceFromName(""), std::nullopt);
}

TEST(FoundationNames, StatusesInTheIa32Form) {
  struct Case {
    EFI_STATUS Status;
    const char *Hex;
    const char *Name;
  };
  const Case Cases[] = {
      {EFI_SUCCESS, "0x00000000", "EFI_SUCCESS"},
      {EFI_INVALID_PARAMETER, "0x80000002", "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "0x80000003", "EFI_UNSUPPORTED"},
      {EFI_BUFFER_TOO_SMALL, "0x80000005", "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "0x80000006", "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "0x80000007", "EFI_DEVICE_ERROR"},
      {EFI_OUT_OF_RESOURCES, "0x80000009", "EFI_OUT_OF_RESOURCES"},
      {EFI_VOLUME_CORRUPTED, "0x8000000A", "EFI_VOLUME_CORRUPTED"},
      {EFI_NOT_FOUND, "0x8000000E", "EFI_NOT_FOUND"},
      {EFI_ABORTED, "0x80000015", "EFI_ABORTED"},
      {EFI_CRC_ERROR, "0x8000001B", "EFI_CRC_ERROR"},
      {ENCODE_ERROR(0x30), "0x80000030", "0x80000030"},  // no name: the hex
      {EFI_STATUS{4}, "0x00000004", "0x00000004"},       // a warning
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Hex);
    EXPECT_EQ(portolan::host::StatusHex(C.Status), C.Hex);
    EXPECT_EQ(portolan::host::StatusName(C.Status), C.Name);
    // Both spellings must lead back to the status. A status without a name is spelled as its hex
    // value by StatusName(), so that text can be read back as well.
    EXPECT_EQ(portolan::host::StatusFromText(C.Name), C.Status);
    EXPECT_EQ(portolan::host::StatusFromText(C.Hex), C.Status);
  }
  // Hex digits may be in either case, while names have to match exactly, as the rejected
  // efi_not_found below shows.
  EXPECT_EQ(portolan::host::StatusFromText("0x8000000e"), EFI_NOT_FOUND);
  // Text is refused as a whole rather than read in part. The nine-digit value is the telling one:
  // cut to 32 bits it would be 0x8000000E and pass for EFI_NOT_FOUND.
  for (const char *Bad : {"", "0x", "EFI_NOPE", "8000000E", "0x8000000G", "0x18000000E", "efi_not_found"}) {
    EXPECT_EQ(portolan::host::StatusFromText(Bad), std::nullopt) << Bad;
  }
}

}  // namespace
