// SPDX-License-Identifier: Apache-2.0
// The IA-32 MemCopy (a string move) run as a 32-bit process of its own, with
// the firmware's code generation: every pairing of offsets and every length up
// to five words must leave the buffer as a copy through a separate buffer does,
// touching no byte outside the destination, and leave the direction flag clear;
// a copy of read-only memory onto itself must write nothing, or it faults.
// Exit 0 when all hold; otherwise a line on standard error and exit 1.
#include "support/Memory.h"

namespace {

constexpr UINTN kSpan = 24;
constexpr UINTN kMaxLen = 5 * sizeof(UINTN);

// In a read-only segment of the program: a write to it faults.
alignas(4096) const UINT8 kReadOnly[4096] = {1, 2, 3, 4, 5, 6, 7, 8};

UINTN Syscall3(UINTN Number, UINTN A, UINTN B, UINTN C) {
  UINTN Result;
  __asm__ __volatile__("int $0x80" : "=a"(Result) : "a"(Number), "b"(A), "c"(B), "d"(C) : "memory");
  return Result;
}

UINTN Length(CONST CHAR8 *Text) {
  UINTN N = 0;
  while (Text[N] != 0) N++;
  return N;
}

VOID Say(CONST CHAR8 *Text) { Syscall3(4, 2, (UINTN)Text, Length(Text)); }  // write(2, ...)

VOID SayNumber(UINTN Value) {
  CHAR8 Digits[12];
  UINTN At = sizeof(Digits) - 1;
  Digits[At] = 0;
  do {
    Digits[--At] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Say(Digits + At);
}

BOOLEAN DirectionFlagSet() {
  UINTN Flags;
  __asm__ __volatile__("pushfl\n\tpopl %0" : "=r"(Flags));
  return (Flags & 0x400) != 0;
}

BOOLEAN Fail(CONST CHAR8 *What, UINTN Dest, UINTN Src, UINTN Len) {
  Say("MemCopy: ");
  Say(What);
  Say(" at Dest ");
  SayNumber(Dest);
  Say(", Src ");
  SayNumber(Src);
  Say(", Len ");
  SayNumber(Len);
  Say("\n");
  return FALSE;
}

BOOLEAN MatchesACopyThroughABuffer() {
  UINT8 Start[kSpan + kMaxLen];
  for (UINTN I = 0; I < sizeof(Start); I++) Start[I] = (UINT8)(I + 1);
  for (UINTN Dest = 0; Dest < kSpan; Dest++) {
    for (UINTN Src = 0; Src < kSpan; Src++) {
      for (UINTN Len = 0; Len <= kMaxLen; Len++) {
        UINT8 Buffer[sizeof(Start)];
        UINT8 Expected[sizeof(Start)];
        UINT8 Through[kMaxLen];
        for (UINTN I = 0; I < sizeof(Start); I++) Buffer[I] = Expected[I] = Start[I];
        for (UINTN I = 0; I < Len; I++) Through[I] = Expected[Src + I];
        for (UINTN I = 0; I < Len; I++) Expected[Dest + I] = Through[I];
        if (MemCopy(Buffer + Dest, Buffer + Src, Len) != Buffer + Dest) return Fail("wrong result", Dest, Src, Len);
        if (DirectionFlagSet()) return Fail("direction flag left set", Dest, Src, Len);
        for (UINTN I = 0; I < sizeof(Start); I++) {
          if (Buffer[I] != Expected[I]) return Fail("bytes differ from a buffered copy", Dest, Src, Len);
        }
      }
    }
  }
  return TRUE;
}

}  // namespace

extern "C" UINTN CheckMain() {
  if (!MatchesACopyThroughABuffer()) return 1;
  VOID *Same = (VOID *)kReadOnly;
  if (MemCopy(Same, kReadOnly, sizeof(kReadOnly)) != Same) return Fail("wrong result", 0, 0, sizeof(kReadOnly)), 1;
  return 0;
}

extern "C" __attribute__((naked, noreturn)) VOID _start() {
  __asm__("call CheckMain\n\tmovl %eax, %ebx\n\tmovl $1, %eax\n\tint $0x80");
}
