// SPDX-License-Identifier: Apache-2.0
// Removing one firmware file from an existing image, in a volume in flash or
// inside an LZMA section: its room, with the pad files right before and
// after it, becomes one pad file, or joins the free space when no file follows,
// so every other file stays where it is; an apriori file of its volume that
// lists it lists it no more. Everything that encloses the volume is rewritten
// as for insert, and the result checked as every edit is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "edit/Lzma.h"
#include "edit/VolumeFiles.h"

namespace portolan::edit {

struct RemoveOptions {
  std::string File;                   // the GUID of the file to remove
  std::optional<std::string> Volume;  // where to look for it (SelectVolume's Which); default: every volume
};

struct RemoveReport {
  std::string Volume;
  FileEntry Removed;
  ByteRange Freed;           // from the volume's start: the room now a pad file or free space
  bool ToFreeSpace = false;  // no file follows it: the room joined the free space
  std::string Apriori;       // what happened to the apriori file that listed it; empty when none did
  std::uint64_t FreeBefore = 0, FreeAfter = 0;
  std::vector<ByteRange> Edited;  // as for insert
};

// Removes the one valid file O.File names. EditError for no such file or
// several, an apriori file that lists it but cannot be read or has no room
// to be rewritten, and a result that fails CheckEdit; Image is then left as
// it was.
RemoveReport RemoveFile(Bytes &Image, const RemoveOptions &O);

}  // namespace portolan::edit
