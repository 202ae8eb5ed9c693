// A simulated device for tests of this process and of the installed program: the sim's
// tools first on PATH, a fresh state folder, and a look at what the device saw.
#ifndef MTD_UPDATE_TESTS_SIM_DEVICE_H_
#define MTD_UPDATE_TESTS_SIM_DEVICE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/program_run.h"

class Sim_Device {
 public:
  Sim_Device();

  // PATH, MTD_SIM_DIR and MTD_UPDATE_SYSTEM_ROOT for a process that should see this device.
  [[nodiscard]] std::map<std::string, std::string> environment() const;

  // The tool invocations the device saw, one line each, in order. A descriptor a tool was
  // given to read ("/proc/self/fd/5") shows as "/proc/self/fd/N": its number is the
  // program's business.
  [[nodiscard]] std::vector<std::string> commands() const;
  void forget_commands() const;

  // Makes `tool` exit with `status` without doing anything.
  void fail(const std::string& tool, int status = 1) const;
  // Makes nandwrite stop after `bytes`, killing its whole process group as a power cut does.
  void cut_power_after(long bytes) const;
  void clear_faults() const;

  // The recorded value of the variable `checksum`, or nothing when it is absent.
  [[nodiscard]] bool has_record() const;
  [[nodiscard]] std::string record() const;
  void set_record(const std::string& value) const;
  // The same for any variable of the store, such as `firmware_version`.
  [[nodiscard]] std::string variable(const std::string& name) const;
  void set_variable(const std::string& name, const std::string& value) const;

  // The folder of trusted public keys of the device's system root, where a device that
  // requires signed packages holds them; not there until a test makes it.
  [[nodiscard]] std::string trusted_keys() const;

  // A fresh chip of `geometry` (the sim's geometry file) with `bad_blocks`, described
  // the way the kernel describes a partition.
  void describe(const std::string& geometry, const std::string& bad_blocks = "") const;
  // Takes bad_blocks out of that description, as on kernels older than the attribute.
  void hide_bad_blocks_count() const;
  // From eraseblock `block` on, the kernel no longer answers whether a block is bad.
  void fail_bad_block_query_from(int block) const;

  // What the device's /proc/meminfo tells as available memory; at first the machine's own.
  void set_available_memory(std::uint64_t bytes) const;

  // The first `length` bytes of /dev/mtd5 as nanddump reads them.
  [[nodiscard]] std::string read_flash(std::size_t length) const;

  // Writes an image named by its own MD5 digest under `folder`/`subfolder`; returns its path
  // relative to `folder`.
  [[nodiscard]] std::string write_image(const Scratch_Folder& folder, const std::string& content,
                                        const std::string& subfolder = "") const;

  [[nodiscard]] const std::string& state() const { return state_; }

  // The device's own /sys, /run, /proc/meminfo, /dev/log and /etc, where a test build of the
  // program finds them when its environment names this folder; no other device shares it.
  [[nodiscard]] std::string system_root() const { return state_ + "/root"; }

  // Runs `command` in bash with this device on PATH and returns its output. Looking at the
  // device is not something the device saw: its log is kept as it was. An action, not a
  // query: many callers run a script only for what it changes.
  // NOLINTNEXTLINE(modernize-use-nodiscard)
  std::string run_script(const std::string& command) const;

 private:
  Scratch_Folder scratch_;
  std::string state_;
  std::string real_md5sum_;
};

// While it stands, this process sees `device`: its environment (PATH, MTD_SIM_DIR,
// MTD_UPDATE_SYSTEM_ROOT) is
// this process's own and `folder` the working folder, as for a run of the updater in a
// package folder. PATH and the working folder ("/") are put back when it goes, the others
// unset.
class Sim_Device_Session {
 public:
  Sim_Device_Session(const Sim_Device& device, const Scratch_Folder& folder);
  ~Sim_Device_Session();
  Sim_Device_Session(const Sim_Device_Session&) = delete;
  Sim_Device_Session& operator=(const Sim_Device_Session&) = delete;

  // PATH as it was before: the machine's tools without the device's.
  [[nodiscard]] const std::string& outer_path() const { return saved_path_; }

 private:
  std::string saved_path_;
};

// An image of `pages` 2 KiB pages of varying bytes, so a misplaced page shows.
std::string make_image(int pages, unsigned seed = 1);

#endif  // MTD_UPDATE_TESTS_SIM_DEVICE_H_
