// SPDX-License-Identifier: Apache-2.0
// The run report as tools read it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "guid/GuidText.h"
#include "run/ReportOut.h"
#include "run/TargetPool.h"
#include "text/HexText.h"
#include "text/ReportSchema.h"

namespace portolan::run {

using nlohmann::ordered_json;
using text::HexText;

namespace {

// Encodes each 16-bit unit by itself in one, two or three bytes. U+00E9 becomes C3 A9 and U+20AC
// becomes E2 82 AC. The shifts bind tighter than the | that adds the lead bits.
std::string Utf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C < 0x80) {
      Out.push_back(static_cast<char>(C));
    } else if (C < 0x800) {
      Out.push_back(static_cast<char>(0xC0 | C >> 6));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    } else {
      Out.push_back(static_cast<char>(0xE0 | C >> 12));
      Out.push_back(static_cast<char>(0x80 | (C >> 6 & 0x3F)));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    }
  }
  return Out;
}

// A missing table is null, while missing file data shows as base and size 0, the values Located
// starts with.
ordered_json LocatedJson(const Located &L) {
  ordered_json Loc;
  Loc["flash_map"] = L.FlashMap ? ordered_json(HexText(*L.FlashMap)) : ordered_json(nullptr);
  Loc["file_data_base"] = HexText(L.FileDataBase);
  Loc["file_data_size"] = L.FileDataSize;
  Loc["stage"] = StageName(L.FoundBy);
  return Loc;
}

// "hobs", and in Listed where each HOB of the list stands in it, for hob_index.
ordered_json HobsJson(const std::vector<HobRecord> &List, bool EveryPoolRecord, std::vector<std::size_t> &Listed) {
  // Folding pool runs makes positions in "hobs" differ from positions in the HOB list. For pool,
  // pool, GUID the array has two elements and Listed is 0, 0, 1, so list index 2 is reported as
  // hob_index 1.
  Listed.assign(List.size(), 0);
  ordered_json Hobs = ordered_json::array();
  for (std::size_t I = 0; I < List.size(); ++I) {
    const HobRecord &H = List[I];
    if (!EveryPoolRecord && H.Type == EFI_HOB_TYPE_MEMORY_POOL) {
      std::size_t Count = 0;
      std::uint64_t Bytes = 0;
      for (; I + Count < List.size() && List[I + Count].Type == EFI_HOB_TYPE_MEMORY_POOL; ++Count) {
        // Taken before the push below, so it is the index the folded element is about to get;
        // every HOB of the run shares it.
        Listed[I + Count] = Hobs.size();
        // Adds whole HOB lengths, header included. WriteHobs in the text report leaves the 8-byte
        // header out: two HOBs of length 32 give 64 bytes here and 48 there.
        Bytes += List[I + Count].Length;
      }
      Hobs.push_back({{"type", H.Type}, {"count", Count}, {"bytes", Bytes}});
      I += Count - 1;
      continue;
    }
    Listed[I] = Hobs.size();
    ordered_json O;
    O["type"] = H.Type;
    O["length"] = H.Length;
    // Both keys are absent for other HOB types and for a GUID HOB too short to hold its name.
    if (H.Name) {
      O["name"] = guid::FormatGuid(*H.Name);
      O["payload"] = text::HexBytes(H.Payload);
    }
    Hobs.push_back(O);
  }
  return Hobs;
}

// A run ends where the service or the status changes. Three allocations that succeed and one that
// fails give two elements, with counts 3 and 1, so a failure is not hidden in a sum. A lone
// AllocatePool also takes the counted form, with count 1.
ordered_json CallsJson(const std::vector<CallLogEntry> &Log, bool EveryPoolRecord) {
  ordered_json Calls = ordered_json::array();
  for (std::size_t I = 0; I < Log.size(); ++I) {
    const CallLogEntry &C = Log[I];
    if (!EveryPoolRecord && C.Which == host::Service::AllocatePool) {
      std::size_t Count = 0;
      std::uint64_t Bytes = 0;
      for (; I + Count < Log.size() && Log[I + Count].Which == host::Service::AllocatePool &&
             Log[I + Count].Status == C.Status;
           ++Count) {
        Bytes += PoolSizeOf(Log[I + Count]);
      }
      Calls.push_back({{"service", host::ServiceName(C.Which)},
                       {"status", host::StatusHex(C.Status)},
                       {"count", Count},
                       {"bytes", Bytes}});
      I += Count - 1;
      continue;
    }
    // With EveryPoolRecord an allocation lands here too and carries neither count nor bytes.
    Calls.push_back({{"service", host::ServiceName(C.Which)}, {"status", host::StatusHex(C.Status)}});
  }
  return Calls;
}

