// SPDX-License-Identifier: Apache-2.0
// The inspector's report, as text and as JSON.
#include <algorithm>
#include <map>
#include <span>
#include <sstream>

#include "Guid.h"
#include "PiFirmwareVolume.h"
#include "PiNames.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "review/Review.h"
#include "text/HexText.h"
#include "text/ReportSchema.h"

namespace portolan::inspect {
namespace {

using nlohmann::ordered_json;
using text::HexText;

// Renders a finished Report twice, as text for people in InspectText and as JSON for programs in
// InspectJson, without changing it. Both go through volumes, nested volumes, flash map tables,
// FMAPs, stores and findings in that order. The text writers append to one stream, so their call
// order is the section order, while the JSON builders return values that the caller places.
// Apriori entries come from Resolve and area lists are cut at kListedAreas in both, so the two
// agree on what is listed. JSON keys keep the order in which they are assigned.
std::string Hex8(std::uint64_t V) { return HexText(V, 8); }

// For the text report; the JSON builders write GUIDs with FormatGuid instead.
std::string GuidText(const EFI_GUID &G) { return guid::DescribeGuid(G); }

// The areas a report lists: all of them but for the module's table past kListedAreas.
std::span<const AreaInfo> ListedAreas(const TableInfo &T) {
  // The min is needed because first() with a count above the span's size is undefined. The result
  // points into T.Areas, so T must outlive it.
  return std::span<const AreaInfo>(T.Areas).first(std::min(T.Areas.size(), kListedAreas));
}

std::string Ascii(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) Out.push_back(C >= 0x20 && C < 0x7F ? static_cast<char>(C) : '?');
  return Out;
}

// Kind 0, which MetRecord gives a record that is not live, falls to "other".
const char *KindText(int Kind) {
  switch (Kind) {
    case 1:
      return "guid";
    case 2:
      return "name";
    case 3:
      return "value";
    default:
      return "other";
  }
}

// Picks a larger unit only when it divides exactly: 0x200000 is "2 MiB", 0x180000 is "1536 KiB"
// and 4097 stays "4097 bytes". Without the tests against 0, an empty size would read "0 MiB".
std::string SizeText(std::uint64_t Bytes) {
  if (Bytes != 0 && Bytes % (1024 * 1024) == 0) return std::to_string(Bytes / (1024 * 1024)) + " MiB";
  if (Bytes != 0 && Bytes % 1024 == 0) return std::to_string(Bytes / 1024) + " KiB";
  return std::to_string(Bytes) + " bytes";
}

// Two digits suit the 8-bit checksums of files; the 16-bit volume header checksum is written out
// with four in WriteVolumes.
std::string ChecksumText(std::uint8_t Stored, std::uint8_t Expected) {
  return HexText(Stored, 2) + ", expected " + HexText(Expected, 2);
}

std::string Tag(Level L) { return "[" + std::string(LevelName(L)) + "]"; }

// A file of a volume as an apriori list's entry is resolved against it.
struct Listed {
  EFI_GUID Name;
  // Points at the name inside the volume's own file entry, so a Listed must not outlive the file
  // vector it was made from.
  const std::optional<std::string> *UiName;
};

// A template because it serves both FileInfo and edit::FileEntry, which need only share Name,
// State and UiName. Files must not be a temporary, as the result keeps pointers into it.
template <typename File>
std::vector<Listed> ValidFiles(const std::vector<File> &Files) {
  std::vector<Listed> Out;
  for (const File &F : Files) {
    // A file in another state, such as a deleted one, is left out, so an apriori entry naming it
    // shows as not in the volume. F has to be a reference here: the address of a copy's UiName
    // would dangle.
    if (F.State == EFI_FILE_DATA_VALID || F.State == EFI_FILE_MARKED_FOR_UPDATE) Out.push_back({F.Name, &F.UiName});
  }
  return Out;
}

struct AprioriEntry {
  EFI_GUID Name;
  std::optional<std::string> UiName;  // of the file of that name in the volume
  // Kept apart from UiName because a file can be in the volume and have no UI name.
  bool InVolume = false;
};

// The first kListedAprioriEntries entries of List, each with the name of the
// valid file it names in the same volume, which is where a core looks for it.
std::vector<AprioriEntry> Resolve(const std::vector<EFI_GUID> &List, const std::vector<Listed> &Files) {
  std::vector<AprioriEntry> Out;
  for (std::size_t I = 0; I < List.size() && I < kListedAprioriEntries; ++I) {
    AprioriEntry E{List[I], std::nullopt, false};
    for (const Listed &F : Files) {
      // The first valid file with the GUID wins; a later duplicate in the same volume is ignored.
      if (!guid::SameGuid(F.Name, List[I])) continue;
      E.InVolume = true;
      // Copies the name, so the entry stays usable after Files is gone.
      E.UiName = *F.UiName;
      break;
    }
    Out.push_back(E);
  }
  return Out;
}

// The leading space belongs to the result, so callers can append it straight after a GUID and an
// absent name leaves no gap.
std::string Quoted(const std::optional<std::string> &UiName) { return UiName ? " \"" + *UiName + "\"" : ""; }

void AprioriText(std::ostringstream &Out, const EFI_GUID &File, const std::vector<EFI_GUID> &List,
                 const std::vector<Listed> &Files) {
  // Any GUID other than the PEI one is labelled DXE, so this may be called only for a file that
  // holds an apriori list; both callers test AprioriList first.
  const bool Pei = guid::SameGuid(File, gPeiAprioriFileGuid);
  Out << "                " << (Pei ? "PEI" : "DXE") << " apriori list, " << List.size()
      << (List.size() == 1 ? " file" : " files") << (Pei ? ", dispatched first" : "") << "\n";
  for (const AprioriEntry &E : Resolve(List, Files)) {
    Out << "                  " << GuidText(E.Name) << Quoted(E.UiName) << (E.InVolume ? "" : ", not in this volume")
        << "\n";
  }
  // The heading gives the length of the whole list, and this line accounts for the entries Resolve
  // cut off. The test also keeps the unsigned subtraction from wrapping.
  if (List.size() > kListedAprioriEntries)
    Out << "                  ... " << List.size() - kListedAprioriEntries << " more\n";
}

ordered_json AprioriJson(const std::optional<std::vector<EFI_GUID>> &List, const std::vector<Listed> &Files) {
  // Null means the file has no apriori list; an empty list gives an object with count 0. As count
  // covers the whole list, a count above the number of entries shows that it was cut.
  if (!List) return nullptr;
  ordered_json Entries = ordered_json::array();
  for (const AprioriEntry &E : Resolve(*List, Files)) {
    Entries.push_back({{"name", guid::FormatGuid(E.Name)},
                       {"ui_name", E.UiName ? ordered_json(*E.UiName) : ordered_json(nullptr)},
                       {"in_volume", E.InVolume}});
  }
  return {{"count", List->size()}, {"entries", Entries}};
}

ordered_json UiNameJson(const std::optional<std::string> &UiName) {
  return UiName ? ordered_json(*UiName) : ordered_json(nullptr);
}

}  // namespace

