// SPDX-License-Identifier: Apache-2.0
// Layout files: a JSON description of a flash image (size, erase byte, firmware
// volumes with their files and sections, configuration stores, flash map
// tables, raw bytes and deliberate damage), turned into bytes by the image
// builder. docs/LAYOUT.md describes the schema.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/HostError.h"
#include "image/ImageBuilder.h"

namespace portolan::layout {

// Every problem found in a layout. The message starts with the layout's name
// and, where it applies, the JSON path or line and column: `layout.json:
// volumes[1].files[0].name: bad GUID "xyz"`.
struct LayoutError : HostError {
  using HostError::HostError;
};

// Builds the image described by Text. Name names the layout in messages; file
// paths inside it resolve against BaseDir. Notes, when given, gets what the
// image leaves out without being wrong (flash map entries no FMAP can hold),
// one line each. Throws LayoutError.
image::Image BuildLayout(std::string_view Text, const std::string &Name, const std::filesystem::path &BaseDir,
                         std::vector<std::string> *Notes = nullptr);

// The most a layout file may hold, and so the most `portolan layout` writes:
// 16 MiB of raw bytes take 32 MiB as hex digits, and some 48 MiB at worst as
// placements (one byte kept in every 33, each its own placement).
inline constexpr std::uint64_t kMaxLayoutFileBytes = 64u << 20;

// LayoutError naming Name when a layout file of Size bytes is over that.
void RequireLayoutFileSize(std::uint64_t Size, const std::string &Name);

// Reads and builds the layout file at Path (relative paths inside it resolve
// against the file's folder). Throws LayoutError, also for an unreadable file.
image::Image BuildLayoutFile(const std::filesystem::path &Path, std::vector<std::string> *Notes = nullptr);

}  // namespace portolan::layout
