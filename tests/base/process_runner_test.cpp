// The process runner with real children: exit codes, signals, standard streams, environment, PATH
// search, time-outs that kill the whole group, detached starts, and the recording fake.
#include "base/process_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/recording_process_runner.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts real children through system_process_runner() and checks the results: a child that ran
// gives an output whatever its exit code, while a failed start or a time-out gives an error. Small
// helpers build shell requests, run them, and poll /proc to learn what became of a process, which
// ties these tests to Linux. The last test installs a recording fake in place of the system runner
// and checks both its answers and the calls it kept.
ProcessRequest shell(std::string script) {
  ProcessRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", std::move(script)};
  return request;
}

Result<ProcessOutput> run(const ProcessRequest& request) { return system_process_runner().run(request); }

// True when the process is gone or only waits to be reaped by someone else (a zombie
// re-parented away from us); polls briefly because SIGKILL lands asynchronously.
bool ends_soon(pid_t pid) {
  // At most 200 rounds of 10 ms, so about two seconds before giving up.
  for (int i = 0; i < 200; ++i) {
    std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The process name stands in parentheses and may itself hold spaces or ")", so the search runs
    // from the end. The state letter is two characters further on, as in "42 (sh) Z".
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// True once /proc no longer lists the process at all: it ended and somebody reaped it.
bool reaped_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    // Stricter than ends_soon: a zombie keeps its /proc entry until its parent waits for it, so it
    // does not pass here.
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessRunner, ReportsExitCodesAndSignals) {
  for (int code : {0, 1, 3, 255}) {
    auto output = run(shell("exit " + std::to_string(code)));
    ASSERT_TRUE(output.ok()) << output.error().full();
    EXPECT_EQ(output->exit_code, code);
    EXPECT_EQ(output->success(), code == 0);
  }
  // The shell sends the signal to itself. A child ended by a signal has no exit code, so exit_code
  // stays empty.
  auto killed = run(shell("kill -TERM $$"));
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->signal, SIGTERM);
  EXPECT_FALSE(killed->success());
}

TEST(ProcessRunner, CapturesBothStreamsAndFeedsStandardInput) {
  ProcessRequest request = shell("cat; printf 'to err' >&2");
  // The length of 16 counts 9 bytes up to the newline, the NUL, and 6 for "binary"; it shows that
  // input is not cut at a NUL.
  request.stdin_bytes = std::string("line one\n\0binary", 16);
  auto output = run(request);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->stdout_bytes, std::string("line one\n\0binary", 16));
  EXPECT_EQ(output->stderr_bytes, "to err");

  // More than any pipe holds, both ways at once: neither side may wait on the other.
  ProcessRequest big;
  big.program = "cat";
  // 4 MiB, far more than the 64 KiB a Linux pipe holds by default. A runner that wrote all input
  // before reading would block as soon as cat's output pipe was full.
  big.stdin_bytes = std::string(4 << 20, 'z');
  auto echoed = run(big);
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(echoed->stdout_bytes.size(), big.stdin_bytes->size());

  ProcessRequest no_input;
  no_input.program = "cat";  // reads the null device: ends at once
  auto empty = run(no_input);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->stdout_bytes, "");

  ProcessRequest ignores_input = shell("exit 0");
  // Writing to a pipe whose reader has gone fails with EPIPE or raises SIGPIPE; neither may fail
  // the run or end the test process.
  ignores_input.stdin_bytes = std::string(1 << 20, 'q');  // the child never reads it
  auto ignored = run(ignores_input);
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(ignored->exit_code, 0);
}

