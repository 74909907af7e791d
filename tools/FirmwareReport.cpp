// SPDX-License-Identifier: Apache-2.0
// Size and stack report of an IA-32 or x64 PEIM, read from the linked image
// alone, so it holds for an image optimised across its objects at the link.
//
// Sizes come from the image's section headers and lld's map (each function's
// bytes). Stack depths come from the image's disassembly (llvm-objdump -d of
// each function's bytes): every path through a function is followed, tracking
// the stack pointer (pushes, sub/add/lea on %esp or %rsp, the frame pointer,
// realignment), and at every direct call or tail jump the callee's own worst
// case is added. The image's machine says which: IA-32 (4-byte pushes, return
// addresses and services-table slots) or x86-64 (8 bytes; the Microsoft x64
// convention's 32-byte home area is part of the caller's frame). Calls through a pointer are calls into the PEI
// Foundation (a services-table slot): the report gives the depth at which they are made, not what the Foundation uses
// below that. It refuses rather than guesses on recursion, a dynamic frame, a jump through a table or a stack-pointer
// change it does not understand.
//
// Usage: portolan_firmware_report --image IMAGE.efi --map IMAGE.map --objdump LLVM-OBJDUMP
//          --root NAME... [--max-stack BYTES] [--all] [--out FILE]
// --max-stack fails (exit 1) when a root's worst case exceeds it; --all lists
// every function, not only the ten largest. Bad input is one line (and the
// usage, for a bad argument) and exit 2.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/RegularFile.h"
#include "image/Pe32Image.h"
#include "text/HexText.h"

