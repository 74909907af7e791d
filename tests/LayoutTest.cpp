// SPDX-License-Identifier: Apache-2.0
// Layout files: every content form lands where the layout says, byte for byte
// as the image builder writes it; every mistake is named by its JSON path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "guid/KnownGuids.h"
#include "image/ConfigStoreWriter.h"
#include "image/ImageBuilder.h"
#include "layout/Layout.h"
#include "fixtures/ScratchFiles.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;
using image::Bytes;

// JSON text is compiled to an image, and the result is compared with literal bytes or with what
// the image builder's own API makes of the same content. Build and Slice serve the tests of good
// layouts; the LayoutErrors table runs one test per faulty layout and checks the message. An image
// ends at 4 GiB, so its size fixes its addresses: 64 KiB starts at 0xFFFF0000, 4 KiB at
// 0xFFFFF000. The last test covers the GUID spellings that layouts use.
constexpr std::uint32_t kBase = 0xFFFF0000;  // 64 KiB images

// Turns a flash address into an offset from the image's start: in a 64 KiB image 0xFFFF0010
// becomes 0x10. The 4 GiB constant needs 64 bits. Nothing is range-checked, so the caller must ask
// for bytes inside the image.
Bytes Slice(const Bytes &Image, std::uint32_t Address, std::size_t Length) {
  const std::size_t At = Address - (0x100000000ULL - Image.size());
  return Bytes(Image.begin() + At, Image.begin() + At + Length);
}

// No file called layout.json is read: the name is the prefix of error messages, and "." is the
// directory that file contents are resolved against, hence "./no-such.bin" in the error table.
Bytes Build(const std::string &Json) { return layout::BuildLayout(Json, "layout.json", ".").Build(); }