// Stands between the two unnamed namespaces because it has external linkage. Types without a case
// become "other", so the text writers print the number beside the name, and the JSON gives the
// number alone.
const char *FileTypeName(std::uint8_t Type) {
  switch (Type) {
    case EFI_FV_FILETYPE_RAW:
      return "raw";
    case EFI_FV_FILETYPE_FREEFORM:
      return "freeform";
    case EFI_FV_FILETYPE_SECURITY_CORE:
      return "security core";
    case EFI_FV_FILETYPE_PEI_CORE:
      return "PEI core";
    case EFI_FV_FILETYPE_DXE_CORE:
      return "DXE core";
    case EFI_FV_FILETYPE_PEIM:
      return "PEIM";
    case EFI_FV_FILETYPE_DRIVER:
      return "driver";
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER:
      return "combined PEIM/driver";
    case EFI_FV_FILETYPE_APPLICATION:
      return "application";
    case EFI_FV_FILETYPE_MM:
      return "MM";
    case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
      return "volume image";
    case EFI_FV_FILETYPE_COMBINED_MM_DXE:
      return "combined MM/DXE";
    case EFI_FV_FILETYPE_MM_CORE:
      return "MM core";
    case EFI_FV_FILETYPE_FFS_PAD:
      return "pad";
    default:
      return "other";
  }
}

