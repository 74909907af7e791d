// SPDX-License-Identifier: Apache-2.0
// Reset vector and the way into 32-bit flat protected mode, for the boot stub.
// The processor starts at 0xFFFFFFF0 in real mode with CS based at 0xFFFF0000,
// so the real-mode code addresses its data as offsets from that base.

#define CODE_SELECTOR 0x08
#define DATA_SELECTOR 0x10
#define TEXT16_BASE 0xFFFFFE00   // where Boot.ld places .text16
#define TEXT16_OFFSET 0xFE00     // the same, as an offset from CS's base

  .section .text16, "ax"
  .code16
Text16Start:
RealModeStart:
  cli
  cld
  // Fast A20 gate, so that RAM above 1 MiB (the HOB heap) does not alias.
  inb $0x92, %al
  orb $0x02, %al
  andb $0xFE, %al
  outb %al, $0x92
  lgdtl %cs:(GdtDescriptor - Text16Start + TEXT16_OFFSET)
  movl %cr0, %eax
  orl $0x00000001, %eax  // PE
  movl %eax, %cr0
  ljmpl $CODE_SELECTOR, $ProtectedModeStart

  // Flat 4 GiB code and data segments. The accessed bits are preset so the
  // processor never tries to write them back into flash.
  .p2align 3
Gdt:
  .quad 0
  .quad 0x00CF9B000000FFFF  // 0x08: code, base 0, limit 4 GiB, 32-bit, execute/read
  .quad 0x00CF93000000FFFF  // 0x10: data, base 0, limit 4 GiB, read/write
GdtEnd:
GdtDescriptor:
  .word GdtEnd - Gdt - 1
  .long Gdt

  .section .resetvector, "ax"
  .code16
  .globl ResetVector
ResetVector:
  jmp RealModeStart
  .p2align 4, 0x90

  .text
  .code32
ProtectedModeStart:
  movw $DATA_SELECTOR, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %ss
  movw %ax, %fs
  movw %ax, %gs
  movl $__stack_top, %esp

  // The FPU and SSE as SEC leaves them: compiled PEIMs may use SSE registers.
  movl %cr0, %eax
  andl $0xFFFFFFFB, %eax  // clear EM
  orl $0x00000002, %eax   // set MP
  movl %eax, %cr0
  movl %cr4, %eax
  orl $0x00000600, %eax   // OSFXSR, OSXMMEXCPT
  movl %eax, %cr4
  fninit

  // The stub's variables live in RAM, all zero-initialised (Boot.ld refuses any other kind).
  movl $__bss_start, %edi
  movl $__bss_end, %ecx
  subl %edi, %ecx
  xorl %eax, %eax
  rep stosb

  call BootMain
Halt:
  cli
  hlt
  jmp Halt

// Exception entry points, 16 bytes apart: BootExceptionStubs + 16 * vector.
// Vectors without a processor error code push a 0 in its place, so every
// frame has the same shape for BootFault.
.macro EXCEPTION_STUB vector, has_error_code
  .p2align 4, 0xCC
  .if \has_error_code == 0
  pushl $0
  .endif
  pushl $\vector
  jmp ExceptionCommon
.endm

  .p2align 4
  .globl BootExceptionStubs
BootExceptionStubs:
  EXCEPTION_STUB 0, 0
  EXCEPTION_STUB 1, 0
  EXCEPTION_STUB 2, 0
  EXCEPTION_STUB 3, 0
  EXCEPTION_STUB 4, 0
  EXCEPTION_STUB 5, 0
  EXCEPTION_STUB 6, 0
  EXCEPTION_STUB 7, 0
  EXCEPTION_STUB 8, 1
  EXCEPTION_STUB 9, 0
  EXCEPTION_STUB 10, 1
  EXCEPTION_STUB 11, 1
  EXCEPTION_STUB 12, 1
  EXCEPTION_STUB 13, 1
  EXCEPTION_STUB 14, 1
  EXCEPTION_STUB 15, 0
  EXCEPTION_STUB 16, 0
  EXCEPTION_STUB 17, 1
  EXCEPTION_STUB 18, 0
  EXCEPTION_STUB 19, 0
  EXCEPTION_STUB 20, 0
  EXCEPTION_STUB 21, 1
  EXCEPTION_STUB 22, 0
  EXCEPTION_STUB 23, 0
  EXCEPTION_STUB 24, 0
  EXCEPTION_STUB 25, 0
  EXCEPTION_STUB 26, 0
  EXCEPTION_STUB 27, 0
  EXCEPTION_STUB 28, 0
  EXCEPTION_STUB 29, 1
  EXCEPTION_STUB 30, 1
  EXCEPTION_STUB 31, 0

ExceptionCommon:
  pushal
  movl %esp, %ebx
  movl $__fault_stack_top, %esp  // the faulting stack may be broken: report from a stack of its own
  pushl %ebx
  call BootFault
  jmp Halt