// Listed must already be filled by HobsJson for the same HOB list. The null-argument flags and
// entries_outside_hobs appear only when true; the other keys are present in each answer and null
// where the call wrote nothing.
ordered_json AreaAnswerJson(const AreaAnswer &A, const std::vector<std::size_t> &Listed) {
  ordered_json O;
  O["area"] = A.AreaType;
  if (A.NullNumEntries) O["num_entries_null"] = true;
  if (A.NullEntries) O["entries_null"] = true;
  O["ppi_located"] = A.PpiLocated;
  O["status"] = host::StatusHex(A.Status);
  O["num_entries"] = A.NumEntries ? ordered_json(*A.NumEntries) : ordered_json(nullptr);
  // HobIndex counts in the unfolded list and is translated here. The at() call throws for an index
  // outside that list.
  O["hob_index"] = A.HobIndex ? ordered_json(Listed.at(*A.HobIndex)) : ordered_json(nullptr);
  if (A.Entry) {
    O["entry"] = {{"attributes", A.Entry->Attributes},
                  {"base", HexText(A.Entry->Base)},
                  {"length", HexText(A.Entry->Length)},
                  {"file_system_guid", guid::FormatGuid(A.Entry->FileSystemGuid)}};
  } else {
    O["entry"] = nullptr;
  }
  if (A.EntriesOutsideHobs) O["entries_outside_hobs"] = true;
  return O;
}

ordered_json GetAnswerJson(const GetAnswer &G) {
  ordered_json O;
  O["get"] = Utf8(G.Name);
  O["ppi_located"] = G.PpiLocated;
  // A null size_in marks a query given without a size. Its size_query object appears only if the
  // PPI was located, since otherwise no call was made.
  O["size_in"] = G.SizeIn ? ordered_json(*G.SizeIn) : ordered_json(nullptr);
  O["data_null"] = G.Final.DataNull;
  O["status"] = host::StatusHex(G.Final.Status);
  O["size_out"] = G.Final.SizeOut;
  // Null means no successful read into a buffer; an empty value that was read is an empty string
  // of bytes instead.
  O["data"] = G.Final.Data ? ordered_json(text::HexBytes(*G.Final.Data)) : ordered_json(nullptr);
  if (G.SizeQuery) {
    O["size_query"] = {{"status", host::StatusHex(G.SizeQuery->Status)}, {"size_out", G.SizeQuery->SizeOut}};
  }
  return O;
}

// Until something is tested, Sound holds its default of true. Writing null for untested volumes
// keeps that default from reading as a pass.
ordered_json MainVolumeJson(const MainVolumeCheck &M) {
  ordered_json Main;
  Main["tested"] = M.Tested;
  Main["base"] = M.Tested ? ordered_json(HexText(M.Base, 8)) : ordered_json(nullptr);
  Main["length"] = M.Tested ? ordered_json(HexText(M.Length)) : ordered_json(nullptr);
  Main["sound"] = M.Tested ? ordered_json(M.Sound) : ordered_json(nullptr);
  Main["reason"] = M.Reason;
  Main["address"] = M.Address ? ordered_json(HexText(*M.Address, 8)) : ordered_json(nullptr);
  return Main;
}

ordered_json ValueSourceJson(const ValueSource &V) {
  ordered_json O;
  O["get"] = Utf8(V.Name);
  O["store"] = V.Store ? ordered_json(*V.Store) : ordered_json(nullptr);
  O["store_base"] = V.StoreBase ? ordered_json(HexText(*V.StoreBase, 8)) : ordered_json(nullptr);
  O["record_offset"] = V.RecordOffset ? ordered_json(*V.RecordOffset) : ordered_json(nullptr);
  O["primary_status"] = host::StatusHex(V.PrimaryStatus);
  // Null says the primary's answer was final and the fallback was not asked.
  O["fallback_status"] = V.FallbackStatus ? ordered_json(host::StatusHex(*V.FallbackStatus)) : ordered_json(nullptr);
  // An empty reason becomes null, so tools meet one form of "no reason" for both stores.
  O["primary_reason"] = V.PrimaryReason.empty() ? ordered_json(nullptr) : ordered_json(V.PrimaryReason);
  O["fallback_reason"] =
      V.FallbackReason && !V.FallbackReason->empty() ? ordered_json(*V.FallbackReason) : ordered_json(nullptr);
  return O;
}

