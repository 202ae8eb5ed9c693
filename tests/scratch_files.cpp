/*
 * Makes a unique scratch folder under /tmp, deletes it recursively on destruction, and reads files
 * back whole or checks that they exist.
 */
#include "tests/scratch_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

Scratch_Folder::Scratch_Folder() {
  // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array.
  char name[] = "/tmp/mtd-update-test.XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

Scratch_Folder::~Scratch_Folder() {
  // The error_code overload keeps remove_all from throwing out of a destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string Scratch_Folder::write(const std::string& name, const std::string& content) const {
  const fs::path file = fs::path(path_) / name;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  return file.string();
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file leaves the stream failed, which yields an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool file_exists(const std::string& path) { return fs::exists(path); }
