// SPDX-License-Identifier: Apache-2.0
// The run report as a person reads it.
#include <cstring>
#include <sstream>

#include "bytes/LittleEndian.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "run/ReportOut.h"
#include "text/HexText.h"

namespace portolan::run {

using text::HexText;

namespace {

// Unlike the JSON writer's function of the same name, this keeps only ASCII and prints one
// question mark for each other 16-bit unit.
std::string Utf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) Out.push_back(C < 0x80 ? static_cast<char>(C) : '?');
  return Out;
}

// When the name and the hex text are the same string, it is printed once rather than repeated in
// brackets.
std::string StatusText(EFI_STATUS Status) {
  const std::string Name = host::StatusName(Status);
  const std::string Hex = host::StatusHex(Status);
  return Name == Hex ? Hex : Name + " (" + Hex + ")";
}

const char *BootModeName(EFI_BOOT_MODE Mode) {
  switch (Mode) {
    case 0x00:
      return "BOOT_WITH_FULL_CONFIGURATION";
    case 0x01:
      return "BOOT_WITH_MINIMAL_CONFIGURATION";
    case 0x02:
      return "BOOT_ASSUMING_NO_CONFIGURATION_CHANGES";
    case 0x03:
      return "BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS";
    case 0x04:
      return "BOOT_WITH_DEFAULT_SETTINGS";
    case 0x05:
      return "BOOT_ON_S4_RESUME";
    case 0x06:
      return "BOOT_ON_S5_RESUME";
    case 0x07:
      return "BOOT_WITH_MFG_MODE_SETTINGS";
    case 0x10:
      return "BOOT_ON_S2_RESUME";
    case 0x11:
      return "BOOT_ON_S3_RESUME";
    case 0x12:
      return "BOOT_ON_FLASH_UPDATE";
    case 0x20:
      return "BOOT_IN_RECOVERY_MODE";
    default:
      // Null tells BootModeText to print the number alone.
      return nullptr;
  }
}

// Pads the mode to two digits, so mode 0x20 reads "0x20 BOOT_IN_RECOVERY_MODE".
std::string BootModeText(EFI_BOOT_MODE Mode) {
  const char *Name = BootModeName(Mode);
  return HexText(Mode, 2) + (Name ? std::string(" ") + Name : std::string());
}

std::string AreaTypeText(std::uint8_t Type) {
  std::string Text = "type " + HexText(Type, 2);
  if (Type == FLASH_AREA_TYPE_MAIN) Text += " (main firmware area)";
  return Text;
}

// Tries the zero GUID first, then the table of known names, and falls back to the formatted GUID,
// so the result is never empty for an unknown one.
std::string GuidText(const EFI_GUID &G) {
  static const EFI_GUID kZero{};
  if (guid::SameGuid(G, kZero)) return "zero";
  std::string_view Name = guid::KnownGuidName(G);
  return Name.empty() ? guid::FormatGuid(G) : std::string(Name);
}

// Shared by the HOB list and the area answers, so the same entry reads alike in both and can be
// matched by eye.
std::string EntryText(const FLASH_AREA_ENTRY &E) {
  return "base " + HexText(E.Base, 8) + ", length " + HexText(E.Length) + ", attributes " +
         std::to_string(E.Attributes) + ", file system " + GuidText(E.FileSystemGuid);
}

// PI HOB types the module never makes, named for a real core's list.
constexpr std::uint16_t kHobMemoryAllocation = 0x0002;
constexpr std::uint16_t kHobResourceDescriptor = 0x0003;
constexpr std::uint16_t kHobFirmwareVolume = 0x0005;
constexpr std::uint16_t kHobCpu = 0x0006;

