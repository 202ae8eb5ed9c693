// Runs the installed mtd-update as a device would: as its own process, in a package folder,
// with standard output and standard error going to files.
#ifndef MTD_UPDATE_TESTS_PROGRAM_RUN_H_
#define MTD_UPDATE_TESTS_PROGRAM_RUN_H_

#include <map>
#include <string>
#include <vector>

struct Program_Result {
  std::string out;
  std::string err;
  // The exit status, or 128 plus the signal that ended the program.
  int status = -1;
};

// Runs `program` without arguments in `folder`, with `environment` added to this process's
// own, in a session of its own so that a simulated power cut ends only the program.
Program_Result run_program(const std::string& program, const std::string& folder,
                           const std::map<std::string, std::string>& environment);

// Runs `command`, a program and its arguments, the same way but never under
// E2E_PROGRAM_WRAPPER: that checks the memory of the C++ program, and a shell script's
// interpreter or a system tool has leaks of its own.
Program_Result run_command(const std::vector<std::string>& command, const std::string& folder,
                           const std::map<std::string, std::string>& environment);

// A fresh folder under /tmp, removed with everything in it when the value goes.
class Scratch_Folder {
 public:
  Scratch_Folder();
  ~Scratch_Folder();
  Scratch_Folder(const Scratch_Folder&) = delete;
  Scratch_Folder& operator=(const Scratch_Folder&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to `name` inside the folder, making the folders on the way.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string read_whole_file(const std::string& path);
bool file_exists(const std::string& path);

// `line` repeated `count` times, each ended by a line feed.
std::string repeated_lines(const std::string& line, int count);

#endif  // MTD_UPDATE_TESTS_PROGRAM_RUN_H_
