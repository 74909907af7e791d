// COM1 output and the JSON pieces the report is written with.
#include "Boot.h"

namespace {

constexpr UINT16 kCom1 = 0x3F8;
constexpr UINT16 kLineStatus = kCom1 + 5;
constexpr UINT8 kTransmitEmpty = 0x20;

CONST CHAR8 kHexDigits[] = "0123456789ABCDEF";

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

VOID Put(CONST CHAR8 *Text) {
  while (*Text != 0) {
    PutChar(*Text++);
  }
}

VOID PutDec(UINT32 Value) {
  CHAR8 Text[11];
  UINT32 At = sizeof(Text);
  Text[--At] = 0;
  do {
    Text[--At] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Put(&Text[At]);
}

VOID PutHex(UINT64 Value, UINT32 Digits) {
  UINT32 Needed = 1;
  while (Needed < 16 && (Value >> (4 * Needed)) != 0) {
    ++Needed;
  }
  if (Digits < Needed) {
    Digits = Needed;
  }
  Put("0x");
  for (UINT32 I = Digits; I > 0; --I) {
    PutChar(kHexDigits[(Value >> (4 * (I - 1))) & 0xF]);
  }
}

VOID PutQuotedHex(UINT64 Value, UINT32 Digits) {
  PutChar('"');
  PutHex(Value, Digits);
  PutChar('"');
}

namespace {
VOID PutEscaped(UINT32 C) {
  if (C == '"' || C == '\\') {
    PutChar('\\');
    PutChar((CHAR8)C);
  } else if (C >= 0x20 && C < 0x7F) {
    PutChar((CHAR8)C);
  } else {
    Put("\\u");
    for (UINT32 I = 4; I > 0; --I) {
      PutChar(kHexDigits[(C >> (4 * (I - 1))) & 0xF]);
    }
  }
}
}  // namespace

VOID PutString(CONST CHAR8 *Text) {
  PutChar('"');
  while (*Text != 0) {
    PutEscaped((UINT8)*Text++);
  }
  PutChar('"');
}

VOID PutString16(CONST CHAR16 *Text, UINT32 Length) {
  PutChar('"');
  for (UINT32 I = 0; I < Length; ++I) {
    PutEscaped(Text[I]);
  }
  PutChar('"');
}

VOID PutGuidString(CONST EFI_GUID *Guid) {
  static constexpr CHAR8 kLower[] = "0123456789abcdef";
  CONST UINT8 *B = (CONST UINT8 *)Guid;
  // Registry form: the first three fields little-endian, then the 8 bytes in order.
  static constexpr UINT8 kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  PutChar('"');
  for (UINT32 I = 0; I < 16; ++I) {
    if (I == 4 || I == 6 || I == 8 || I == 10) {
      PutChar('-');
    }
    UINT8 Byte = B[kOrder[I]];
    PutChar(kLower[Byte >> 4]);
    PutChar(kLower[Byte & 0xF]);
  }
  PutChar('"');
}

VOID PutHexBytes(CONST VOID *Bytes, UINT32 Length) {
  CONST UINT8 *B = (CONST UINT8 *)Bytes;
  PutChar('"');
  for (UINT32 I = 0; I < Length; ++I) {
    PutChar(kHexDigits[B[I] >> 4]);
    PutChar(kHexDigits[B[I] & 0xF]);
  }
  PutChar('"');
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
