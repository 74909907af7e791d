// SPDX-License-Identifier: Apache-2.0
#include "boot/ReportLine.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "PiHob.h"
#include "flash/FirmwareWindow.h"
#include "flash/FlashWindow.h"
#include "guid/GuidText.h"
#include "run/Explain.h"
#include "text/NumberText.h"
#include "text/ReportSchema.h"

namespace portolan::boot {
namespace {

using nlohmann::json;
using run::RunError;

// Reads the keys of one report with What and the key's path in every message.
class LineReader {
 public:
  explicit LineReader(std::string What) : What_(std::move(What)) {}

  [[noreturn]] void Fail(const std::string &Key, const std::string &Problem) const {
    throw RunError(What_ + ": the report line's \"" + Key + "\" " + Problem);
  }
  const json &At(const json &J, const char *Key) const {
    if (!J.is_object() || !J.contains(Key)) Fail(Key, "is missing");
    return J.at(Key);
  }
  bool Has(const json &J, const char *Key) const { return J.is_object() && J.contains(Key) && !J.at(Key).is_null(); }
  std::uint64_t Number(const json &J, const char *Key, std::uint64_t Max = UINT32_MAX) const {
    const json &V = At(J, Key);
    if (!V.is_number_unsigned() || V.get<std::uint64_t>() > Max) Fail(Key, "is no number up to " + std::to_string(Max));
    return V.get<std::uint64_t>();
  }
  bool Flag(const json &J, const char *Key) const {
    const json &V = At(J, Key);
    if (!V.is_boolean()) Fail(Key, "is no boolean");
    return V.get<bool>();
  }
  std::string Text(const json &J, const char *Key) const {
    const json &V = At(J, Key);
    if (!V.is_string()) Fail(Key, "is no string");
    return V.get<std::string>();
  }
  std::uint64_t Hex(const json &J, const char *Key) const {
    const std::string T = Text(J, Key);
    const text::ParsedNumber N = text::ParseUnsigned(T, false);
    if (T.rfind("0x", 0) != 0 || N.Why != text::ParsedNumber::None) Fail(Key, "is no hex number: " + T);
    return N.Value;
  }
  EFI_STATUS Status(const json &J, const char *Key) const {
    const auto S = host::StatusFromText(Text(J, Key));
    if (!S) Fail(Key, "is no status: " + Text(J, Key));
    return *S;
  }
  EFI_GUID Guid(const json &J, const char *Key) const {
    try {
      return guid::ParseGuid(Text(J, Key));
    } catch (const guid::GuidTextError &E) {
      Fail(Key, E.what());
    }
  }
  std::vector<std::uint8_t> Bytes(const json &J, const char *Key) const {
    const std::string T = Text(J, Key);
    if (T.size() % 2 != 0) Fail(Key, "has an odd number of hex digits");
    std::vector<std::uint8_t> Out;
    for (std::size_t I = 0; I < T.size(); I += 2) {
      const text::ParsedNumber N = text::ParseUnsigned("0x" + T.substr(I, 2), false);
      if (N.Why != text::ParsedNumber::None) Fail(Key, "holds a non-hex digit");
      Out.push_back(static_cast<std::uint8_t>(N.Value));
    }
    return Out;
  }
  const json &Array(const json &J, const char *Key) const {
    const json &V = At(J, Key);
    if (!V.is_array()) Fail(Key, "is no array");
    return V;
  }

