// The Debian package as a user gets it: its control fields and contents, lintian's verdict, an
// install, removal and purge with dpkg into a scratch root, and the maintainer scripts run against
// stand-in system tools where systemd runs and where it does not.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process_runner.h"
#include "core/src/config/core_config.h"
#include "service_common/contracts/home_server_contract.h"
#include "service_common/contracts/tunnel_contract.h"
#include "tests/support/fake_programs.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kUnits[] = {"velmora-pelgrun.service", "velmora-private-server.service"};
// Each service's API socket, systemd's across the service's restarts, with the port its API has.
struct ApiSocket {
  const char* unit;
  const char* service;
  uint16_t port;
};
const ApiSocket kSockets[] = {{"velmora-pelgrun.socket", "velmora-pelgrun.service", tunnel_contract::kPort},
                              {"velmora-private-server.socket", "velmora-private-server.service",
                               home_server_contract::kPort}};
// The order in which the maintainer scripts name them: sockets first.
const std::vector<std::string>& all_units() {
  static const std::vector<std::string> units = {kSockets[0].unit, kSockets[1].unit, kUnits[0], kUnits[1]};
  return units;
}

struct Entry {
  std::string path;  // as dpkg-deb lists it, without the leading "."
  std::string mode;  // as ls shows it
};

// Every file and link the package holds; anything else (a test, a benchmark) is a fault.
const std::vector<Entry>& expected_entries() {
  static const std::vector<Entry> entries = {
      {"/usr/libexec/velmora/velmora_pelgrun_service", "-rwxr-xr-x"},
      {"/usr/libexec/velmora/velmora_private_server_service", "-rwxr-xr-x"},
      {"/usr/libexec/velmora/velmora-sc", "-rwxr-xr-x"},
      {"/usr/libexec/velmora/libvelmora_wgtunnel.so", "-rw-r--r--"},
      {"/usr/libexec/velmora/kossam_ui", "-rwxr-xr-x"},
#ifdef VELMORA_HAVE_GTK_SHELL
      {"/usr/libexec/velmora/kossam_gtk_shell.so", "-rw-r--r--"},
#endif
      {"/usr/bin/kossam_ui", "lrwxrwxrwx"},
      {"/lib/systemd/system/velmora-pelgrun.service", "-rw-r--r--"},
      {"/lib/systemd/system/velmora-pelgrun.socket", "-rw-r--r--"},
      {"/lib/systemd/system/velmora-private-server.service", "-rw-r--r--"},
      {"/lib/systemd/system/velmora-private-server.socket", "-rw-r--r--"},
      {"/lib/systemd/system/velmora-tunnel@.service", "-rw-r--r--"},
      {"/usr/lib/sysusers.d/velmora.conf", "-rw-r--r--"},
      {"/usr/lib/tmpfiles.d/velmora.conf", "-rw-r--r--"},
      {"/usr/share/man/man1/kossam_ui.1.gz", "-rw-r--r--"},
      {"/usr/share/man/man8/velmora_pelgrun_service.8.gz", "-rw-r--r--"},
      {"/usr/share/man/man8/velmora_private_server_service.8.gz", "-rw-r--r--"},
      {"/usr/share/man/man8/velmora-sc.8.gz", "-rw-r--r--"},
      {"/usr/share/applications/velmora.desktop", "-rw-r--r--"},
      {"/usr/share/icons/hicolor/256x256/apps/velmora.png", "-rw-r--r--"},
      {"/usr/share/icons/hicolor/scalable/apps/velmora.svg", "-rw-r--r--"},
      {"/usr/share/doc/velmora/copyright", "-rw-r--r--"},
      {"/usr/share/doc/velmora/changelog.gz", "-rw-r--r--"},
  };
  return entries;
}

ProcessOutput run(const std::string& program, std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> env = {},
                  std::chrono::minutes limit = std::chrono::minutes(4)) {
  ProcessRequest request;
  request.program = program;
  request.args = std::move(args);
  request.env = std::move(env);
  request.timeout = limit;
  Result<ProcessOutput> ran = system_process_runner().run(request);
  EXPECT_TRUE(ran.ok()) << program << ": " << (ran.ok() ? "" : ran.error().full());
  return ran.ok() ? *ran : ProcessOutput{};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string architecture() { return trimmed(run("dpkg", {"--print-architecture"}).stdout_bytes); }

fs::path package_file() {
  return fs::path(VELMORA_PACKAGE_DIR) / ("velmora_" + std::string(core::kAppVersion) + "_" + architecture() + ".deb");
}

std::string field(const std::string& name) {
  return trimmed(run("dpkg-deb", {"-f", package_file().string(), name}).stdout_bytes);
}

// "a (>= 1), b | c" as [[a], [b, c]], versions dropped.
std::vector<std::set<std::string>> relations(const std::string& text) {
  std::vector<std::set<std::string>> out;
  std::stringstream all(text);
  for (std::string clause; std::getline(all, clause, ',');) {
    std::set<std::string> names;
    std::stringstream alternatives(clause);
    for (std::string alternative; std::getline(alternatives, alternative, '|');) {
      std::stringstream words(alternative);
      std::string name;
      words >> name;
      names.insert(name);
    }
    out.push_back(names);
  }
  return out;
}

std::string mode_text(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  std::string text = S_ISLNK(info.st_mode) ? "l" : S_ISDIR(info.st_mode) ? "d" : "-";
  const char* letters = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) text += (info.st_mode & (0400 >> bit)) ? letters[bit] : '-';
  return text;
}