TEST(Layout, ContentFormsLandAsTheBuilderWritesThem) {
  // Numbers appear as JSON numbers, hex strings and sizes with a unit. 4294934528 is 0xFFFF8000 in
  // decimal, so both flash map entries have the same base.
  const Bytes Image = Build(R"({
    "size": "64KiB", "erase_byte": "0xFF",
    "raw": [
      {"address": "0xFFFF0000", "content": {"hex": "de ad BE EF"}},
      {"address": "0xFFFF0010", "content": {"text": "abc"}},
      {"address": "0xFFFF0020", "content": {"utf16": "Hi"}},
      {"address": "0xFFFF0030", "content": {"concat": [{"u8": 1}, {"u16": "0x0302"}, {"u32": 67438087}, {"u64": 1}]}},
      {"address": "0xFFFF0040", "content": {"fill": "0x5A", "length": 5}},
      {"address": "0xFFFF0100", "content": {"flash_map": {"entries": [
          {"kind": 1, "area_guid": "gConfigStoreAreaGuid", "area_type": 2, "base": "0xFFFF8000", "length": "4KiB"},
          {"kind": 0, "area_type": 1, "base": 4294934528, "length": "0x8000"}], "num_entries": 7}}}
    ],
    "stores": [
      {"address": "0xFFFF4000", "values": [{"name": "A", "data": {"u8": 9}}, {"name": "B", "data": {"hex": "0102"}, "scale": 1}]}
    ]
  })");
  ASSERT_EQ(Image.size(), 0x10000u);
  // Slices one byte more than the layout writes: the trailing 0xFF is the erase byte and proves
  // that the content stops where it should.
  EXPECT_EQ(Slice(Image, 0xFFFF0000, 5), (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0xFF}));
  EXPECT_EQ(Slice(Image, 0xFFFF0010, 4), (Bytes{'a', 'b', 'c', 0xFF}));
  EXPECT_EQ(Slice(Image, 0xFFFF0020, 6), (Bytes{'H', 0, 'i', 0, 0, 0}));  // with its null character
  // The parts follow each other little-endian and without padding: 0x0302 gives 2, 3; 67438087 is
  // 0x04050607 and gives 7, 6, 5, 4; the u64 fills the last eight bytes. 1 + 2 + 4 + 8 makes 15.
  EXPECT_EQ(Slice(Image, 0xFFFF0030, 15), (Bytes{1, 2, 3, 7, 6, 5, 4, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Slice(Image, 0xFFFF0040, 6), (Bytes{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0xFF}));

  // The declared count of 7 is written as given although two entries are listed, and the entry
  // without an area_guid gets the all-zero GUID.
  const Bytes Table = image::FlashMapTable(
      {{gConfigStoreAreaGuid, 1, 2, 0xFFFF8000, 0x1000}, {EFI_GUID{}, 0, 1, 0xFFFF8000, 0x8000}}, 7);
  EXPECT_EQ(Slice(Image, 0xFFFF0100, Table.size()), Table);

  image::ConfigStoreWriter W;
  // The "values" form stands for these records: one GUID record, gConfigVendorGuid although the
  // JSON names none, then a name and a value for each item. The names are numbered 0 and 1 in list
  // order, and each value refers to its name by that number.
  W.Guid(0, gConfigVendorGuid).Name(0, u"A").Value(0, 0, {9}).Name(1, u"B").Value(0, 1, {1, 2}, 1);
  const Bytes Store = W.Finish();
  EXPECT_EQ(Slice(Image, 0xFFFF4000, Store.size()), Store);
}

TEST(Layout, VolumesFilesAndKnobsReachTheBuilder) {
  // The same volume through the layout and through the builder's API.
  const Bytes FromLayout = Build(R"({
    "size": 65536,
    "volumes": [{
      "base": "0xFFFF0000", "length": "0x8000", "erase_polarity": false, "ext_header": {"fv_name": "gFlashMapHobGuid"},
      "files": [
        {"name": "gFlashMapFileGuid", "type": "peim", "checksum": true, "state": ["header_construction", "deleted"],
         "sections": [{"type": "raw", "content": {"hex": "0102"}}, {"type": "pei_depex", "content": {"hex": "0608"},
                       "extended_header": true}]},
        {"name": "{DAB78572-E8D1-4C3F-9A1E-F27E9CAF686D}", "raw_state": "0xF8", "body": {"hex": "aa"},
         "bad_header_checksum": true, "offset": "0x200"},
        {"name": "gConfigPpiGuid", "large_file": true, "body": {"fill": 0, "length": 3}, "extended_size_override": 9}
      ]}]
  })");
  image::Image Img(0x10000);
  image::Volume V;
  V.Base = kBase;
  V.Length = 0x8000;
  V.ErasePolarity = false;
  V.ExtHeader = true;
  V.FvName = gFlashMapHobGuid;
  image::FfsFile A;
  A.Name = gFlashMapFileGuid;
  A.Type = EFI_FV_FILETYPE_PEIM;
  A.Attributes = FFS_ATTRIB_CHECKSUM;
  A.State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_DELETED;
  A.Sections = {{EFI_SECTION_RAW, {1, 2}, false}, {EFI_SECTION_PEI_DEPEX, {6, 8}, true}};
  image::FfsFile B;
  // The layout spells this GUID out in braces and capitals while the first file uses the known
  // name; both must give the same bytes.
  B.Name = gFlashMapFileGuid;
  B.RawState = 0xF8;
  B.Body = Bytes{0xAA};
  B.BadHeaderChecksum = true;
  // Counted from the volume's base, so this file starts at 0xFFFF0200.
  B.Offset = 0x200;
  image::FfsFile C;
  C.Name = gConfigPpiGuid;
  C.LargeFile = true;
  C.Body = Bytes(3, 0);
  // Nine bytes is less than the file's header alone. The layout must pass such a contradictory
  // size on, not correct it.
  C.ExtendedSizeOverride = 9;
  V.Files = {A, B, C};
  Img.AddVolume(V);
  // Compares whole images, so a stray byte outside the volume fails too.
  EXPECT_EQ(FromLayout, Img.Build());
}

TEST(Layout, FileContentIsReadRelativeToTheLayout) {
  const test::Scratch S("layout");
  const fs::path &Dir = S.Dir;
  fs::create_directories(Dir / "blobs");
  {
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before the layout is read.
    std::ofstream(Dir / "blobs" / "data.bin", std::ios::binary) << "XYZ";
    std::ofstream(Dir / "layout.json")
        << R"({"size": "4KiB", "raw": [{"address": "0xFFFFF000", "content": {"file": "blobs/data.bin"}}]})";
  }
  // The path "blobs/data.bin" is found through the directory of the layout file, whatever the
  // working directory is.
  const Bytes Image = layout::BuildLayoutFile(Dir / "layout.json").Build();
  EXPECT_EQ(Slice(Image, 0xFFFFF000, 4), (Bytes{'X', 'Y', 'Z', 0xFF}));
}

struct BadLayout {
  // Becomes the test's name, so it must stay unique even after its spaces have turned into
  // underscores.
  const char *What;
  const char *Json;
  const char *Message;  // the whole message, or its start when it ends in "..."
};

class LayoutErrors : public testing::TestWithParam<BadLayout> {};