namespace {

void WriteVolumes(std::ostringstream &Out, const Report &R) {
  Out << "\nFirmware volumes (" << R.Volumes.size() << ")\n";
  for (const VolumeInfo &V : R.Volumes) {
    Out << "  " << Hex8(V.Base) << "  length " << HexText(V.FvLength) << ", polarity " << (V.ErasePolarity ? 1 : 0)
        << ", header " << HexText(V.HeaderLength)
        << (V.HeaderChecksumOk ? std::string()
                               : " (checksum " + HexText(V.HeaderChecksum, 4) + ", expected " +
                                     HexText(V.HeaderChecksumExpected, 4) + ")");
    if (V.FvName) Out << ", name " << guid::FormatGuid(*V.FvName);
    Out << "  " << Tag(V.Verdict) << "\n";
    // Built once per volume and from its own files only, since an apriori entry counts as present
    // only if its file is in the same volume.
    const std::vector<Listed> Valid = ValidFiles(V.Files);
    for (const FileInfo &F : V.Files) {
      // A large file's length is in ExtendedSize, so LargeFile decides which of the two fields is
      // printed.
      Out << "    " << Hex8(F.Address) << "  " << GuidText(F.Name) << Quoted(F.UiName) << "\n"
          << "                " << FileTypeName(F.Type) << " (" << HexText(F.Type, 2) << "), "
          << FfsFileStateName(F.State) << " (State " << HexText(F.RawState, 2) << "), size "
          << HexText(F.LargeFile ? F.ExtendedSize : F.Size) << (F.LargeFile ? " (large)" : "") << ", header checksum "
          << (F.HeaderChecksumOk ? std::string("ok") : ChecksumText(F.HeaderChecksum, F.HeaderChecksumExpected));
      // Tests whether a result exists, not whether it is good: an empty optional prints nothing,
      // and the dereferenced value then chooses between "ok" and the two checksums.
      if (F.FileChecksumOk) {
        Out << ", file checksum "
            << (*F.FileChecksumOk ? std::string("ok") : ChecksumText(F.FileChecksum, F.FileChecksumExpected));
      }
      Out << "  " << Tag(F.Verdict) << "\n";
      if (F.AprioriList) AprioriText(Out, F.Name, *F.AprioriList, Valid);
    }
    if (V.FilesNotListed != 0) Out << "    ... " << V.FilesNotListed << " more files not listed\n";
    Out << "    walk: " << V.WalkEnd;
    // Again a test for presence. With no answer from the module the line says nothing, which
    // differs from "corrupted".
    if (V.SoundByModule) Out << "; module: " << (*V.SoundByModule ? "sound" : "corrupted");
    if (V.TableInFile) Out << "; flash-map file holds the table at " << Hex8(*V.TableInFile);
    Out << "\n";
  }
}

void WriteNestedVolumes(std::ostringstream &Out, const Report &R) {
  // Either list is enough for the section, so when nothing nested was read but something was not
  // looked into, the heading stands with a count of 0.
  if (!R.NestedVolumes.empty() || !R.NotOpened.empty()) {
    Out << "\nNested volumes (" << R.NestedVolumes.size() << ")\n";
    for (const edit::VolumeRef &V : R.NestedVolumes) {
      Out << "  " << V.Where << "  length " << HexText(V.Length) << "\n";
      // Does not skip the volume: files that were listed before the trouble are still printed
      // below.
      if (V.Unreadable) Out << "    not readable: " << *V.Unreadable << "\n";
      const std::vector<Listed> Valid = ValidFiles(V.Files);
      for (const edit::FileEntry &F : V.Files) {
        // substr(2) cuts the "0x" that HexText puts first, so offset 0x48 is shown as +00048.
        Out << "    +" << HexText(F.Offset, 5).substr(2) << "  " << GuidText(F.Name) << Quoted(F.UiName) << "\n"
            << "                " << FileTypeName(F.Type) << " (" << HexText(F.Type, 2) << "), "
            << FfsFileStateName(F.State) << ", size " << HexText(F.Size) << "\n";
        if (F.AprioriList) AprioriText(Out, F.Name, *F.AprioriList, Valid);
      }
    }
    for (const std::string &N : R.NotOpened) Out << "  not looked into: " << N << "\n";
  }
}

// The flash map tables and their areas, "_FLASH_MAP" met in code, the file data.
void WriteTables(std::ostringstream &Out, const Report &R) {
  // Counts unlisted tables too: 3 listed and 2 not listed give a heading of 5, and the 2 are
  // explained near the end of the section.
  Out << "\nFlash map tables (" << R.Tables.size() + R.TablesNotListed << ")";
  Out << (R.ModuleTable ? ", the module uses " + Hex8(*R.ModuleTable) : std::string(", the module finds none")) << "\n";
  for (const TableInfo &T : R.Tables) {
    Out << "  " << Hex8(T.Address) << "  " << T.NumEntries << " entries" << (T.UsedByModule ? "  (used)" : "") << "\n";
    const auto Listed = ListedAreas(T);
    for (const AreaInfo &A : Listed) {
      Out << "    [" << A.Index << "] " << A.Name << ": kind " << A.Kind << ", type " << HexText(A.AreaType, 2) << ", "
          << Hex8(A.Base) << " length " << HexText(A.Length) << " (" << SizeText(A.Length) << ")";
      // Only areas of kind 1 get their GUID printed, and only the table the module uses gets
      // verdict tags. TableJson gives both for every listed area.
      if (A.Kind == 1) Out << ", " << GuidText(A.AreaGuid);
      if (T.UsedByModule) Out << "  " << Tag(A.Verdict);
      Out << "\n";
    }
    // Measured against what was printed, not against T.Areas, so areas held in the report but cut
    // by ListedAreas are counted: 10 entries in the image with 8 printed give "2 more".
    if (T.EntriesInImage > Listed.size()) Out << "    ... " << T.EntriesInImage - Listed.size() << " more\n";
  }
  for (const CodeSignature &Sig : R.SignaturesInCode) {
    Out << "  " << Hex8(Sig.Address) << "  \"_FLASH_MAP\" in code, not a table: " << Sig.Inside << "\n";
  }
  if (R.SignaturesInCodeNotListed != 0) {
    Out << "  ... " << R.SignaturesInCodeNotListed << " more signatures in code not listed\n";
  }
  if (R.TablesNotListed != 0) Out << "  ... " << R.TablesNotListed << " more tables not listed\n";
  // The line is left out only when base and size are both 0; one of them alone is still shown.
  if (R.FileDataBase != 0 || R.FileDataSize != 0) {
    Out << "  file data: " << Hex8(R.FileDataBase) << ", " << R.FileDataSize << " bytes\n";
  }
}

void WriteFmaps(std::ostringstream &Out, const Report &R) {
  if (!R.Fmaps.empty()) {
    Out << "\nFMAPs (" << R.Fmaps.size() + R.FmapsNotListed << ")\n";
    for (const FmapInfo &F : R.Fmaps) {
      const image::Fmap &H = F.Header;
      Out << "  " << Hex8(F.Address) << "  ";
      if (!F.Fault.empty()) {
        Out << "not read as an FMAP: " << F.Fault << "  " << Tag(F.Verdict) << "\n";
        // Skips the header fields and areas of a signature that did not read as an FMAP; FmapJson
        // makes the same cut for the header fields.
        continue;
      }
      // The version parts are widened to unsigned because a stream writes an 8-bit integer as a
      // character, not as a number.
      Out << "\"" << image::FmapNameText(H.Name) << "\" version " << unsigned{H.VersionMajor} << "."
          << unsigned{H.VersionMinor} << ", flash " << HexText(H.Size) << " bytes at " << HexText(H.Base) << ", "
          << H.NumAreas << " areas" << (F.Compared ? "  (held against the flash map)" : "") << "  " << Tag(F.Verdict)
          << "\n";
      const std::size_t Listed = std::min(F.Areas.size(), kListedAreas);
      for (std::size_t I = 0; I < Listed; ++I) {
        const image::FmapArea &A = F.Areas[I].Area;
        Out << "    [" << I << "] " << image::FmapNameText(A.Name) << ": offset " << HexText(A.Offset, 8) << " size "
            << HexText(A.Size) << " (" << SizeText(A.Size) << ")";
        if (A.Flags != 0) Out << ", flags " << HexText(A.Flags, 4);
        Out << "  " << Tag(F.Areas[I].Verdict) << "\n";
      }
      // NumAreas is the header's own count, so the remainder covers areas that were read but not
      // printed as well as those InspectFmaps did not read.
      if (H.NumAreas > Listed) Out << "    ... " << H.NumAreas - Listed << " more\n";
    }
    if (R.FmapsNotListed != 0) Out << "  ... " << R.FmapsNotListed << " more FMAP signatures not listed\n";
  }
}

void WriteStores(std::ostringstream &Out, const Report &R) {
  Out << "\nConfiguration stores (" << R.Stores.size() << ")\n";
  for (const StoreInfo &S : R.Stores) {
    Out << "  " << S.Role << " " << Hex8(S.Base) << ", " << SizeText(S.Size);
    if (S.HeaderLength) Out << ", header " << *S.HeaderLength;
    Out << ", " << S.Records.size() + S.RecordsNotListed << " records, " << S.End << "  " << Tag(S.Verdict) << "\n";
    Out << "    pool per lookup: " << S.Pool.Heap << " bytes of PEI heap (" << S.Pool.Bytes << " bytes in "
        << S.Pool.Allocations << " AllocatePool calls on IA-32)\n";
    // Values are shown with the name their index refers to, as a lookup resolves it.
    std::map<std::uint16_t, std::u16string> Names;
    // Needs a pass of its own because a value may come before the name record it refers to.
    // emplace keeps the first record of an index, as NameIndexes does in the store review. Only
    // listed records are here, so a value whose name lies past the cap shows just the index.
    for (const RecordInfo &Rec : S.Records) {
      if (Rec.Name && Rec.Index) Names.emplace(*Rec.Index, *Rec.Name);
    }
    for (const RecordInfo &Rec : S.Records) {
      // MetRecord sets Kind to 0 for a record that is not live, so for a skipped one the low two
      // bits of Type are used: a value of 2 there still reads "name".
      Out << "    +" << HexText(Rec.Offset, 4).substr(2) << "  " << (Rec.Live ? "live   " : "skipped") << " "
          << KindText(Rec.Live ? Rec.Kind : Rec.Type & 3) << " (Type " << HexText(Rec.Type, 2) << ", " << Rec.Length
          << " bytes)";
      if (Rec.Index) Out << " index " << *Rec.Index;
      if (Rec.Guid) Out << " " << GuidText(*Rec.Guid);
      if (Rec.Name) Out << " \"" << Ascii(*Rec.Name) << "\"";
      // NameIndex may be dereferenced on the strength of GuidIndex alone, because ReadValueRecord
      // sets the two together.
      if (Rec.GuidIndex) {
        Out << " guid " << *Rec.GuidIndex << ", name " << *Rec.NameIndex;
        if (auto It = Names.find(*Rec.NameIndex); It != Names.end()) Out << " \"" << Ascii(It->second) << "\"";
      }
      if (Rec.ValueLength) Out << ", " << *Rec.ValueLength << " data bytes";
      // Values of 1 to 16 bytes are shown in full; a longer one is described by its byte count,
      // and an empty one would leave a bare " = ".
      if (Rec.Value && !Rec.Value->empty() && Rec.Value->size() <= 16) Out << " = " << text::HexBytes(*Rec.Value);
      if (Rec.Verdict != Level::Ok) Out << "  " << Tag(Rec.Verdict);
      Out << "\n";
    }
    if (S.RecordsNotListed != 0) Out << "    ... " << S.RecordsNotListed << " more records not listed\n";
  }
}

// The findings, errors first, and the verdict.
void WriteFindings(std::ostringstream &Out, const Report &R) {
  Out << "\nFindings (" << R.Findings.size() << ")\n";
  // One pass per level, so findings of the same level keep the order in which the report holds
  // them.
  for (Level L : {Level::Error, Level::Warning, Level::Info}) {
    for (const Finding &F : R.Findings) {
      if (F.Severity != L) continue;
      // The padding lines up the regions at nine columns: "info" with 5 spaces, "error" with 4,
      // "warning" with 2. Allowed findings are printed as well, marked as such.
      Out << "  " << LevelName(L)
          << (L == Level::Info    ? "     "
              : L == Level::Error ? "    "
                                  : "  ")
          << F.Region << ": " << F.Message << "  [" << F.Code << (F.Address ? "@" + Hex8(*F.Address) : std::string())
          << (F.Allowed ? ", allowed" : "") << "]\n";
    }
  }
  Out << "\nverdict: " << LevelName(R.Verdict);
  if (R.AllowedFindings > 0) Out << " (" << R.AllowedFindings << " allowed findings not counted)";
  Out << "\n";
}

// Valid comes from the caller, which builds it once for the volume instead of once per file.
ordered_json FileJson(const FileInfo &F, const std::vector<Listed> &Valid) {
  // Both size fields go out as stored, and large_file tells which one holds. The three file
  // checksum keys are null together when FileChecksumOk is empty, so that unset numbers are not
  // taken for checksums.
  return ordered_json(
      {{"address", Hex8(F.Address)},
       {"name", guid::FormatGuid(F.Name)},
       {"type", F.Type},
       {"attributes", HexText(F.Attributes, 2)},
       {"state", FfsFileStateName(F.State)},
       {"raw_state", HexText(F.RawState, 2)},
       {"large_file", F.LargeFile},
       {"size", F.Size},
       {"extended_size", F.ExtendedSize},
       {"occupied_size", F.OccupiedSize},
       {"header_checksum_ok", F.HeaderChecksumOk},
       {"header_checksum", HexText(F.HeaderChecksum, 2)},
       {"header_checksum_expected", HexText(F.HeaderChecksumExpected, 2)},
       {"file_checksum_ok", F.FileChecksumOk ? ordered_json(*F.FileChecksumOk) : ordered_json(nullptr)},
       {"file_checksum", F.FileChecksumOk ? ordered_json(HexText(F.FileChecksum, 2)) : ordered_json(nullptr)},
       {"file_checksum_expected",
        F.FileChecksumOk ? ordered_json(HexText(F.FileChecksumExpected, 2)) : ordered_json(nullptr)},
       {"ui_name", UiNameJson(F.UiName)},
       {"apriori", AprioriJson(F.AprioriList, Valid)},
       {"verdict", LevelName(F.Verdict)}});
}

ordered_json VolumeJson(const VolumeInfo &V) {
  ordered_json O;
  O["base"] = Hex8(V.Base);
  // The length of the volume is a hex string while header_length below is a number; programs
  // reading the JSON depend on the type of each key.
  O["fv_length"] = HexText(V.FvLength);
  O["file_system_guid"] = guid::FormatGuid(V.FileSystemGuid);
  O["attributes"] = HexText(V.Attributes, 8);
  O["erase_polarity"] = V.ErasePolarity ? 1 : 0;
  O["header_length"] = V.HeaderLength;
  O["header_checksum_ok"] = V.HeaderChecksumOk;
  O["header_checksum"] = HexText(V.HeaderChecksum, 4);
  O["header_checksum_expected"] = HexText(V.HeaderChecksumExpected, 4);
  O["ext_header_offset"] = V.ExtHeaderOffset;
  O["fv_name"] = V.FvName ? ordered_json(guid::FormatGuid(*V.FvName)) : ordered_json(nullptr);
  ordered_json Files = ordered_json::array();
  const std::vector<Listed> Valid = ValidFiles(V.Files);
  for (const FileInfo &F : V.Files) {
    Files.push_back(FileJson(F, Valid));
  }
  O["files"] = Files;
  O["files_not_listed"] = V.FilesNotListed;
  O["walk_end"] = V.WalkEnd;
  // Three states: true, false, and null when the module gave no answer. Writing false for the last
  // would read as a corrupted volume.
  O["sound_by_module"] = V.SoundByModule ? ordered_json(*V.SoundByModule) : ordered_json(nullptr);
  O["table_in_file"] = V.TableInFile ? ordered_json(Hex8(*V.TableInFile)) : ordered_json(nullptr);
  O["verdict"] = LevelName(V.Verdict);
  return O;
}

ordered_json NestedVolumeJson(const edit::VolumeRef &V) {
  ordered_json O;
  O["where"] = V.Where;
  // An address is given only if there is a FlashAddress and Path is empty; in the other cases it
  // is null and "where" is what locates the volume.
  O["address"] = V.FlashAddress && V.Path.empty() ? ordered_json(Hex8(*V.FlashAddress)) : ordered_json(nullptr);
  O["fv_name"] = V.FvName ? ordered_json(guid::FormatGuid(*V.FvName)) : ordered_json(nullptr);
  O["fv_length"] = HexText(V.Length);
  O["unreadable"] = V.Unreadable ? ordered_json(*V.Unreadable) : ordered_json(nullptr);
  ordered_json Files = ordered_json::array();
  const std::vector<Listed> Valid = ValidFiles(V.Files);
  for (const edit::FileEntry &F : V.Files) {
    Files.push_back({{"offset", HexText(F.Offset)},
                     {"name", guid::FormatGuid(F.Name)},
                     {"type", F.Type},
                     {"state", FfsFileStateName(F.State)},
                     {"size", F.Size},
                     {"ui_name", UiNameJson(F.UiName)},
                     {"apriori", AprioriJson(F.AprioriList, Valid)}});
  }
  O["files"] = Files;
  return O;
}

ordered_json TableJson(const TableInfo &T) {
  ordered_json Areas = ordered_json::array();
  // Cut at the same cap as the text, without a "more" entry: a reader learns of the cut by
  // comparing the length of areas with entries_in_image.
  for (const AreaInfo &A : ListedAreas(T)) {
    ordered_json O{{"index", A.Index}, {"name", A.Name}, {"kind", A.Kind}, {"area_type", A.AreaType}};
    O["area_guid"] = guid::FormatGuid(A.AreaGuid);
    O["base"] = Hex8(A.Base);
    O["length"] = HexText(A.Length);
    O["verdict"] = LevelName(A.Verdict);
    Areas.push_back(O);
  }
  return ordered_json({{"address", Hex8(T.Address)},
                       {"num_entries", T.NumEntries},
                       {"entries_in_image", T.EntriesInImage},
                       {"used_by_module", T.UsedByModule},
                       {"areas", Areas}});
}

ordered_json FmapJson(const FmapInfo &F) {
  const image::Fmap &H = F.Header;
  ordered_json O{{"address", Hex8(F.Address)},
                 {"fault", F.Fault.empty() ? ordered_json(nullptr) : ordered_json(F.Fault)}};
  // On a fault these keys are absent, not null, so a reader has to look at "fault" before using
  // them. The keys areas, compared and verdict are written either way.
  if (F.Fault.empty()) {
    O["version"] = std::to_string(H.VersionMajor) + "." + std::to_string(H.VersionMinor);
    O["base"] = HexText(H.Base);
    O["size"] = H.Size;
    O["name"] = image::FmapNameText(H.Name);
    O["num_areas"] = H.NumAreas;
  }
  ordered_json Areas = ordered_json::array();
  // The min keeps first() within the span; num_areas above still gives the full count from the
  // header.
  for (const FmapAreaInfo &A : std::span<const FmapAreaInfo>(F.Areas).first(std::min(F.Areas.size(), kListedAreas))) {
    Areas.push_back({{"name", image::FmapNameText(A.Area.Name)},
                     {"offset", HexText(A.Area.Offset)},
                     {"size", HexText(A.Area.Size)},
                     {"flags", HexText(A.Area.Flags, 4)},
                     {"verdict", LevelName(A.Verdict)}});
  }
  O["areas"] = Areas;
  O["compared"] = F.Compared;
  O["verdict"] = LevelName(F.Verdict);
  return O;
}

ordered_json RecordJson(const RecordInfo &Rec) {
  ordered_json O{{"offset", Rec.Offset}, {"type", HexText(Rec.Type, 2)}, {"size", Rec.Size}, {"length", Rec.Length},
                 {"live", Rec.Live},     {"kind", KindText(Rec.Kind)}};
  // Fields a record lacks are left out here, not written as null: a kept GUID record has index and
  // guid but no value_length.
  if (Rec.Index) O["index"] = *Rec.Index;
  if (Rec.Guid) O["guid"] = guid::FormatGuid(*Rec.Guid);
  if (Rec.Name) O["name"] = Ascii(*Rec.Name);
  if (Rec.GuidIndex) O["guid_index"] = *Rec.GuidIndex;
  if (Rec.NameIndex) O["name_index"] = *Rec.NameIndex;
  if (Rec.ValueLength) O["value_length"] = *Rec.ValueLength;
  // Writes all the bytes the record holds, without the 16-byte limit of the text. ReadValueRecord
  // stores none for a value above 4096 bytes, so value_length can appear without value.
  if (Rec.Value) O["value"] = text::HexBytes(*Rec.Value);
  // ReviewRecordChecksum also sets this to true when there were no bytes to sum, so true does not
  // prove that a sum was taken.
  O["checksum_ok"] = Rec.ChecksumOk;
  O["checksum"] = HexText(Rec.Checksum, 2);
  O["checksum_expected"] = HexText(Rec.ChecksumExpected, 2);
  O["verdict"] = LevelName(Rec.Verdict);
  return O;
}

ordered_json StoreJson(const StoreInfo &S) {
  ordered_json Records = ordered_json::array();
  for (const RecordInfo &Rec : S.Records) Records.push_back(RecordJson(Rec));
  ordered_json O;
  O["role"] = S.Role;
  O["base"] = Hex8(S.Base);
  O["size"] = S.Size;
  O["header_length"] = S.HeaderLength ? ordered_json(*S.HeaderLength) : ordered_json(nullptr);
  // ReviewHeader fills the checksum fields only when the whole header could be summed. Otherwise
  // the optional is empty and all three keys are null.
  O["header_checksum_ok"] = S.HeaderChecksumOk ? ordered_json(*S.HeaderChecksumOk) : ordered_json(nullptr);
  O["header_checksum"] = S.HeaderChecksumOk ? ordered_json(HexText(S.HeaderChecksum, 2)) : ordered_json(nullptr);
  O["header_checksum_expected"] =
      S.HeaderChecksumOk ? ordered_json(HexText(S.HeaderChecksumExpected, 2)) : ordered_json(nullptr);
  O["opens"] = S.Opens;
  O["pool_per_lookup"] = {{"bytes", S.Pool.Bytes}, {"allocations", S.Pool.Allocations}, {"heap", S.Pool.Heap}};
  O["end"] = S.End;
  O["records"] = Records;
  O["records_not_listed"] = S.RecordsNotListed;
  O["verdict"] = LevelName(S.Verdict);
  return O;
}

ordered_json FindingJson(const Finding &F) {
  return ordered_json({{"code", F.Code},
                       {"level", LevelName(F.Severity)},
                       {"address", F.Address ? ordered_json(Hex8(*F.Address)) : ordered_json(nullptr)},
                       {"region", F.Region},
                       {"message", F.Message},
                       {"allowed", F.Allowed}});
}

}  // namespace