// A line "Key=value" of an INI-style file.
std::string ini_value(const std::string& text, const std::string& key) {
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// Every value of a key that may repeat ("Requires=", "After=").
std::vector<std::string> ini_values(const std::string& text, const std::string& key) {
  std::vector<std::string> found;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + "=", 0) == 0) found.push_back(line.substr(key.size() + 1));
  return found;
}

std::string first_word(const std::string& text) { return text.substr(0, text.find(' ')); }

TEST(PackageTest, IsNamedAndDeclaredAsDebianExpects) {
  ASSERT_TRUE(fs::exists(package_file())) << package_file();
  EXPECT_EQ(field("Package"), "velmora");
  EXPECT_EQ(field("Version"), core::kAppVersion);
  EXPECT_EQ(field("Architecture"), architecture());

  // What the programs run and link, by Debian's package names.
  const std::vector<std::set<std::string>> needed = {
      {"wireguard-tools"}, {"iproute2"}, {"nftables"},   {"procps"},         {"fuse3"},  {"pkexec"},
      {"systemd", "systemd-standalone-sysusers"},        {"systemd", "systemd-standalone-tmpfiles"},
      {"libcurl4"},        {"libssl3"},  {"libsqlite3-0"}, {"libbrotli1"},   {"libfuse3-3"},  {"libpng16-16"},
#ifdef VELMORA_HAVE_GTK_SHELL
      {"libgtk-3-0"},      {"libwebkit2gtk-4.1-0"},
#endif
  };
  auto depends = relations(field("Depends"));
  for (const auto& clause : needed) EXPECT_THAT(depends, Contains(clause));
  EXPECT_EQ(relations(field("Recommends")), (std::vector<std::set<std::string>>{{"wireguard-go"}, {"xdg-utils"}}));
  EXPECT_EQ(relations(field("Suggests")), (std::vector<std::set<std::string>>{{"resolvconf"}}));
  EXPECT_THAT(field("Depends"), Not(HasSubstr("policykit-1"))) << "an obsolete package";
}

TEST(PackageTest, HoldsWhatAUserNeedsAndNothingElse) {
  ProcessOutput listed = run("dpkg-deb", {"-c", package_file().string()});
  std::map<std::string, std::string> found;  // path -> mode, files and links only
  std::stringstream lines(listed.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream words(line);
    std::string mode, owner, size, date, time, path;
    words >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode[0] != 'd') found[path.substr(1)] = mode;
  }
  std::map<std::string, std::string> expected;
  for (const auto& entry : expected_entries()) expected[entry.path] = entry.mode;
  EXPECT_EQ(found, expected);
  EXPECT_THAT(listed.stdout_bytes, HasSubstr("./usr/bin/kossam_ui -> ../libexec/velmora/kossam_ui\n"));
}

class UnpackedPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessOutput unpacked = run("dpkg-deb", {"-x", package_file().string(), dir_.path().string()});
    ASSERT_TRUE(unpacked.success()) << unpacked.stderr_bytes;
  }
  std::string read(const std::string& path) const { return read_file(dir_.path() / fs::path(path).relative_path()); }
  fs::path at(const std::string& path) const { return dir_.path() / fs::path(path).relative_path(); }

  TempDir dir_;
};

TEST_F(UnpackedPackageTest, UnitsStartProgramsThePackageInstallsBesideVelmoraScAndTheTunnelLibrary) {
  for (const char* unit : kUnits) {
    SCOPED_TRACE(unit);
    std::string program = first_word(ini_value(read(std::string("/lib/systemd/system/") + unit), "ExecStart"));
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(mode_text(at(program)), "-rwxr-xr-x");
    fs::path folder = fs::path(program).parent_path();
    EXPECT_EQ(mode_text(at((folder / "velmora-sc").string())), "-rwxr-xr-x");
    EXPECT_TRUE(fs::is_regular_file(at((folder / "libvelmora_wgtunnel.so").string())));
  }
}

