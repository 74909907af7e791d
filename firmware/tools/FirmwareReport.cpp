// Size and stack report of the IA-32 PEIM.
//
// Sizes come from the image's section headers. Stack depths combine clang's
// per-function frame sizes (-fstack-usage, the .su file beside each object)
// with the call graph and the stack pointer movements read from the objects'
// disassembly (llvm-objdump -d -r): argument pushes, return addresses, direct
// calls and tail jumps. Calls through a pointer (the PEI services table) leave
// the module: the report gives the depth at which they are made, not what the
// PEI Foundation uses below that.
//
// Usage: portolan_firmware_report --image portolan.efi --objdump LLVM-OBJDUMP
//          --root NAME... [--all] [--out FILE] -- OBJECT.obj...
// --all adds a line for every function.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/Pe32Image.h"

namespace {

// Thrown by the helpers below for bad input or code they cannot bound; main prints the text as one
// line and exits 1, so no partial report is written.
struct ReportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One disassembled instruction in AT&T syntax, so the destination is the last operand. A direct
// jump with an empty Target stays inside the function; one with a Target leaves it.
struct Instruction {
  std::uint32_t Address = 0;
  std::string Mnemonic;
  std::string Operands;
  std::string Target;  // symbol of a REL32 relocation inside the instruction
};

// Built in two steps: ReadDisassembly fills the symbol, object and code, then main adds the frame
// from the .su files.
struct Function {
  std::string Symbol;  // as in the object, e.g. "_PeimEntry", "?FindGuidHob@@YA..."
  std::string Object;
  std::vector<Instruction> Code;
  // Stays empty when no .su line names the function; Graph::Of and the printed report then count
  // it as 0.
  std::optional<std::uint32_t> Frame;  // clang's stack size
  std::string FrameKind;               // "static", "dynamic", ...
};

// A point where control leaves the function. For a call, Depth includes the 4-byte return address
// the call pushes; for a tail jump it does not, because the target returns through the address
// already on the stack. Adding the target's own depth to Depth is therefore right in both cases.
struct CallSite {
  std::uint32_t Address = 0;
  std::uint32_t Depth = 0;  // bytes below the entry stack pointer when control leaves
  std::string Target;       // empty: through a pointer
  bool TailJump = false;
  std::string Via;  // through a pointer: the services table slot it reads, if it is one
};

// What Analyse learns from one function alone; Graph::Of combines these along the calls.
struct Analysis {
  std::uint32_t OwnDepth = 0;  // deepest point inside the function itself
  std::vector<CallSite> Calls;
};

// Bytes of arguments a function removes itself on return (`retl $N`); 0 for
// cdecl, which EFIAPI is on IA-32.
using CalleePops = std::map<std::string, std::uint32_t>;

// The combined answer for a function and all it calls directly. Both depths start below the
// function's own return address, so main adds 4 to get the figure from the caller's side.
struct Result {
  std::uint32_t Depth = 0;         // worst case below the entry stack pointer
  std::vector<std::string> Path;   // functions on the worst path, outermost first
  std::uint32_t ServiceDepth = 0;  // deepest call through a pointer, below the entry stack pointer
  bool HasServiceCalls = false;
  std::set<std::string> Services;  // what those calls read, e.g. "GetHobList"
};

// EFI_PEI_SERVICES on IA-32: 24-byte header, then 4-byte slots in this order.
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

// "*48(%ecx)" -> "GetHobList"; anything else -> "pointer *...".
std::string IndirectTarget(const std::string &Operand) {
  // A service call reads its slot at a fixed offset from the table: for "*48(%ecx)", (48 - 24) / 4
  // = 6, which is GetHobList. Offsets inside the header, between slots or past the last slot (132)
  // fall through to the generic text, as does an operand with no displacement.
  static const std::regex Slot(R"(^\*(\d+)\(%e[a-z]{2}\)$)");
  std::smatch M;
  if (std::regex_match(Operand, M, Slot)) {
    const unsigned long Offset = std::stoul(M[1]);
    const unsigned long Count = sizeof(kServiceSlots) / sizeof(kServiceSlots[0]);
    if (Offset >= 24 && (Offset - 24) % 4 == 0 && (Offset - 24) / 4 < Count) return kServiceSlots[(Offset - 24) / 4];
  }
  return "pointer " + Operand;
}

std::string Hex(std::uint64_t V) {
  char T[24];
  std::snprintf(T, sizeof(T), "0x%llX", static_cast<unsigned long long>(V));
  return T;
}

// "?FindGuidHob@@YA..." -> "FindGuidHob", "_PeimEntry" -> "PeimEntry".
std::string ShortName(const std::string &Symbol) {
  // For "?FindGuidHob@@YA..." the first '@' is at index 12, so 11 characters are taken from index
  // 1. Overloads come out with the same short name, which is why main checks that a root matches a
  // single symbol.
  if (!Symbol.empty() && Symbol[0] == '?') return Symbol.substr(1, Symbol.find('@') - 1);
  if (!Symbol.empty() && Symbol[0] == '_') return Symbol.substr(1);
  return Symbol;
}

// The name -fstack-usage writes: the symbol without the C decoration.
std::string StackUsageName(const std::string &Symbol) {
  // C++ symbols, which begin with '?', are looked up in their full decorated form; only a leading
  // underscore is dropped, so "_PeimEntry" becomes "PeimEntry".
  return !Symbol.empty() && Symbol[0] == '_' ? Symbol.substr(1) : Symbol;
}

// Runs Command through the shell and returns its standard output. File names in it must already
// have gone through Quote.
std::string RunCapture(const std::string &Command) {
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) throw ReportError("cannot run: " + Command);
  std::string Out;
  char Buffer[65536];
  std::size_t N;
  while ((N = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) Out.append(Buffer, N);
  // A non-zero exit discards what was read: a partial disassembly would leave out functions and
  // give depths that are too small.
  if (pclose(Pipe) != 0) throw ReportError("failed: " + Command);
  return Out;
}

// Wraps S in single quotes for the shell. A quote inside closes the string, adds an escaped quote
// and opens it again: a'b becomes 'a'\''b'.
std::string Quote(const std::string &S) {
  std::string Q = "'";
  for (char C : S) Q += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Q + "'";
}

std::int64_t Immediate(const std::string &Text) {
  // "$12", "$-4", "$0x1c"
  std::string T = Text;
  if (!T.empty() && T[0] == '$') T = T.substr(1);
  // Base 0 lets the prefix choose the radix, so "$0x1c" gives 28 and "$-4" gives -4. Text that is
  // no number throws a standard exception, which main reports like the others.
  return std::stoll(T, nullptr, 0);
}

// Splits at commas outside parentheses, since a memory operand has commas of its own:
// "8(%esp,%eax,4), %ecx" gives "8(%esp,%eax,4)" and "%ecx". Blanks are dropped, so the parts can
// be compared as exact text.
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

// Parses llvm-objdump -d -r output into functions.
void ReadDisassembly(const std::string &Text, std::map<std::string, Function> &Functions) {
  // The four kinds of line that matter: the object's name, a function's heading, an instruction
  // and a relocation. Other lines are ignored.
  static const std::regex FileLine(R"(^(\S+):\s+file format)");
  static const std::regex Header(R"(^[0-9a-fA-F]+ <(.+)>:$)");
  static const std::regex Insn(R"(^\s+([0-9a-fA-F]+):\s+([a-z][a-z0-9.]*)\s*(.*)$)");
  static const std::regex Reloc(R"(^\s+([0-9a-fA-F]+):\s+IMAGE_REL_I386_(\w+)\s+(\S+))");
  std::istringstream In(Text);
  std::string Line, Object;
  Function *Current = nullptr;
  std::smatch M;
  while (std::getline(In, Line)) {
    if (std::regex_search(Line, M, FileLine)) {
      Object = M[1];
      // No function is open until the next heading, so nothing from the new object is added to the
      // last function of the one before.
      Current = nullptr;
    } else if (std::regex_match(Line, M, Header)) {
      const std::string Symbol = M[1];
      // Elements of a std::map do not move when others are inserted, so Current stays valid while
      // the map grows. For a symbol already present it becomes null, which skips the whole body of
      // the repeated copy.
      auto [It, Fresh] = Functions.try_emplace(Symbol);
      // COMDAT copies of an inline function appear in several objects: keep one.
      Current = Fresh ? &It->second : nullptr;
      if (Current != nullptr) {
        Current->Symbol = Symbol;
        Current->Object = Object;
      }
    } else if (Current != nullptr && std::regex_match(Line, M, Reloc)) {
      // objdump prints a relocation below the instruction it patches, so it belongs to the last
      // one stored. Only REL32 names a call or jump target; other types, such as absolute data
      // addresses, are passed over.
      if (M[2] == "REL32" && !Current->Code.empty()) Current->Code.back().Target = M[3];
    } else if (Current != nullptr && std::regex_match(Line, M, Insn)) {
      Instruction I;
      I.Address = static_cast<std::uint32_t>(std::stoul(M[1], nullptr, 16));
      I.Mnemonic = M[2];
      I.Operands = M[3];
      Current->Code.push_back(std::move(I));
    }
  }
}

// Adds one object's frame sizes to Frames, keyed by the name clang writes. A name found in several
// objects keeps the entry read last.
void ReadStackUsage(const std::string &Path, std::map<std::string, std::pair<std::uint32_t, std::string>> &Frames) {
  std::ifstream In(Path);
  if (!In) throw ReportError(Path + ": missing (objects must be compiled with -fstack-usage)");
  std::string Line;
  while (std::getline(In, Line)) {
    // "file.cpp:42:?Name@@YA...\t8\tstatic"
    const std::size_t Tab = Line.find('\t');
    const std::size_t Tab2 = Line.find('\t', Tab + 1);
    // Both tabs are needed to cut out the size; a line without them is no frame record.
    if (Tab == std::string::npos || Tab2 == std::string::npos) continue;
    const std::string Where = Line.substr(0, Tab);
    // The name follows the last colon, so the line number and any colon in the path before it do
    // no harm.
    const std::string Name = Where.substr(Where.rfind(':') + 1);
    const auto Size = static_cast<std::uint32_t>(std::stoul(Line.substr(Tab + 1, Tab2 - Tab - 1)));
    // Keeps the size with its qualifier, which main needs in order to refuse frames that are not
    // static.
    Frames[Name] = {Size, Line.substr(Tab2 + 1)};
  }
}

// Follows every path through the function, tracking the stack pointer's
// offset below its value at entry.
Analysis Analyse(const Function &F, const CalleePops &Pops) {
  Analysis A;
  // Branch operands give addresses while the walk moves by position in Code; this maps the one to
  // the other.
  std::map<std::uint32_t, std::size_t> Index;
  for (std::size_t I = 0; I < F.Code.size(); I++) Index[F.Code[I].Address] = I;
  // The depth at which each instruction was first reached. It ends the walk at loops and joins,
  // and checks that all ways to an instruction agree on the depth.
  std::map<std::size_t, std::int64_t> Seen;
  struct Pending {
    std::size_t Pc;
    std::int64_t Off;     // stack pointer below its value at entry
    std::int64_t EbpOff;  // where %ebp points, when it holds a frame pointer (else -1)
  };
  // Branch targets still to be walked, beginning with the first instruction, at depth 0 and with
  // no frame pointer.
  std::vector<Pending> Work{{0, 0, -1}};
  auto Fail = [&](const Instruction &I, const std::string &Why) -> void {
    throw ReportError(ShortName(F.Symbol) + " at " + Hex(I.Address) + " (" + I.Mnemonic + " " + I.Operands +
                      "): " + Why);
  };
  // Turns a branch operand, which starts with the target's address, into a position in Code. A
  // target that is not an instruction of this function is an error, since the stack used there
  // would go uncounted.
  auto Branch = [&](const Instruction &I) -> std::optional<std::size_t> {
    std::smatch M;
    static const std::regex Local(R"(^(0x[0-9a-fA-F]+)\b)");
    if (!std::regex_search(I.Operands, M, Local)) Fail(I, "branch target not understood");
    auto It = Index.find(static_cast<std::uint32_t>(std::stoul(M[1], nullptr, 16)));
    if (It == Index.end()) Fail(I, "branch target outside the function");
    return It->second;
  };

  while (!Work.empty()) {
    auto [At, Off, EbpOff] = Work.back();
    Work.pop_back();
    for (std::size_t Pc = At; Pc < F.Code.size(); Pc++) {
      auto S = Seen.find(Pc);
      if (S != Seen.end()) {
        // Code after a join can have only one stack depth. Two different values mean a stack
        // change was misread or the depth varies at run time, for example a push inside a loop, so
        // no figure would hold.
        if (S->second != Off) Fail(F.Code[Pc], "reached with two stack depths");
        break;
      }
      Seen[Pc] = Off;
      const Instruction &I = F.Code[Pc];
      const std::string &Op = I.Mnemonic;
      const std::vector<std::string> Args = SplitOperands(I.Operands);
      const bool ToEsp = !Args.empty() && Args.back() == "%esp";
      // Taken before the instruction as well as after it, so that a depth set by a callee's
      // argument removal or carried in by a branch is also seen.
      A.OwnDepth = std::max<std::uint32_t>(A.OwnDepth, static_cast<std::uint32_t>(Off));

      if (Op == "pushl" || Op == "pushfl") {
        Off += 4;
      } else if (Op == "popl" || Op == "popfl") {
        Off -= 4;
      } else if ((Op == "subl" || Op == "addl") && ToEsp && Args.size() == 2 && Args[0][0] == '$') {
        // Off grows downwards: "subl $12, %esp" adds 12, "addl $12, %esp" takes 12 away, and "addl
        // $-4, %esp" adds 4.
        Off += (Op == "subl" ? 1 : -1) * Immediate(Args[0]);
      } else if (Op == "movl" && Args.size() == 2 && Args[0] == "%esp" && Args[1] == "%ebp") {
        // Remembers the depth %ebp stands for, so that later instructions which restore the stack
        // pointer from it can be followed.
        EbpOff = Off;
      } else if (Op == "movl" && ToEsp && Args[0] == "%ebp") {
        if (EbpOff < 0) Fail(I, "frame pointer restored before it was set");
        Off = EbpOff;
      } else if (Op == "leal" && ToEsp && Args.size() == 2) {
        std::smatch M;
        static const std::regex Mem(R"(^(-?(?:0x[0-9a-fA-F]+|\d+))?\((%e[sb]p)\)$)");
        if (!std::regex_match(Args[0], M, Mem)) Fail(I, "stack pointer change not understood");
        // A lower address is a greater depth, so the displacement is subtracted. With %ebp at
        // depth 4, "leal -8(%ebp), %esp" gives 4 + 8 = 12; "leal 16(%esp), %esp" takes 16 away.
        const std::int64_t Disp = M[1].matched ? std::stoll(M[1], nullptr, 0) : 0;
        if (M[2] == "%esp") {
          Off -= Disp;
        } else {
          if (EbpOff < 0) Fail(I, "frame pointer used before it was set");
          Off = EbpOff - Disp;
        }
      } else if (Op == "andl" && ToEsp) {
        // Realignment for 8-byte locals: the stack pointer is always a multiple
        // of 4 on IA-32, so at worst alignment - 4 bytes are skipped.
        Off += -Immediate(Args[0]) - 4;
      } else if (ToEsp || Op == "pushal" || Op == "popal" || Op == "enter" || Op == "leave") {
        if (Op == "leave") {
          if (EbpOff < 0) Fail(I, "leave without a frame pointer");
          // leave copies %ebp to the stack pointer and then pops the saved %ebp. After the usual
          // "pushl %ebp; movl %esp, %ebp", EbpOff is 4 and the depth returns to 0.
          Off = EbpOff - 4;
        } else {
          // Stops instead of guessing: one unfollowed change to the stack pointer would make all
          // later depths wrong.
          Fail(I, "stack pointer change not understood");
        }
      }
      // A negative depth would mean the function had released its own return address, so the
      // tracking has gone wrong.
      if (Off < 0) Fail(I, "stack pointer above its value at entry");
      A.OwnDepth = std::max<std::uint32_t>(A.OwnDepth, static_cast<std::uint32_t>(Off));

      if (Op == "calll") {
        const bool Indirect = !I.Operands.empty() && I.Operands[0] == '*';
        // A direct call needs its relocation to name the callee; without one there is no function
        // whose depth could be added.
        if (!Indirect && I.Target.empty()) Fail(I, "call within the function");
        // The 4 is the return address pushed by the call. With 20 bytes in use, the callee's entry
        // is at depth 24.
        A.Calls.push_back({I.Address, static_cast<std::uint32_t>(Off + 4), Indirect ? "" : I.Target, false,
                           Indirect ? IndirectTarget(I.Operands) : ""});
        // A callee ending in "retl $8" removes 8 bytes of arguments itself, so the depth after the
        // call is 8 less. For cdecl callees there is no entry, and the caller's own addl or popl
        // is followed instead.
        if (auto P = Pops.find(I.Target); !Indirect && P != Pops.end()) Off -= P->second;
      } else if (Op == "jmp" || Op == "jmpl") {
        if (!I.Target.empty()) {
          // A jump to another symbol is a tail call: nothing is pushed, so its depth is Off
          // without the extra 4.
          A.Calls.push_back({I.Address, static_cast<std::uint32_t>(Off), I.Target, true, ""});
        } else if (!I.Operands.empty() && I.Operands[0] == '*') {
          Fail(I, "jump through a table: its targets are not followed");
        } else {
          Work.push_back({*Branch(I), Off, EbpOff});
        }
        // Nothing falls through an unconditional jump, so this path ends; a local target was
        // queued above.
        break;
      } else if (Op.size() >= 2 && Op[0] == 'j') {
        // A conditional jump goes both ways: the target is queued with the present state, and the
        // loop continues with the next instruction.
        Work.push_back({*Branch(I), Off, EbpOff});
      } else if (Op == "retl") {
        break;
      } else if (Op == "ud2" || Op == "int3" || Op == "hlt") {
        // Execution does not go on past these, so the bytes after them are walked only if a branch
        // leads there.
        break;
      }
    }
  }
  return A;
}

// Computes worst-case depths over the call graph, each function once. It keeps a reference to the
// functions, so the map must outlive it, and their code and frames must be complete before the
// first call to Of.
class Graph {
 public:
  explicit Graph(std::map<std::string, Function> &Functions) : Functions_(Functions) {
    for (const auto &[Symbol, F] : Functions_) {
      for (const Instruction &I : F.Code) {
        // Collected for all functions up front, because analysing a caller needs the callee's
        // argument removal whichever of them is visited first. A plain retl leaves no entry.
        if (I.Mnemonic == "retl" && !I.Operands.empty()) {
          Pops_[Symbol] = static_cast<std::uint32_t>(Immediate(I.Operands));
        }
      }
    }
  }

