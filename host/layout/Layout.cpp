// SPDX-License-Identifier: Apache-2.0
#include "layout/Layout.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "PiFirmwareVolume.h"
#include "boot/BootImage.h"
#include "bytes/LittleEndian.h"
#include "files/LooksLike.h"
#include "files/RegularFile.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "image/ConfigStoreWriter.h"
#include "image/Fmap.h"
#include "image/PeimPlacement.h"
#include "layout/JsonNode.h"
#include "review/FmapExport.h"
#include "text/HexText.h"

namespace portolan::layout {

using text::HexText;

namespace {

using image::Bytes;
using nlohmann::json;

// What a layout may ask for. The image is at most 16 MiB, so content beyond a
// few images' worth can only be a mistake or an attack.
constexpr std::uint64_t kMaxContentBytes = 64u << 20;
constexpr std::uint64_t kMaxFileBytes = 16u << 20;

// Counts Count bytes of content against the layout's budget before they are made, so
// a small layout cannot ask for gigabytes.
void Charge(const Node &N, std::uint64_t Count) {
  const Context &C = N.Ctx();
  // Made is raised only after this test, so it stays at or below the limit and the subtraction
  // cannot wrap, whereas adding a huge Count to Made first could. With 60 MiB made, 4 MiB more
  // passes and 4 MiB plus one byte fails.
  if (Count > kMaxContentBytes - C.Made) {
    N.Fail("the layout makes more than " + std::to_string(kMaxContentBytes >> 20) +
           " MiB of content (fills, files, bytes and text together)");
  }
  C.Made += Count;
}

// A value given as a number or as one of the names in Names.
std::uint64_t NamedNumber(const Node &N, const std::map<std::string, std::uint64_t, std::less<>> &Names,
                          unsigned Bits) {
  // Names are tried first, and text starting with a digit is left to Uint: for file types "peim"
  // gives 0x06 and "0x07" gives 7, while "peimm" fails with the list of names. A table value is
  // returned without a check against Bits, so it must fit the type the caller casts to.
  if (N.Json().is_string()) {
    auto It = Names.find(N.Json().get<std::string>());
    if (It != Names.end()) return It->second;
    const std::string &Text = N.Json().get_ref<const std::string &>();
    if (Text.empty() || !std::isdigit(static_cast<unsigned char>(Text[0]))) {
      std::string List;
      for (const auto &[Name, Value] : Names) List += (List.empty() ? "" : ", ") + Name;
      N.Fail("unknown name \"" + Text + "\" (expected a number or one of: " + List + ")");
    }
  }
  return N.Uint(Bits);
}

const std::map<std::string, std::uint64_t, std::less<>> kFileTypes = {
    {"raw", EFI_FV_FILETYPE_RAW},
    {"freeform", EFI_FV_FILETYPE_FREEFORM},
    {"security_core", EFI_FV_FILETYPE_SECURITY_CORE},
    {"pei_core", EFI_FV_FILETYPE_PEI_CORE},
    {"dxe_core", EFI_FV_FILETYPE_DXE_CORE},
    {"peim", EFI_FV_FILETYPE_PEIM},
    {"driver", EFI_FV_FILETYPE_DRIVER},
    {"combined_peim_driver", EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER},
    {"application", EFI_FV_FILETYPE_APPLICATION},
    {"smm", EFI_FV_FILETYPE_MM},
    {"volume_image", EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE},
    {"combined_smm_dxe", EFI_FV_FILETYPE_COMBINED_MM_DXE},
    {"smm_core", EFI_FV_FILETYPE_MM_CORE},
    {"ffs_pad", EFI_FV_FILETYPE_FFS_PAD},
};

const std::map<std::string, std::uint64_t, std::less<>> kSectionTypes = {
    {"compression", EFI_SECTION_COMPRESSION},
    {"guid_defined", EFI_SECTION_GUID_DEFINED},
    {"disposable", EFI_SECTION_DISPOSABLE},
    {"pe32", EFI_SECTION_PE32},
    {"pic", EFI_SECTION_PIC},
    {"te", EFI_SECTION_TE},
    {"dxe_depex", EFI_SECTION_DXE_DEPEX},
    {"version", EFI_SECTION_VERSION},
    {"user_interface", EFI_SECTION_USER_INTERFACE},
    {"compatibility16", EFI_SECTION_COMPATIBILITY16},
    {"volume_image", EFI_SECTION_FIRMWARE_VOLUME_IMAGE},
    {"freeform_subtype_guid", EFI_SECTION_FREEFORM_SUBTYPE_GUID},
    {"raw", EFI_SECTION_RAW},
    {"pei_depex", EFI_SECTION_PEI_DEPEX},
    {"smm_depex", EFI_SECTION_MM_DEPEX},
};

// These are single bits, which FileState can combine, unlike the type codes in the tables above.
const std::map<std::string, std::uint64_t, std::less<>> kFileStates = {
    {"header_construction", EFI_FILE_HEADER_CONSTRUCTION},
    {"header_valid", EFI_FILE_HEADER_VALID},
    {"data_valid", EFI_FILE_DATA_VALID},
    {"marked_for_update", EFI_FILE_MARKED_FOR_UPDATE},
    {"deleted", EFI_FILE_DELETED},
    {"header_invalid", EFI_FILE_HEADER_INVALID},
};

void Append(Bytes &To, const Bytes &From) { To.insert(To.end(), From.begin(), From.end()); }

Bytes ReadFileBytes(const Node &N, bool Firmware = false) {
  const std::filesystem::path P = Firmware ? N.FirmwarePath() : N.FilePath();
  try {
    const host::RegularFile File = host::RegularFile::Open(P.string());
    // The size is checked and charged before ReadAll, so a file that is too large or over the
    // budget is refused without being loaded.
    if (File.Size() > kMaxFileBytes) N.Fail("cannot read \"" + P.string() + "\": larger than 16 MiB");
    Charge(N, File.Size());
    return File.ReadAll();
  } catch (const host::FileError &E) {
    N.Fail("cannot read \"" + P.string() + "\": " + E.Problem);
  }
}

Bytes HexBytes(const Node &N) {
  const std::string Text = N.String();
  Bytes Out;
  // The first digit of a pair waits here until the second arrives; -1 means that no pair is open.
  // White space may stand between bytes but not inside one: "0A ff" gives 0x0A and 0xFF, and "0 A"
  // fails at position 1.
  int High = -1;
  for (std::size_t I = 0; I < Text.size(); ++I) {
    char Ch = Text[I];
    if (Ch == ' ' || Ch == '\n' || Ch == '\t' || Ch == '\r') {
      if (High >= 0) N.Fail("odd number of hex digits before position " + std::to_string(I));
      continue;
    }
    int Digit = Ch >= '0' && Ch <= '9'   ? Ch - '0'
                : Ch >= 'a' && Ch <= 'f' ? Ch - 'a' + 10
                : Ch >= 'A' && Ch <= 'F' ? Ch - 'A' + 10
                                         : -1;
    if (Digit < 0) N.Fail(std::string("not a hex digit '") + Ch + "' at position " + std::to_string(I));
    if (High < 0) {
      High = Digit;
    } else {
      Out.push_back(static_cast<std::uint8_t>(High << 4 | Digit));
      High = -1;
    }
  }
  if (High >= 0) N.Fail("odd number of hex digits");
  return Out;
}

Bytes Utf16Bytes(const Node &N, const std::string &Text) {
  // UTF-8 in, UCS-2 out: firmware strings hold no surrogate pairs.
  Bytes Out;
  for (std::size_t I = 0; I < Text.size();) {
    unsigned char C = static_cast<unsigned char>(Text[I]);
    std::uint32_t Code = 0;
    // The lead byte gives the length of the sequence: below 0x80 it is one byte, 110xxxxx starts
    // two and 1110xxxx three. Anything else, such as a four-byte lead or a stray continuation
    // byte, gets 0 and is refused, as is a sequence cut off by the end of the text.
    std::size_t Len = C < 0x80 ? 1 : (C >> 5) == 6 ? 2 : (C >> 4) == 14 ? 3 : 0;
    if (Len == 0 || I + Len > Text.size()) N.Fail("text is not UTF-8 within the Basic Multilingual Plane");
    // The mask drops the length bits of the lead byte, and each further byte then adds six bits.
    // C3 A9 becomes 0x03 << 6 | 0x29 = 0xE9, stored as E9 00.
    Code = Len == 1 ? C : Len == 2 ? C & 0x1F : C & 0x0F;
    for (std::size_t K = 1; K < Len; ++K) Code = Code << 6 | (static_cast<unsigned char>(Text[I + K]) & 0x3F);
    bytes::AppendLe(Out, 2, Code);
    I += Len;
  }
  return Out;
}

// Declared early because the calls go round in a circle: content may be a configuration store, and
// a value record in a store holds content again.
Bytes ConfigStoreBytes(const Node &N);
image::FlashMapEntry FlashMapEntryOf(const Node &N);

// Bytes given as exactly one of the content forms.
Bytes ContentBytes(const Node &N) {
  static constexpr std::string_view kForms[] = {"hex", "text", "utf16", "u8",        "u16",          "u32",
                                                "u64", "fill", "file",  "flash_map", "config_store", "concat"};
  if (!N.Json().is_object()) N.Fail(std::string("expected a content object, got ") + TypeName(N.Json()));
  std::string Form;
  for (auto It = N.Json().begin(); It != N.Json().end(); ++It) {
    // "length" is passed over here and checked after the loop, because the form it belongs to may
    // not have been seen yet when its key comes up.
    if (It.key() == "comment" || It.key() == "length") continue;
    if (std::find(std::begin(kForms), std::end(kForms), It.key()) == std::end(kForms)) {
      std::string List;
      for (std::string_view F : kForms) List += (List.empty() ? "" : ", ") + std::string(F);
      N.Child(It.key()).Fail("unknown key (expected one of: " + List + ")");
    }
    if (!Form.empty()) N.Fail("give one content form, not both \"" + Form + "\" and \"" + It.key() + "\"");
    Form = It.key();
  }
  if (Form.empty()) N.Fail("empty content (give one of hex, text, utf16, u8..u64, fill, file, flash_map, ...)");
  if (N.Has("length") && Form != "fill") N.Child("length").Fail("\"length\" goes only with \"fill\"");

  const Node V = N.Child(Form);
  Bytes Out;
  // Bytes spelled out in the layout are bounded by its size; they count all the same.
  if (Form == "hex" || Form == "text" || Form == "utf16") {
    if (Form == "hex") {
      Out = HexBytes(V);
    } else if (Form == "text") {
      // "text" gets no terminator, unlike "utf16": "A" is the one byte 41 as text and 41 00 00 00
      // as utf16. A value that is not a string goes to String, so that the accessor deals with the
      // wrong type.
      const std::string &T = V.Json().is_string() ? V.Json().get_ref<const std::string &>() : V.String();
      Out.assign(T.begin(), T.end());
    } else {
      // UEFI strings carry their terminating null character.
      Out = Utf16Bytes(V, V.String());
      bytes::AppendLe(Out, 2, 0);
    }
    Charge(V, Out.size());
    return Out;
  }
  // The wider numbers are stored low byte first, so a u16 of 0x1234 becomes 34 12. The comma
  // expressions append to Out and then return it.
  if (Form == "u8") return Bytes{V.U8()};
  if (Form == "u16") return bytes::AppendLe(Out, 2, V.U16()), Out;
  if (Form == "u32") return bytes::AppendLe(Out, 4, V.U32()), Out;
  if (Form == "u64") return bytes::AppendLe(Out, 8, V.Uint(64)), Out;
  if (Form == "fill") {
    // The length is bounded and charged before the vector is made, so an oversized fill fails
    // without allocating its bytes.
    const std::uint64_t Length = N.Required("length").Uint(32);
    if (Length > (16u << 20)) N.Child("length").Fail("more than 16 MiB");
    const std::uint8_t Byte = V.U8();
    Charge(N.Child("length"), Length);
    return Bytes(static_cast<std::size_t>(Length), Byte);
  }
  if (Form == "file") return ReadFileBytes(V);
  if (Form == "flash_map") {
    V.Keys({"entries", "num_entries"});
    std::vector<image::FlashMapEntry> Entries;
    for (const Node &E : V.Required("entries").Items()) Entries.push_back(FlashMapEntryOf(E));
    // An absent "num_entries" leaves Count unset, which the table function can tell from an
    // explicit 0.
    std::optional<std::uint16_t> Count;
    if (auto C = V.Optional("num_entries")) Count = C->U16();
    try {
      return image::FlashMapTable(Entries, Count);
    } catch (const image::BuildError &E) {
      V.Fail(E.what());
    }
  }
  if (Form == "config_store") return ConfigStoreBytes(V);
  // concat
  for (const Node &Part : V.Items()) Append(Out, ContentBytes(Part));
  // The joined bytes are not charged again, so a fill or file inside a concat counts once. Parts
  // keep their order in the list, and an empty list gives no bytes.
  return Out;
}

image::FlashMapEntry FlashMapEntryOf(const Node &N) {
  N.Keys({"kind", "area_type", "area_guid", "base", "length"});
  image::FlashMapEntry E;
  E.Kind = N.Required("kind").U16();
  E.AreaType = N.Required("area_type").U8();
  // The GUID is the one optional key; without it the entry keeps the default of AreaGuid.
  if (auto G = N.Optional("area_guid")) E.AreaGuid = G->Guid();
  E.Base = N.Required("base").U32();
  E.Length = N.Required("length").U32();
  return E;
}

// One reader serves guid, name and value records. The caller's Keys check runs first and decides
// which of these keys a record may have, so "data_length" and "attributes" get this far only in a
// value record. A key that is absent leaves its knob at the default.
image::StoreRecordKnobs RecordKnobs(const Node &N) {
  image::StoreRecordKnobs K;
  if (auto T = N.Optional("type")) K.Type = T->U8();
  if (auto S = N.Optional("size")) K.Size = S->U16();
  if (auto L = N.Optional("data_length")) K.DataLength = L->U32();
  if (auto A = N.Optional("attributes")) K.Attributes = A->U32();
  if (auto B = N.Optional("bad_checksum")) K.BadChecksum = B->Bool();
  return K;
}

// A name as the store holds it: UTF-16 code units, no terminator.
std::u16string NameText(const Node &Name) {
  Bytes Units = Utf16Bytes(Name, Name.String());
  std::u16string Text;
  for (std::size_t I = 0; I + 1 < Units.size(); I += 2) {
    Text.push_back(static_cast<char16_t>(bytes::ReadLe16(Units, I)));
  }
  return Text;
}

// A value record's scale code, 0 when not given.
std::uint8_t ScaleOf(const Node &R) {
  std::uint8_t Scale = 0;
  if (auto S = R.Optional("scale")) {
    Scale = S->U8();
    if (Scale > 3) S->Fail("scale code " + std::to_string(Scale) + " is not 0 to 3");
  }
  return Scale;
}

// One record of the "records" form, spelled out field by field.
void AddRecord(image::ConfigStoreWriter &W, const Node &R) {
  const std::string Kind = R.Required("kind").String();
  try {
    if (Kind == "guid") {
      R.Keys({"kind", "index", "guid", "type", "size", "bad_checksum"});
      W.Guid(R.Required("index").U16(), R.Required("guid").Guid(), RecordKnobs(R));
    } else if (Kind == "name") {
      R.Keys({"kind", "index", "name", "type", "size", "bad_checksum"});
      W.Name(R.Required("index").U16(), NameText(R.Required("name")), RecordKnobs(R));
    } else if (Kind == "value") {
      R.Keys({"kind", "guid_index", "name_index", "data", "scale", "type", "size", "data_length", "attributes",
              "bad_checksum"});
      const std::uint8_t Scale = ScaleOf(R);
      W.Value(R.Required("guid_index").U16(), R.Required("name_index").U16(), ContentBytes(R.Required("data")), Scale,
              RecordKnobs(R));
    } else if (Kind == "raw") {
      R.Keys({"kind", "type", "body", "size"});
      std::optional<std::uint16_t> Size;
      if (auto S = R.Optional("size")) Size = S->U16();
      Bytes Body;
      if (auto B = R.Optional("body")) Body = ContentBytes(*B);
      W.Record(R.Required("type").U8(), Body, Size);
    } else {
      R.Child("kind").Fail("unknown record kind \"" + Kind + "\" (expected guid, name, value or raw)");
    }
  } catch (const image::BuildError &E) {
    R.Fail(E.what());
  }
}

// The "values" form: one GUID record per vendor GUID, then a name and a value
// record for each value, indexes counted from 0 in order of appearance.
void AddValues(image::ConfigStoreWriter &W, const Node &Values) {
  struct Pending {
    std::uint16_t GuidIndex;
    std::u16string Name;
    Bytes Data;
    std::uint8_t Scale;
    Node Where;
  };
  std::vector<EFI_GUID> Guids;
  std::vector<Pending> List;
  for (const Node &V : Values.Items()) {
    V.Keys({"name", "guid", "data", "scale"});
    EFI_GUID G = gConfigVendorGuid;
    if (auto GN = V.Optional("guid")) G = GN->Guid();
    auto It = std::find_if(Guids.begin(), Guids.end(), [&](const EFI_GUID &X) { return guid::SameGuid(X, G); });
    if (It == Guids.end()) It = Guids.insert(Guids.end(), G);
    const std::u16string Text = NameText(V.Required("name"));
    const std::uint8_t Scale = ScaleOf(V);
    List.push_back(
        Pending{static_cast<std::uint16_t>(It - Guids.begin()), Text, ContentBytes(V.Required("data")), Scale, V});
  }
  for (std::size_t I = 0; I < Guids.size(); ++I) W.Guid(static_cast<std::uint16_t>(I), Guids[I]);
  for (std::size_t I = 0; I < List.size(); ++I) {
    try {
      W.Name(static_cast<std::uint16_t>(I), List[I].Name);
      W.Value(List[I].GuidIndex, static_cast<std::uint16_t>(I), List[I].Data, List[I].Scale);
    } catch (const image::BuildError &E) {
      List[I].Where.Fail(E.what());
    }
  }
}

Bytes ConfigStoreBytes(const Node &N) {
  N.Keys({"header_length", "end_marker", "records", "values"});
  image::ConfigStoreWriter W;
  try {
    if (auto H = N.Optional("header_length")) W.HeaderLength(H->U16());
  } catch (const image::BuildError &E) {
    N.Child("header_length").Fail(E.what());
  }
  if (N.Has("records") && N.Has("values")) N.Fail("give \"records\" or \"values\", not both");

  if (auto Records = N.Optional("records")) {
    for (const Node &R : Records->Items()) AddRecord(W, R);
  } else if (auto Values = N.Optional("values")) {
    AddValues(W, *Values);
  }
  bool End = true;
  if (auto E = N.Optional("end_marker")) End = E->Bool();
  return W.Finish(End);
}

image::Section SectionOf(const Node &N) {
  N.Keys({"type", "content", "extended_header"});
  // No key is required here: what the layout leaves out keeps the default of the Section struct.
  image::Section S;
  if (auto T = N.Optional("type")) S.Type = static_cast<std::uint8_t>(NamedNumber(*T, kSectionTypes, 8));
  if (auto C = N.Optional("content")) S.Data = ContentBytes(*C);
  if (auto E = N.Optional("extended_header")) S.ExtendedHeader = E->Bool();
  return S;
}

std::uint8_t FileState(const Node &N) {
  // An array is a set of bits joined by OR, and its items may mix names and numbers:
  // "header_valid" and "data_valid" give 0x02 | 0x04 = 0x06. An empty array gives 0. A single name
  // or number is taken as the whole state.
  if (N.Json().is_array()) {
    std::uint8_t Bits = 0;
    for (const Node &Item : N.Items()) Bits |= static_cast<std::uint8_t>(NamedNumber(Item, kFileStates, 8));
    return Bits;
  }
  return static_cast<std::uint8_t>(NamedNumber(N, kFileStates, 8));
}

// Where a PEIM file sits among its volume's files, to rebase it once the
// volume is known.
struct VolumePlan {
  // The lists hold indexes into Volume.Files and not pointers, because that vector grows while the
  // files are read and the plan is handed on to BuildLayout.
  image::Volume Volume;
  std::vector<std::size_t> Peims;
  std::vector<std::size_t> BootStubs;
};

// A query file the boot stub would never read is refused rather than built:
// the stub reads the first one, and only in the volume that ends at 4 GiB.
void CheckQueryFiles(const Node &Files, const image::Volume &V) {
  const std::uint64_t FvLength = V.FvLengthOverride.value_or(V.Length);
  bool Seen = false;
  for (const Node &F : Files.Items()) {
    auto Q = F.Optional("boot_queries");
    if (!Q) continue;
    if (Seen) Q->Fail("a second query file: the boot stub reads only the first");
    if (std::uint64_t{V.Base} + FvLength != 0x100000000ULL) {
      Q->Fail(
          "the boot stub reads the query file only from the boot volume, the one that ends at 4 GiB; this "
          "volume (" +
          HexText(V.Base) + ", FvLength " + HexText(FvLength) + ") ends at " + HexText(V.Base + FvLength));
    }
    Seen = true;
  }
}

image::FfsFile FileOf(const Node &N, bool &IsPeim, bool &IsBootStub) {
  N.Keys({"name", "type", "attributes", "checksum", "large_file", "state", "raw_state", "offset", "sections", "body",
          "pe32", "boot_stub", "boot_queries", "bad_header_checksum", "bad_file_checksum", "size_override",
          "extended_size_override"});
  // The order below matters: the boot and PE32 forms assign the whole of F, and the single keys
  // then change fields of it. Read earlier, those keys would be overwritten. The two flags tell
  // VolumeOf which files still need placing.
  image::FfsFile F;
  IsPeim = false;
  IsBootStub = false;
  bool IsBootFile = false;
  // Each Has counts as 0 or 1, so the sum is the number of forms given.
  if (N.Has("pe32") + N.Has("boot_stub") + N.Has("boot_queries") > 1) {
    N.Fail("give one of \"pe32\", \"boot_stub\" and \"boot_queries\"");
  }
  for (const char *Key : {"boot_stub", "boot_queries"}) {
    auto B = N.Optional(Key);
    if (!B) continue;
    if (N.Has("sections") || N.Has("body") || N.Has("offset")) {
      B->Fail(std::string("a \"") + Key + "\" file takes no \"sections\", \"body\" or \"offset\"");
    }
    try {
      // The key is wrapped in a string_view because comparing two char pointers would compare
      // addresses and not text.
      if (std::string_view(Key) == "boot_stub") {
        // The stub is linked to end at 4 GiB; its offset is pinned once the volume is known.
        F = boot::BootStubFile(ReadFileBytes(*B, true), B->Path());
        IsBootStub = true;
      } else {
        // The stub finds the query file by its name alone: one written under
        // another name would boot with no queries and no complaint.
        if (auto Name = N.Optional("name")) {
          Name->Fail("the builder names the query file " + guid::FormatGuid(boot::kBootQueryFileName) +
                     ", the name the boot stub looks for; give no \"name\"");
        }
        std::vector<run::Query> Queries;
        for (const Node &Q : B->Items()) {
          // The inner catch puts a parse error at the single query in the list; what the query
          // file itself raises is reported at "boot_queries" as a whole.
          try {
            Queries.push_back(boot::ParseBootQuery(Q.String()));
          } catch (const run::RunError &E) {
            Q.Fail(E.what());
          }
        }
        F = boot::BootQueryFile(Queries);
      }
    } catch (const image::BuildError &E) {
      B->Fail(E.what());
    }
    IsBootFile = true;
  }
  if (auto P = N.Optional("pe32")) {
    // A PEIM built for execution in place: its PE32 image is rebased to the
    // address where the builder puts it.
    if (N.Has("sections") || N.Has("body")) P->Fail("a \"pe32\" file takes no \"sections\" or \"body\"");
    Bytes Image = ReadFileBytes(*P, true);
    try {
      F = image::PeimFile(Image);
    } catch (const image::BuildError &E) {
      P->Fail(E.what());
    }
    IsPeim = true;
  }
  // A PE32 or boot file comes with the name its maker gave it. For a PE32 file or boot stub the
  // layout may replace that name; any other file has to bring its own.
  if (auto Name = N.Optional("name")) {
    F.Name = Name->Guid();
  } else if (!IsPeim && !IsBootFile) {
    N.Fail("missing key \"name\"");
  }
  if (auto T = N.Optional("type")) F.Type = static_cast<std::uint8_t>(NamedNumber(*T, kFileTypes, 8));
  if (auto A = N.Optional("attributes")) F.Attributes = A->U8();
  if (auto C = N.Optional("checksum")) {
    // This comes after "attributes" and changes one bit of the result: with attributes 0x00, true
    // gives 0x40 and false leaves 0x00. Without the key, the bit stays as it was set before.
    F.Attributes =
        static_cast<std::uint8_t>(C->Bool() ? F.Attributes | FFS_ATTRIB_CHECKSUM : F.Attributes & ~FFS_ATTRIB_CHECKSUM);
  }
  if (auto L = N.Optional("large_file")) F.LargeFile = L->Bool();
  if (auto S = N.Optional("state")) F.State = FileState(*S);
  if (auto S = N.Optional("raw_state")) F.RawState = S->U8();
  if (auto O = N.Optional("offset")) F.Offset = O->U32();
  if (auto S = N.Optional("sections")) {
    for (const Node &Sec : S->Items()) F.Sections.push_back(SectionOf(Sec));
  }
  if (auto B = N.Optional("body")) {
    if (N.Has("sections")) B->Fail("give \"sections\" or \"body\", not both");
    F.Body = ContentBytes(*B);
  }
  if (auto K = N.Optional("bad_header_checksum")) F.BadHeaderChecksum = K->Bool();
  if (auto K = N.Optional("bad_file_checksum")) F.BadFileChecksum = K->Bool();
  // The size field of an FFS file header is three bytes wide, hence 24 bits here and 32 for the
  // extended size.
  if (auto K = N.Optional("size_override")) F.SizeOverride = static_cast<std::uint32_t>(K->Uint(24));
  if (auto K = N.Optional("extended_size_override")) F.ExtendedSizeOverride = K->U32();
  return F;
}

VolumePlan VolumeOf(const Node &N) {
  N.Keys({"base", "length", "erase_polarity", "attributes", "revision", "ext_header", "header_length", "block_size",
          "files", "bad_header_checksum", "allow_past_window", "fv_length"});
  VolumePlan Plan;
  image::Volume &V = Plan.Volume;
  V.Base = N.Required("base").U32();
  V.Length = N.Required("length").Uint(64);
  if (auto P = N.Optional("erase_polarity")) V.ErasePolarity = P->Bool();
  if (auto A = N.Optional("attributes")) V.ExtraAttributes = A->U32();
  if (auto R = N.Optional("revision")) V.Revision = R->U8();
  if (auto X = N.Optional("ext_header")) {
    if (X->Json().is_boolean()) {
      V.ExtHeader = X->Bool();
    } else {
      X->Keys({"fv_name", "size", "offset"});
      V.ExtHeader = true;
      if (auto G = X->Optional("fv_name")) V.FvName = G->Guid();
      if (auto S = X->Optional("size")) {
        V.ExtHeaderSize = S->U32();
        const std::uint32_t Past = V.ExtHeaderSize - std::min<std::uint32_t>(V.ExtHeaderSize, 20);
        if (Past % image::kExtEntrySize != 0) {
          S->Fail(std::to_string(Past) + " bytes past the header's first 20 are no whole number of " +
                  std::to_string(image::kExtEntrySize) + "-byte extension entries: give 20 plus a multiple of " +
                  std::to_string(image::kExtEntrySize));
        }
      }
      if (auto O = X->Optional("offset")) V.ExtHeaderOffset = O->U16();
    }
  }
  if (auto H = N.Optional("header_length")) V.HeaderLength = H->U16();
  if (auto B = N.Optional("block_size")) V.BlockSize = B->U32();
  if (auto K = N.Optional("bad_header_checksum")) V.BadHeaderChecksum = K->Bool();
  if (auto K = N.Optional("allow_past_window")) V.AllowPastWindow = K->Bool();
  if (auto K = N.Optional("fv_length")) V.FvLengthOverride = K->Uint(64);
  if (auto Files = N.Optional("files")) {
    for (const Node &F : Files->Items()) {
      bool IsPeim = false;
      bool IsBootStub = false;
      V.Files.push_back(FileOf(F, IsPeim, IsBootStub));
      if (IsPeim) Plan.Peims.push_back(V.Files.size() - 1);
      if (IsBootStub) Plan.BootStubs.push_back(V.Files.size() - 1);
    }
    CheckQueryFiles(*Files, V);
  }
  return Plan;
}

// The builder's messages start with its own name for the piece ("volume 1
// (0xFF9B0000): "); the JSON path replaces it.
std::string WithoutPrefix(const std::string &Message, const std::string &Prefix) {
  // Searching backwards from position 0 can match only at the start. With the prefix "volume 1
  // (0xFF9B0000)", a message "volume 1 (0xFF9B0000): too long" becomes "too long"; a message
  // without the prefix is returned unchanged.
  if (Message.rfind(Prefix, 0) == 0) {
    std::string Rest = Message.substr(Prefix.size());
    if (Rest.rfind(": ", 0) == 0) Rest = Rest.substr(2);
    return Rest;
  }
  return Message;
}

// The "fmap" key: the flash map the module finds in the image built so far
// (patches included, since they stand in the image), as an FMAP placed like a
// raw placement, clear of everything else, so that placing it changes no
// piece the flash map was read from. Notes gets a line per entry left out.
void PlaceFmap(const Node &N, image::Image &Img, std::vector<std::string> *Notes) {
  N.Keys({"address"});
  const std::uint32_t Address = N.Required("address").U32();
  const inspect::Report R = inspect::InspectImage(Img.Build(), {}, N.Ctx().Name);
  const std::optional<inspect::FmapExport> E = inspect::FlashMapAsFmap(R);
  if (!E) N.Fail("the module finds no flash map table in the image, so there is no FMAP to fill");
  Bytes Data = image::FmapBytes(E->Map);
  const std::string Prefix = "placement at " + HexText(Address) + " (" + std::to_string(Data.size()) + " bytes)";
  const std::string What = "the FMAP (" + std::to_string(E->Map.Areas.size()) + " areas, " +
                           std::to_string(Data.size()) + " bytes at " + HexText(Address) + ")";
  try {
    Img.Place(Address, std::move(Data));
  } catch (const image::BuildError &Error) {
    N.Fail(What + ": " + WithoutPrefix(Error.what(), Prefix));
  }
  if (Notes) {
    for (const inspect::FmapLeftOut &L : E->LeftOut) Notes->push_back(N.Path() + ": left out of the FMAP: " + L.Text);
  }
}

}  // namespace

image::Image BuildLayout(std::string_view Text, const std::string &Name, const std::filesystem::path &BaseDir,
                         std::vector<std::string> *Notes) {
  const json Root = ParseJson(Text, Name);
  const Context C{Name, BaseDir};
  const Node Top(Root, "", C);
  Top.Keys({"size", "erase_byte", "volumes", "stores", "raw", "patches", "fmap"});

  const Node SizeNode = Top.Required("size");
  const std::uint64_t Size = SizeNode.Uint(64);
  if (Size == 0 || Size % 4096 != 0)
    SizeNode.Fail("image size " + HexText(Size) + " is not a non-zero multiple of 4 KiB");
  if (Size > (16u << 20)) SizeNode.Fail("image size " + HexText(Size) + " is over 16 MiB");
  std::uint8_t Erase = 0xFF;
  if (auto E = Top.Optional("erase_byte")) Erase = E->U8();
  image::Image Img(static_cast<std::uint32_t>(Size), Erase);

  if (auto Volumes = Top.Optional("volumes")) {
    std::size_t Index = 0;
    for (const Node &VN : Volumes->Items()) {
      VolumePlan Plan = VolumeOf(VN);
      const std::string Prefix = "volume " + std::to_string(Index) + " (" + HexText(Plan.Volume.Base) + ")";
      try {
        for (std::size_t S : Plan.BootStubs) boot::PlaceBootStub(Plan.Volume, S);
        for (std::size_t P : Plan.Peims) image::PlacePeim(Plan.Volume, P);
        Img.AddVolume(Plan.Volume);
      } catch (const image::BuildError &E) {
        VN.Fail(WithoutPrefix(E.what(), Prefix));
      }
      ++Index;
    }
  }
  auto Placements = [&](std::string_view Key, bool Patch) {
    auto List = Top.Optional(Key);
    if (!List) return;
    for (const Node &P : List->Items()) {
      Bytes Data;
      std::uint32_t Address = 0;
      if (Key == "stores") {
        P.Keys({"address", "header_length", "end_marker", "records", "values"});
        Address = P.Required("address").U32();
        json Store = P.Json();
        Store.erase("address");
        Store.erase("comment");
        Data = ConfigStoreBytes(Node(Store, P.Path(), C));
      } else {
        P.Keys({"address", "content"});
        Address = P.Required("address").U32();
        Data = ContentBytes(P.Required("content"));
      }
      const std::string Prefix = std::string(Patch ? "patch" : "placement") + " at " + HexText(Address) + " (" +
                                 std::to_string(Data.size()) + " bytes)";
      try {
        if (Patch) {
          Img.Patch(Address, std::move(Data));
        } else {
          Img.Place(Address, std::move(Data));
        }
      } catch (const image::BuildError &E) {
        P.Fail(WithoutPrefix(E.what(), Prefix));
      }
    }
  };
  Placements("stores", false);
  Placements("raw", false);
  Placements("patches", true);
  if (auto F = Top.Optional("fmap")) PlaceFmap(*F, Img, Notes);
  return Img;
}

void RequireLayoutFileSize(std::uint64_t Size, const std::string &Name) {
  if (Size > kMaxLayoutFileBytes) {
    throw LayoutError(Name + ": " + std::to_string(Size) + " bytes is over the " +
                      std::to_string(kMaxLayoutFileBytes >> 20) + " MiB a layout file may hold");
  }
}

image::Image BuildLayoutFile(const std::filesystem::path &Path, std::vector<std::string> *Notes) {
  const std::string Name = Path.string();
  std::vector<std::uint8_t> Text;
  try {
    const host::RegularFile File = host::RegularFile::Open(Name);
    RequireLayoutFileSize(File.Size(), Name);
    Text = File.ReadAll();
  } catch (const host::FileError &E) {
    throw LayoutError(E.what());
  }
  // No JSON text holds such bytes: say what was probably given instead.
  if (host::LooksBinary(Text)) {
    const bool Image = Text.size() % 4096 == 0;  // and within the layout file's limit, which is the image's
    throw LayoutError(Name + ": not a layout file (JSON) but binary" +
                      (Image ? std::string(", most likely a flash image; portolan layout IMAGE -o LAYOUT.json "
                                           "writes the layout file of an image")
                             : std::string()));
  }
  std::filesystem::path Dir = Path.parent_path();
  if (Dir.empty()) Dir = ".";
  return BuildLayout(std::string_view(reinterpret_cast<const char *>(Text.data()), Text.size()), Name, Dir, Notes);
}

}  // namespace portolan::layout