// systemd holds each API's socket on 127.0.0.1 and hands it to its service, which cannot start
// without it; the two are enabled and disabled together.
TEST_F(UnpackedPackageTest, EachServiceTakesItsApiSocketFromSystemd) {
  for (const ApiSocket& socket : kSockets) {
    SCOPED_TRACE(socket.unit);
    std::string text = read(std::string("/lib/systemd/system/") + socket.unit);
    EXPECT_EQ(ini_values(text, "ListenStream"), std::vector<std::string>{"127.0.0.1:" + std::to_string(socket.port)});
    EXPECT_EQ(ini_value(text, "Accept"), "no");
    EXPECT_EQ(ini_value(text, "FreeBind"), "no");
    EXPECT_EQ(ini_value(text, "Service"), socket.service);
    EXPECT_EQ(ini_value(text, "WantedBy"), "sockets.target");
    EXPECT_THAT(ini_value(text, "Documentation"), HasSubstr("man:"));
    std::string service = read(std::string("/lib/systemd/system/") + socket.service);
    EXPECT_THAT(ini_values(service, "Requires"), Contains(socket.unit));
    EXPECT_THAT(ini_values(service, "After"), Contains(socket.unit));
    EXPECT_THAT(ini_values(service, "Also"), Contains(socket.unit));
  }
}

// systemd's own reading of each unit as installed: every service and the tunnels it starts are confined
// (an exposure of at most 5.0 of 10), none runs with the full capability set or reaches the network's
// readiness for its loopback API, and each names its manual page.
TEST_F(UnpackedPackageTest, EveryUnitIsConfinedAndDocumented) {
  ProcessOutput probe = run("systemd-analyze", {"--version"});
  if (!probe.success()) GTEST_SKIP() << "no systemd-analyze here";
  for (const char* unit : {"velmora-pelgrun.service", "velmora-private-server.service", "velmora-tunnel@.service"}) {
    SCOPED_TRACE(unit);
    std::string path = "/lib/systemd/system/" + std::string(unit);
    std::string text = read(path);
    ProcessOutput analysed = run("systemd-analyze", {"security", "--offline=true", "--no-pager", at(path).string()});
    auto at_score = analysed.stdout_bytes.find("Overall exposure level for ");
    ASSERT_NE(at_score, std::string::npos) << analysed.stdout_bytes << analysed.stderr_bytes;
    std::string line = analysed.stdout_bytes.substr(at_score, analysed.stdout_bytes.find('\n', at_score) - at_score);
    double exposure = std::stod(line.substr(line.find(": ") + 2));
    EXPECT_LE(exposure, 5.0) << line;
    for (const char* setting : {"NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                                "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
                                "ReadWritePaths=/var/lib/VelmoraAI"})
      EXPECT_THAT(text, HasSubstr(std::string("\n") + setting + "\n")) << setting;
    EXPECT_THAT(ini_value(text, "SystemCallFilter"), HasSubstr("@system-service"));
    std::string capabilities = ini_value(text, "CapabilityBoundingSet");
    EXPECT_THAT(capabilities, HasSubstr("CAP_NET_ADMIN"));
    EXPECT_THAT(capabilities, Not(HasSubstr("CAP_SYS_ADMIN")));
    EXPECT_THAT(text, Not(HasSubstr("network-online.target")));
    std::string documentation = ini_value(text, "Documentation");
    ASSERT_THAT(documentation, HasSubstr("man:"));
    std::stringstream pages(documentation);
    for (std::string page; pages >> page;) {
      // "man:velmora-sc(8)" is /usr/share/man/man8/velmora-sc.8.gz.
      std::string name = page.substr(4, page.find('(') - 4);
      std::string section = page.substr(page.find('(') + 1, 1);
      EXPECT_TRUE(fs::is_regular_file(at("/usr/share/man/man" + section + "/" + name + "." + section + ".gz"))) << page;
    }
  }
  // The template runs each tunnel through velmora-sc, which takes its command from the checked record.
  EXPECT_EQ(ini_value(read("/lib/systemd/system/velmora-tunnel@.service"), "ExecStart"),
            "/usr/libexec/velmora/velmora-sc __run %I");
}

TEST_F(UnpackedPackageTest, MenuEntryStartsTheProgramWithItsModuleBesideItAndShowsTheLogo) {
  std::string entry = read("/usr/share/applications/velmora.desktop");
  std::string program = "/usr/bin/" + ini_value(entry, "Exec");
  ASSERT_TRUE(fs::is_symlink(at(program))) << program;
  // The program looks for its display module beside the file it was started from, links resolved.
  fs::path target = fs::path(program).parent_path() / fs::read_symlink(at(program));
  EXPECT_EQ(mode_text(at(target.string())), "-rwxr-xr-x");
#ifdef VELMORA_HAVE_GTK_SHELL
  EXPECT_TRUE(fs::is_regular_file(at((target.parent_path() / "kossam_gtk_shell.so").string())));
#endif
  std::string icon = ini_value(entry, "Icon");
  EXPECT_EQ(read("/usr/share/icons/hicolor/256x256/apps/" + icon + ".png"),
            read_file(fs::path(VELMORA_SOURCE_DIR) / "desktop/frontend/public/icons/app/icon.png"));
  EXPECT_EQ(read("/usr/share/icons/hicolor/scalable/apps/" + icon + ".svg"),
            read_file(fs::path(VELMORA_SOURCE_DIR) / "desktop/frontend/tools/logo.svg"));
}

