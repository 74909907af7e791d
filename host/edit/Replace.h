// SPDX-License-Identifier: Apache-2.0
// Replacing one firmware file of an existing image, in a volume in flash or
// inside an LZMA section: the new file takes the old one's place (growing
// into pad files or free space after it), its PE32 image rebased to where it
// then executes; everything that encloses the volume is rewritten as for
// insert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "edit/Insert.h"

namespace portolan::edit {

struct ReplaceOptions {
  std::string File;                   // the GUID of the file to replace
  std::optional<std::string> Volume;  // where to look for it (SelectVolume's Which); default: every volume
  std::optional<std::uint32_t> RunBase;
};

struct ReplaceReport {
  std::string Volume;
  std::uint32_t RunBase = 0;
  std::uint32_t OldSize = 0;
  InsertedFile New;
  std::uint64_t FreeBefore = 0, FreeAfter = 0;
  std::vector<ByteRange> Edited;  // as for insert
};

// Replaces the one valid file O.File names with New, which must carry that
// name. EditError for no such file or several, a new file of another name,
// one that no longer fits where the old one was ("grows to N bytes; M fit
// before the next file at ..."), and whatever insert refuses; Image is then
// left as it was.
ReplaceReport ReplaceFile(Bytes &Image, const InsertInput &New, const ReplaceOptions &O);

}  // namespace portolan::edit
