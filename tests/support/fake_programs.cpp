// The fake tools: one script, copied under each name, with its answers as files beside the calls it
// records.
#include "tests/support/fake_programs.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace velmora::testing {

namespace {

// Arguments joined by "_" with "/" and blanks as "_": the same key the script computes.
constexpr const char* kScript = R"(#!/bin/sh
name=${0##*/}
dir="$VELMORA_FAKE_PROGRAMS"
key=$(printf '%s ' "$@" | /usr/bin/tr ' /' '__')
[ -f "$dir/$name.takes-input" ] && /usr/bin/cat >> "$dir/$name.input"
{ printf '%s' "$PWD"; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >> "$dir/$name.calls"
base="$dir/$name/$key"
n=1
[ -f "$base.count" ] && n=$(( $(/usr/bin/cat "$base.count") + 1 ))
printf '%s' "$n" > "$base.count"
# A hold ends with its release, or with the test's folder, so no call outlives its test.
while [ -f "$base.hold" ] && [ ! -f "$base.release" ]; do /usr/bin/sleep 0.01; done
pick="$base"
[ -f "$base.$n.exit" ] && pick="$base.$n"
[ -f "$pick.stdout" ] && /usr/bin/cat "$pick.stdout"
[ -f "$pick.stderr" ] && /usr/bin/cat "$pick.stderr" >&2
code=0
[ -f "$pick.exit" ] && code=$(/usr/bin/cat "$pick.exit")
if [ "$code" = 0 ] && [ -f "$base.provides" ]; then
  while read -r tool; do /usr/bin/cp "$0" "$dir/bin/$tool"; done < "$base.provides"
fi
exit "$code"
)";

// Replaces what the file held, so scripting the same answer or hold again leaves only the latest.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace

FakePrograms::FakePrograms() {
  std::filesystem::create_directories(bin_dir());
  // The fakes' folder comes first, so an installed name wins over a system tool of the same name.
  path_ = std::make_unique<ScopedEnv>("PATH", (bin_dir().string() + ":/usr/bin:/bin").c_str());
  // The script finds its answers and record files through this variable, which the programs under
  // test pass on to their children.
  state_ = std::make_unique<ScopedEnv>("VELMORA_FAKE_PROGRAMS", dir_.path().c_str());
}

FakePrograms::~FakePrograms() = default;

void FakePrograms::install(const std::string& name) {
  // The script keeps its call counter in this folder, so it must exist even for a tool that is
  // given no answers.
  std::filesystem::create_directories(dir_ / name);
  const auto tool = bin_dir() / name;
  // Every tool gets the same bytes; the script learns which tool it is from the name it was called
  // by.
  write(tool, kScript);
  ::chmod(tool.c_str(), 0755);
}

// Each argument is followed by a blank, then blanks and slashes become "_", as the script does:
// docker with {"ps", "-a"} gives docker/ps_-a_. The key does not keep argument borders, so {"a/b"}
// and {"a", "b"} share one answer.
std::filesystem::path FakePrograms::answer_base(const std::string& name, const std::vector<std::string>& args) const {
  std::string key;
  for (const auto& arg : args) key += arg + " ";
  for (char& c : key)
    if (c == ' ' || c == '/') c = '_';
  // Lets a test script answers before it installs the tool.
  std::filesystem::create_directories(dir_ / name);
  return dir_ / name / key;
}

void FakePrograms::answer(const std::string& name, const std::vector<std::string>& args, int exit_code,
                          std::string stdout_bytes, std::string stderr_bytes, int nth) {
  std::string base = answer_base(name, args).string();
  // The script counts the calls of each key from 1, so nth = 2 writes ps_-a_.2.exit, which it
  // prefers on the second call only.
  if (nth > 0) base += "." + std::to_string(nth);
  // The script looks for the .exit file to decide whether a numbered answer exists, so it is
  // written for exit code 0 too.
  write(base + ".exit", std::to_string(exit_code));
  write(base + ".stdout", stdout_bytes);
  write(base + ".stderr", stderr_bytes);
}

void FakePrograms::provides(const std::string& name, const std::vector<std::string>& args,
                            const std::vector<std::string>& tools) {
  std::string list;
  for (const auto& tool : tools) list += tool + "\n";
  // The list belongs to the key, not to a numbered answer: whichever answer was picked, exit code
  // 0 makes the script copy itself under these names.
  write(answer_base(name, args).string() + ".provides", list);
}

void FakePrograms::hold(const std::string& name, const std::vector<std::string>& args) {
  write(answer_base(name, args).string() + ".hold", "");
}

void FakePrograms::release(const std::string& name, const std::vector<std::string>& args) {
  // The release file stays, so later calls with these arguments run through as well, and a release
  // made before the call also counts.
  write(answer_base(name, args).string() + ".release", "");
}

// The script reads its input to the end before it records the call, so such a call shows in
// calls() only once its input is closed.
void FakePrograms::record_input(const std::string& name) { write(dir_ / (name + ".takes-input"), ""); }

std::string FakePrograms::input(const std::string& name) const {
  std::ifstream in(dir_ / (name + ".input"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each line is the working folder and the arguments, split by tabs. The script writes it before it
// waits on a hold, so a held call is already listed.
std::vector<FakeCall> FakePrograms::calls(const std::string& name) const {
  std::vector<FakeCall> calls;
  std::ifstream in(dir_ / (name + ".calls"));
  for (std::string line; std::getline(in, line);) {
    FakeCall call;
    std::istringstream fields(line);
    std::getline(fields, call.working_dir, '\t');
    for (std::string arg; std::getline(fields, arg, '\t');) call.args.push_back(arg);
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace velmora::testing