TEST_F(UnpackedPackageTest, CopyrightNamesEveryPackageTheFrontEndBundles) {
  std::string copyright = read("/usr/share/doc/velmora/copyright");
  auto lock = nlohmann::json::parse(read_file(fs::path(VELMORA_SOURCE_DIR) / "desktop/frontend/package-lock.json"));
  int bundled = 0;
  for (const auto& [key, package] : lock.at("packages").items()) {
    if (key.empty() || package.value("dev", false) || package.value("devOptional", false)) continue;
    std::string name = key.substr(key.rfind("node_modules/") + 13);
    ++bundled;
    EXPECT_THAT(copyright, HasSubstr(" " + name)) << name << " is bundled without its notice";
    std::string licence = package.value("license", "");
    EXPECT_EQ(licence, "MIT") << name << ": a new licence needs its own notice";
  }
  EXPECT_GT(bundled, 0);
  EXPECT_THAT(copyright, HasSubstr("License: Expat\n Permission is hereby granted"));
}

// lintian waits on nothing outside itself, so only a loaded machine makes it slow: it needs about 15 s of
// processor time for this package, yet once ran past 4 minutes at a load of 60 on 8 processors. A quarter
// of an hour is more than three times that, and a lintian that hangs still ends the test with its own
// failure, within CTest's time-out for this test (tests/CMakeLists.txt).
constexpr std::chrono::minutes kLintianLimit{15};

// No error and no warning, with nothing overridden: the hardening tags among them (every build takes
// Debian's hardening flags).
TEST(PackageTest, LintianFindsNoErrorOrWarning) {
  ProcessOutput checked = run("lintian", {"--fail-on", "error,warning", package_file().string()}, {}, kLintianLimit);
  ASSERT_TRUE(checked.exit_code.has_value()) << "lintian did not finish";
  ASSERT_NE(*checked.exit_code, 127) << "lintian is not installed: run scripts/setup";
  EXPECT_EQ(*checked.exit_code, 0) << checked.stdout_bytes << checked.stderr_bytes;
  EXPECT_THAT(checked.stdout_bytes, Not(HasSubstr("E: ")));
  EXPECT_THAT(checked.stdout_bytes, Not(HasSubstr("W: ")));
  EXPECT_THAT(checked.stdout_bytes, Not(HasSubstr("hardening-")));
  EXPECT_THAT(checked.stdout_bytes, Not(HasSubstr("override")));
}

