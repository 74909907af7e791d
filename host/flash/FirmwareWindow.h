// SPDX-License-Identifier: Apache-2.0
// The flash window as the firmware sees it: where the IA-32 build decodes it
// from, and which volume a PEI core boots from in an image mapped at its top.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace portolan::host {

// The flash window's base in the IA-32 build (PORTOLAN_FLASH_BASE, one CMake
// cache value for that build and this one): the firmware decodes [base, 4 GiB).
std::uint32_t FirmwareFlashBase();

// The boot volume's base as FfsFindNextVolume should give it for Image, which
// ends at 4 GiB: the volume whose range holds the window's top, else the
// highest "_FVH" at a 64 KiB boundary. Empty when the image has neither.
std::optional<std::uint32_t> DefaultBootFv(std::span<const std::uint8_t> Image);

}  // namespace portolan::host
