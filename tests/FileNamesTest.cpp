// SPDX-License-Identifier: Apache-2.0
// The labels listings give files: the name of a user interface section,
// wherever a reader finds it without decompressing, and the list of an
// apriori file; hostile sections give a bounded label or none.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytes/LittleEndian.h"
#include "edit/FfsLayouts.h"
#include "edit/FileNames.h"
#include "guid/GuidText.h"
#include "image/ImageBuilder.h"

namespace portolan {
namespace {

using image::Bytes;
using image::FfsFile;
using image::Section;

constexpr std::uint8_t kUi = 0x15;
constexpr std::uint8_t kVersion = 0x14;
constexpr std::uint8_t kDriver = 0x07;  // EFI_FV_FILETYPE_DRIVER
constexpr EFI_GUID kName = {0x3c1e0a52, 0x64b8, 0x4c3e, {0x9d, 0x1a, 0x51, 0x0f, 0x7e, 0x22, 0x90, 0x11}};
constexpr EFI_GUID kOther = {0x3c1e0a52, 0x64b8, 0x4c3e, {0x9d, 0x1a, 0x51, 0x0f, 0x7e, 0x22, 0x90, 0x12}};

Bytes Ucs2(const std::u16string &Text, bool Terminated = true) {
  Bytes B;
  for (char16_t C : Text) bytes::AppendLe16(B, C);
  if (Terminated) bytes::AppendLe16(B, 0);
  return B;
}

// A GUID-defined section around Inner, its data in place (DataOffset just
// past its fields) and Attributes as given.
Section GuidDefined(const std::vector<Section> &Inner, std::uint16_t Attributes) {
  Bytes Data(sizeof(edit::GUID_DEFINED_SECTION_FIELDS), 0);
  bytes::WriteLe16(Data, 16, sizeof(EFI_COMMON_SECTION_HEADER) + sizeof(edit::GUID_DEFINED_SECTION_FIELDS));
  bytes::WriteLe16(Data, 18, Attributes);
  for (const Section &S : Inner) {
    while (Data.size() % 4 != 0) Data.push_back(0);
    const Bytes B = image::SectionBytes(S);
    Data.insert(Data.end(), B.begin(), B.end());
  }
  return Section{EFI_SECTION_GUID_DEFINED, Data};
}

Bytes File(std::uint8_t Type, const std::vector<Section> &Sections, const EFI_GUID &Name = kName) {
  FfsFile F;
  F.Name = Name;
  F.Type = Type;
  F.Sections = Sections;
  return image::FileBytes(F);
}

TEST(FileNames, UserInterfaceSectionsAreFoundWhereAReaderFindsThem) {
  const Section Pe32{EFI_SECTION_PE32, Bytes(64, 0xCC)};
  const Section Version{kVersion, Bytes{1, 0, '1', 0, 0, 0}};
  struct Case {
    const char *What;
    Bytes File;
    std::optional<std::string> Name;
  };
  const Case Cases[] = {
      {"after the image", File(EFI_FV_FILETYPE_PEIM, {Pe32, {kUi, Ucs2(u"PlatformPei")}, Version}), "PlatformPei"},
      {"the first of two", File(kDriver, {{kUi, Ucs2(u"One")}, {kUi, Ucs2(u"Two")}}), "One"},
      {"inside a GUID-defined section read in place", File(kDriver, {GuidDefined({Pe32, {kUi, Ucs2(u"Inner")}}, 0)}),
       "Inner"},
      {"not inside one that needs processing (compressed, say)",
       File(kDriver, {GuidDefined({{kUi, Ucs2(u"Packed")}}, edit::kGuidedProcessingRequired)}), std::nullopt},
      {"none", File(EFI_FV_FILETYPE_PEIM, {Pe32, Version}), std::nullopt},
      {"a raw file's body is no section list", File(EFI_FV_FILETYPE_RAW, {{kUi, Ucs2(u"Raw")}}), std::nullopt},
      {"empty", File(kDriver, {{kUi, Ucs2(u"")}}), ""},
      {"without its NUL", File(kDriver, {{kUi, Ucs2(u"Open", false)}}), "Open"},
      {"control characters shown as ?", File(kDriver, {{kUi, Ucs2(u"a\nb\x1B")}}), "a?b?"},
      {"beyond ASCII in UTF-8, a pair as one character, a lone half as ?",
       File(kDriver, {{kUi, Ucs2(u"\u00e9\u20ac\U0001F600\xD800x")}}), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80?x"},
      {"cut at its bound", File(kDriver, {{kUi, Ucs2(std::u16string(100000, u'n'))}}),
       std::string(edit::kMaxUiNameLength, 'n') + "..."},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(edit::FileUiName(C.File, sizeof(EFI_FFS_FILE_HEADER)), C.Name) << C.What;
  }
}

TEST(FileNames, SectionsThatLieAreNotFollowed) {
  Bytes F = File(kDriver, {{EFI_SECTION_RAW, Bytes(8, 0)}, {kUi, Ucs2(u"Behind")}});
  ASSERT_EQ(edit::FileUiName(F, sizeof(EFI_FFS_FILE_HEADER)), "Behind");
  // The first section's size runs past the file, or is below its header: the
  // list ends there, and nothing is read past the file's bytes.
  for (std::uint32_t Size : {0x100000u, 2u, 0xFFFFFFu}) {
    Bytes Bad = F;
    bytes::WriteLe(Bad, sizeof(EFI_FFS_FILE_HEADER), 3, Size);
    EXPECT_EQ(edit::FileUiName(Bad, sizeof(EFI_FFS_FILE_HEADER)), std::nullopt) << Size;
  }
  // GUID-defined sections nested deeper than any real file nests them are not followed.
  Section Deep{kUi, Ucs2(u"Deep")};
  for (int Level = 0; Level < 8; ++Level) Deep = GuidDefined({Deep}, 0);
  EXPECT_EQ(edit::FileUiName(File(kDriver, {Deep}), sizeof(EFI_FFS_FILE_HEADER)), std::nullopt);
}

TEST(FileNames, AprioriListsAreTheirRawSectionsGuids) {
  Bytes List(2 * sizeof(EFI_GUID));
  std::memcpy(List.data(), &kName, sizeof(EFI_GUID));
  std::memcpy(List.data() + sizeof(EFI_GUID), &kOther, sizeof(EFI_GUID));
  auto Read = [](const Bytes &Raw, const EFI_GUID &Name) {
    return edit::AprioriList(File(EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, Raw}}, Name),
                             sizeof(EFI_FFS_FILE_HEADER), Name);
  };
  for (const EFI_GUID &Apriori : {gPeiAprioriFileGuid, gDxeAprioriFileGuid}) {
    const auto Names = Read(List, Apriori);
    ASSERT_TRUE(Names);
    ASSERT_EQ(Names->size(), 2u);
    EXPECT_TRUE(guid::SameGuid((*Names)[0], kName));
    EXPECT_TRUE(guid::SameGuid((*Names)[1], kOther));
  }
  // Another file's raw section is no list; nor is one that ends inside a GUID.
  EXPECT_FALSE(Read(List, kName));
  EXPECT_FALSE(Read(Bytes(List.begin(), List.end() - 1), gPeiAprioriFileGuid));
}

}  // namespace
}  // namespace portolan