// dpkg with its own database in a scratch folder; the maintainer scripts run outside a chroot with
// DPKG_ROOT naming the folder. System tools that would act on this machine are stand-ins.
class ScratchRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"systemctl", "deb-systemd-invoke", "ip", "nft", "getent", "sysctl"}) fakes_.install(tool);
    fs::create_directories(root() / "var/lib/dpkg/info");
    fs::create_directories(root() / "var/lib/dpkg/updates");
    write_file(root() / "var/lib/dpkg/status", "");
    write_file(root() / "var/lib/dpkg/available", "");
    fs::create_directories(root() / "etc");
    write_file(root() / "etc/group", "root:x:0:\n");
  }

  fs::path root() const { return dir_ / "root"; }

  ProcessOutput dpkg(std::vector<std::string> action) {
    std::vector<std::string> args = {"--root=" + root().string(), "--force-script-chrootless", "--force-depends",
                                     "--log=/dev/null"};
    args.insert(args.end(), action.begin(), action.end());
    return run("dpkg", args, {{"PATH", fakes_.bin_dir().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
  }

  // The group's line in the scratch root's group file.
  std::vector<std::string> group_lines() const {
    std::vector<std::string> found;
    std::stringstream lines(read_file(root() / "etc/group"));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("velmora:", 0) == 0) found.push_back(line);
    return found;
  }

  void expect_no_host_tool_called() {
    for (const char* tool : {"systemctl", "deb-systemd-invoke", "ip", "nft", "getent", "sysctl"})
      EXPECT_TRUE(fakes_.calls(tool).empty()) << tool << " acted on this machine";
  }

  TempDir dir_;
  FakePrograms fakes_;
};

TEST_F(ScratchRootTest, InstallPlacesFilesGroupFolderAndEnabledUnitsAndRemovalTakesThemAway) {
  ProcessOutput installed = dpkg({"--install", package_file().string()});
  ASSERT_TRUE(installed.success()) << installed.stdout_bytes << installed.stderr_bytes;
  EXPECT_THAT(installed.stdout_bytes, HasSubstr("sudo usermod -aG velmora <user>"));
  EXPECT_THAT(installed.stdout_bytes, HasSubstr("log out and log in again"));
  EXPECT_THAT(installed.stdout_bytes, HasSubstr("systemd does not run here"));

  for (const auto& entry : expected_entries()) EXPECT_EQ(mode_text(root() / entry.path.substr(1)), entry.mode) << entry.path;
  EXPECT_EQ(fs::read_symlink(root() / "usr/bin/kossam_ui"), "../libexec/velmora/kossam_ui");

  auto groups = group_lines();
  ASSERT_EQ(groups.size(), 1u);
  unsigned gid = std::stoul(groups[0].substr(groups[0].find(':', 8) + 1));
  EXPECT_LT(gid, 1000u) << "a system group";
  fs::path folder = root() / "var/lib/VelmoraAI";
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, gid);

  fs::path wants = root() / "etc/systemd/system/multi-user.target.wants";
  fs::path socket_wants = root() / "etc/systemd/system/sockets.target.wants";
  for (const char* unit : kUnits) EXPECT_EQ(fs::read_symlink(wants / unit), fs::path("/lib/systemd/system") / unit);
  for (const ApiSocket& socket : kSockets)
    EXPECT_EQ(fs::read_symlink(socket_wants / socket.unit), fs::path("/lib/systemd/system") / socket.unit);

  // A token the services wrote is the users' data: removal keeps it, purge takes it.
  write_file(folder / "pelgrun-token", "token");
  ProcessOutput removed = dpkg({"--remove", "velmora"});
  ASSERT_TRUE(removed.success()) << removed.stdout_bytes << removed.stderr_bytes;
  for (const auto& entry : expected_entries()) EXPECT_EQ(mode_text(root() / entry.path.substr(1)), "missing") << entry.path;
  // Removed, the units are masked, so nothing starts a service whose program is gone.
  for (const std::string& unit : all_units())
    EXPECT_EQ(fs::read_symlink(root() / "etc/systemd/system" / unit), "/dev/null") << unit;
  EXPECT_EQ(read_file(folder / "pelgrun-token"), "token");

  // Installed again, the services are enabled again and no longer masked.
  ASSERT_TRUE(dpkg({"--install", package_file().string()}).success());
  for (const char* unit : kUnits) EXPECT_TRUE(fs::is_symlink(wants / unit)) << unit;
  for (const ApiSocket& socket : kSockets) EXPECT_TRUE(fs::is_symlink(socket_wants / socket.unit)) << socket.unit;
  for (const std::string& unit : all_units())
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "etc/systemd/system" / unit))) << unit;
  EXPECT_EQ(group_lines().size(), 1u);

  ProcessOutput purged = dpkg({"--purge", "velmora"});
  ASSERT_TRUE(purged.success()) << purged.stdout_bytes << purged.stderr_bytes;
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  for (const char* unit : kUnits) EXPECT_FALSE(fs::exists(fs::symlink_status(wants / unit))) << unit;
  for (const ApiSocket& socket : kSockets)
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_wants / socket.unit))) << socket.unit;
  for (const std::string& unit : all_units())
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "etc/systemd/system" / unit))) << unit;
  EXPECT_THAT(read_file(root() / "var/lib/dpkg/status"), Not(HasSubstr("Package: velmora\n")));
  EXPECT_EQ(group_lines().size(), 1u) << "the group outlives the package";
  expect_no_host_tool_called();
}

// A service the user disabled stays disabled across removal and installation, and so does its socket,
// which would start it at the first connection; only purge forgets it.
TEST_F(ScratchRootTest, AServiceTheUserDisabledStaysDisabledUntilPurge) {
  ASSERT_TRUE(dpkg({"--install", package_file().string()}).success());
  fs::path wants = root() / "etc/systemd/system/multi-user.target.wants";
  fs::path socket_wants = root() / "etc/systemd/system/sockets.target.wants";
  // What "systemctl disable" does to the service and, by its Also=, to its socket.
  fs::remove(wants / kUnits[1]);
  fs::remove(socket_wants / kSockets[1].unit);
  auto expect_choice_kept = [&] {
    EXPECT_TRUE(fs::is_symlink(wants / kUnits[0]));
    EXPECT_TRUE(fs::is_symlink(socket_wants / kSockets[0].unit));
    EXPECT_FALSE(fs::exists(fs::symlink_status(wants / kUnits[1]))) << "the user's choice was forgotten";
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_wants / kSockets[1].unit))) << "a connection starts it";
  };

  ASSERT_TRUE(dpkg({"--remove", "velmora"}).success());
  ASSERT_TRUE(dpkg({"--install", package_file().string()}).success());
  expect_choice_kept();

  // An upgrade (the same version installed over itself) keeps it too.
  ASSERT_TRUE(dpkg({"--install", package_file().string()}).success());
  expect_choice_kept();

  ASSERT_TRUE(dpkg({"--purge", "velmora"}).success());
  ASSERT_TRUE(dpkg({"--install", package_file().string()}).success());
  for (const char* unit : kUnits) EXPECT_TRUE(fs::is_symlink(wants / unit)) << unit << ": a fresh install enables";
  for (const ApiSocket& socket : kSockets) EXPECT_TRUE(fs::is_symlink(socket_wants / socket.unit)) << socket.unit;
  expect_no_host_tool_called();
}

