// SPDX-License-Identifier: Apache-2.0
// Bootable images: the boot stub (firmware/boot) as the boot volume's top
// file, and the query file that tells the stub which PPI calls to make after
// the PEIM's entry, the same calls `portolan run --area/--get` makes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "image/ImageBuilder.h"
#include "run/Run.h"

namespace portolan::boot {

// Where layouts find build outputs they name by a relative path that is not
// beside them (portolan.efi, portolan-boot.bin): each folder of the
// PORTOLAN_FIRMWARE_DIR environment variable (colon-separated), then the
// "firmware" folder next to the running program, as a build lays them out,
// then share/portolan/firmware beside its bin/, as an installation does.
std::vector<std::filesystem::path> FirmwareSearchDirs();

// PI's volume top file holding Stub as a raw body. BuildError unless Stub is
// the stub's flat binary: exactly BOOT_STUB_SIZE bytes, the last 16 the reset vector.
image::FfsFile BootStubFile(const image::Bytes &Stub, const std::string &What = "boot stub");

// Pins V.Files[FileIndex] (made by BootStubFile) so that it ends at the
// volume's end, which must be 4 GiB: the stub is linked for that address. A
// pad file fills the gap before it, as PI lays out a volume top file.
void PlaceBootStub(image::Volume &V, std::size_t FileIndex);

// "area:TYPE" or "get:NAME[:SIZE[:null]]", the forms of `portolan run`'s
// --area and --get. RunError naming the text and the problem.
run::Query ParseBootQuery(const std::string &Text);
// The query as `portolan run` options: {"--area", "1"} or {"--get", "Name:4"}.
std::vector<std::string> RunArguments(const run::Query &Query);

// The name under which the stub looks for the query file in its boot volume.
extern const EFI_GUID kBootQueryFileName;

// The query file's body and the freeform file that carries it.
image::Bytes BootQueryBytes(const std::vector<run::Query> &Queries);
image::FfsFile BootQueryFile(const std::vector<run::Query> &Queries);

// What the boot stub needs and Image lacks, in a phrase ("no firmware volume
// ends at its end ...", "the boot volume at 0xFFFE0000 has no boot stub as its
// top file ..."); empty when it has a volume ending at 4 GiB whose top file is
// the stub, with a PEIM in it. Without them QEMU would run without a report.
std::string WhatBootLacks(std::span<const std::uint8_t> Image);

// The queries of the query file in the image's boot volume (the volume that
// ends at the image's end), read back as the stub reads them; empty when the
// image has no query file. BuildError naming what is malformed.
std::vector<run::Query> ReadBootQueries(std::span<const std::uint8_t> Image, const std::string &What = "image");

}  // namespace portolan::boot