// Types whose line needs nothing from the payload return from the switch. Only GUID extensions
// leave it, to be told apart by payload size and name below.
std::string HobText(const HobRecord &H) {
  switch (H.Type) {
    case kHobMemoryAllocation:
      return "memory allocation";
    case kHobResourceDescriptor:
      return "resource descriptor";
    case kHobFirmwareVolume:
      return "firmware volume";
    case kHobCpu:
      return "CPU";
    case EFI_HOB_TYPE_HANDOFF:
      return "handoff table (PHIT)";
    case EFI_HOB_TYPE_MEMORY_POOL:
      // The 8 bytes taken off are the generic HOB header, so a HOB of length 32 is shown as 24
      // bytes of pool.
      return "memory pool, " + std::to_string(H.Length - 8) + " bytes";
    case EFI_HOB_TYPE_END_OF_HOB_LIST:
      return "end of list";
    case EFI_HOB_TYPE_GUID_EXTENSION:
      break;
    default:
      return "HOB type " + HexText(H.Type, 4);
  }
  // RecordFoundation leaves Name empty when the HOB is shorter than the 24-byte GUID header.
  if (!H.Name) return "GUID extension too short for its name";
  const EFI_GUID &Name = *H.Name;
  // The exact payload size selects this layout, and the name only picks the label. The size test
  // also keeps the copy below within the payload.
  if (H.Payload.size() == sizeof(FLASH_AREA_RECORD)) {
    FLASH_AREA_RECORD Rec;
    // Copying into a real record avoids reading a structure through a byte buffer that may not be
    // aligned for it.
    std::memcpy(&Rec, H.Payload.data(), sizeof(Rec));
    const bool MapHob = guid::SameGuid(Name, gFlashMapHobGuid);
    std::string Text = std::string(MapHob ? "flash map HOB" : "area HOB " + GuidText(Name)) + ": " +
                       AreaTypeText(Rec.AreaType) + ", " + EntryText(Rec.Entries[0]);
    Text += ", area type GUID " + GuidText(Rec.AreaTypeGuid);
    // Only Entries[0] is printed, so a count other than 1 is pointed out.
    if (Rec.NumEntries != 1) Text += ", NumEntries " + std::to_string(Rec.NumEntries);
    return Text;
  }
  // Needs both the name and the exact size. A HOB with this name and another size falls through to
  // the general line with its byte count.
  if (guid::SameGuid(Name, gFlashMapFileGuid) && H.Payload.size() == sizeof(FLASH_MAP_FILE_DATA)) {
    FLASH_MAP_FILE_DATA Data;
    std::memcpy(&Data, H.Payload.data(), sizeof(Data));
    return "file-data HOB: base " + HexText(Data.Base, 8) + ", size " + std::to_string(Data.Size) + " bytes";
  }
  return "GUID HOB " + GuidText(Name) + ": " + std::to_string(H.Payload.size()) + " payload bytes";
}

// Prints 16 bytes a line as offset, hex and ASCII, and nothing at all for empty data. The
// substr(2) calls drop the "0x" that HexText puts in front, so the second line starts with "0010".
void HexDump(std::ostringstream &Out, const std::vector<std::uint8_t> &Data, const std::string &Indent) {
  for (std::size_t Line = 0; Line < Data.size(); Line += 16) {
    Out << Indent << HexText(Line, 4).substr(2) << "  ";
    std::string Ascii;
    for (std::size_t I = Line; I < Line + 16; ++I) {
      if (I < Data.size()) {
        Out << HexText(Data[I], 2).substr(2) << ' ';
        Ascii.push_back(Data[I] >= 0x20 && Data[I] < 0x7F ? static_cast<char>(Data[I]) : '.');
      } else {
        // A missing byte takes the same three columns as a printed one, which keeps the ASCII
        // column aligned. The second line of a 20-byte value has 4 bytes and 12 such gaps.
        Out << "   ";
      }
    }
    Out << " |" << Ascii << "|\n";
  }
}