std::string InspectText(const Report &R) {
  std::ostringstream Out;
  Out << R.ImageName << ": " << SizeText(R.Size) << " at " << Hex8(R.Base) << ", flash window " << Hex8(R.WindowBase)
      << "-0xFFFFFFFF (flash base " << Hex8(R.FlashBase) << "), boot volume "
      << (R.BootFv ? Hex8(*R.BootFv) : std::string("none")) << "\n";

  WriteVolumes(Out, R);
  WriteNestedVolumes(Out, R);
  WriteTables(Out, R);
  WriteFmaps(Out, R);
  WriteStores(Out, R);
  WriteFindings(Out, R);
  return Out.str();
}

ordered_json InspectJson(const Report &R) {
  ordered_json J;
  J["schema"] = text::kJsonSchemaVersion;
  J["image"] = {{"name", R.ImageName}, {"base", Hex8(R.Base)}, {"size", R.Size}};
  // The window runs from WindowBase to the top of the 4 GiB space. The subtraction needs a 64-bit
  // constant, as 0x100000000 does not fit in 32 bits: base 0xFF000000 gives 16777216.
  J["flash_window"] = {{"base", Hex8(R.WindowBase)},
                       {"size", static_cast<std::uint32_t>(0x100000000ULL - R.WindowBase)},
                       {"flash_base", Hex8(R.FlashBase)},
                       {"image_base", Hex8(R.Base)}};
  J["boot_fv"] = R.BootFv ? ordered_json(Hex8(*R.BootFv)) : ordered_json(nullptr);
  ordered_json Volumes = ordered_json::array();
  for (const VolumeInfo &V : R.Volumes) Volumes.push_back(VolumeJson(V));
  J["volumes"] = Volumes;
  // An array is written even when it is empty, whereas the text drops the headings of nested
  // volumes and FMAPs that have nothing to show.
  ordered_json Nested = ordered_json::array();
  for (const edit::VolumeRef &V : R.NestedVolumes) Nested.push_back(NestedVolumeJson(V));
  J["nested_volumes"] = Nested;
  J["not_opened"] = R.NotOpened;

  ordered_json Tables = ordered_json::array();
  for (const TableInfo &T : R.Tables) Tables.push_back(TableJson(T));
  J["flash_maps"] = Tables;
  ordered_json InCode = ordered_json::array();
  for (const CodeSignature &Sig : R.SignaturesInCode)
    InCode.push_back({{"address", Hex8(Sig.Address)}, {"inside", Sig.Inside}});
  J["signatures_in_code"] = InCode;
  J["signatures_in_code_not_listed"] = R.SignaturesInCodeNotListed;
  J["flash_maps_not_listed"] = R.TablesNotListed;
  J["module_flash_map"] = R.ModuleTable ? ordered_json(Hex8(*R.ModuleTable)) : ordered_json(nullptr);
  ordered_json Fmaps = ordered_json::array();
  for (const FmapInfo &F : R.Fmaps) Fmaps.push_back(FmapJson(F));
  J["fmaps"] = Fmaps;
  J["fmaps_not_listed"] = R.FmapsNotListed;
  J["file_data_base"] = Hex8(R.FileDataBase);
  J["file_data_size"] = R.FileDataSize;

  ordered_json Stores = ordered_json::array();
  for (const StoreInfo &S : R.Stores) Stores.push_back(StoreJson(S));
  J["stores"] = Stores;
  J["pool_budget"] = R.PoolBudget;

  ordered_json Findings = ordered_json::array();
  // Kept in report order, not grouped by level as in WriteFindings; a reader can sort by "level".
  for (const Finding &F : R.Findings) Findings.push_back(FindingJson(F));
  J["findings"] = Findings;
  J["allowed_findings"] = R.AllowedFindings;
  J["verdict"] = LevelName(R.Verdict);
  return J;
}

}  // namespace portolan::inspect
