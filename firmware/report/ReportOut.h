// SPDX-License-Identifier: Apache-2.0
// The JSON pieces firmware-side reports are written with: the boot stub's on
// COM1, the observer PEIM's on the debug console. No writable data, so a PEIM
// that executes in place can link them.
#pragma once
#include "Guid.h"

// The one character sink, defined by the program that links the report.
VOID PutChar(CHAR8 C);

VOID Put(CONST CHAR8 *Text);
VOID PutDec(UINT32 Value);
VOID PutDec64(UINT64 Value);
// "0x" and Digits upper-case hex digits (more when the value needs them).
VOID PutHex(UINT64 Value, UINT32 Digits);
VOID PutQuotedHex(UINT64 Value, UINT32 Digits);
// A JSON string of ASCII text; other bytes are escaped.
VOID PutString(CONST CHAR8 *Text);
VOID PutString16(CONST CHAR16 *Text, UINT32 Length);
VOID PutGuidString(CONST EFI_GUID *Guid);
// Length bytes as a JSON string of upper-case hex digit pairs.
VOID PutHexBytes(CONST VOID *Bytes, UINT32 Length);
// A status as `portolan run --json` writes it: 8 hex digits, its 32-bit form
// (the error bit as bit 31, on x64 too).
VOID PutStatus(EFI_STATUS Status);
// The status's name where it is one of the known ones, else PutStatus.
VOID PutStatusName(EFI_STATUS Status);
