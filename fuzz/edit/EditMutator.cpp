// SPDX-License-Identifier: Apache-2.0
// fuzz_edit's mutator: an input decoded into the shape of its image and its
// commands, one of them changed at its own level (a level's shape, a file
// added, dropped or changed, a patch, the commands, the new file); once in
// five, libFuzzer's own byte mutation of the whole input. Its crossover takes
// one input with a level, the commands or the patches of the other.
#include <algorithm>
#include <cstring>

#include "PiFirmwareVolume.h"
#include "fuzz/lib/FuzzBodies.h"
#include "image/ImageBuilder.h"

namespace portolan::fuzz {
namespace {

// Names stay among a few, so that files share them now and then.
constexpr unsigned kNames = 8;

// The data starts as a random number of zero bytes, so MutateBytes has something to work on even
// though no earlier file is given.
EditFile MakeFile(Mutation &M) {
  EditFile F;
  F.Kind = static_cast<std::uint8_t>(M.Below(5));
  F.Name = static_cast<std::uint8_t>(M.Below(kNames));
  // The shift binds tighter than the mask, so a draw of 5 gives 5 << 3 = 0x28 before the mask
  // keeps the alignment bits. A draw of 0 leaves the file unaligned.
  F.Attributes = static_cast<std::uint8_t>((M.OneIn(2) ? FFS_ATTRIB_CHECKSUM : 0) |
                                           (M.OneIn(4) ? M.Below(8) << 3 & image::kFfsAttribDataAlignment : 0));
  // The + 1 lets a file be as long as kEditMaxData itself; a draw of 0 makes it empty.
  F.Data.assign(M.Below(kEditMaxData + 1), 0);
  M.MutateBytes(F.Data);
  return F;
}

void ChangeFile(EditFile &F, Mutation &M) {
  // The weights add up to 11, so the contents change in 5 of 11 draws and each header field in 2.
  switch (M.Weighted({2, 2, 2, 5})) {
    case 0:
      F.Kind = static_cast<std::uint8_t>(M.Below(5));
      break;
    case 1:
      F.Name = static_cast<std::uint8_t>(M.Below(kNames));
      break;
    case 2:
      // Unlike in MakeFile, no mask is applied, so attribute bits other than checksum and
      // alignment can be set too.
      F.Attributes = static_cast<std::uint8_t>(M.Interesting(8, F.Attributes));
      break;
    default:
      M.MutateBytes(F.Data, kEditMaxData);
      break;
  }
}

void MutateLevel(EditLevel &L, Mutation &M) {
  // The weights add up to 17: 8 draws go to the file list, the other 9 are shared by the level's
  // own settings.
  switch (M.Weighted({1, 1, 2, 1, 2, 2, 8})) {
    case 0:
      L.ZeroPolarity = !L.ZeroPolarity;
      break;
    case 1:
      L.ExtHeader = !L.ExtHeader;
      break;
    case 2:
      L.Compressed = !L.Compressed;
      break;
    case 3:
      L.Sibling = !L.Sibling;
      break;
    case 4:
      L.Units = static_cast<std::uint8_t>(M.Below(8));
      break;
    case 5:
      // Drawn up to and including kEditMaxFiles, whatever the number of files the level holds now.
      L.ImageFileAt = static_cast<std::uint8_t>(M.Below(kEditMaxFiles + 1));
      break;
    default:
      MutateList(
          L.Files, kEditMaxFiles, M, [&] { return MakeFile(M); }, [&](EditFile &F) { ChangeFile(F, M); });
      break;
  }
}

void MutateCommands(EditInput &In, Mutation &M) {
  switch (M.Weighted({2, 2, 1, 1, 1, 1, 1, 2, 1})) {
    case 0:
      In.Target = static_cast<std::uint8_t>(M.Below(6));
      break;
    case 1:
      In.Replaced = static_cast<std::uint8_t>(M.Below(6));
      break;
    case 2:
      In.Depth = static_cast<std::uint8_t>(M.Below(3));
      break;
    case 3:
      In.Apriori = !In.Apriori;
      break;
    case 4:
      In.InsertApriori = !In.InsertApriori;
      break;
    case 5:
      In.GiveRunBase = !In.GiveRunBase;
      break;
    case 6:
      In.ReplaceWithin = !In.ReplaceWithin;
      break;
    case 7:
      In.RunBase = static_cast<std::uint32_t>(M.Interesting(32, In.RunBase));
      break;
    default:
      In.NewTakesLevel = !In.NewTakesLevel;
      break;
  }
}

void MutatePatches(EditInput &In, Mutation &M) {
  auto Make = [&] {
    EditPatch P;
    P.Level = static_cast<std::uint8_t>(M.Below(3));
    P.Offset = static_cast<std::uint16_t>(M.Interesting(16, 0x48));
    P.Value = static_cast<std::uint8_t>(M.Interesting(8, 0));
    return P;
  };
  // An existing patch is replaced whole by a fresh one, so its old level, offset and value have no
  // influence.
  MutateList(In.Patches, kEditMaxPatches, M, Make, [&](EditPatch &P) { P = Make(); });
}

}  // namespace

std::size_t MutateEditInput(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, unsigned Seed, ByteMutator B) {
  Mutation M(Seed, B);
  // Decided before decoding, so these mutations also hit the bytes of the encoding itself.
  if (M.OneIn(5)) return B(Data, Size, MaxSize);
  InputReader R({Data, Size});
  EditInput In = DecodeEditInput(R);
  switch (M.Weighted({3, 8, 2, 3})) {
    case 0:
      MutateCommands(In, M);
      break;
    case 1:
      MutateLevel(In.Levels[M.Below(3)], M);
      break;
    case 2:
      MutatePatches(In, M);
      break;
    default:
      ChangeFile(In.New, M);
      break;
  }
  // The new encoding is complete before Emit is handed Data, the buffer the input was decoded
  // from.
  return Emit(EncodeEditInput(In), Data, Size, MaxSize, B);
}

std::size_t CrossEditInputs(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B, std::uint8_t *Out,
                            std::size_t MaxOut, unsigned Seed) {
  // Only the choice of what to cross is drawn from M here, so the plain mutator is enough.
  Mutation M(Seed, PlainByteMutator);
  InputReader ReadA(A), ReadB(B);
  EditInput In = DecodeEditInput(ReadA);
  const EditInput Other = DecodeEditInput(ReadB);
  switch (M.Below(3)) {
    case 0: {
      const std::size_t Level = M.Below(3);
      // The same index on both sides keeps the level at the place it had in the other input.
      In.Levels[Level] = Other.Levels[Level];
      break;
    }
    case 1:
      // Depth, Apriori, GiveRunBase, ReplaceWithin and NewTakesLevel stay those of A.
      In.Target = Other.Target;
      In.Replaced = Other.Replaced;
      In.RunBase = Other.RunBase;
      In.InsertApriori = Other.InsertApriori;
      In.New = Other.New;
      break;
    default:
      In.Patches = Other.Patches;
      break;
  }
  Bytes Crossed = EncodeEditInput(In);
  // A crossing that doesn't fit is dropped for the start of A: with MaxOut 100, a crossing of 160
  // bytes and an A of 150, the result is A's first 100 bytes. This bound is what keeps the copy
  // below inside Out.
  if (Crossed.size() > MaxOut)
    Crossed.assign(A.begin(), A.begin() + static_cast<std::ptrdiff_t>(std::min(A.size(), MaxOut)));
  std::memcpy(Out, Crossed.data(), Crossed.size());
  return Crossed.size();
}

}  // namespace portolan::fuzz
