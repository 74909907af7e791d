// SPDX-License-Identifier: Apache-2.0
// The observer's character sink: QEMU's debug console (-debugcon), I/O port
// 0x402, which a RELEASE build of OVMF leaves to us. It needs no set-up and
// never makes the writer wait.
#include "firmware/report/ReportOut.h"

namespace {
constexpr UINT16 kDebugConsolePort = 0x402;
}  // namespace

VOID PutChar(CHAR8 C) { __asm__ __volatile__("outb %0, %1" : : "a"((UINT8)C), "Nd"(kDebugConsolePort)); }