 private:
  std::string What_;
};

run::HobRecord ReadHob(const LineReader &L, const json &H) {
  run::HobRecord Hob;
  if (H.contains("count")) L.Fail("hobs", "folds pool HOBs into runs; the line must list each (all-pool)");
  Hob.Type = static_cast<std::uint16_t>(L.Number(H, "type", 0xFFFF));
  Hob.Length = static_cast<std::uint16_t>(L.Number(H, "length", 0xFFFF));
  // The header as the HOB holds it; the rest of a HOB that is no GUID
  // extension is not in the line.
  Hob.Bytes = {static_cast<std::uint8_t>(Hob.Type),
               static_cast<std::uint8_t>(Hob.Type >> 8),
               static_cast<std::uint8_t>(Hob.Length),
               static_cast<std::uint8_t>(Hob.Length >> 8),
               0,
               0,
               0,
               0};
  if (L.Has(H, "name")) {
    Hob.Name = L.Guid(H, "name");
    Hob.Payload = L.Bytes(H, "payload");
    const auto *Name = reinterpret_cast<const std::uint8_t *>(&*Hob.Name);
    Hob.Bytes.insert(Hob.Bytes.end(), Name, Name + sizeof(EFI_GUID));
    Hob.Bytes.insert(Hob.Bytes.end(), Hob.Payload.begin(), Hob.Payload.end());
  }
  return Hob;
}

run::GetCall ReadGetCall(const LineReader &L, const json &Q, std::uint32_t SizeIn, bool DataNull) {
  run::GetCall C;
  C.SizeIn = SizeIn;
  C.DataNull = DataNull;
  C.Status = L.Status(Q, "status");
  C.SizeOut = static_cast<std::uint32_t>(L.Number(Q, "size_out"));
  if (L.Has(Q, "data")) C.Data = L.Bytes(Q, "data");
  return C;
}

run::Answer ReadAnswer(const LineReader &L, const json &Q) {
  if (Q.contains("area")) {
    run::AreaAnswer A;
    A.AreaType = static_cast<std::uint8_t>(L.Number(Q, "area", 0xFF));
    A.PpiLocated = L.Flag(Q, "ppi_located");
    A.Status = L.Status(Q, "status");
    if (L.Has(Q, "num_entries")) A.NumEntries = static_cast<std::uint32_t>(L.Number(Q, "num_entries"));
    if (L.Has(Q, "hob_index")) A.HobIndex = L.Number(Q, "hob_index");
    if (L.Has(Q, "entry")) {
      const json &E = Q.at("entry");
      FLASH_AREA_ENTRY Entry{};
      Entry.Attributes = static_cast<UINT32>(L.Number(E, "attributes"));
      Entry.Base = L.Hex(E, "base");
      Entry.Length = L.Hex(E, "length");
      Entry.FileSystemGuid = L.Guid(E, "file_system_guid");
      A.Entry = Entry;
    }
    A.EntriesOutsideHobs = Q.contains("entries_outside_hobs") && L.Flag(Q, "entries_outside_hobs");
    return A;
  }
  run::GetAnswer G;
  for (unsigned char C : L.Text(Q, "get")) G.Name.push_back(C);
  G.PpiLocated = L.Flag(Q, "ppi_located");
  if (L.Has(Q, "size_in")) G.SizeIn = static_cast<std::uint32_t>(L.Number(Q, "size_in"));
  const bool DataNull = L.Flag(Q, "data_null");
  if (L.Has(Q, "size_query")) {
    run::GetCall Size;
    Size.DataNull = true;
    Size.Status = L.Status(Q.at("size_query"), "status");
    Size.SizeOut = static_cast<std::uint32_t>(L.Number(Q.at("size_query"), "size_out"));
    G.SizeQuery = Size;
  }
  const bool Read = G.SizeQuery && G.SizeQuery->Status == EFI_BUFFER_TOO_SMALL;
  G.Final = ReadGetCall(L, Q, G.SizeIn.value_or(Read ? G.SizeQuery->SizeOut : 0), DataNull);
  return G;
}

run::Stage StageFromName(const LineReader &L, const std::string &Name) {
  for (run::Stage S : {run::Stage::None, run::Stage::FixedVolume, run::Stage::VolumeBelowBoot, run::Stage::RawScan}) {
    if (Name == run::StageName(S)) return S;
  }
  L.Fail("located", "names no search stage: " + Name);
}

}  // namespace

run::RunReport ReadReportLine(const std::string &Line, const std::string &Core, const std::string &What) {
  const LineReader L(What);
  json J;
  try {
    J = json::parse(Line);
  } catch (const json::exception &) {
    throw RunError(What + ": the report line is no JSON object: " + Line.substr(0, 200));
  }
  if (!J.is_object()) throw RunError(What + ": the report line is no JSON object: " + Line.substr(0, 200));
  if (J.contains("error")) throw RunError(What + ": the firmware failed: " + Line.substr(0, 500));
  if (L.Has(J, "schema") && L.Number(J, "schema") != text::kJsonSchemaVersion) L.Fail("schema", "is not 1");

  run::RunReport R;
  run::FirmwareSource Fw;
  Fw.Core = Core;
  Fw.StatusKnown = L.Has(J, "status");
  if (Fw.StatusKnown) R.Status = L.Status(J, "status");
  if (J.contains("status_why") && J.at("status_why").is_string()) Fw.StatusWhy = J.at("status_why");
  if (L.Has(J, "boot_fv")) R.BootFv = static_cast<std::uint32_t>(L.Hex(J, "boot_fv"));
  if (L.Has(J, "flash_base")) R.FlashBase = static_cast<std::uint32_t>(L.Hex(J, "flash_base"));
  const json Located = J.contains("located") ? J.at("located") : json::object();
  Fw.FlashMapKnown = L.Has(Located, "stage");
  if (Fw.FlashMapKnown) {
    R.Found.FoundBy = StageFromName(L, L.Text(Located, "stage"));
    if (L.Has(Located, "flash_map")) R.Found.FlashMap = static_cast<std::uint32_t>(L.Hex(Located, "flash_map"));
  }
  Fw.FileDataKnown = L.Has(Located, "file_data_base");
  if (Fw.FileDataKnown) {
    R.Found.FileDataBase = L.Hex(Located, "file_data_base");
    R.Found.FileDataSize = static_cast<std::uint32_t>(L.Number(Located, "file_data_size"));
  }
  const json &Mode = L.At(J, "boot_mode");
  Fw.BootModeBeforeKnown = L.Has(Mode, "before");
  if (Fw.BootModeBeforeKnown) R.BootModeBefore = static_cast<EFI_BOOT_MODE>(L.Number(Mode, "before"));
  R.BootModeAfter = static_cast<EFI_BOOT_MODE>(L.Number(Mode, "after"));
  for (const json &H : L.Array(J, "hobs")) R.Hobs.push_back(ReadHob(L, H));
  for (const json &P : L.Array(J, "ppis")) {
    R.Ppis.push_back(
        run::PpiRecord{L.Guid(P, "guid"), static_cast<std::uint32_t>(L.Hex(P, "flags")), L.Flag(P, "ppi_null")});
  }
  Fw.CallsKnown = L.Has(J, "calls");
  if (Fw.CallsKnown) {
    for (const json &C : L.Array(J, "calls")) {
      if (C.contains("count"))
        L.Fail("calls", "folds AllocatePool calls into runs; the line must list each (all-pool)");
      const auto Which = host::ServiceFromName(L.Text(C, "service"));
      if (!Which) L.Fail("calls", "names no PEI service: " + L.Text(C, "service"));
      R.Calls.push_back(run::CallLogEntry{*Which, "", L.Status(C, "status")});
    }
  }
  for (const json &Q : L.Array(J, "queries")) R.Answers.push_back(ReadAnswer(L, Q));
  for (const run::Answer &A : R.Answers) {
    const auto *Area = std::get_if<run::AreaAnswer>(&A);
    if (Area != nullptr && Area->HobIndex && *Area->HobIndex >= R.Hobs.size()) {
      L.Fail("queries",
             "points an answer at HOB " + std::to_string(*Area->HobIndex) + " of " + std::to_string(R.Hobs.size()));
    }
  }
  R.Firmware = Fw;
  return R;
}

void ExplainFromFlash(run::RunReport &R, const host::FlashWindow &Window, std::optional<std::uint32_t> FlashMap) {
  R.ImageBase = Window.Base();
  if (R.FlashBase == 0) R.FlashBase = host::FirmwareFlashBase();
  R.WindowBase = std::max(R.FlashBase, R.ImageBase);
  R.WindowSize = static_cast<std::uint32_t>(0x100000000ULL - R.WindowBase);
  std::optional<host::FlashWindow> Tail;
  if (R.WindowBase > R.ImageBase) Tail.emplace(Window.Tail(R.WindowBase - R.ImageBase));
  const host::ActiveWindow Active(Tail ? *Tail : Window);
  if (R.Firmware && R.Firmware->FlashMapKnown && R.Found.FlashMap) {
    run::Located Labelled = R.Found;
    run::LabelStage(Labelled, R.BootFv);
    if (Labelled.FoundBy == R.Found.FoundBy) R.Found.Volume = Labelled.Volume;
  }
  R.MainVolume = run::ExplainMainVolume(R.Firmware && R.Firmware->FlashMapKnown ? R.Found.FlashMap : FlashMap, R.Hobs);
  const host::FoundationConfig Config;
  R.Sources.clear();
  for (const run::Answer &Any : R.Answers) {
    const auto *Get = std::get_if<run::GetAnswer>(&Any);
    if (Get != nullptr && Get->PpiLocated)
      R.Sources.push_back(run::ExplainValue(*Get, R.Hobs, R.Found, Config, R.WindowBase));
  }
}

}  // namespace portolan::boot