  // Repeats the walk for the --all listing, since Result keeps only the combined depth and not the
  // function's own.
  Analysis AnalysisOf(const Function &F) const { return Analyse(F, Pops_); }

  // Depth-first: the callees' results are finished before the caller's. The returned reference
  // stays valid for the life of the Graph, as results sit in a std::map and none is erased.
  const Result &Of(const std::string &Symbol) {
    if (auto It = Done_.find(Symbol); It != Done_.end()) return It->second;
    // Active_ holds the functions on the current chain of calls. Meeting one again means a cycle,
    // whose depth has no limit that can be read from the code.
    if (Active_.count(Symbol)) throw ReportError("recursion through " + ShortName(Symbol) + ": no bound on the stack");
    auto F = Functions_.find(Symbol);
    // The depth of an unknown callee cannot be taken as 0 without understating the result, so all
    // the callees' objects have to be given on the command line.
    if (F == Functions_.end()) throw ReportError("call to " + Symbol + ", which no object defines");
    Active_.insert(Symbol);
    const Analysis A = Analyse(F->second, Pops_);
    Result R;
    const std::uint32_t Frame = F->second.Frame.value_or(0);
    // The walk must meet at least the frame clang reserved; less means it missed a stack change.
    if (A.OwnDepth < Frame) {
      throw ReportError(ShortName(Symbol) + ": the disassembly shows " + std::to_string(A.OwnDepth) +
                        " bytes of stack, clang's frame is " + std::to_string(Frame));
    }
    R.Depth = std::max(A.OwnDepth, Frame);
    R.Path = {Symbol};
    for (const CallSite &C : A.Calls) {
      // What lies behind a pointer is unknown, so only the depth at which the call is made and
      // what it reads are kept; Depth and Path are left alone.
      if (C.Target.empty()) {
        R.HasServiceCalls = true;
        R.ServiceDepth = std::max(R.ServiceDepth, C.Depth);
        R.Services.insert(C.Via);
        continue;
      }
      const Result &Callee = Of(C.Target);
      if (Callee.HasServiceCalls) {
        R.HasServiceCalls = true;
        // The callee's figure is counted from its own entry and moves down by the depth of the
        // call: a call at 24 to a function whose deepest service call is at 12 gives 36.
        R.ServiceDepth = std::max(R.ServiceDepth, C.Depth + Callee.ServiceDepth);
        R.Services.insert(Callee.Services.begin(), Callee.Services.end());
      }
      // The path changes only when a callee goes deeper than what is known so far. With 40 bytes
      // of its own and a call at 24 to a callee needing 20, the total is 44 and the path runs
      // through that callee; at 40 or less it would stay as it was.
      if (C.Depth + Callee.Depth > R.Depth) {
        R.Depth = C.Depth + Callee.Depth;
        R.Path = {Symbol};
        R.Path.insert(R.Path.end(), Callee.Path.begin(), Callee.Path.end());
      }
    }
    Active_.erase(Symbol);
    // Returns the stored copy, not the local R, so the reference outlives this call.
    return Done_[Symbol] = R;
  }