TEST(ProcessRunner, PassesArgumentsVerbatimAndAddsEnvironment) {
  ProcessRequest request = shell("printf '%s|' \"$@\"; printf '%s|%s' \"$VEL_ADDED\" \"$HOME\"");
  // With sh -c, the first argument after the script becomes $0, so this one does not show up in
  // "$@".
  request.args.push_back("argv0");
  request.args.insert(request.args.end(), {"two words", "$HOME", "'quoted'", ""});
  // HOME replaces the inherited value, and the shell text in VEL_ADDED must come out as plain
  // characters.
  request.env = {{"VEL_ADDED", "yes; rm -rf /"}, {"HOME", "/replaced"}};
  auto output = run(request);
  ASSERT_TRUE(output.ok());
  // Each argument is followed by "|", so the empty last one appears as the second bar of "||".
  EXPECT_EQ(output->stdout_bytes, "two words|$HOME|'quoted'||yes; rm -rf /|/replaced");
}

TEST(ProcessRunner, RunsInTheGivenWorkingFolderAndFailsWhereItCannotEnter) {
  testing::TempDir dir;
  fs::create_directories(dir / "work here");
  ProcessRequest request = shell("pwd");
  request.working_dir = (dir / "work here").string();
  auto output = run(request);
  ASSERT_TRUE(output.ok()) << output.error().full();
  EXPECT_EQ(output->stdout_bytes, (dir / "work here").string() + "\n");

  // Without a working folder, the child runs in the folder of the test process.
  auto same = run(shell("pwd"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->stdout_bytes, fs::current_path().string() + "\n");

  request.working_dir = (dir / "missing").string();
  auto refused = run(request);
  ASSERT_FALSE(refused.ok());
  // The program itself exists, so this error comes from the missing folder.
  EXPECT_EQ(refused.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(system_process_runner().spawn_detached(request).ok());
}

TEST(ProcessRunner, FindsBareNamesOnPathAndNamesWhatIsMissing) {
  testing::TempDir dir;
  fs::path tool = dir / "velmora-fake-tool";
  testing::write_file(tool, "#!/bin/sh\necho fake \"$1\"\n");
  ::chmod(tool.c_str(), 0755);
  // Gets no chmod, and the search below must treat it as if it were absent.
  testing::write_file(dir / "not-executable", "#!/bin/sh\n");

  ProcessRequest request;
  request.program = "velmora-fake-tool";
  request.args = {"ran"};
  // The search follows the PATH given in the request and passes over a folder that does not exist.
  request.env = {{"PATH", "/nonexistent:" + dir.path().string() + ":/usr/bin:/bin"}};
  auto output = run(request);
  ASSERT_TRUE(output.ok()) << output.error().full();
  EXPECT_EQ(output->stdout_bytes, "fake ran\n");

  {
    testing::ScopedEnv path("PATH", dir.path().c_str());
    // This request sets no PATH, so the test process's own is searched.
    ProcessRequest from_own_path;
    from_own_path.program = "velmora-fake-tool";
    EXPECT_TRUE(run(from_own_path).ok());
  }

  // An unknown name, a file that cannot be executed and an empty name all give the same error,
  // from both ways of starting.
  for (std::string missing : {"velmora-no-such-program", "not-executable", ""}) {
    ProcessRequest absent;
    absent.program = missing;
    absent.env = {{"PATH", dir.path().string()}};
    auto failed = run(absent);
    ASSERT_FALSE(failed.ok()) << missing;
    EXPECT_EQ(failed.error().full(), "program not found");
    EXPECT_EQ(system_process_runner().spawn_detached(absent).error().full(), "program not found");
  }

  ProcessRequest bad_path;
  // A name with a slash is not looked up on PATH, so the system's own error comes back.
  bad_path.program = (dir / "absent" / "tool").string();
  auto failed = run(bad_path);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().full(), "No such file or directory (os error 2)");

  ProcessRequest nul_argument = shell("true");
  // The system ends each argument at its first NUL, so the child would see only "a"; the request
  // must fail instead.
  nul_argument.args.push_back(std::string("a\0b", 3));
  EXPECT_FALSE(run(nul_argument).ok());
}

TEST(ProcessRunner, TimeOutKillsTheChildAndWhatItStarted) {
  testing::TempDir dir;
  fs::path pids = dir / "pids";
  // The grandchild keeps standard output open, so only killing the group ends the wait.
  ProcessRequest request = shell("sleep 30 & echo $$ $! > '" + pids.string() + "'; wait");
  // The time-out must come after the shell started its grandchild, which a loaded machine can
  // delay past any fixed time: a run killed before the shell wrote its ids is run again with
  // twice the time-out.
  pid_t child = 0, grandchild = 0;
  // The time-out doubles from 200 ms to 12800 ms, which allows seven tries, and the loop ends once
  // a shell id has been read.
  for (auto timeout = 200ms; child == 0 && timeout <= 12800ms; timeout *= 2) {
    request.timeout = timeout;
    auto started = std::chrono::steady_clock::now();
    auto output = run(request);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().full(), "timed out after " + std::to_string(timeout.count()) + " ms");
    // Even the longest time-out plus 5 s stays below the 30 s sleep, so a runner that waited for
    // the grandchild would fail here.
    EXPECT_LT(took, timeout + 5s);
    // If the file is missing or empty, nothing is read and both ids stay 0, which starts the next
    // try.
    std::istringstream(testing::read_file(pids)) >> child >> grandchild;
  }
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(reaped_soon(child));  // our own child: killed and reaped, no zombie
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST(ProcessRunner, ChildSeesOnlyTheStandardDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 are present in the child anyway, so a lower number would prove nothing.
  ASSERT_GE(leaked, 3);
  auto output = run(shell("ls /proc/$$/fd"));
  ::close(leaked);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->stdout_bytes.find(std::to_string(leaked) + "\n"), std::string::npos) << output->stdout_bytes;
}