// The value as text when it reads as one: CHAR16 or ASCII, printable, with an
// optional terminating null.
std::string AsText(const std::vector<std::uint8_t> &Data) {
  auto Printable = [](unsigned C) { return C >= 0x20 && C < 0x7F; };
  // CHAR16 is tried first, on even sizes from 4 bytes up. 41 00 42 00 reads as L"AB", while 41 42
  // 43 00 fails at its first unit, 0x4241, and is then read as the ASCII text "ABC".
  if (Data.size() >= 4 && Data.size() % 2 == 0) {
    std::string Text;
    bool Ok = true;
    for (std::size_t I = 0; I < Data.size() && Ok; I += 2) {
      const unsigned C = bytes::ReadLe16(Data, I);
      const bool Last = I + 2 == Data.size();
      // A null ends the text only as the last unit. An earlier one goes on to the Printable test,
      // fails it, and the wide reading is dropped.
      if (C == 0 && Last) break;
      Ok = Printable(C);
      Text.push_back(static_cast<char>(C));
    }
    if (Ok && !Text.empty()) return "L\"" + Text + "\"";
  }
  if (Data.size() >= 2) {
    std::string Text;
    for (std::size_t I = 0; I < Data.size(); ++I) {
      if (Data[I] == 0 && I + 1 == Data.size()) break;
      if (!Printable(Data[I])) return {};
      Text.push_back(static_cast<char>(Data[I]));
    }
    // One printable byte is too weak a sign of text: 41 00 gives no text here, and AsNumber shows
    // it as 65 as u16.
    if (Text.size() >= 2) return "\"" + Text + "\"";
  }
  return {};
}

// Reads only the sizes of the usual integers, low byte first: 01 00 00 00 gives "1 as u32". Other
// sizes return an empty string, which WriteGetAnswer leaves out.
std::string AsNumber(const std::vector<std::uint8_t> &Data) {
  if (Data.size() != 1 && Data.size() != 2 && Data.size() != 4 && Data.size() != 8) return {};
  const std::uint64_t V = bytes::ReadLe(Data, 0, static_cast<unsigned>(Data.size()));
  return std::to_string(V) + " as u" + std::to_string(Data.size() * 8);
}

// Adds the colon only when there is a reason, so callers can append the result without testing it.
std::string Why(const std::string &Reason) { return Reason.empty() ? std::string() : ": " + Reason; }

// Which store answered, and where its record lies.
std::string SourceText(const ValueSource &V) {
  std::ostringstream S;
  // StoreBase is read without a test, so code that sets Store must set StoreBase as well.
  if (V.Store) {
    S << "from the " << *V.Store << " store at " << HexText(*V.StoreBase, 8);
    if (V.RecordOffset) S << ", record at +" << HexText(*V.RecordOffset, 4);
    // A fallback status beside a store that answered means the primary was asked first and did not
    // settle it, so its status and reason are added.
    if (V.FallbackStatus) S << "; the primary answered " << StatusText(V.PrimaryStatus) << Why(V.PrimaryReason);
  } else if (V.FallbackStatus) {
    S << "in neither store: primary " << StatusText(V.PrimaryStatus) << Why(V.PrimaryReason) << "; fallback "
      << StatusText(*V.FallbackStatus) << Why(V.FallbackReason.value_or(""));
  } else {
    // With no store and no fallback status, the search ended at the primary, as when a primary
    // read runs short of pool.
    S << "the primary's " << StatusText(V.PrimaryStatus) << " is final" << Why(V.PrimaryReason);
  }
  return S.str();
}

