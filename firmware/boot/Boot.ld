/* SPDX-License-Identifier: Apache-2.0 */
/* The boot stub as a flat image of [0xFFFF8000, 4 GiB): code and constants
   from the bottom, the real-mode entry and the reset vector at the top. Its
   variables live in RAM; keep the addresses in step with formats/BootFormat.h. */
ENTRY(ResetVector)

STUB_BASE = 0xFFFF8000;
TEXT16_BASE = 0xFFFFFE00;
RESET_VECTOR = 0xFFFFFFF0;
RAM_DATA = 0x00010000;
RAM_DATA_END = 0x00070000;

__stack_top = 0x00080000;
__fault_stack_top = 0x00088000;

SECTIONS
{
  .text STUB_BASE : {
    *(.text .text.*)
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  __data_load = ALIGN(4);
  .data RAM_DATA : AT(__data_load) {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  }
  .bss (NOLOAD) : AT(ADDR(.bss)) {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  .text16 TEXT16_BASE : AT(TEXT16_BASE) {
    *(.text16)
  }
  .resetvector RESET_VECTOR : AT(RESET_VECTOR) {
    KEEP(*(.resetvector))
  }
  /DISCARD/ : {
    *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.got .got.plt .plt) *(.dynamic .dynsym .dynstr)
  }
}

ASSERT(__data_load + (__data_end - __data_start) <= TEXT16_BASE, "boot stub: code and data overrun the real-mode entry")
ASSERT(__data_end == __data_start, "boot stub: initialised variables would need copying from flash; zero-initialise them")
ASSERT(__bss_end <= RAM_DATA_END, "boot stub: variables overrun the stack")
ASSERT(SIZEOF(.text16) <= RESET_VECTOR - TEXT16_BASE, "boot stub: real-mode entry overruns the reset vector")
ASSERT(SIZEOF(.resetvector) == 16, "boot stub: the reset vector must fill the last 16 bytes")
