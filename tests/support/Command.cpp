/*
 * Joins environment settings, arguments and a stderr redirection into one shell line, runs it
 * through popen and gathers the exit code and both outputs.
 */
#include "support/Command.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace portolan::test {
namespace {

std::string Quote(const std::string &Text) {
  std::string Out = "'";
  // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  for (char C : Text) Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Out + "'";
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string> &Argv, const std::filesystem::path &ErrFile,
                         const std::vector<std::string> &Env) {
  std::string Line;
  for (const std::string &E : Env) {
    const auto Eq = E.find('=');
    // The name stays unquoted, or the shell would not see an assignment; an entry without '=' sets
    // an empty value.
    Line += E.substr(0, Eq) + "=" + Quote(Eq == std::string::npos ? "" : E.substr(Eq + 1)) + " ";
  }
  for (const std::string &A : Argv) Line += Quote(A) + " ";
  Line += "2>" + Quote(ErrFile.string());
  CommandResult R;
  FILE *Pipe = popen(Line.c_str(), "r");
  if (Pipe == nullptr) return R;
  char Buffer[65536];
  std::size_t Got;
  while ((Got = std::fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) R.Out.append(Buffer, Got);
  const int Status = pclose(Pipe);
  R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  // Read only after pclose has waited for the command.
  std::ifstream In(ErrFile, std::ios::binary);
  R.Err.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return R;
}

bool HaveProgram(const std::string &Program) {
  return std::system(("command -v " + Quote(Program) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace portolan::test
