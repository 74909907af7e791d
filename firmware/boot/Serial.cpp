// SPDX-License-Identifier: Apache-2.0
// COM1 output, the stub's end of the run and its failure reports.
#include "firmware/boot/Boot.h"

namespace {

constexpr UINT16 kCom1 = 0x3F8;
constexpr UINT16 kLineStatus = kCom1 + 5;
constexpr UINT8 kTransmitEmpty = 0x20;

// Where a processor exception lands; set before each call into the PEIM
// (null: in the stub itself). Zero-initialised, as all the stub's variables.
CONST CHAR8 *gStage;
BOOLEAN gFailing = FALSE;

#pragma pack(push, 1)
struct FAULT_FRAME {
  UINT32 Edi, Esi, Ebp, Esp, Ebx, Edx, Ecx, Eax;  // pushal
  UINT32 Vector;
  UINT32 ErrorCode;
  UINT32 Eip, Cs, Eflags;
};
#pragma pack(pop)

}  // namespace

VOID SerialInit(VOID) {
  IoWrite8(kCom1 + 1, 0x00);  // no interrupts
  IoWrite8(kCom1 + 3, 0x80);  // divisor latch
  IoWrite8(kCom1 + 0, 0x01);  // 115200 baud
  IoWrite8(kCom1 + 1, 0x00);
  IoWrite8(kCom1 + 3, 0x03);  // 8N1
  IoWrite8(kCom1 + 2, 0x07);  // FIFOs on and cleared
}

VOID PutChar(CHAR8 C) {
  for (UINT32 Spin = 0; Spin < 100000 && (IoRead8(kLineStatus) & kTransmitEmpty) == 0; ++Spin) {
  }
  IoWrite8(kCom1, (UINT8)C);
}

[[noreturn]] VOID BootExit(UINT8 Code) {
  IoWrite8(BOOT_EXIT_PORT, Code);
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

VOID BootSetStage(CONST CHAR8 *Stage) { gStage = Stage; }

[[noreturn]] VOID BootFail(CONST CHAR8 *Stage, CONST CHAR8 *Message, UINT32 Value) {
  gFailing = TRUE;
  Put("\n{\"error\": ");
  PutString(Message);
  Put(", \"stage\": ");
  PutString(Stage);
  Put(", \"value\": ");
  PutQuotedHex(Value, 8);
  Put("}\n");
  BootExit(BOOT_EXIT_STUB_FAILURE);
}

extern "C" [[noreturn]] VOID BootFault(CONST FAULT_FRAME *Frame) {
  if (gFailing) {
    BootExit(BOOT_EXIT_STUB_FAILURE);  // a fault while reporting one
  }
  gFailing = TRUE;
  Put("\n{\"error\": \"processor exception\", \"stage\": ");
  PutString(gStage != nullptr ? gStage : "stub");
  Put(", \"vector\": ");
  PutDec(Frame->Vector);
  Put(", \"error_code\": ");
  PutQuotedHex(Frame->ErrorCode, 8);
  Put(", \"eip\": ");
  PutQuotedHex(Frame->Eip, 8);
  Put(", \"esp\": ");
  PutQuotedHex(Frame->Esp, 8);
  Put("}\n");
  BootExit(BOOT_EXIT_STUB_FAILURE);
}