// The error may come from reading the layout or from building the image, as Build does both. Any
// other exception type escapes the handler and fails the test.
TEST_P(LayoutErrors, NameWhereAndWhat) {
  const BadLayout &C = GetParam();
  try {
    Build(C.Json);
    FAIL() << "built without error";
  } catch (const layout::LayoutError &E) {
    std::string Want = C.Message;
    std::string Got = E.what();
    if (Want.size() > 3 && Want.compare(Want.size() - 3, 3, "...") == 0) {
      // Drops the dots and cuts the message to the same length. A message shorter than the
      // expected start is left whole and so still differs.
      Want.resize(Want.size() - 3);
      Got = Got.substr(0, Want.size());
    }
    EXPECT_EQ(Got, Want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutErrors,
    testing::Values(
        BadLayout{"malformed", "{\n  \"size\": 4096,\n  \"raw\": [,]\n}", "layout.json:3:11: malformed JSON: ..."},
        BadLayout{"truncated", "{\"size\": 4096", "layout.json:1:14: malformed JSON: ..."},
        BadLayout{"duplicate key", R"({"size": 4096, "raw": [{"address": 1, "address": 2}]})",
                  "layout.json: raw[0].address: duplicate key"},
        BadLayout{"unknown top key", R"({"size": 4096, "volume": []})", "layout.json: volume: unknown key ..."},
        BadLayout{
            "unknown nested key",
            R"({"size": 65536, "volumes": [{"base": "0xFFFF0000", "length": "0x1000", "files": [{"name": "gConfigPpiGuid", "colour": 1}]}]})",
            "layout.json: volumes[0].files[0].colour: unknown key ..."},
        BadLayout{
            "bad GUID",
            R"({"size": 65536, "volumes": [{"base": "0xFFFF0000", "length": "0x1000"}, {"base": "0xFFFF1000", "length": "0x1000", "files": [{"name": "xyz"}]}]})",
            "layout.json: volumes[1].files[0].name: bad GUID \"xyz\" (expected 36 characters ..."},
        BadLayout{
            "unknown GUID name",
            R"({"size": 4096, "raw": [{"address": "0xFFFFF000", "content": {"flash_map": {"entries": [{"kind": 1, "area_type": 0, "base": 0, "length": 0, "area_guid": "gNoSuchGuid"}]}}}]})",
            "layout.json: raw[0].content.flash_map.entries[0].area_guid: unknown GUID name \"gNoSuchGuid\""},
        BadLayout{"size not 4 KiB", R"({"size": 5000})",
                  "layout.json: size: image size 0x1388 is not a non-zero multiple of 4 KiB"},
        BadLayout{"size over 16 MiB", R"({"size": "17MiB"})", "layout.json: size: image size 0x1100000 is over 16 MiB"},
        BadLayout{"size missing", R"({"volumes": []})", "layout.json: missing key \"size\""},
        BadLayout{
            "extension header of part of an entry",
            R"({"size": 65536, "volumes": [{"base": "0xFFFF0000", "length": "0x1000", "ext_header": {"size": 30}}]})",
            "layout.json: volumes[0].ext_header.size: 10 bytes past the header's first 20 are no whole number of "
            "8-byte extension entries: give 20 plus a multiple of 8"},
        BadLayout{
            "volumes overlap",
            R"({"size": 65536, "volumes": [{"base": "0xFFFF0000", "length": "0x2000"}, {"base": "0xFFFF1000", "length": "0x1000"}]})",
            "layout.json: volumes[1]: overlaps volume 0 (0xFFFF0000) at 0xFFFF1000"},
        BadLayout{
            "raw over a volume",
            R"({"size": 65536, "volumes": [{"base": "0xFFFF0000", "length": "0x2000"}], "raw": [{"address": "0xFFFF1FFF", "content": {"hex": "0000"}}]})",
            "layout.json: raw[0]: overlaps volume 0 (0xFFFF0000) at 0xFFFF1FFF"},
        BadLayout{
            "files overlap",
            R"({"size": 65536, "volumes": [{"base": "0xFFFF0000", "length": "0x2000", "files": [{"name": "gConfigPpiGuid", "body": {"fill": 0, "length": 64}}, {"name": "gFlashMapPpiGuid", "offset": "0x60"}]}]})",
            "layout.json: volumes[0]: file 1 overlaps file 0 at 0xFFFF0060"},
        BadLayout{"volume below the image",
                  R"({"size": 65536, "volumes": [{"base": "0xFFFE0000", "length": "0x1000"}]})",
                  "layout.json: volumes[0]: starts below the image, which begins at 0xFFFF0000"},
        BadLayout{"raw past 4 GiB", R"({"size": 4096, "raw": [{"address": "0xFFFFFFFF", "content": {"hex": "0000"}}]})",
                  "layout.json: raw[0]: runs past 4 GiB (ends at 0x100000001)"},
        BadLayout{"address too wide",
                  R"({"size": 4096, "raw": [{"address": "0x1FFFFFFFF", "content": {"hex": "00"}}]})",
                  "layout.json: raw[0].address: 0x1FFFFFFFF does not fit in 32 bits"},
        BadLayout{"not a number", R"({"size": "lots"})", "layout.json: size: not a number: \"lots\""},
        BadLayout{"negative", R"({"size": -4096})", "layout.json: size: negative number -4096"},
        BadLayout{"odd hex", R"({"size": 4096, "raw": [{"address": "0xFFFFF000", "content": {"hex": "012"}}]})",
                  "layout.json: raw[0].content.hex: odd number of hex digits"},
        BadLayout{"two content forms",
                  R"({"size": 4096, "raw": [{"address": "0xFFFFF000", "content": {"hex": "00", "text": "a"}}]})",
                  "layout.json: raw[0].content: give one content form, not both \"hex\" and \"text\""},
        BadLayout{"missing file",
                  R"({"size": 4096, "raw": [{"address": "0xFFFFF000", "content": {"file": "no-such.bin"}}]})",
                  "layout.json: raw[0].content.file: cannot read \"./no-such.bin\": no such file"},
        BadLayout{
            "unknown file type",
            R"({"size": 65536, "volumes": [{"base": "0xFFFF0000", "length": "0x1000", "files": [{"name": "gConfigPpiGuid", "type": "exe"}]}]})",
            "layout.json: volumes[0].files[0].type: unknown name \"exe\" (expected a number or one of: ..."},
        BadLayout{
            "scale out of range",
            R"({"size": 4096, "stores": [{"address": "0xFFFFF000", "values": [{"name": "A", "data": {"u8": 1}, "scale": 4}]}]})",
            "layout.json: stores[0].values[0].scale: scale code 4 is not 0 to 3"},
        BadLayout{"records and values",
                  R"({"size": 4096, "stores": [{"address": "0xFFFFF000", "records": [], "values": []}]})",
                  "layout.json: stores[0]: give \"records\" or \"values\", not both"},
        BadLayout{
            "unknown record kind",
            R"({"size": 4096, "stores": [{"address": "0xFFFFF000", "records": [{"kind": "blob"}]}]})",
            "layout.json: stores[0].records[0].kind: unknown record kind \"blob\" (expected guid, name, value or raw)"},
        BadLayout{
            "sections and body",
            R"({"size": 65536, "volumes": [{"base": "0xFFFF0000", "length": "0x1000", "files": [{"name": "gConfigPpiGuid", "body": {"hex": ""}, "sections": []}]}]})",
            "layout.json: volumes[0].files[0].body: give \"sections\" or \"body\", not both"},
        BadLayout{"wrong type", R"({"size": 4096, "volumes": {}})",
                  "layout.json: volumes: expected an array, got an object"}),
    [](const testing::TestParamInfo<BadLayout> &Info) {
      std::string Name;
      for (const char *P = Info.param.What; *P; ++P)
        Name.push_back(std::isalnum(static_cast<unsigned char>(*P)) ? *P : '_');
      return Name;
    });

TEST(Layout, MissingLayoutFileIsNamed) {
  try {
    layout::BuildLayoutFile("/no/such/layout.json");
    FAIL();
  } catch (const layout::LayoutError &E) {
    // Nothing has been parsed yet, so the message holds the path and the reason, with no JSON path
    // between them.
    EXPECT_STREQ(E.what(), "/no/such/layout.json: no such file");
  }
}

TEST(KnownGuids, NamesAndRegistryFormsBothRead) {
  EXPECT_TRUE(guid::SameGuid(guid::GuidFromText("gConfigVendorGuid"), gConfigVendorGuid));
  EXPECT_TRUE(guid::SameGuid(guid::GuidFromText("E5BBF7BE-2417-499B-97DB-39F4896391BC"), gConfigVendorGuid));
  EXPECT_EQ(guid::KnownGuidName(gEfiPeiBootInRecoveryModePpiGuid), "gEfiPeiBootInRecoveryModePpiGuid");
  // Registry text is read in capitals above but printed in lower case.
  EXPECT_EQ(guid::DescribeGuid(gFlashMapHobGuid), "b091e7d2-05a0-4198-94f0-74b7b8c55459 (gFlashMapHobGuid)");
  // Differs from the known name in case alone, so known names are matched case-sensitively and a
  // near miss throws.
  EXPECT_THROW(guid::GuidFromText("gConfigVendorGUID"), guid::GuidTextError);
}

}  // namespace
}  // namespace portolan
