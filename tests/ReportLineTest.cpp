// SPDX-License-Identifier: Apache-2.0
// A firmware report line read back into run's report: what the observer
// under a real core leaves out is marked as not known, and a line that is no
// such report is refused in one line naming what is wrong.
#include <gtest/gtest.h>

#include "boot/ReportLine.h"
#include "run/ReportOut.h"

namespace portolan {
namespace {

// The observer's shape: no calls, no boot mode before, status inferred.
const char *const kObserverLine =
    R"({"schema": 1, "status": null, "status_name": null, "status_why": "nothing the module publishes is there",)"
    R"( "boot_fv": "0x820000", "located": {"flash_map": null, "file_data_base": null, "file_data_size": null,)"
    R"( "stage": null}, "boot_mode": {"before": null, "after": 0}, "hobs": [{"type": 1, "length": 56},)"
    R"( {"type": 4, "length": 40, "name": "dab78572-e8d1-4c3f-9a1e-f27e9caf686d", "payload": "6400B9FF00000000A8010000A5A5A5A5"},)"
    R"( {"type": 65535, "length": 8}], "ppis": [], "queries": [{"area": 1, "ppi_located": false,)"
    R"( "status": "0x8000000E", "num_entries": null, "hob_index": null, "entry": null}]})";

// Each null in the line has to turn into a flag that says not known, and the text and JSON reports
// made from the result have to carry that on, not print a zero or an empty value in its place.
TEST(ReportLine, MarksWhatTheObserverCannotKnow) {
  const run::RunReport R = boot::ReadReportLine(kObserverLine, "a real core", "image");
  // The checks below dereference Firmware, so the test must stop here if it is empty.
  ASSERT_TRUE(R.Firmware.has_value());
  EXPECT_FALSE(R.Firmware->StatusKnown);
  EXPECT_EQ(R.Firmware->StatusWhy, "nothing the module publishes is there");
  EXPECT_FALSE(R.Firmware->FlashMapKnown);
  EXPECT_FALSE(R.Firmware->FileDataKnown);
  EXPECT_FALSE(R.Firmware->BootModeBeforeKnown);
  EXPECT_FALSE(R.Firmware->CallsKnown);
  EXPECT_EQ(R.BootFv, 0x820000u);
  ASSERT_EQ(R.Hobs.size(), 3u);
  // The 32 hex digits of the payload make 16 bytes. With the 8-byte HOB header and the 16-byte
  // GUID name that is 40, the length the line gives.
  EXPECT_EQ(R.Hobs[1].Payload.size(), 16u);
  EXPECT_EQ(R.Hobs[1].Bytes.size(), 40u) << "header, name and payload as the HOB holds them";
  ASSERT_EQ(R.Answers.size(), 1u);
  // 0x8000000E is the 32-bit form of EFI_NOT_FOUND: the error bit and code 14.
  EXPECT_EQ(std::get<run::AreaAnswer>(R.Answers[0]).Status, EFI_NOT_FOUND);

  const std::string Text = run::ReportText(R);
  for (const char *Says : {"ran under    a real core", "flash map    not shown by a real core",
                           "entry        not known: nothing the module publishes is there",
                           "0x00 BOOT_WITH_FULL_CONFIGURATION after the entry (before it: not shown by a real core)"}) {
    EXPECT_NE(Text.find(Says), std::string::npos) << Says << " in\n" << Text;
  }
  const auto J = run::ReportJson(R);
  EXPECT_EQ(J["core"], "a real core");
  // J is const, so looking up a key does not insert it. On a non-const object an absent key would
  // be created as null and pass this check.
  EXPECT_TRUE(J["status"].is_null());
  EXPECT_TRUE(J["calls"].is_null());
  EXPECT_TRUE(J["boot_mode"]["before"].is_null());
  EXPECT_TRUE(J["located"]["stage"].is_null());
}

// All but the first three cases start from the good line above and spoil one spot, so a refusal
// can be traced to that spot.
TEST(ReportLine, RefusesWhatIsNoReport) {
  const std::string Line = kObserverLine;
  // Swaps the first occurrence of From. If From is not in the line, find gives npos and replace
  // throws std::out_of_range, so a case that no longer matches the line fails loudly and does not
  // test the good line.
  auto With = [&](const std::string &From, const std::string &To) {
    std::string L = Line;
    L.replace(L.find(From), From.size(), To);
    return L;
  };
  struct Case {
    std::string Line;
    const char *Says;
  };
  // Two of the cases sit right at a limit: the line has three HOBs, numbered 0 to 2, so index 3 is
  // the first that is out of range, and dropping one digit from the payload leaves 31.
  const Case Cases[] = {
      {"not json", "the report line is no JSON object"},
      {"[1, 2]", "the report line is no JSON object"},
      {R"({"error": "no memory", "stage": "observer"})", "the firmware failed"},
      {With(R"("schema": 1)", R"("schema": 2)"), "\"schema\" is not 1"},
      {With(R"({"type": 1, "length": 56})", R"({"type": 7, "count": 3, "bytes": 72})"), "folds pool HOBs"},
      {With(R"("status": "0x8000000E")", R"("status": "soon")"), "\"status\" is no status: soon"},
      {With(R"("hob_index": null)", R"("hob_index": 3)"), "points an answer at HOB 3 of 3"},
      {With(R"("payload": "6400)", R"("payload": "640)"), "\"payload\" has an odd number of hex digits"},
      {With(R"("boot_mode": {"before": null, "after": 0})", R"("boot_mode": {})"), "\"after\" is missing"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Line);
    try {
      boot::ReadReportLine(C.Line, "a real core", "image.img");
      ADD_FAILURE() << "accepted";
    } catch (const run::RunError &E) {
      const std::string Said = E.what();
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix: the message opens with the name of the image the line came from.
      EXPECT_EQ(Said.rfind("image.img: ", 0), 0u) << Said;
      EXPECT_NE(Said.find(C.Says), std::string::npos) << Said;
      EXPECT_EQ(Said.find('\n'), std::string::npos) << Said;
    }
  }
}

}  // namespace
}  // namespace portolan
