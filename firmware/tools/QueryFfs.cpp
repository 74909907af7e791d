// The query file of a built image, as a firmware file of its own: what the
// observer PEIM asks through Portolan's PPIs when the image's boot volume is
// not the one that boots (scripts/boot-ovmf.sh puts it into OVMF's PEI volume).
// An image without a query file gives a query file that asks nothing.
//
// Usage: portolan_query_ffs IMAGE -o FILE.ffs
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "boot/BootImage.h"
#include "run/Run.h"

using namespace portolan;

namespace {

constexpr std::size_t kMaxImage = 16u << 20;

struct Refused {
  std::string What;
};

// A regular file of at most 16 MiB: a FIFO or a device is refused, not waited on.
image::Bytes ReadImage(const std::string &Path) {
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0) throw Refused{Path + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno))};
  struct stat St;
  if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
    close(Fd);
    throw Refused{Path + ": not a regular file"};
  }
  if (St.st_size == 0 || static_cast<std::uint64_t>(St.st_size) > kMaxImage) {
    close(Fd);
    throw Refused{Path + ": size " + std::to_string(St.st_size) + " bytes is not between 1 byte and 16 MiB"};
  }
  image::Bytes Data(static_cast<std::size_t>(St.st_size));
  std::size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t Got = read(Fd, Data.data() + Done, Data.size() - Done);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) {
      close(Fd);
      throw Refused{Path + ": cannot read: " + (Got < 0 ? std::strerror(errno) : "file shrank")};
    }
    Done += static_cast<std::size_t>(Got);
  }
  close(Fd);
  return Data;
}

int Usage(const std::string &Problem) {
  std::fprintf(stderr, "portolan_query_ffs: %s (usage: portolan_query_ffs IMAGE -o FILE.ffs)\n", Problem.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string Input, Output;
  for (int I = 1; I < argc; I++) {
    const std::string Arg = argv[I];
    if (Arg == "-o") {
      if (I + 1 >= argc) return Usage("-o needs a value");
      Output = argv[++I];
    } else if (!Arg.empty() && Arg[0] == '-') {
      return Usage("unknown option " + Arg);
    } else if (Input.empty()) {
      Input = Arg;
    } else {
      return Usage("more than one input: " + Input + " and " + Arg);
    }
  }
  if (Input.empty() || Output.empty()) return Usage("an input image and -o FILE are required");
  try {
    const image::Bytes Image = ReadImage(Input);
    const image::Bytes File = image::FileBytes(boot::BootQueryFile(boot::ReadBootQueries(Image, Input)), true, Output);
    std::ofstream Out(Output, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(File.data()), static_cast<std::streamsize>(File.size()));
    Out.close();
    if (!Out) {
      std::remove(Output.c_str());
      throw Refused{Output + ": cannot be written"};
    }
  } catch (const Refused &E) {
    std::fprintf(stderr, "portolan_query_ffs: %s\n", E.What.c_str());
    return 2;
  } catch (const std::exception &E) {
    std::fprintf(stderr, "portolan_query_ffs: %s\n", E.what());
    return 2;
  }
  return 0;
}