// An earlier version had no sockets: a service the user disabled there gets no enabled socket from
// the upgrade either.
TEST_F(ScratchRootTest, AnUpgradeFromAVersionWithoutSocketsLeavesTheSocketOfADisabledServiceDisabled) {
  ASSERT_TRUE(dpkg({"--install", package_file().string()}).success());
  fs::path wants = root() / "etc/systemd/system/multi-user.target.wants";
  fs::path socket_wants = root() / "etc/systemd/system/sockets.target.wants";
  // What the earlier version left: each service's record of its own link only, and nothing of a socket.
  fs::path state = root() / "var/lib/systemd/deb-systemd-helper-enabled";
  for (const ApiSocket& socket : kSockets) {
    write_file(state / (std::string(socket.service) + ".dsh-also"),
               "/etc/systemd/system/multi-user.target.wants/" + std::string(socket.service) + "\n");
    fs::remove(state / (std::string(socket.unit) + ".dsh-also"));
    fs::remove(state / "sockets.target.wants" / socket.unit);
    fs::remove(socket_wants / socket.unit);
  }
  // There the user disabled the home server.
  fs::remove(wants / kUnits[1]);
  ASSERT_TRUE(dpkg({"--install", package_file().string()}).success());
  EXPECT_TRUE(fs::is_symlink(socket_wants / kSockets[0].unit)) << "an enabled service gets its socket";
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_wants / kSockets[1].unit)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants / kUnits[1])));
  expect_no_host_tool_called();
}

// Earlier versions kept the services' key in root's home; the upgrade moves it into the state folder once.
TEST_F(ScratchRootTest, AnUpgradeMovesTheServicesKeyFromRootsHomeIntoTheStateFolder) {
  fs::path old_key = root() / "root/.config/velmora/secret.key";
  fs::create_directories(old_key.parent_path());
  write_file(old_key, std::string(32, 'k'));
  ::chmod(old_key.c_str(), 0600);
  ASSERT_TRUE(dpkg({"--install", package_file().string()}).success());
  fs::path new_key = root() / "var/lib/VelmoraAI/config/velmora/secret.key";
  EXPECT_EQ(read_file(new_key), std::string(32, 'k'));
  EXPECT_FALSE(fs::exists(old_key));
  EXPECT_EQ(mode_text(new_key), "-rw-------");
  EXPECT_EQ(mode_text(new_key.parent_path()), "drwx------");
  EXPECT_EQ(mode_text(new_key.parent_path().parent_path()), "drwx------");

  // Once: a key already in the state folder is never replaced by one found in root's home later.
  write_file(old_key, std::string(32, 'x'));
  ASSERT_TRUE(dpkg({"--install", package_file().string()}).success());
  EXPECT_EQ(read_file(new_key), std::string(32, 'k'));
  expect_no_host_tool_called();
}

TEST_F(ScratchRootTest, InstallKeepsAnExistingGroupAndClosesAnOpenFolder) {
  write_file(root() / "etc/group", "root:x:0:\nvelmora:x:321:alice\n");
  fs::path folder = root() / "var/lib/VelmoraAI";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0777);

  ProcessOutput installed = dpkg({"--install", package_file().string()});
  ASSERT_TRUE(installed.success()) << installed.stdout_bytes << installed.stderr_bytes;
  EXPECT_EQ(group_lines(), std::vector<std::string>{"velmora:x:321:alice"});
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(info.st_gid, 321u);
  expect_no_host_tool_called();
}

TEST_F(ScratchRootTest, AFolderReplacedByALinkIsRefusedAndItsTargetLeftAlone) {
  fs::create_directories(root() / "var/lib");
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  fs::create_directory_symlink(elsewhere, root() / "var/lib/VelmoraAI");

  ProcessOutput installed = dpkg({"--install", package_file().string()});
  EXPECT_FALSE(installed.success());
  EXPECT_THAT(installed.stderr_bytes, HasSubstr("is a symbolic link"));
  EXPECT_EQ(mode_text(elsewhere), "drwxr-xr-x");
  struct stat info {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, 0u);
}

