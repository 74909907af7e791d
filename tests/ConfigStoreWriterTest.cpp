// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>

#include "image/ConfigStoreWriter.h"

namespace {

using portolan::image::BuildError;
using portolan::image::Bytes;
using portolan::image::ConfigStoreWriter;
using portolan::image::StoreRecordKnobs;
using portolan::image::StoreRecordLength;

// All sixteen bytes differ, 0x01 to 0x10, so the memcmp of a written record catches a byte that is
// shifted, swapped or lost.
constexpr EFI_GUID kGuid = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

// Low byte first: 0x16 0x00 reads as 22. Nothing checks the range, so At + 1 must lie inside B.
std::uint16_t U16(const Bytes &B, std::size_t At) { return static_cast<std::uint16_t>(B[At] | (B[At + 1] << 8)); }

// The high half is widened to 32 bits before the shift, so a set top bit cannot land in the sign
// bit of an int.
std::uint32_t U32(const Bytes &B, std::size_t At) { return U16(B, At) | (std::uint32_t{U16(B, At + 2)} << 16); }

// Bytes First..Last of B (those that exist) summed modulo 256.
std::uint8_t SumOf(const Bytes &B, std::size_t First, std::size_t Last) {
  std::uint8_t Sum = 0;
  // Last is inclusive and may lie past the end of B: a record's Size can claim more bytes than
  // were written, and those count as nothing.
  for (std::size_t I = First; I <= Last && I < B.size(); ++I) {
    Sum = static_cast<std::uint8_t>(Sum + B[I]);
  }
  return Sum;
}

// The bytes count 1, 2, 3 and wrap from 255 to 0, so neighbours always differ and a shifted copy
// does not compare equal. A Length of 0 gives no bytes.
Bytes Ramp(std::size_t Length) {
  Bytes Data(Length);
  std::iota(Data.begin(), Data.end(), std::uint8_t{1});
  return Data;
}

TEST(ConfigStoreWriter, WritesHeaderAndRecordsBackToBack) {
  ConfigStoreWriter W;
  W.Guid(7, kGuid).Name(3, u"Ab").Value(7, 3, {0xAA, 0xBB});
  Bytes B = W.Finish();

  EXPECT_EQ(U16(B, 2), STORE_HEADER_SIZE);
  std::size_t G = STORE_HEADER_SIZE;
  EXPECT_EQ(B[G], 0x41);
  // 4 bytes of type, checksum and size, 2 of id and 16 of GUID.
  EXPECT_EQ(U16(B, G + 2), 22);
  EXPECT_EQ(U16(B, G + 4), 7);
  EXPECT_EQ(0, std::memcmp(&B[G + 6], &kGuid, sizeof(kGuid)));

  std::size_t N = G + 22;
  EXPECT_EQ(B[N], 0x42);
  EXPECT_EQ(U16(B, N + 2), 6 + 3 * 2);  // "Ab" and its 0x0000
  EXPECT_EQ(U16(B, N + 4), 3);
  EXPECT_EQ(U16(B, N + 6), u'A');
  EXPECT_EQ(U16(B, N + 8), u'b');
  EXPECT_EQ(U16(B, N + 10), 0);

  std::size_t V = N + 12;
  EXPECT_EQ(B[V], 0x43);
  // 12 bytes come before the data of an unscaled value (4 of header, two ids of 2, 4 of
  // attributes), and the two data bytes make 14.
  EXPECT_EQ(U16(B, V + 2), 14);
  EXPECT_EQ(U16(B, V + 4), 7);
  EXPECT_EQ(U16(B, V + 6), 3);
  EXPECT_EQ(U32(B, V + 8), 0u);
  EXPECT_EQ(B[V + 12], 0xAA);
  EXPECT_EQ(B[V + 13], 0xBB);

  // The end mark is a single byte right after the last record. EndOffset names its place, and
  // Finish(false) leaves it out, so that image is one byte shorter.
  ASSERT_EQ(B.size(), V + 14 + 1);
  EXPECT_EQ(B.back(), STORE_END_TYPE);
  EXPECT_EQ(W.EndOffset(), V + 14);
  EXPECT_EQ(W.Finish(false).size(), V + 14);

  auto Records = W.Records();
  ASSERT_EQ(Records.size(), 3u);
  EXPECT_EQ(Records[0].Offset, G);
  EXPECT_EQ(Records[1].Offset, N);
  EXPECT_EQ(Records[2].Offset, V);
}

// Every checksum is re-read here by the rule: a record's bytes 1 to Size - 1,
// the header's bytes 1 to HeaderLength - 1, sum to 0. Sizes that reach over
// later records, scaled values and a longer header included.
TEST(ConfigStoreWriter, ChecksumsSumToZeroByTheRecordRule) {
  ConfigStoreWriter W;
  // The second GUID record's 22 bytes are its own 4, the 16 of the name record and the first 2 of
  // the value, so its sum takes in the checksum bytes of both. Those must be final before its own
  // can be worked out. The last record has 8 bytes but claims 30, which runs past the end of the
  // image.
  W.HeaderLength(32)
      .Guid(1, kGuid)
      .Guid(2, kGuid, {.Type = 0x59})  // 4 bytes written, Size 22 reaches over what follows
      .Name(1, u"Name")
      .Value(1, 1, Ramp(40), 1)
      .Value(1, 1, Ramp(3), 0, {.Type = 0x51})
      .Record(0x42, {1, 0, 0x41, 0}, 30);
  Bytes B = W.Finish();

  EXPECT_EQ(U16(B, 2), 32);
  EXPECT_EQ(SumOf(B, 1, 31), 0) << "header";
  for (const auto &R : W.Records()) {
    // The sum goes by the Size field, not by the bytes written. The scaled value of 40 bytes has
    // Size 15 and fills 60 bytes, yet only bytes 1 to 14 enter its checksum.
    EXPECT_EQ(SumOf(B, R.Offset + 1, R.Offset + R.Size - 1u), 0) << "record at " << R.Offset;
  }

  ConfigStoreWriter Bad;
  Bad.Guid(1, kGuid, {.BadChecksum = true});
  Bytes C = Bad.Finish();
  EXPECT_NE(SumOf(C, STORE_HEADER_SIZE + 1, STORE_HEADER_SIZE + 21), 0);
}

// The scaled length is 12 + (Size - 12) * 16^Scale, and the part after the first 12 bytes holds a
// 4-byte DataLength and then the data. With scale 1 and 28 bytes, 4 + 28 = 32 is two units of 16,
// so Size is 14 and Length 44.
struct ScaledCase {
  const char *Name;
  std::uint8_t Scale;
  std::size_t DataLength;
  std::uint16_t Size;
  std::uint32_t Length;
};

class ScaledValues : public ::testing::TestWithParam<ScaledCase> {};

// Size is the smallest whose scaled length holds DataLength and the data; the
// record is written to its whole scaled length.
TEST_P(ScaledValues, SizeIsSmallestThatHoldsTheData) {
  const ScaledCase &C = GetParam();
  ConfigStoreWriter W;
  Bytes Data = Ramp(C.DataLength);
  // The GUID record behind the value marks where a reader lands after stepping the whole scaled
  // length, padding included.
  W.Value(5, 6, Data, C.Scale).Guid(5, kGuid);
  Bytes B = W.Finish();
  std::size_t V = STORE_HEADER_SIZE;
  EXPECT_EQ(U16(B, V + 2), C.Size);
  EXPECT_EQ(U32(B, V + 8) >> VALUE_SCALE_SHIFT, C.Scale);
  EXPECT_EQ(U32(B, V + 12), C.DataLength);
  EXPECT_EQ(Bytes(B.begin() + V + 16, B.begin() + V + 16 + C.DataLength), Data);
  EXPECT_EQ(W.Records()[0].Length, C.Length);
  EXPECT_EQ(StoreRecordLength(B[V], C.Size, U32(B, V + 8)), C.Length);
  EXPECT_EQ(W.Records()[1].Offset, V + C.Length);
  EXPECT_EQ(B[V + C.Length], 0x41);
}

// 28 and 29 bytes sit on either side of a unit boundary: one more byte takes a third unit of 16.
// At scale 3 an empty value and one of 4092 bytes both take exactly one unit of 4096.
INSTANTIATE_TEST_SUITE_P(Codes, ScaledValues,
                         ::testing::Values(ScaledCase{"Scale1Size14", 1, 28, 14, 44},
                                           ScaledCase{"Scale1OneMore", 1, 29, 15, 60},
                                           ScaledCase{"Scale2", 2, 300, 14, 524},
                                           ScaledCase{"Scale3Empty", 3, 0, 13, 4108},
                                           ScaledCase{"Scale3Full", 3, 4092, 13, 4108}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct FitCase {
  const char *Name;
  StoreRecordKnobs Knobs;
  bool Value;  // a scale-1 value of 28 bytes instead of a GUID record
  std::uint32_t Written;
};

class FittedRecords : public ::testing::TestWithParam<FitCase> {};

// With Type or Size overridden, a record is written as long as a reader steps
// it, so the record after it lands where a reader looks.
TEST_P(FittedRecords, WrittenAsLongAsAReaderStepsIt) {
  const FitCase &C = GetParam();
  ConfigStoreWriter W;
  if (C.Value) {
    W.Value(1, 1, Ramp(28), 1, C.Knobs);
  } else {
    W.Guid(1, kGuid, C.Knobs);
  }
  // The name record is the marker: its type 0x42 has to stand at the first byte after the fitted
  // record.
  W.Name(9, u"X");
  Bytes B = W.Finish();
  EXPECT_EQ(W.Records()[0].Length, C.Written);
  EXPECT_EQ(B[STORE_HEADER_SIZE + C.Written], 0x42);
  if (C.Knobs.Type) {
    EXPECT_EQ(B[STORE_HEADER_SIZE], *C.Knobs.Type);
  }
  if (C.Knobs.Size) {
    EXPECT_EQ(U16(B, STORE_HEADER_SIZE + 2), *C.Knobs.Size);
  }
}

// Type 0x59 takes 4 bytes whatever its Size says. The others here step by Size, so the 22-byte
// GUID record is padded to 30 or cut to 10, and a Size of 0 still leaves the 4-byte header.
// Scaling counts only for a live value whose Size is at least 12: 0x53 steps 14 bytes instead of
// 44, and Size 8 steps 8.
INSTANTIATE_TEST_SUITE_P(Knobs, FittedRecords,
                         ::testing::Values(FitCase{"ShortSkip0x59", {.Type = 0x59}, false, 4},
                                           FitCase{"ShortSkipSize0", {.Type = 0x59, .Size = 0}, false, 4},
                                           FitCase{"Superseded0x51Longer", {.Type = 0x51, .Size = 30}, false, 30},
                                           FitCase{"BitSixClear0x01", {.Type = 0x01}, false, 22},
                                           FitCase{"LiveGuidCut", {.Size = 10}, false, 10},
                                           FitCase{"LiveC9", {.Type = 0xC9}, false, 22},
                                           FitCase{"SizeZeroKeepsHeader", {.Size = 0}, false, 4},
                                           FitCase{"SkippedScaledValueBySize", {.Type = 0x53}, true, 14},
                                           FitCase{"LiveScaledValue", {}, true, 44},
                                           FitCase{"LiveValueUnder12", {.Size = 8}, true, 8}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(ConfigStoreWriter, KnobsWriteFieldsAsGiven) {
  ConfigStoreWriter W;
  // Only the top four bits of the attributes give way, 3 becoming 1, while the low bit stays.
  // DataLength is written as 1000 although 4 bytes of data follow.
  W.Value(1, 2, Ramp(4), 1, {.DataLength = 1000, .Attributes = 0x30000001});
  W.Record(0x7E, {9, 8, 7}, 2);
  Bytes B = W.Finish(false);
  std::size_t V = STORE_HEADER_SIZE;
  EXPECT_EQ(U32(B, V + 8), 0x10000001u) << "the scale code wins over the knob's scale bits";
  EXPECT_EQ(U32(B, V + 12), 1000u);
  std::size_t R = W.Records()[1].Offset;
  // A raw record keeps its whole body even when Size is smaller: 7 bytes are written under a Size
  // of 2. The checksum byte is taken from the output because it is not what this line tests.
  EXPECT_EQ(Bytes(B.begin() + R, B.end()), (Bytes{0x7E, B[R + 1], 2, 0, 9, 8, 7}));
}

TEST(ConfigStoreWriter, RefusesWhatItCannotWrite) {
  struct Case {
    const char *Name;
    std::function<void(ConfigStoreWriter &)> Build;
    const char *Message;
  };
  // Size is a 16-bit field, so the raw body of 0xFFFC bytes with its 4-byte header comes to
  // 0x10000, one too many. Records are numbered from 0 in the messages, which makes the raw one
  // after the GUID record 1.
  const Case Cases[] = {
      {"HeaderTooShort", [](ConfigStoreWriter &W) { W.HeaderLength(3); }, "HeaderLength 3"},
      {"ScaleCode4", [](ConfigStoreWriter &W) { W.Value(1, 1, {}, 4); }, "scale code 4"},
      {"DataTooLongUnscaled", [](ConfigStoreWriter &W) { W.Value(1, 1, Bytes(0x10000)); }, "record 0 (value 1/1)"},
      {"DataTooLongScaled", [](ConfigStoreWriter &W) { W.Value(1, 1, Bytes(0x10000 * 16), 1); }, "scale code 1"},
      {"RawBodyTooLong", [](ConfigStoreWriter &W) { W.Guid(1, kGuid).Record(0x41, Bytes(0xFFFC)); }, "record 1 (raw)"},
  };
  for (const Case &C : Cases) {
    ConfigStoreWriter W;
    try {
      C.Build(W);
      // Reached only when Build returns, so the error has to come from the builder call itself,
      // without waiting for Finish.
      ADD_FAILURE() << C.Name << ": no error";
    } catch (const BuildError &E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << C.Name << ": " << E.what();
    }
  }
}

}  // namespace
