// SPDX-License-Identifier: Apache-2.0
// The processor a volume's code is for: the Machine field of the PE32 and TE
// images in its files. A core runs only images of its own machine and passes
// over the others without a word, so an image of another machine put beside
// them would never run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "edit/Insert.h"
#include "edit/VolumeFiles.h"

namespace portolan::edit {

// "IA-32 (machine 0x14C)", "x64 (machine 0x8664)", or the bare number.
std::string MachineText(std::uint16_t Machine);

// The Machine of the PE32 or TE image that a section of Type holds in Data;
// none for another type or an image too short to say.
std::optional<std::uint16_t> SectionMachine(std::uint8_t Type, std::span<const std::uint8_t> Data);

// The one machine of the images in the valid files of Volume (read as Files),
// leaving out the file at offset Skip; none when there are no images or they
// disagree. EBC images run on any machine and do not count.
std::optional<std::uint16_t> VolumeMachine(std::span<const std::uint8_t> Volume, const VolumeFiles &Files,
                                           std::optional<std::uint32_t> Skip = {});

// EditError naming In and Where when In's PE32 image is for another machine
// than the images already in the volume (VolumeMachine).
void CheckMachine(const InsertInput &In, std::optional<std::uint16_t> VolumeHas, const std::string &Where);

}  // namespace portolan::edit
