// Running the project's programs and scripts from tests: argv quoted for the
// shell, stdout captured, stderr kept apart.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace portolan::test {

struct CommandResult {
  int Exit = -1;  // -1: did not run or did not exit normally
  std::string Out;
  std::string Err;
};

// Runs Argv with Env ("NAME=value" each) added to the environment; ErrFile
// receives stderr, which is also returned.
CommandResult RunCommand(const std::vector<std::string> &Argv, const std::filesystem::path &ErrFile,
                         const std::vector<std::string> &Env = {});

// Whether Program is on PATH.
bool HaveProgram(const std::string &Program);

}  // namespace portolan::test
