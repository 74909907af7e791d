// SPDX-License-Identifier: Apache-2.0
// Writing a file named on a command line: whole or not at all. The bytes go to
// a temporary file in the target's folder, reach the disk, and are renamed over
// the target in one step, so a failed write (a full disk, a file size limit)
// leaves the target as it was, also when it is the input being edited.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "files/RegularFile.h"

namespace portolan::host {

// Writes Data to Path. An existing Path must be a regular file (or a link to
// one, which stays a link): it keeps its mode, and its bytes when anything
// fails; a new one gets the mode a plain create would give it. FileError,
// nothing written and no temporary file left behind, for a target that is a
// FIFO, device, socket or folder ("PATH: not a regular file") and for a failed
// create, write, flush or rename, with the system's reason ("cannot write
// PATH: No such file or directory").
void WriteOutputFile(const std::string &Path, std::span<const std::uint8_t> Data);
void WriteOutputFile(const std::string &Path, std::string_view Text);

}  // namespace portolan::host
