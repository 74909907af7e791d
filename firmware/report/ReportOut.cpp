// SPDX-License-Identifier: Apache-2.0
// The JSON pieces of the firmware-side reports, over the program's PutChar.
#include "firmware/report/ReportOut.h"
#include "PiNames.h"

namespace {

CONST CHAR8 kHexDigits[] = "0123456789ABCDEF";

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

// A hex digit of Value, taken from the half that holds it: a variable 64-bit
// shift would call a compiler helper that a PE32 PEIM has no library for.
UINT32 Nibble(UINT64 Value, UINT32 Index) {
  // Index 0 is the lowest digit and 15 the highest. Index 9 takes the upper half and shifts it by
  // 4, giving bits 36 to 39 of Value.
  UINT32 Half = Index < 8 ? (UINT32)Value : (UINT32)(Value >> 32);
  return (Half >> (4 * (Index % 8))) & 0xF;
}

}  // namespace

VOID Put(CONST CHAR8 *Text) {
  while (*Text != 0) {
    PutChar(*Text++);
  }
}

VOID PutDec(UINT32 Value) {
  // Ten digits for 4294967295 and the terminator. The text is filled from the end, and the do loop
  // makes 0 come out as one digit.
  CHAR8 Text[11];
  UINT32 At = sizeof(Text);
  Text[--At] = 0;
  do {
    Text[--At] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Put(&Text[At]);
}

VOID PutDec64(UINT64 Value) {
  if ((Value >> 32) == 0) {
    PutDec((UINT32)Value);
    return;
  }
  // Digits by subtracting powers of ten: a 64-bit division would call a
  // compiler helper that a PE32 PEIM has no library for.
  static constexpr UINT64 kTens[] = {10000000000000000000ULL,
                                     1000000000000000000ULL,
                                     100000000000000000ULL,
                                     10000000000000000ULL,
                                     1000000000000000ULL,
                                     100000000000000ULL,
                                     10000000000000ULL,
                                     1000000000000ULL,
                                     100000000000ULL,
                                     10000000000ULL,
                                     1000000000ULL,
                                     100000000ULL,
                                     10000000ULL,
                                     1000000ULL,
                                     100000ULL,
                                     10000ULL,
                                     1000ULL,
                                     100ULL,
                                     10ULL,
                                     1ULL};
  // Value is at least 2^32 here, so some digit is always printed. Started keeps the zeros after
  // the first digit: 5000000000 subtracts 1000000000 five times, then writes nine zeros.
  BOOLEAN Started = FALSE;
  for (UINT64 Ten : kTens) {
    UINT32 Digit = 0;
    for (; Value >= Ten; Value -= Ten) {
      ++Digit;
    }
    if (Digit != 0 || Started) {
      PutChar((CHAR8)('0' + Digit));
      Started = TRUE;
    }
  }
}

VOID PutHex(UINT64 Value, UINT32 Digits) {
  // Needed becomes the count of significant digits, at least 1, and Digits is only a minimum: 0x1F
  // prints as 0x0000001F for 8 and as 0x1F for 1.
  UINT32 Needed = 16;
  while (Needed > 1 && Nibble(Value, Needed - 1) == 0) {
    --Needed;
  }
  if (Digits < Needed) {
    Digits = Needed;
  }
  Put("0x");
  for (UINT32 I = Digits; I > 0; --I) {
    // Nibble knows only 16 digits and would repeat the upper half beyond them, so wider padding is
    // written as plain zeros.
    PutChar(I > 16 ? '0' : kHexDigits[Nibble(Value, I - 1)]);
  }
}

VOID PutQuotedHex(UINT64 Value, UINT32 Digits) {
  PutChar('"');
  PutHex(Value, Digits);
  PutChar('"');
}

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
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping. A first field of 0x12345678
    // lies in memory as 78 56 34 12, and kOrder turns it back into 12345678.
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
  // A Length of 0 reads nothing and writes an empty string, which PutAnswer's readers can tell
  // from the null of a call without data.
  for (UINT32 I = 0; I < Length; ++I) {
    PutChar(kHexDigits[B[I] >> 4]);
    PutChar(kHexDigits[B[I] & 0xF]);
  }
  PutChar('"');
}

// An x64 status has its error bit at bit 63, which a cast alone would drop
// (EFI_NOT_FOUND would print as 0x0000000E); the report's form keeps it at 31.
VOID PutStatus(EFI_STATUS Status) {
  UINT32 Low = (UINT32)Status & 0x7FFFFFFFU;
  PutQuotedHex(EFI_ERROR(Status) ? (Low | 0x80000000U) : (UINT32)Status, 8);
}

// Both outcomes are quoted JSON strings, so a caller can place either one after a key.
VOID PutStatusName(EFI_STATUS Status) {
  for (CONST EFI_STATUS_NAME &Known : gEfiStatusNames) {
    if (Known.Status == Status) {
      PutString(Known.Name);
      return;
    }
  }
  PutStatus(Status);
}
