// SPDX-License-Identifier: Apache-2.0
// The HOB list as the firmware reports (the boot stub's, the observer's)
// write it, run on the host over a list laid out here: every HOB one by one,
// or each run of memory pool HOBs folded into one entry, with hob_index
// following the folding, and a walk that stops where a HobLength leaves the
// range; and statuses as the reports write them on a 64-bit build.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PiHob.h"
#include "firmware/report/HobReport.h"
#include "firmware/report/ReportOut.h"

namespace {

std::string gWritten;

}  // namespace

VOID PutChar(CHAR8 C) { gWritten += C; }

namespace {

using nlohmann::json;

// A HOB list in 8-byte aligned memory, HOBs appended as (type, length).
class HobList {
 public:
  HobList &Add(UINT16 Type, UINT16 Length) {
    const std::size_t At = Used_;
    Used_ += Length;
    Words_.resize((Used_ + 7) / 8);
    auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Bytes() + At);
    Header->HobType = Type;
    Header->HobLength = Length;
    Header->Reserved = 0;
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION) std::memset(Bytes() + At + 8, 0x11, Length - 8u);
    return *this;
  }
  UINT8 *Bytes() { return reinterpret_cast<UINT8 *>(Words_.data()); }
  REPORT_HOB_LIST Range(std::size_t Trim = 0) { return {Bytes(), Bytes() + Used_ - Trim}; }

 private:
  std::vector<std::uint64_t> Words_;
  std::size_t Used_ = 0;
};

json Written(const REPORT_HOB_LIST &List, BOOLEAN EveryPoolRecord) {
  gWritten.clear();
  PutHobs(&List, EveryPoolRecord);
  return json::parse(gWritten);
}

constexpr UINT16 kPool = EFI_HOB_TYPE_MEMORY_POOL;
constexpr UINT16 kGuid = EFI_HOB_TYPE_GUID_EXTENSION;
constexpr UINT16 kEnd = EFI_HOB_TYPE_END_OF_HOB_LIST;

TEST(HobReport, FoldsPoolRunsAndCountsHobIndexInTheFoldedList) {
  HobList L;
  L.Add(EFI_HOB_TYPE_HANDOFF, 56).Add(kPool, 16).Add(kPool, 24).Add(kGuid, 32).Add(kPool, 40).Add(kGuid, 24);
  L.Add(kPool, 16).Add(kPool, 16).Add(kPool, 8).Add(kEnd, 8);
  const REPORT_HOB_LIST List = L.Range();

  const json Every = Written(List, TRUE);
  ASSERT_EQ(Every.size(), 10u);
  EXPECT_EQ(Every[1], (json{{"type", kPool}, {"length", 16}}));
  EXPECT_EQ(Every[3].at("payload"), "1111111111111111");
  EXPECT_EQ(Every[9], (json{{"type", kEnd}, {"length", 8}}));

  const json Folded = Written(List, FALSE);
  const json Expected = json::parse(R"([
    {"type": 1, "length": 56}, {"type": 7, "count": 2, "bytes": 40},
    {"type": 4, "length": 32, "name": "11111111-1111-1111-1111-111111111111", "payload": "1111111111111111"},
    {"type": 7, "count": 1, "bytes": 40}, {"type": 4, "length": 24, "name": "11111111-1111-1111-1111-111111111111",
    "payload": ""}, {"type": 7, "count": 3, "bytes": 40}, {"type": 65535, "length": 8}])");
  EXPECT_EQ(Folded, Expected);

  // Raw index -> position in each listing; a pool HOB stands where its run does.
  const UINT32 FoldedAt[] = {0, 1, 1, 2, 3, 4, 5, 5, 5, 6};
  for (UINT32 I = 0; I < 10; ++I) {
    EXPECT_EQ(ReportListedIndex(&List, I, TRUE), I);
    EXPECT_EQ(ReportListedIndex(&List, I, FALSE), FoldedAt[I]) << "HOB " << I;
  }
}

// A HobLength that leaves the range ends the walk, folded or not: a run is
// not carried past it.
// The host's EFI_STATUS is 64 bits wide, as the x64 observer's is: the error
// bit (63) must come out as the 32-bit form's bit 31, as `portolan run` writes it.
TEST(ReportOut, StatusesKeepTheirErrorBitOnA64BitBuild) {
  const std::pair<EFI_STATUS, const char *> Cases[] = {{EFI_SUCCESS, "\"0x00000000\""},
                                                       {EFI_NOT_FOUND, "\"0x8000000E\""},
                                                       {EFI_CRC_ERROR, "\"0x8000001B\""},
                                                       {ENCODE_ERROR(0x33), "\"0x80000033\""},
                                                       {static_cast<EFI_STATUS>(4), "\"0x00000004\""}};
  for (const auto &[Status, Written] : Cases) {
    gWritten.clear();
    PutStatus(Status);
    EXPECT_EQ(gWritten, Written);
  }
  gWritten.clear();
  PutStatusName(ENCODE_ERROR(0x33));  // no name of its own
  EXPECT_EQ(gWritten, "\"0x80000033\"");
}

TEST(HobReport, StopsWhereAHobLeavesTheRange) {
  struct Case {
    const char *What;
    std::size_t Trim;  // bytes cut from the range's end
    std::size_t Every, Folded;
  };
  const Case Cases[] = {
      {"whole list", 0, 5, 3},
      {"end HOB cut short", 4, 4, 2},
      {"last pool HOB cut short", 12, 3, 2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    HobList L;
    L.Add(EFI_HOB_TYPE_HANDOFF, 56).Add(kPool, 16).Add(kPool, 16).Add(kPool, 16).Add(kEnd, 8);
    const REPORT_HOB_LIST List = L.Range(C.Trim);
    EXPECT_EQ(Written(List, TRUE).size(), C.Every);
    EXPECT_EQ(Written(List, FALSE).size(), C.Folded);
  }
  HobList Zero;
  Zero.Add(EFI_HOB_TYPE_HANDOFF, 56).Add(kPool, 16).Add(kPool, 16);
  reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Zero.Bytes() + 72)->HobLength = 0;
  EXPECT_EQ(Written(Zero.Range(), FALSE), json::parse(R"([{"type": 1, "length": 56},
    {"type": 7, "count": 1, "bytes": 16}])"));
}

}  // namespace