namespace {

using portolan::text::HexText;

// Bad input: exit 2.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A stack the report cannot bound, or one over the limit: exit 1.
struct ReportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Instruction {
  std::uint32_t Address = 0;
  std::string Mnemonic;
  std::string Operands;
};

struct Function {
  std::uint32_t Address = 0;       // virtual address, as the disassembly shows it
  std::uint32_t Size = 0;          // bytes up to the next function or the end of its section chunk
  std::vector<std::string> Names;  // short names; several when identical code was folded
  std::vector<Instruction> Code;
  std::string Name() const { return Names.front(); }
};

struct CallSite {
  std::uint32_t Depth = 0;              // bytes below the entry stack pointer when control leaves
  std::optional<std::uint32_t> Target;  // none: through a pointer
  std::string Via;                      // through a pointer: the services table slot it reads, if it is one
};

struct Analysis {
  std::uint32_t OwnDepth = 0;  // deepest point inside the function itself
  std::vector<CallSite> Calls;
};

struct Result {
  std::uint32_t Depth = 0;          // worst case below the entry stack pointer
  std::vector<std::uint32_t> Path;  // functions on the worst path, outermost first
  std::uint32_t ServiceDepth = 0;   // deepest call through a pointer, below the entry stack pointer
  bool HasServiceCalls = false;
  std::set<std::string> Services;  // what those calls read, e.g. "GetHobList"
};

constexpr std::uint64_t kMaxImage = 16u << 20;
constexpr std::uint64_t kMaxMap = 64u << 20;

// EFI_PEI_SERVICES: 24-byte header, then pointer-sized slots in this order.
const char *const kServiceSlots[] = {"InstallPpi",
                                     "ReInstallPpi",
                                     "LocatePpi",
                                     "NotifyPpi",
                                     "GetBootMode",
                                     "SetBootMode",
                                     "GetHobList",
                                     "CreateHob",
                                     "FfsFindNextVolume",
                                     "FfsFindNextFile",
                                     "FfsFindSectionData",
                                     "InstallPeiMemory",
                                     "AllocatePages",
                                     "AllocatePool",
                                     "CopyMem",
                                     "SetMem",
                                     "ReportStatusCode",
                                     "ResetSystem",
                                     "CpuIo",
                                     "PciCfg",
                                     "FfsFindFileByName",
                                     "FfsGetFileInfo",
                                     "FfsGetVolumeInfo",
                                     "RegisterForShadow",
                                     "FindSectionData3",
                                     "FfsGetFileInfo2",
                                     "ResetSystem2",
                                     "FreePages"};

// What the stack walk needs to know of the instruction set, by the image's machine.
struct Isa {
  std::uint32_t Word;  // bytes of a push, a return address, a services-table slot
  std::string Sp, Bp;  // the stack and frame pointers as the disassembly names them
  std::string Suffix;  // of the mnemonics that work on a word: "l" or "q"
  std::string Op(const char *Base) const { return Base + Suffix; }
};
const Isa kIa32{4, "%esp", "%ebp", "l"};
const Isa kX64{8, "%rsp", "%rbp", "q"};

// "*48(%ecx)" or "*96(%rbp)" -> "GetHobList"; anything else -> "pointer *...".
std::string IndirectTarget(const std::string &Operand, const Isa &Set) {
  static const std::regex Slot(R"(^\*(\d+)\(%[er][a-z0-9]{1,2}\)$)");
  std::smatch M;
  if (std::regex_match(Operand, M, Slot)) {
    const unsigned long Offset = std::stoul(M[1]);
    const unsigned long Count = sizeof(kServiceSlots) / sizeof(kServiceSlots[0]);
    if (Offset >= 24 && (Offset - 24) % Set.Word == 0 && (Offset - 24) / Set.Word < Count) {
      return kServiceSlots[(Offset - 24) / Set.Word];
    }
  }
  return "pointer " + Operand;
}

// The function's name in a map line's symbol text, as lld demangles it:
// "_PeimEntry" -> "PeimEntry", "unsigned int __cdecl `anonymous
// namespace'::ReadStoreValue(unsigned __int64, ...)" -> "ReadStoreValue",
// "?FindGuidHob@@YA..." (not demangled) -> "FindGuidHob".
std::string ShortName(std::string Text) {
  if (!Text.empty() && Text[0] == '?') return Text.substr(1, Text.find('@') - 1);
  if (Text.find(' ') == std::string::npos) return !Text.empty() && Text[0] == '_' ? Text.substr(1) : Text;
  if (Text.size() > 6 && Text.compare(Text.size() - 6, 6, " const") == 0) Text.resize(Text.size() - 6);
  // Drop the trailing parameter list, then trailing template arguments.
  auto DropGroup = [&Text](char Open, char Close) {
    if (Text.empty() || Text.back() != Close) return;
    int Depth = 0;
    for (std::size_t I = Text.size(); I-- > 0;) {
      if (Text[I] == Close) Depth++;
      if (Text[I] == Open && --Depth == 0) {
        Text.resize(I);
        return;
      }
    }
  };
  DropGroup('(', ')');
  DropGroup('<', '>');
  // The last component outside template arguments ("operator()" keeps its class).
  std::vector<std::string> Parts{""};
  int Depth = 0;
  for (std::size_t I = 0; I < Text.size(); I++) {
    const char C = Text[I];
    if (C == '<') Depth++;
    if (C == '>') Depth--;
    if (Depth == 0 && C == ':' && I + 1 < Text.size() && Text[I + 1] == ':') {
      Parts.emplace_back();
      I++;
    } else if (Depth == 0 && C == ' ') {
      Parts = {""};
    } else {
      Parts.back() += C;
    }
  }
  std::string Name = Parts.back();
  if (Name == "operator()" && Parts.size() >= 2) Name = Parts[Parts.size() - 2] + "::" + Name;
  return Name;
}

std::string RunCapture(const std::string &Command) {
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) throw InputError("cannot run: " + Command);
  std::string Out;
  char Buffer[65536];
  std::size_t N;
  while ((N = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) Out.append(Buffer, N);
  if (pclose(Pipe) != 0) throw InputError("failed: " + Command);
  return Out;
}

std::string Quote(const std::string &S) {
  std::string Q = "'";
  for (char C : S) Q += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Q + "'";
}

std::vector<std::uint8_t> ReadBounded(const std::string &Path, std::uint64_t Max) {
  const portolan::host::RegularFile File = portolan::host::RegularFile::Open(Path);
  if (File.Size() > Max) {
    throw InputError(Path + ": " + std::to_string(File.Size()) + " bytes, more than the " + std::to_string(Max) +
                     " this report reads");
  }
  return File.ReadAll();
}

std::int64_t Immediate(const std::string &Text) {
  // "$12", "$-4", "$0x1c"
  std::string T = Text;
  if (!T.empty() && T[0] == '$') T = T.substr(1);
  return std::stoll(T, nullptr, 0);
}

std::vector<std::string> SplitOperands(const std::string &Operands) {
  std::vector<std::string> Parts;
  int Depth = 0;
  std::string Cur;
  for (char C : Operands) {
    if (C == '(') Depth++;
    if (C == ')') Depth--;
    if (C == ',' && Depth == 0) {
      Parts.push_back(Cur);
      Cur.clear();
    } else if (C != ' ' && C != '\t') {
      Cur += C;
    }
  }
  if (!Cur.empty()) Parts.push_back(Cur);
  return Parts;
}

// The functions of lld-link's map (/lldmap): code chunks of executable sections
// ("path:(.text)", "path:(.text$mn)") and the symbols at their addresses. Lines
// are "Address Size Align", then the output section at column 24, an input
// chunk at column 32 or a symbol at column 40. The map gives RVAs of the image
// as linked; one whose headers were compacted since has each section lower by
// the same amount, so an address is taken as an offset into its output section.
std::vector<Function> ReadMap(const std::string &Text, const std::string &Path,
                              const portolan::image::Pe32Headers &Image) {
  // Addresses are 32 bits wide here: the PEIMs are linked and run below 4 GiB.
  if (Image.ImageBase + Image.SizeOfImage > 0xFFFFFFFFull) {
    throw InputError(Path + ": the image is based at " + HexText(Image.ImageBase) + ", not below 4 GiB");
  }
  const std::uint32_t ImageBase = static_cast<std::uint32_t>(Image.ImageBase);
  std::uint32_t Shift = 0;  // the image's RVA less the map's, in the current output section
  struct Chunk {
    std::uint32_t Rva, Size;
  };
  std::vector<Chunk> Chunks;
  std::map<std::uint32_t, std::vector<std::string>> Symbols;  // in code chunks, by RVA
  std::istringstream In(Text);
  std::string Line;
  bool InCode = false;
  bool Skipping = false;  // in an output section the image no longer has
  unsigned LineNumber = 0;
  while (std::getline(In, Line)) {
    LineNumber++;
    if (LineNumber == 1) continue;  // the column heads
    if (Line.size() < 25 || Line[8] != ' ' || Line[17] != ' ') {
      throw InputError(Path + ":" + std::to_string(LineNumber) + ": not a line of lld-link's map");
    }
    std::uint32_t Rva, Size;
    try {
      Rva = static_cast<std::uint32_t>(std::stoul(Line.substr(0, 8), nullptr, 16));
      Size = static_cast<std::uint32_t>(std::stoul(Line.substr(9, 8), nullptr, 16));
    } catch (const std::exception &) {
      throw InputError(Path + ":" + std::to_string(LineNumber) + ": no hexadecimal address and size");
    }
    if (Line[24] != ' ') {  // an output section
      const std::string Name = Line.substr(24, Line.find_first_of(" \t", 24) - 24);
      const portolan::image::Pe32Section *Section = Image.SectionNamed(Name);
      // The compaction writes the base relocation table afresh, into the
      // section before its own: lld's .reloc then has no section, and no code.
      Skipping = Section == nullptr && Name == ".reloc";
      if (Skipping) continue;
      if (Section == nullptr) {
        throw InputError(Path + ":" + std::to_string(LineNumber) + ": the image has no section " + Name);
      }
      Shift = Section->VirtualAddress - Rva;
      continue;
    }
    if (Skipping) continue;
    Rva += Shift;
    if (Line.size() > 32 && Line[32] != ' ') {
      const std::string Input = Line.substr(32);
      InCode = Input.find(":(.text") != std::string::npos;
      if (InCode && Size != 0) Chunks.push_back({Rva, Size});
    } else if (InCode && Line.size() > 40) {
      const std::string Name = ShortName(Line.substr(40));
      auto &Names = Symbols[Rva];
      if (std::find(Names.begin(), Names.end(), Name) == Names.end()) Names.push_back(Name);
    }
  }
  std::vector<Function> Functions;
  for (const Chunk &C : Chunks) {
    const std::uint64_t End = static_cast<std::uint64_t>(C.Rva) + C.Size;
    for (auto It = Symbols.lower_bound(C.Rva); It != Symbols.end() && It->first < End; ++It) {
      auto Next = std::next(It);
      const std::uint64_t Stop = Next != Symbols.end() && Next->first < End ? Next->first : End;
      Function F;
      F.Address = ImageBase + It->first;
      F.Size = static_cast<std::uint32_t>(Stop - It->first);
      F.Names = It->second;
      Functions.push_back(std::move(F));
    }
  }
  if (Functions.empty()) throw InputError(Path + ": names no function in a code section");
  return Functions;
}

// The instructions of one function, from llvm-objdump -d of its bytes in the image.
std::vector<Instruction> Disassemble(const std::string &Objdump, const std::string &Image, const Function &F) {
  static const std::regex Insn(R"(^\s+([0-9a-fA-F]+):\s+([a-z][a-z0-9.]*)\s*(.*)$)");
  const std::string Command = Quote(Objdump) + " -d --no-show-raw-insn --start-address=" + HexText(F.Address) +
                              " --stop-address=" + HexText(static_cast<std::uint64_t>(F.Address) + F.Size) + " " +
                              Quote(Image);
  std::vector<Instruction> Code;
  std::istringstream In(RunCapture(Command));
  std::string Line;
  std::smatch M;
  while (std::getline(In, Line)) {
    if (!std::regex_match(Line, M, Insn)) continue;
    Instruction I;
    I.Address = static_cast<std::uint32_t>(std::stoul(M[1], nullptr, 16));
    I.Mnemonic = M[2];
    I.Operands = M[3];
    // "calll 0x401234 <.text+0x...>": the comment goes.
    if (auto Lt = I.Operands.find(" <"); Lt != std::string::npos) I.Operands.resize(Lt);
    if (auto Hash = I.Operands.find(" #"); Hash != std::string::npos) I.Operands.resize(Hash);
    Code.push_back(std::move(I));
  }
  if (Code.empty()) throw InputError(Image + ": no instructions for " + F.Name() + " at " + HexText(F.Address));
  return Code;
}

// Bytes of arguments a function removes itself on return (`retl $N`), by
// address; 0 for cdecl, which EFIAPI is on IA-32, and for the x64 convention.
using CalleePops = std::map<std::uint32_t, std::uint32_t>;

[[noreturn]] void Refuse(const Function &F, const Instruction &I, const std::string &Why) {
  throw ReportError(F.Name() + " at " + HexText(I.Address) + " (" + I.Mnemonic + " " + I.Operands + "): " + Why);
}

// Moves Off, the stack pointer's offset below its value at entry, and EbpOff,
// where %ebp points when it holds a frame pointer (else -1), past I. Any write
// to the stack pointer, in any width: the forms below are the ones
// understood, the rest is refused.
void StepStack(const Function &F, const Instruction &I, const Isa &Set, std::int64_t &Off, std::int64_t &EbpOff) {
  const std::string &Op = I.Mnemonic;
  const std::vector<std::string> Args = SplitOperands(I.Operands);
  static const std::set<std::string> StackPointers = {"%esp", "%rsp", "%sp", "%spl"};
  const bool ToSp = !Args.empty() && StackPointers.count(Args.back()) != 0;
  const bool ToOwnSp = !Args.empty() && Args.back() == Set.Sp;
  const std::int64_t Word = Set.Word;
  if (Op == Set.Op("push") || Op == Set.Op("pushf")) {
    Off += Word;
  } else if (Op == Set.Op("pop") || Op == Set.Op("popf")) {
    Off -= Word;
  } else if ((Op == Set.Op("sub") || Op == Set.Op("add")) && ToOwnSp && Args.size() == 2 && Args[0][0] == '$') {
    Off += (Op == Set.Op("sub") ? 1 : -1) * Immediate(Args[0]);
  } else if (Op == Set.Op("mov") && Args.size() == 2 && Args[0] == Set.Sp && Args[1] == Set.Bp) {
    EbpOff = Off;
  } else if (Op == Set.Op("mov") && ToOwnSp && Args[0] == Set.Bp) {
    if (EbpOff < 0) Refuse(F, I, "frame pointer restored before it was set");
    Off = EbpOff;
  } else if (Op == Set.Op("lea") && ToOwnSp && Args.size() == 2) {
    std::smatch M;
    static const std::regex Mem(R"(^(-?(?:0x[0-9a-fA-F]+|\d+))?\((%[er][sb]p)\)$)");
    if (!std::regex_match(Args[0], M, Mem) || (M[2] != Set.Sp && M[2] != Set.Bp)) {
      Refuse(F, I, "stack pointer change not understood");
    }
    const std::int64_t Disp = M[1].matched ? std::stoll(M[1], nullptr, 0) : 0;
    if (M[2] == Set.Sp) {
      Off -= Disp;
    } else {
      if (EbpOff < 0) Refuse(F, I, "frame pointer used before it was set");
      Off = EbpOff - Disp;
    }
  } else if (Op == Set.Op("and") && ToOwnSp) {
    // Realignment for larger locals: the stack pointer is always a
    // multiple of the word, so at worst alignment - word bytes are skipped.
    Off += -Immediate(Args[0]) - Word;
  } else if (ToSp || Op == "pushal" || Op == "popal" || Op == "enter" || Op == "leave") {
    if (Op == "leave") {
      if (EbpOff < 0) Refuse(F, I, "leave without a frame pointer");
      Off = EbpOff - Word;
    } else {
      Refuse(F, I, "stack pointer change not understood");
    }
  }
  if (Off < 0) Refuse(F, I, "stack pointer above its value at entry");
}

// Follows every path through the function, tracking the stack pointer's
// offset below its value at entry.
Analysis Analyse(const Function &F, const CalleePops &Pops, const std::map<std::uint32_t, std::size_t> &Starts,
                 const Isa &Set) {
  Analysis A;
  std::map<std::uint32_t, std::size_t> Index;
  for (std::size_t I = 0; I < F.Code.size(); I++) Index[F.Code[I].Address] = I;
  std::map<std::size_t, std::int64_t> Seen;
  struct Pending {
    std::size_t Pc;
    std::int64_t Off;     // stack pointer below its value at entry
    std::int64_t EbpOff;  // where %ebp points, when it holds a frame pointer (else -1)
  };
  std::vector<Pending> Work{{0, 0, -1}};
  auto TargetOf = [&](const Instruction &I) -> std::uint32_t {
    std::smatch M;
    static const std::regex Direct(R"(^(0x[0-9a-fA-F]+)$)");
    if (!std::regex_match(I.Operands, M, Direct)) Refuse(F, I, "target not understood");
    return static_cast<std::uint32_t>(std::stoul(M[1], nullptr, 16));
  };
  // A direct call or jump that leaves the function must enter another at its start.
  auto OtherFunction = [&](const Instruction &I, std::uint32_t Target) -> std::uint32_t {
    if (!Starts.count(Target)) Refuse(F, I, "target " + HexText(Target) + " is no function's start");
    return Target;
  };
  auto Inside = [&](std::uint32_t Target) { return Index.count(Target) != 0; };

  while (!Work.empty()) {
    auto [At, Off, EbpOff] = Work.back();
    Work.pop_back();
    for (std::size_t Pc = At; Pc < F.Code.size(); Pc++) {
      auto S = Seen.find(Pc);
      if (S != Seen.end()) {
        if (S->second != Off) Refuse(F, F.Code[Pc], "reached with two stack depths");
        break;
      }
      Seen[Pc] = Off;
      const Instruction &I = F.Code[Pc];
      const std::string &Op = I.Mnemonic;
      const std::int64_t Word = Set.Word;
      A.OwnDepth = std::max<std::uint32_t>(A.OwnDepth, static_cast<std::uint32_t>(Off));
      StepStack(F, I, Set, Off, EbpOff);
      A.OwnDepth = std::max<std::uint32_t>(A.OwnDepth, static_cast<std::uint32_t>(Off));

      const bool Indirect = !I.Operands.empty() && I.Operands[0] == '*';
      if (Op == Set.Op("call")) {
        if (Indirect) {
          A.Calls.push_back({static_cast<std::uint32_t>(Off + Word), std::nullopt, IndirectTarget(I.Operands, Set)});
          continue;
        }
        const std::uint32_t Target = TargetOf(I);
        // A call to its own start is recursion, which the graph refuses.
        if (Inside(Target) && Target != F.Address) Refuse(F, I, "call within the function");
        A.Calls.push_back({static_cast<std::uint32_t>(Off + Word), OtherFunction(I, Target), ""});
        if (auto P = Pops.find(Target); P != Pops.end()) Off -= P->second;
      } else if (Op == "jmp" || Op == Set.Op("jmp") || (Op.size() >= 2 && Op[0] == 'j')) {
        const bool Unconditional = Op == "jmp" || Op == Set.Op("jmp");
        if (Indirect) Refuse(F, I, "jump through a table: its targets are not followed");
        const std::uint32_t Target = TargetOf(I);
        if (Inside(Target)) {  // a jump to the function's own start is a loop too
          Work.push_back({Index.at(Target), Off, EbpOff});
        } else {
          A.Calls.push_back({static_cast<std::uint32_t>(Off), OtherFunction(I, Target), ""});  // a tail jump
        }
        if (Unconditional) break;
      } else if (Op == Set.Op("ret") || Op == "ud2" || Op == "int3" || Op == "hlt") {
        break;
      }
    }
  }
  return A;
}

class Graph {
 public:
  Graph(const std::vector<Function> &Functions, const Isa &Set) : Functions_(Functions), Set_(Set) {
    for (std::size_t I = 0; I < Functions_.size(); I++) {
      Starts_[Functions_[I].Address] = I;
      for (const Instruction &Insn : Functions_[I].Code) {
        if (Insn.Mnemonic == Set_.Op("ret") && !Insn.Operands.empty()) {
          Pops_[Functions_[I].Address] = static_cast<std::uint32_t>(Immediate(Insn.Operands));
        }
      }
    }
  }

