// Files for tests of every module: a scratch folder that cleans up after itself, and
// reading back what a test or a program left in it.
#ifndef MTD_UPDATE_TESTS_SCRATCH_FILES_H_
#define MTD_UPDATE_TESTS_SCRATCH_FILES_H_

#include <string>

// A fresh folder under /tmp, removed with everything in it when the value goes.
class Scratch_Folder {
 public:
  Scratch_Folder();
  ~Scratch_Folder();
  Scratch_Folder(const Scratch_Folder&) = delete;
  Scratch_Folder& operator=(const Scratch_Folder&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // Writes `content` to `name` inside the folder, making the folders on the way; its path, for
  // the callers that go on to use it. An action, not a query: most callers only write.
  // NOLINTNEXTLINE(modernize-use-nodiscard)
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string read_whole_file(const std::string& path);
bool file_exists(const std::string& path);

#endif  // MTD_UPDATE_TESTS_SCRATCH_FILES_H_