// The keys of a report read back from firmware that it could not know, as
// null, and who ran the module.
void NullWhatFirmwareCannotShow(nlohmann::ordered_json &J, const FirmwareSource &Fw) {
  // An ordered object appends new keys at its end. Rebuilding it key by key is what puts "core"
  // right after "arch" and "status_why" right after "status_name".
  nlohmann::ordered_json Out;
  for (auto &[Key, Value] : J.items()) {
    Out[Key] = Value;
    if (Key == "arch") Out["core"] = Fw.Core;
    if (Key == "status_name" && !Fw.StatusWhy.empty()) Out["status_why"] = Fw.StatusWhy;
  }
  // Assigning to a key that exists keeps its place, so the report has the same shape with null in
  // place of the value.
  if (!Fw.StatusKnown) Out["status"] = Out["status_name"] = nullptr;
  if (!Fw.FlashMapKnown) Out["located"]["flash_map"] = Out["located"]["stage"] = nullptr;
  if (!Fw.FileDataKnown) Out["located"]["file_data_base"] = Out["located"]["file_data_size"] = nullptr;
  if (!Fw.BootModeBeforeKnown) Out["boot_mode"]["before"] = nullptr;
  // Null means the calls are not known; an empty array would say that none were made.
  if (!Fw.CallsKnown) Out["calls"] = nullptr;
  J = std::move(Out);
}

}  // namespace

ordered_json ReportJson(const RunReport &R, bool EveryPoolRecord) {
  ordered_json J;
  J["schema"] = text::kJsonSchemaVersion;
  J["arch"] = ArchName(R.Target);
  J["status"] = host::StatusHex(R.Status);
  J["status_name"] = host::StatusName(R.Status);
  J["boot_fv"] = HexText(R.BootFv);
  J["flash_window"] = {{"base", HexText(R.WindowBase, 8)},
                       {"size", R.WindowSize},
                       {"flash_base", HexText(R.FlashBase, 8)},
                       {"image_base", HexText(R.ImageBase, 8)}};
  J["located"] = LocatedJson(R.Found);
  J["boot_mode"] = {{"before", R.BootModeBefore}, {"after", R.BootModeAfter}};
  std::vector<std::size_t> Listed;
  // Has to run before the queries are written, because it fills Listed for AreaAnswerJson.
  J["hobs"] = HobsJson(R.Hobs, EveryPoolRecord, Listed);
  ordered_json Ppis = ordered_json::array();
  for (const PpiRecord &P : R.Ppis) {
    Ppis.push_back({{"guid", guid::FormatGuid(P.Guid)}, {"flags", HexText(P.Flags, 8)}, {"ppi_null", P.PpiNull}});
  }
  J["ppis"] = Ppis;
  J["calls"] = CallsJson(R.Calls, EveryPoolRecord);
  ordered_json Queries = ordered_json::array();
  for (const Answer &Any : R.Answers) {
    const auto *A = std::get_if<AreaAnswer>(&Any);
    Queries.push_back(A ? AreaAnswerJson(*A, Listed) : GetAnswerJson(std::get<GetAnswer>(Any)));
  }
  J["queries"] = Queries;
  ordered_json Problems = ordered_json::array();
  for (const std::string &P : R.HobListProblems) Problems.push_back(P);
  J["hob_list_problems"] = Problems;
  J["main_volume"] = MainVolumeJson(R.MainVolume);
  ordered_json Sources = ordered_json::array();
  for (const ValueSource &V : R.Sources) Sources.push_back(ValueSourceJson(V));
  J["value_sources"] = Sources;
  // Comes last because it overwrites finished keys such as "located" and "calls"; an assignment
  // after it would put an unknown value back.
  if (R.Firmware) NullWhatFirmwareCannotShow(J, *R.Firmware);
  return J;
}

}  // namespace portolan::run