// Where the flash map and the file data lie, how the search found them.
void WriteFound(std::ostringstream &Out, const RunReport &R, const FirmwareSource *Fw, const std::string &NotShown) {
  Out << "flash map    ";
  // Fw is null for a run under the emulated Foundation, where all values are known. The flag has
  // to be tested first, because an empty FlashMap would otherwise be printed as not found.
  if (Fw && !Fw->FlashMapKnown) {
    Out << NotShown << "\n";
  } else if (!R.Found.FlashMap) {
    Out << "not found by any stage\n";
  } else {
    Out << HexText(*R.Found.FlashMap, 8) << ", found ";
    switch (R.Found.FoundBy) {
      case Stage::FixedVolume:
        Out << "in the fixed volume at " << HexText(R.Found.Volume, 8);
        break;
      case Stage::VolumeBelowBoot:
        Out << "in the volume at " << HexText(R.Found.Volume, 8) << " below the boot volume";
        break;
      default:
        Out << "by the raw scan";
        break;
    }
    Out << "\n";
  }
  Out << "file data    ";
  if (Fw && !Fw->FileDataKnown) {
    // Base and size both 0 are the starting values of Located and stand for no file data.
    Out << NotShown << "\n";
  } else if (R.Found.FileDataBase == 0 && R.Found.FileDataSize == 0) {
    Out << "none (no walk met the flash-map file)\n";
  } else {
    Out << HexText(R.Found.FileDataBase, 8) << ", " << R.Found.FileDataSize << " bytes\n";
  }
}

// The lines above the lists: the image, its window, what the entry found and did.
void WriteSummary(std::ostringstream &Out, const RunReport &R, const FirmwareSource *Fw, const std::string &NotShown) {
  // The image ends at 4 GiB, so its base gives its size: 0xFF000000 yields 0x1000000 bytes,
  // printed as 16384 KiB. The constant is 64 bits wide because 4 GiB does not fit in 32.
  const std::uint64_t ImageSize = 0x100000000ULL - R.ImageBase;
  Out << "image        " << R.ImageName << ", " << ImageSize / 1024 << " KiB at " << HexText(R.ImageBase, 8) << "\n";
  Out << "window       " << HexText(R.WindowBase, 8) << "-0xFFFFFFFF, " << R.WindowSize / 1024 << " KiB (flash base "
      << HexText(R.FlashBase, 8) << (R.WindowBase > R.ImageBase ? "; the image's lower part is not read" : "") << ")\n";
  Out << "target       " << (R.Target == Arch::X64 ? "x64 (portolan-x64.efi's" : "IA-32 (portolan.efi's")
      << " pool requests)\n";
  if (Fw) Out << "ran under    " << Fw->Core << "\n";
  // A firmware report is labelled first, so BootFvGiven matters only for emulated runs.
  Out << "boot volume  " << HexText(R.BootFv, 8)
      << (Fw              ? " (its FfsFindNextVolume)"
          : R.BootFvGiven ? " (--boot-fv)"
                          : " (found in the image)")
      << "\n";
  WriteFound(Out, R, Fw, NotShown);
  Out << "main volume  ";
  if (R.MainVolume.Tested) {
    // A sound volume gets no verdict word; the Reason that ends the line says why it passed. For
    // an untested one the same Reason tells why nothing was tested.
    Out << HexText(R.MainVolume.Base, 8) << " + " << HexText(R.MainVolume.Length) << ": "
        << (R.MainVolume.Sound ? "" : "damaged, recovery: ");
  } else {
    Out << "not tested: ";
  }
  Out << R.MainVolume.Reason << "\n";
  Out << "entry        ";
  if (Fw && !Fw->StatusKnown) {
    Out << "not known: " << Fw->StatusWhy << "\n";
  } else {
    Out << StatusText(R.Status) << (Fw && !Fw->StatusWhy.empty() ? ": " + Fw->StatusWhy : std::string()) << "\n";
  }
  Out << "boot mode    ";
  // Tested before the comparison below, which would otherwise compare with a BootModeBefore that
  // was never known and could claim a change.
  if (Fw && !Fw->BootModeBeforeKnown) {
    Out << BootModeText(R.BootModeAfter) << " after the entry (before it: " << NotShown << ")\n";
  } else if (R.BootModeAfter != R.BootModeBefore) {
    Out << BootModeText(R.BootModeBefore) << " -> " << BootModeText(R.BootModeAfter) << "\n";
  } else {
    Out << BootModeText(R.BootModeBefore) << ", unchanged\n";
  }
}