  const Function &At(std::uint32_t Address) const { return Functions_[Starts_.at(Address)]; }
  Analysis AnalysisOf(const Function &F) const { return Analyse(F, Pops_, Starts_, Set_); }

  const Result &Of(std::uint32_t Address) {
    if (auto It = Done_.find(Address); It != Done_.end()) return It->second;
    const Function &F = At(Address);
    if (Active_.count(Address)) throw ReportError("recursion through " + F.Name() + ": no bound on the stack");
    Active_.insert(Address);
    const Analysis A = AnalysisOf(F);
    Result R;
    R.Depth = A.OwnDepth;
    R.Path = {Address};
    for (const CallSite &C : A.Calls) {
      if (!C.Target) {
        R.HasServiceCalls = true;
        R.ServiceDepth = std::max(R.ServiceDepth, C.Depth);
        R.Services.insert(C.Via);
        continue;
      }
      const Result &Callee = Of(*C.Target);
      if (Callee.HasServiceCalls) {
        R.HasServiceCalls = true;
        R.ServiceDepth = std::max(R.ServiceDepth, C.Depth + Callee.ServiceDepth);
        R.Services.insert(Callee.Services.begin(), Callee.Services.end());
      }
      if (C.Depth + Callee.Depth > R.Depth) {
        R.Depth = C.Depth + Callee.Depth;
        R.Path = {Address};
        R.Path.insert(R.Path.end(), Callee.Path.begin(), Callee.Path.end());
      }
    }
    Active_.erase(Address);
    return Done_[Address] = R;
  }