TEST(ProcessRunner, DetachedChildRunsOnItsOwnAndIsReaped) {
  testing::TempDir dir;
  fs::path marker = dir / "marker";
  // The id is written to a temporary name and then renamed, so the poll below finds either no
  // marker or a complete one.
  ProcessRequest request = shell("echo $$ > '" + marker.string() + ".tmp'; mv '" + marker.string() + ".tmp' '" +
                                 marker.string() + "'");
  ASSERT_TRUE(system_process_runner().spawn_detached(request).ok());
  pid_t pid = 0;
  // The child runs on after spawn_detached returns, so its file is polled for about three seconds.
  for (int i = 0; i < 300 && pid == 0; ++i) {
    std::istringstream(testing::read_file(marker)) >> pid;
    if (pid == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0);
  // The child has to be waited for even though it was detached, or it would stay in /proc as a
  // zombie.
  EXPECT_TRUE(reaped_soon(pid));
}

TEST(RecordingProcessRunner, StandsInForTheSystemRunner) {
  testing::RecordingProcessRunner fake;
  // Answers are chosen by program name, and separately for runs and detached starts.
  fake.on_run("docker", testing::RecordingProcessRunner::exits_with(1, "", "daemon not running"));
  fake.on_spawn("xdg-open", [](const ProcessRequest&) -> Status { return Error("no display"); });
  {
    // Installed for this block only; the check after it expects the system runner to be back.
    ScopedProcessRunner installed(&fake);
    ProcessRequest docker;
    docker.program = "docker";
    docker.args = {"compose", "up", "-d"};
    auto output = process_runner().run(docker);
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(output->exit_code, 1);
    EXPECT_EQ(output->stderr_bytes, "daemon not running");

    ProcessRequest open;
    open.program = "xdg-open";
    open.args = {"https://example.invalid/"};
    EXPECT_EQ(process_runner().spawn_detached(open).error().full(), "no display");
    ProcessRequest other;
    other.program = "ip";
    // No answer was set for "ip", and the fake then reports exit code 0.
    EXPECT_EQ(process_runner().run(other)->exit_code, 0);
  }
  EXPECT_EQ(&process_runner(), &system_process_runner());

  auto calls = fake.calls();
  // Runs and detached starts go into one list in call order: docker, xdg-open, ip.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].request.args, (std::vector<std::string>{"compose", "up", "-d"}));
  EXPECT_FALSE(calls[0].detached);
  EXPECT_TRUE(calls[1].detached);
  EXPECT_EQ(fake.calls_of("ip").size(), 1u);
}

}  // namespace
}  // namespace velmora
