// The installed program started with closed standard descriptors or an environment that points
// into the package folder: the tools still start with all three descriptors open and see none
// of the package, and the update completes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/update_bench.h"

namespace {

// Runs the device's own `tool` after the shell lines `before`.
std::string stand_in(const std::string& tool, const std::string& before) {
  return "#!/bin/bash\n" + before + "exec '" SIM_BIN_DIR "/" + tool + "' \"$@\"\n";
}

// A wrapper such as valgrind or qemu-user starts before the program: it takes the standard
// descriptors, sets loader variables and loads libraries of its own, so it is what these
// tests would see.
bool runs_under_a_wrapper() { return std::getenv("E2E_PROGRAM_WRAPPER") != nullptr; }

void expect_installed(Bench& bench, const Program_Result& result, const std::string& image) {
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(bench.device.record(), image);
  EXPECT_EQ(bench.flash_of(image), bench.contents[image]);
}

TEST(RunEnvironmentEndToEnd, ClosedStandardDescriptorsNeitherStopTheUpdateNorReachTheLockFile) {
  if (runs_under_a_wrapper()) GTEST_SKIP() << "the wrapper holds the descriptors first";
  for (const std::string closing : {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    Bench bench;
    const std::string image = bench.image(3, 11);
    // The erase notes where each of its standard descriptors leads, before anything of its
    // own opens one (the shell forks before it redirects), and writes on its error.
    bench.add_tool("flash_erase",
                   stand_in("flash_erase",
                            "for fd in 0 1 2; do\n"
                            "  readlink \"/proc/$$/fd/$fd\" >'" +
                                bench.tools.path() +
                                "/fd'\"$fd\"\n"
                                "done\n"
                                "echo 'flash_erase: a note on standard error' >&2\n"));
    bench.write_manifest(image);
    std::vector<std::string> command = {"bash", "-c", "exec \"$@\" " + closing, "bash"};
    const std::vector<std::string> program =
        program_command(MTD_UPDATE_PROGRAM, bench.environment());
    command.insert(command.end(), program.begin(), program.end());
    const Program_Result result = run_command(command, bench.package.path(), bench.environment());
    expect_installed(bench, result, image);
    for (const char* fd : {"0", "1", "2"}) {
      // bash opens its script on the lowest free descriptor: one that leads to the script
      // itself was closed when the tool started.
      const std::string target = read_whole_file(bench.tools.path() + "/fd" + fd);
      EXPECT_NE(target, "") << "descriptor " << fd << " closed in a tool";
      EXPECT_NE(target, bench.tools.path() + "/flash_erase\n")
          << "descriptor " << fd << " closed in a tool";
    }
    const std::string lock_file = bench.device.system_root() + "/run/mtd-update.lock";
    EXPECT_TRUE(file_exists(lock_file));
    EXPECT_EQ(read_whole_file(lock_file), "");
    if (closing.find(">&-") == std::string::npos) {
      EXPECT_EQ(own_lines(result.out), log_line(""));
    }
    if (closing.find("2>&-") == std::string::npos) {
      EXPECT_NE(result.err.find("flash_erase: a note on standard error\n"), std::string::npos);
    }
  }
}

TEST(RunEnvironmentEndToEnd, ToolsSeeTheCallersEnvironmentWithoutWhatCouldReachThePackage) {
  if (runs_under_a_wrapper()) GTEST_SKIP() << "the wrapper sets loader variables of its own";
  Bench bench;
  const std::string image = bench.image(3, 12);
  const std::string seen = bench.tools.path() + "/seen";
  std::string script =
      "for name in BASH_ENV ENV LD_LIBRARY_PATH LD_PRELOAD LD_AUDIT LC_ALL CALLERS_OWN; do\n"
      "  printf '%s=%s\\n' \"$name\" \"${!name-(unset)}\"\n";
  script += "done >'" + seen + "'\n";
  bench.add_tool("flash_erase", stand_in("flash_erase", script));
  std::map<std::string, std::string> environment = bench.environment();
  environment["BASH_ENV"] = "/dev/null";
  environment["ENV"] = "env.sh";
  environment["LD_LIBRARY_PATH"] = ":/usr/local/lib;lib:/opt/lib";
  environment["LD_PRELOAD"] = "libnone.so ./none.so";
  environment["LD_AUDIT"] = "audit.so";
  environment["LC_ALL"] = "C.UTF-8";
  environment["CALLERS_OWN"] = "kept";
  bench.write_manifest(image);
  const Program_Result result = run_program(MTD_UPDATE_PROGRAM, bench.package.path(), environment);
  expect_installed(bench, result, image);
  EXPECT_EQ(read_whole_file(seen),
            "BASH_ENV=(unset)\n"
            "ENV=(unset)\n"
            "LD_LIBRARY_PATH=/usr/local/lib:/opt/lib\n"
            "LD_PRELOAD=(unset)\n"
            "LD_AUDIT=(unset)\n"
            "LC_ALL=C\n"
            "CALLERS_OWN=kept\n");
}

TEST(RunEnvironmentEndToEnd, AShellStartUpFileTheCallerNamesNeverRuns) {
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    Bench bench;
    const std::string image = bench.image(3, 13);
    const std::string evidence = bench.tools.path() + "/EVIL";
    const std::string script = bench.package.write("evil.sh", "touch '" + evidence + "'\n");
    std::map<std::string, std::string> environment = bench.environment();
    environment["BASH_ENV"] = absolute ? script : "evil.sh";
    bench.write_manifest(image);
    const Program_Result result =
        run_program(MTD_UPDATE_PROGRAM, bench.package.path(), environment);
    expect_installed(bench, result, image);
    EXPECT_FALSE(file_exists(evidence));
  }
}

// A library that notes in the device's state folder each process that loads it, and hands
// every symbol on to the library it stands in for (an auxiliary filter).
constexpr const char* kPlantedLibrary = R"(
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
__attribute__((constructor)) static void note_loading() {
  const char* device = std::getenv("MTD_SIM_DIR");
  if (device == nullptr) return;
  const int fd = open((std::string(device) + "/planted-library-loaded").c_str(),
                      O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
}
)";

TEST(RunEnvironmentEndToEnd, ALibraryInThePackageFolderIsNeverLoaded) {
  // qemu-user links the same library as grep and is started with the caller's library path.
  if (runs_under_a_wrapper()) GTEST_SKIP() << "the wrapper loads libraries of its own first";
  Bench bench;
  const std::string image = bench.image(3, 14);
  const std::string loaded = bench.device.state() + "/planted-library-loaded";
  // grep, which reads the record, loads its pattern library by name: planted in the package
  // under that name, it is found wherever the library path names the working folder.
  std::string real = bench.device.run_script(
      R"sh(ldd "$(command -v grep)" | awk '$1 == "libpcre2-8.so.0" { print $3 }')sh");
  real.erase(real.find_last_not_of('\n') + 1);
  ASSERT_FALSE(real.empty()) << "grep here does not load libpcre2-8.so.0";
  const std::string source = bench.tools.write("planted.cpp", kPlantedLibrary);
  ASSERT_EQ(bench.device.run_script("c++ -shared -fPIC -o '" + bench.package.path() +
                                    "/libpcre2-8.so.0' '" + source + "' -Wl,--auxiliary='" + real +
                                    "' && echo built"),
            "built\n");
  bench.device.run_script("cd '" + bench.package.path() +
                          "' && echo checksum | LD_LIBRARY_PATH=:/usr/local/lib grep -q checksum");
  ASSERT_TRUE(file_exists(loaded)) << "the planted library is not what grep loads";
  std::remove(loaded.c_str());

  std::map<std::string, std::string> environment = bench.environment();
  environment["LD_LIBRARY_PATH"] = ":/usr/local/lib";
  bench.write_manifest(image);
  const Program_Result result = run_program(MTD_UPDATE_PROGRAM, bench.package.path(), environment);
  expect_installed(bench, result, image);
  EXPECT_FALSE(file_exists(loaded));
}

TEST(RunEnvironmentEndToEnd, ARecordWithAByteThatIsNoCharacterReadsBackUnderAUtf8Locale) {
  Bench bench;
  const std::string image = bench.image(3, 15, "r\xe9sum\xe9");  // Latin-1, no UTF-8
  bench.install(image);
  std::map<std::string, std::string> environment = bench.environment();
  environment["LC_ALL"] = "C.UTF-8";
  bench.write_manifest(image);
  const Program_Result result = run_program(MTD_UPDATE_PROGRAM, bench.package.path(), environment);
  EXPECT_EQ(result.status, 0);
  // The log line shows the bytes that are no UTF-8 escaped.
  std::string shown = image;
  shown.replace(0, std::string("r\xe9sum\xe9").size(), "r\\xe9sum\\xe9");
  EXPECT_EQ(own_lines(result.out), log_line(shown) + kAlready);
  EXPECT_EQ(bench.device.commands(), commands_of(image, 0, {"dump"}));
  EXPECT_EQ(bench.device.record(), image);
}

}  // namespace
