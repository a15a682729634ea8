// Stand-ins for system tools on PATH (docker, pkexec, ip, ...): one small shell script under each
// name that records its working folder and arguments and answers as the test scripted it, call by
// call. While the object lives, PATH holds only its folder and the system's /usr/bin and /bin, so a
// tool that was not installed is not found.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velmora::testing {

struct FakeCall {
  std::string working_dir;
  std::vector<std::string> args;
};

class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Puts a tool of this name on PATH; without answers every call exits 0 with no output.
  void install(const std::string& name);
  // The answer to a call with exactly these arguments. With `nth` (1 for the first such call) it
  // answers only that call and takes precedence over the answer for every call.
  void answer(const std::string& name, const std::vector<std::string>& args, int exit_code, std::string stdout_bytes = {},
              std::string stderr_bytes = {}, int nth = 0);
  // When the call with these arguments succeeds, these tools appear on PATH (as after an install).
  void provides(const std::string& name, const std::vector<std::string>& args, const std::vector<std::string>& tools);

  // A call with these arguments waits until release() (for tests of what runs meanwhile).
  void hold(const std::string& name, const std::vector<std::string>& args);
  void release(const std::string& name, const std::vector<std::string>& args);

  // Every call of this tool from now on appends what it reads on standard input to input(name).
  void record_input(const std::string& name);
  std::string input(const std::string& name) const;

  std::vector<FakeCall> calls(const std::string& name) const;
  std::filesystem::path bin_dir() const { return dir_ / "bin"; }

 private:
  std::filesystem::path answer_base(const std::string& name, const std::vector<std::string>& args) const;

  TempDir dir_;
  std::unique_ptr<ScopedEnv> path_;
  std::unique_ptr<ScopedEnv> state_;
};

}  // namespace velmora::testing