 private:
  const std::vector<Function> &Functions_;
  const Isa &Set_;
  std::map<std::uint32_t, std::size_t> Starts_;
  std::map<std::uint32_t, Result> Done_;
  std::set<std::uint32_t> Active_;
  CalleePops Pops_;
};

int Usage(const std::string &Problem) {
  std::fprintf(stderr,
               "portolan_firmware_report: %s\nusage: portolan_firmware_report --image IMAGE --map MAP --objdump "
               "LLVM-OBJDUMP --root NAME... [--max-stack BYTES] [--all] [--out FILE]\n",
               Problem.c_str());
  return 2;
}

// The file's size, its headers and each section, and a base relocation table
// that shares its section where it lies.
void WriteSections(std::ostringstream &Out, const std::string &ImageName, std::size_t FileSize,
                   const portolan::image::Pe32Headers &Headers) {
  Out << ImageName << ": " << FileSize << " bytes in the file (" << HexText(FileSize) << ")\n";
  char Line[160];
  std::snprintf(Line, sizeof(Line), "  %-8s %6u bytes (%s), section alignment %s\n", "headers", Headers.SizeOfHeaders,
                HexText(Headers.SizeOfHeaders).c_str(), HexText(Headers.SectionAlignment).c_str());
  Out << Line;
  for (const auto &S : Headers.Sections) {
    std::snprintf(Line, sizeof(Line), "  %-8s %6u bytes (%s) at RVA %s, %u in the file\n", S.Name.c_str(),
                  S.VirtualSize, HexText(S.VirtualSize).c_str(), HexText(S.VirtualAddress).c_str(), S.SizeOfRawData);
    Out << Line;
  }
  const portolan::image::Pe32DataDirectory Table = Headers.Directory(portolan::image::kPe32DirBaseReloc);
  const portolan::image::Pe32Section *Holder = Headers.SectionAt(Table.VirtualAddress);
  if (Table.Size != 0 && Holder != nullptr && Holder->VirtualAddress != Table.VirtualAddress) {
    std::snprintf(Line, sizeof(Line), "    of which the base relocation table %u bytes (%s) at RVA %s\n", Table.Size,
                  HexText(Table.Size).c_str(), HexText(Table.VirtualAddress).c_str());
    Out << Line;
  }
}

// The functions largest first, with their own and worst-case stack depths;
// unless Verbose, the ten largest and a line for the rest.
void WriteBySize(std::ostringstream &Out, const std::vector<Function> &Functions, Graph &G, bool Verbose) {
  char Line[160];
  std::vector<const Function *> BySize;
  for (const Function &F : Functions) BySize.push_back(&F);
  std::stable_sort(BySize.begin(), BySize.end(),
                   [](const Function *A, const Function *B) { return A->Size > B->Size; });
  std::uint64_t CodeBytes = 0;
  for (const Function &F : Functions) CodeBytes += F.Size;
  Out << "\nFunctions by size: " << CodeBytes << " bytes in " << Functions.size()
      << " functions (bytes from the map; stack: the deepest point\nof the function's own code, worst: its worst case "
         "with what it calls, both below its entry):\n";
  for (const Function *F : BySize) {
    std::string Names = F->Names[0];
    for (std::size_t I = 1; I < F->Names.size(); I++) Names += " = " + F->Names[I];
    std::snprintf(Line, sizeof(Line), "  %6u  %-28s stack %4u  worst %4u\n", F->Size, Names.c_str(),
                  G.AnalysisOf(*F).OwnDepth, G.Of(F->Address).Depth);
    Out << Line;
    if (!Verbose && F == BySize[std::min<std::size_t>(BySize.size(), 10) - 1]) {
      std::uint64_t Rest = 0;
      for (std::size_t I = 10; I < BySize.size(); I++) Rest += BySize[I]->Size;
      if (BySize.size() > 10) {
        std::snprintf(Line, sizeof(Line), "  %6llu  (%zu more; --all lists them)\n",
                      static_cast<unsigned long long>(Rest), BySize.size() - 10);
        Out << Line;
      }
      break;
    }
  }
}

// Each root's worst-case stack depth and the path that takes it, and the
// limit; OverLimit says which root passed it first.
void WriteWorstCase(std::ostringstream &Out, const std::vector<std::string> &Roots,
                    const std::vector<Function> &Functions, Graph &G, const Isa &Set,
                    std::optional<std::uint32_t> MaxStack, std::string &OverLimit) {
  char Line[160];
  Out << "\nWorst-case stack depth, in bytes from the caller's stack pointer at the call (return address "
         "included);\nthe figure in brackets is each function's own deepest point:\n";
  for (const std::string &Root : Roots) {
    std::vector<std::uint32_t> Matches;
    for (const Function &F : Functions) {
      if (std::find(F.Names.begin(), F.Names.end(), Root) != F.Names.end()) Matches.push_back(F.Address);
    }
    if (Matches.size() != 1) {
      throw InputError("root " + Root + " names " + std::to_string(Matches.size()) + " functions, not one");
    }
    const Result &R = G.Of(Matches[0]);
    std::snprintf(Line, sizeof(Line), "  %-16s %5u  via", Root.c_str(), R.Depth + Set.Word);
    Out << Line;
    for (std::size_t I = 0; I < R.Path.size(); I++) {
      const Function &F = G.At(R.Path[I]);
      Out << (I ? " -> " : " ") << F.Name() << " (" << G.AnalysisOf(F).OwnDepth << ")";
    }
    Out << "\n";
    if (R.HasServiceCalls) {
      std::snprintf(Line, sizeof(Line), "  %-16s %5u  deepest call into the PEI Foundation, through", "",
                    R.ServiceDepth + Set.Word);
      Out << Line;
      for (const std::string &S : R.Services) Out << " " << S;
      Out << " (the Foundation's own use comes on top)\n";
    }
    if (MaxStack && R.Depth + Set.Word > *MaxStack && OverLimit.empty()) {
      OverLimit = Root + " needs " + std::to_string(R.Depth + Set.Word) + " bytes of stack, more than the limit of " +
                  std::to_string(*MaxStack);
    }
  }
  if (MaxStack) Out << "  limit            " << *MaxStack << (OverLimit.empty() ? " (held)\n" : " (EXCEEDED)\n");
}

std::string Report(const std::string &ImagePath, const std::string &MapPath, const std::string &Objdump,
                   const std::vector<std::string> &Roots, std::optional<std::uint32_t> MaxStack, bool Verbose,
                   std::string &OverLimit) {
  std::ostringstream Out;
  const portolan::image::Bytes Image = ReadBounded(ImagePath, kMaxImage);
  portolan::image::Pe32Headers Headers;
  try {
    Headers = portolan::image::ParsePe32(Image, ImagePath);
  } catch (const std::exception &E) {
    throw InputError(E.what());
  }
  const std::vector<std::uint8_t> MapBytes = ReadBounded(MapPath, kMaxMap);
  std::vector<Function> Functions = ReadMap(std::string(MapBytes.begin(), MapBytes.end()), MapPath, Headers);
  for (Function &F : Functions) F.Code = Disassemble(Objdump, ImagePath, F);

  WriteSections(Out, ImagePath.substr(ImagePath.find_last_of('/') + 1), Image.size(), Headers);
  if (Headers.Machine != portolan::image::kPe32MachineI386 && Headers.Machine != portolan::image::kPe32MachineX64) {
    throw InputError(ImagePath + ": machine " + HexText(Headers.Machine) + " is neither i386 (0x14C) nor x64 (0x8664)");
  }
  const Isa &Set = Headers.Machine == portolan::image::kPe32MachineX64 ? kX64 : kIa32;
  Graph G(Functions, Set);
  WriteBySize(Out, Functions, G, Verbose);
  WriteWorstCase(Out, Roots, Functions, G, Set, MaxStack, OverLimit);
  return Out.str();
}

}  // namespace