// The maintainer scripts as dpkg runs them on a machine, in a mount namespace of their own where
// /run (with or without systemd's mark) and /var/lib are fresh, so the services' folder they make
// is the test's; every tool that would change this machine is a stand-in that records its calls.
struct MachineCase {
  const char* name;
  bool systemd_runs;
};

void PrintTo(const MachineCase& machine, std::ostream* out) { *out << machine.name; }

class MaintainerScriptTest : public ::testing::TestWithParam<MachineCase> {
 protected:
  void SetUp() override {
    ProcessOutput extracted = run("dpkg-deb", {"-e", package_file().string(), (dir_ / "control").string()});
    ASSERT_TRUE(extracted.success()) << extracted.stderr_bytes;
    // systemd's sysusers and tmpfiles act on this machine's /etc: stand-ins too (the scratch root's
    // tests run the real ones).
    for (const char* tool : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke", "ip", "nft", "groupadd", "getent",
                             "sysctl", "usermod", "groupdel", "systemd-sysusers", "systemd-tmpfiles"})
      fakes_.install(tool);
  }

  // Runs the steps in one namespace; `report` gets the folder's state after each step.
  ProcessOutput run_steps(const std::vector<std::string>& steps) {
    // The folder as systemd-tmpfiles makes it.
    std::string script =
        "set -e\nmount -t tmpfs tmpfs /run\nmount -t tmpfs tmpfs /var/lib\nmkdir -m 0750 /var/lib/VelmoraAI\n";
    if (GetParam().systemd_runs) script += "mkdir -p /run/systemd/system\n";
    for (const auto& step : steps) {
      script += "sh " + (dir_ / "control").string() + "/" + step + "\n";
      script += "{ printf '" + step + ": '; stat -c '%a %u %g' /var/lib/VelmoraAI 2>/dev/null || echo missing; } >> " +
                (dir_ / "report").string() + "\n";
    }
    return run("unshare", {"--mount", "--propagation", "private", "--", "sh", "-c", script});
  }

  bool called(const std::string& tool, const std::vector<std::string>& args) const {
    for (const auto& call : fakes_.calls(tool))
      if (call.args == args) return true;
    return false;
  }

  TempDir dir_;
  FakePrograms fakes_;
};

TEST_P(MaintainerScriptTest, InstallSetsUpGroupAndFolderAndRemovalTakesDownServicesTunnelsAndNat) {
  ProcessOutput probe = run("unshare", {"--mount", "--propagation", "private", "--", "true"});
  if (!probe.success()) GTEST_SKIP() << "no mount namespace here: " << probe.stderr_bytes;
  // The VPN's interface and the NAT table are still there; the home tunnel is gone.
  fakes_.answer("ip", {"link", "show", "dev", "VelmoraHome"}, 1);
  fakes_.answer("nft", {"list", "table", "ip", "velmora_nat"}, 0);

  ProcessOutput ran = run_steps({"postinst configure", "prerm remove", "postrm remove", "postrm purge"});
  ASSERT_TRUE(ran.success()) << ran.stdout_bytes << ran.stderr_bytes;
  EXPECT_EQ(read_file(dir_ / "report"),
            "postinst configure: 750 0 0\nprerm remove: 750 0 0\npostrm remove: 750 0 0\npostrm purge: missing\n");
  EXPECT_TRUE(called("systemd-sysusers", {"velmora.conf"}));
  EXPECT_TRUE(called("systemd-tmpfiles", {"--create", "velmora.conf"}));
  EXPECT_TRUE(fakes_.calls("groupadd").empty()) << "the group comes from sysusers.d";
  EXPECT_THAT(ran.stdout_bytes, HasSubstr("log out and log in again"));

  for (const std::string& unit : all_units()) {
    EXPECT_TRUE(called("deb-systemd-helper", {"enable", unit})) << unit;
    EXPECT_TRUE(called("deb-systemd-helper", {"mask", unit})) << unit;
    EXPECT_TRUE(called("deb-systemd-helper", {"purge", unit})) << unit;
    EXPECT_TRUE(called("deb-systemd-helper", {"unmask", unit})) << unit;
  }
  auto with = [&](std::string verb) {
    std::vector<std::string> args = {std::move(verb)};
    args.insert(args.end(), all_units().begin(), all_units().end());
    return args;
  };
  if (GetParam().systemd_runs) {
    EXPECT_TRUE(called("deb-systemd-invoke", with("start")));
    EXPECT_TRUE(called("deb-systemd-invoke", with("stop")));
    EXPECT_TRUE(called("deb-systemd-invoke", {"stop", "velmora-tunnel@WireGuardTunnel\\x24VelmoraTunnel.service"}));
    EXPECT_TRUE(called("deb-systemd-invoke", {"stop", "velmora-tunnel@WireGuardTunnel\\x24VelmoraHome.service"}));
    EXPECT_TRUE(called("systemctl", {"--system", "daemon-reload"}));
    EXPECT_THAT(ran.stdout_bytes, Not(HasSubstr("systemd does not run here")));
  } else {
    EXPECT_TRUE(fakes_.calls("deb-systemd-invoke").empty());
    EXPECT_TRUE(fakes_.calls("systemctl").empty());
    EXPECT_THAT(ran.stdout_bytes, HasSubstr("systemd does not run here"));
    EXPECT_THAT(ran.stdout_bytes, HasSubstr("/usr/libexec/velmora/velmora_pelgrun_service --run-service"));
  }
  EXPECT_TRUE(called("ip", {"link", "delete", "dev", "VelmoraTunnel"}));
  EXPECT_FALSE(called("ip", {"link", "delete", "dev", "VelmoraHome"}));
  EXPECT_TRUE(called("nft", {"delete", "table", "ip", "velmora_nat"}));
  EXPECT_TRUE(fakes_.calls("groupdel").empty()) << "the group outlives the package";
}