void WriteHobs(std::ostringstream &Out, const RunReport &R) {
  Out << "\nHOBs (" << R.Hobs.size() << "):\n";
  for (std::size_t I = 0; I < R.Hobs.size(); ++I) {
    // Pool allocations come in runs of many small HOBs: one line per run.
    std::size_t Last = I;
    std::size_t PoolBytes = 0;
    while (Last < R.Hobs.size() && R.Hobs[Last].Type == EFI_HOB_TYPE_MEMORY_POOL) {
      PoolBytes += R.Hobs[Last].Length - sizeof(EFI_HOB_GENERIC_HEADER);
      ++Last;
    }
    // A single pool HOB is not folded and gets its own line from HobText. The printed numbers are
    // positions in R.Hobs, so "in HOB [n]" in an area answer can be looked up here directly.
    if (Last > I + 1) {
      Out << "  [" << I << "-" << Last - 1 << "] " << Last - I << " memory pool HOBs, " << PoolBytes
          << " bytes of pool\n";
      I = Last - 1;
      continue;
    }
    Out << "  [" << I << "] " << HobText(R.Hobs[I]) << "  (length " << R.Hobs[I].Length << ")\n";
  }
  for (const std::string &P : R.HobListProblems) Out << "  problem: " << P << "\n";
}

void WriteAreaAnswer(std::ostringstream &Out, const AreaAnswer &A) {
  Out << "  FindAreaEntries(" << HexText(A.AreaType, 2) << (A.NullNumEntries ? ", null NumEntries" : "")
      << (A.NullEntries ? ", null Entries" : "") << "): ";
  // Without the PPI no call was made, so the status shown is that of the lookup and the remaining
  // fields hold nothing to print.
  if (!A.PpiLocated) {
    Out << "flash map PPI not installed (" << StatusText(A.Status) << ")\n";
    return;
  }
  Out << StatusText(A.Status);
  // Printed only if the service wrote the count, so "0 entries" is a real answer and no count
  // means the value was left alone.
  if (A.NumEntries) Out << ", " << *A.NumEntries << " entr" << (*A.NumEntries == 1 ? "y" : "ies");
  if (A.HobIndex) Out << " in HOB [" << *A.HobIndex << "]";
  if (A.Entry) Out << ": " << EntryText(*A.Entry);
  if (A.EntriesOutsideHobs) Out << ", *Entries points outside every HOB";
  Out << "\n";
}

// Source: the store that answered, when the PPI was there to ask.
void WriteGetAnswer(std::ostringstream &Out, const GetAnswer &G, const ValueSource *Source) {
  Out << "  GetConfigValue(\"" << Utf8(G.Name) << "\"";
  // The size appears only if the query fixed one, which tells a single call from the form that
  // asks for the size first.
  if (G.SizeIn) Out << ", size " << *G.SizeIn << (G.Final.DataNull ? ", null buffer" : "");
  Out << "): ";
  if (!G.PpiLocated) {
    Out << "configuration PPI not installed (" << StatusText(G.Final.Status) << ")\n";
    return;
  }
  if (G.SizeQuery && G.SizeQuery->Status == EFI_BUFFER_TOO_SMALL) {
    Out << "size query " << G.SizeQuery->SizeOut << " bytes, read ";
  }
  Out << StatusText(G.Final.Status);
  // With these two statuses the size means something: the bytes read, or the bytes a buffer would
  // need. For others it is left out.
  if (G.Final.Status == EFI_SUCCESS || G.Final.Status == EFI_BUFFER_TOO_SMALL) {
    Out << ", " << G.Final.SizeOut << " bytes";
  }
  if (Source) Out << "  [" << SourceText(*Source) << "]";
  if (G.Final.Data) {
    // Both readings are offered because the bytes alone do not settle the type. 41 00 42 00 prints
    // as L"AB", 4325441 as u32, followed by the hex dump.
    const std::string Text = AsText(*G.Final.Data);
    const std::string Number = AsNumber(*G.Final.Data);
    if (!Text.empty()) Out << ": " << Text;
    if (!Number.empty()) Out << (Text.empty() ? ": " : ", ") << Number;
    Out << "\n";
    HexDump(Out, *G.Final.Data, "      ");
  } else {
    Out << "\n";
  }
}