int main(int argc, char **argv) {
  std::string ImagePath, MapPath, Objdump, OutPath;
  std::vector<std::string> Roots;
  std::optional<std::uint32_t> MaxStack;
  bool Verbose = false;
  for (int I = 1; I < argc; I++) {
    const std::string Arg = argv[I];
    if (Arg == "--all") {
      Verbose = true;
      continue;
    }
    if (Arg != "--image" && Arg != "--map" && Arg != "--objdump" && Arg != "--root" && Arg != "--out" &&
        Arg != "--max-stack") {
      return Usage("unknown argument " + Arg);
    }
    if (I + 1 >= argc) return Usage(Arg + " needs a value");
    const std::string Value = argv[++I];
    if (Arg == "--image") ImagePath = Value;
    else if (Arg == "--map") MapPath = Value;
    else if (Arg == "--objdump") Objdump = Value;
    else if (Arg == "--root") Roots.push_back(Value);
    else if (Arg == "--out") OutPath = Value;
    else {
      char *End = nullptr;
      const unsigned long Bytes = std::strtoul(Value.c_str(), &End, 10);
      if (Value.empty() || *End != '\0' || Bytes == 0 || Bytes > 0xFFFFFF) {
        return Usage("--max-stack " + Value + ": give a number of bytes from 1 to 16777215");
      }
      MaxStack = static_cast<std::uint32_t>(Bytes);
    }
  }
  if (ImagePath.empty() || MapPath.empty() || Objdump.empty() || Roots.empty()) {
    return Usage("--image, --map, --objdump and at least one --root are required");
  }

  try {
    std::string OverLimit;
    const std::string Text = Report(ImagePath, MapPath, Objdump, Roots, MaxStack, Verbose, OverLimit);
    std::fputs(Text.c_str(), stdout);
    if (!OverLimit.empty()) throw ReportError(OverLimit);
    if (!OutPath.empty()) {
      std::ofstream File(OutPath, std::ios::trunc);
      File << Text;
      File.close();
      if (!File) {
        std::remove(OutPath.c_str());
        throw InputError(OutPath + ": cannot be written");
      }
    }
  } catch (const ReportError &E) {
    std::fprintf(stderr, "portolan_firmware_report: %s\n", E.what());
    return 1;
  } catch (const std::exception &E) {  // InputError, FileError, an unreadable image
    std::fprintf(stderr, "portolan_firmware_report: %s\n", E.what());
    return 2;
  }
  return 0;
}