TEST_P(MaintainerScriptTest, UpgradeStopsTheServicesStartsThemOnTheirSocketsAndTouchesNoTunnel) {
  ProcessOutput probe = run("unshare", {"--mount", "--propagation", "private", "--", "true"});
  if (!probe.success()) GTEST_SKIP() << "no mount namespace here: " << probe.stderr_bytes;
  ProcessOutput ran = run_steps({"prerm upgrade 0.1.742", "postrm upgrade 0.1.742", "postinst configure 0.1.741"});
  ASSERT_TRUE(ran.success()) << ran.stdout_bytes << ran.stderr_bytes;
  EXPECT_TRUE(fakes_.calls("ip").empty());
  EXPECT_TRUE(fakes_.calls("nft").empty());
  EXPECT_FALSE(called("deb-systemd-helper", {"purge", kUnits[0]}));
  // The running services stop before their sockets start (an earlier version's held its port
  // itself), then all start again; a restart job would start a socket while the port is held.
  std::vector<std::vector<std::string>> invoked;
  for (const auto& call : fakes_.calls("deb-systemd-invoke")) invoked.push_back(call.args);
  std::vector<std::string> start = {"start"};
  start.insert(start.end(), all_units().begin(), all_units().end());
  std::vector<std::vector<std::string>> expected;
  if (GetParam().systemd_runs) expected = {{"stop", kUnits[0], kUnits[1]}, start};
  EXPECT_EQ(invoked, expected);
}

INSTANTIATE_TEST_SUITE_P(Machines, MaintainerScriptTest,
                         ::testing::Values(MachineCase{"WithSystemd", true}, MachineCase{"WithoutSystemd", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The removal's teardown with the real ip and nft, in a network namespace of the test's own: what a
// killed tunnel left behind goes, what belongs to others stays.
TEST(MaintainerScriptTeardownTest, RemovalDeletesLeftoverTunnelInterfacesAndTheNatTableOnly) {
  TempDir dir;
  FakePrograms fakes;
  for (const char* tool : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke"}) fakes.install(tool);
  const std::pair<std::string, std::string> path{"PATH", fakes.bin_dir().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"};
  ProcessOutput probe =
      run("unshare", {"--mount", "--net", "--propagation", "private", "--", "nft", "list", "tables"}, {path});
  if (!probe.success()) GTEST_SKIP() << "no network namespace with nft here: " << probe.stderr_bytes;
  ProcessOutput extracted = run("dpkg-deb", {"-e", package_file().string(), (dir / "control").string()});
  ASSERT_TRUE(extracted.success()) << extracted.stderr_bytes;

  std::string report = (dir / "report").string();
  std::string script = std::string("set -e\n") + "mount -t tmpfs tmpfs /run\nmkdir -p /run/systemd/system\n" +
                       "ip link add VelmoraTunnel type bridge\nip link add VelmoraHome type bridge\n"
                       "ip link add OtherTunnel type bridge\nnft add table ip velmora_nat\nnft add table ip other_nat\n" +
                       "sh " + (dir / "control/prerm").string() + " remove\n" + "ip -o link show > " + report +
                       "\nnft list tables >> " + report + "\n";
  ProcessOutput ran = run("unshare", {"--mount", "--net", "--propagation", "private", "--", "sh", "-c", script}, {path});
  ASSERT_TRUE(ran.success()) << ran.stdout_bytes << ran.stderr_bytes;
  std::string left = read_file(report);
  EXPECT_THAT(left, Not(HasSubstr("VelmoraTunnel")));
  EXPECT_THAT(left, Not(HasSubstr("VelmoraHome")));
  EXPECT_THAT(left, Not(HasSubstr("velmora_nat")));
  EXPECT_THAT(left, HasSubstr("OtherTunnel"));
  EXPECT_THAT(left, HasSubstr("table ip other_nat"));
}

}  // namespace
}  // namespace velmora::testing