void WriteQueries(std::ostringstream &Out, const RunReport &R) {
  if (!R.Answers.empty()) Out << "\nQueries:\n";
  // Advances only for a get whose PPI was located, the rule RunImage follows when it fills
  // Sources. For an area query followed by two located gets, the gets take sources 0 and 1. If
  // Sources is shorter, the remaining gets print without one.
  std::size_t NextSource = 0;
  for (const Answer &Any : R.Answers) {
    if (const auto *A = std::get_if<AreaAnswer>(&Any)) {
      WriteAreaAnswer(Out, *A);
      continue;
    }
    const auto &G = std::get<GetAnswer>(Any);
    // Sources has one entry per get whose PPI was located, in order.
    const ValueSource *Source = G.PpiLocated && NextSource < R.Sources.size() ? &R.Sources[NextSource++] : nullptr;
    WriteGetAnswer(Out, G, Source);
  }
}

void WriteCalls(std::ostringstream &Out, const RunReport &R, bool EveryPoolRecord) {
  Out << "\nService calls (" << R.Calls.size() << "):\n";
  for (std::size_t I = 0; I < R.Calls.size(); ++I) {
    const CallLogEntry &C = R.Calls[I];
    std::size_t Last = I;
    while (!EveryPoolRecord && C.Which == host::Service::AllocatePool && Last + 1 < R.Calls.size() &&
           R.Calls[Last + 1].Which == C.Which && R.Calls[Last + 1].Status == C.Status) {
      ++Last;
    }
    if (Last > I) {
      // A folded line drops the arguments, since they can differ from call to call. A change of
      // status ends the run, so a failed allocation among successful ones stays visible.
      Out << "  " << host::ServiceName(C.Which) << " x" << Last - I + 1 << " -> " << StatusText(C.Status) << "\n";
      I = Last;
      continue;
    }
    Out << "  " << host::ServiceName(C.Which) << "(" << C.Args << ") -> " << StatusText(C.Status) << "\n";
  }
}

}  // namespace

std::string ReportText(const RunReport &R, bool WithCalls, bool EveryPoolRecord) {
  std::ostringstream Out;
  // This pointer is passed down to the summary writers as the switch between an emulated run and a
  // report read back from firmware.
  const FirmwareSource *Fw = R.Firmware ? &*R.Firmware : nullptr;
  const std::string NotShown = Fw ? "not shown by " + Fw->Core : std::string();
  WriteSummary(Out, R, Fw, NotShown);
  WriteHobs(Out, R);
  Out << "\nPPIs installed (" << R.Ppis.size() << "):\n";
  for (const PpiRecord &P : R.Ppis) {
    Out << "  " << GuidText(P.Guid) << ", flags " << HexText(P.Flags, 8) << (P.PpiNull ? ", no interface" : "") << "\n";
  }
  WriteQueries(Out, R);
  // A missing call log is stated only when calls were asked for. Falling through to WriteCalls
  // would print a count of the empty list as if no service had been called.
  if (WithCalls && Fw && !Fw->CallsKnown) {
    Out << "\nService calls: " << NotShown << " (a real core keeps no record of them)\n";
  } else if (WithCalls) {
    WriteCalls(Out, R, EveryPoolRecord);
  }
  return Out.str();
}

}  // namespace portolan::run