 private:
  std::map<std::string, Function> &Functions_;
  std::map<std::string, Result> Done_;
  std::set<std::string> Active_;
  CalleePops Pops_;
};

// Returns 2 for a wrong command line, which sets it apart from the 1 that main returns when the
// report itself fails.
int Usage(const std::string &Problem) {
  std::fprintf(stderr,
               "portolan_firmware_report: %s\nusage: portolan_firmware_report --image IMAGE --objdump LLVM-OBJDUMP "
               "--root NAME... [--all] [--out FILE] -- OBJECT...\n",
               Problem.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string ImagePath, Objdump, OutPath;
  std::vector<std::string> Roots, Objects;
  bool Verbose = false;
  for (int I = 1; I < argc; I++) {
    const std::string Arg = argv[I];
    if (Arg == "--") {
      // All that follows "--" is an object file, even if it looks like an option.
      Objects.assign(argv + I + 1, argv + argc);
      break;
    }
    if (Arg == "--all") {
      Verbose = true;
      continue;
    }
    // The options left all take a value; checking here covers each argv[++I] below.
    if (I + 1 >= argc) return Usage(Arg + " needs a value");
    if (Arg == "--image") ImagePath = argv[++I];
    else if (Arg == "--objdump") Objdump = argv[++I];
    else if (Arg == "--root") Roots.push_back(argv[++I]);
    else if (Arg == "--out") OutPath = argv[++I];
    else return Usage("unknown argument " + Arg);
  }
  if (ImagePath.empty() || Objdump.empty() || Roots.empty() || Objects.empty()) {
    return Usage("--image, --objdump, at least one --root and the objects are required");
  }

  try {
    // The report is collected in memory and printed at the end, so an error on the way leaves
    // standard output empty.
    std::ostringstream Out;
    std::ifstream In(ImagePath, std::ios::binary);
    if (!In) throw ReportError(ImagePath + ": cannot be opened");
    const portolan::image::Bytes Image((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    const portolan::image::Pe32Headers Headers = portolan::image::ParsePe32(Image, ImagePath);

    // Without a slash, find_last_of gives npos, and adding 1 wraps it to 0, which keeps the whole
    // path.
    const std::string ImageName = ImagePath.substr(ImagePath.find_last_of('/') + 1);
    Out << ImageName << ": " << Image.size() << " bytes in the file (" << Hex(Image.size()) << ")\n";
    for (const auto &S : Headers.Sections) {
      char Line[128];
      std::snprintf(Line, sizeof(Line), "  %-8s %6u bytes (%s) at RVA %s\n", S.Name.c_str(), S.VirtualSize,
                    Hex(S.VirtualSize).c_str(), Hex(S.VirtualAddress).c_str());
      Out << Line;
    }

    std::map<std::string, Function> Functions;
    // Raw bytes are switched off because ReadDisassembly expects the mnemonic straight after the
    // address. One run covers all the objects.
    std::string Command = Quote(Objdump) + " -d -r --no-show-raw-insn";
    for (const std::string &O : Objects) Command += " " + Quote(O);
    ReadDisassembly(RunCapture(Command), Functions);

    std::map<std::string, std::pair<std::uint32_t, std::string>> Frames;
    for (const std::string &O : Objects) {
      // clang writes the .su file beside the object under the same base name, so only the
      // extension changes.
      ReadStackUsage(O.substr(0, O.rfind('.')) + ".su", Frames);
    }
    for (auto &[Symbol, F] : Functions) {
      auto It = Frames.find(StackUsageName(Symbol));
      // A function with no record is still followed through its disassembly; it only lacks clang's
      // figure to check against.
      if (It == Frames.end()) continue;
      F.Frame = It->second.first;
      F.FrameKind = It->second.second;
      // A frame whose size is settled at run time has no fixed figure, and a worst case built on
      // it would mean nothing.
      if (F.FrameKind != "static") throw ReportError(ShortName(Symbol) + " has a " + F.FrameKind + " stack frame");
    }

    Out << "\nWorst-case stack depth, in bytes from the caller's stack pointer at the call (return address "
           "included);\nframes from clang -fstack-usage, pushes and calls from the disassembly:\n";
    Graph G(Functions);
    for (const std::string &Root : Roots) {
      std::vector<std::string> Matches;
      for (const auto &[Symbol, F] : Functions) {
        if (ShortName(Symbol) == Root) Matches.push_back(Symbol);
      }
      // Zero matches is a misspelt or absent root, and more than one is a set of overloads; in
      // neither case is it clear which function to report.
      if (Matches.size() != 1) {
        throw ReportError("root " + Root + " names " + std::to_string(Matches.size()) + " functions, not one");
      }
      const Result &R = G.Of(Matches[0]);
      char Line[160];
      // The 4 adds the root's own return address, so a depth of 100 below its entry prints as 104,
      // as the heading above says.
      std::snprintf(Line, sizeof(Line), "  %-16s %5u  via", Root.c_str(), R.Depth + 4);
      Out << Line;
      for (std::size_t I = 0; I < R.Path.size(); I++) {
        const Function &F = Functions.at(R.Path[I]);
        Out << (I ? " -> " : " ") << ShortName(F.Symbol) << " (" << F.Frame.value_or(0) << ")";
      }
      Out << "\n";
      if (R.HasServiceCalls) {
        std::snprintf(Line, sizeof(Line), "  %-16s %5u  deepest call into the PEI Foundation, through", "",
                      R.ServiceDepth + 4);
        Out << Line;
        for (const std::string &S : R.Services) Out << " " << S;
        Out << " (the Foundation's own use comes on top)\n";
      }
    }

    if (Verbose) {
      Out << "\nEvery function: frame (clang), deepest point of its own code, worst case below its entry:\n";
      // Covers functions no root reaches as well, so with --all a recursion or an undefined callee
      // in any of them fails the report.
      for (const auto &[Symbol, F] : Functions) {
        const Result &R = G.Of(Symbol);
        char Line[160];
        // These figures are counted from the function's entry and so lack the 4 bytes that the
        // root lines add.
        std::snprintf(Line, sizeof(Line), "  %-28s %5u %5u %5u\n", ShortName(Symbol).c_str(), F.Frame.value_or(0),
                      G.AnalysisOf(F).OwnDepth, R.Depth);
        Out << Line;
      }
    }

    const std::string Text = Out.str();
    std::fputs(Text.c_str(), stdout);
    // The text has already gone to standard output, so it is still shown when the file cannot be
    // written.
    if (!OutPath.empty()) {
      std::ofstream File(OutPath, std::ios::trunc);
      File << Text;
      if (!File) throw ReportError(OutPath + ": cannot be written");
    }
  } catch (const std::exception &E) {
    std::fprintf(stderr, "portolan_firmware_report: %s\n", E.what());
    return 1;
  }
  return 0;
}
