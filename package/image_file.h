// The image as one run holds it: one open, read-only descriptor and the size checked on it,
// either a sealed private copy in memory or the file opened on the package. It is never
// looked up by its path again, so what is verified and what is written are the same file.
#ifndef MTD_UPDATE_PACKAGE_IMAGE_FILE_H_
#define MTD_UPDATE_PACKAGE_IMAGE_FILE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "sys/function_ref.h"
#include "sys/problem.h"
#include "sys/regular_file.h"

class Image_File {
 public:
  Image_File() = default;
  // Takes over `file`, which must be close-on-exec.
  Image_File(File_Descriptor file, std::uint64_t size, bool private_copy);

  explicit operator bool() const { return static_cast<bool>(file_); }
  // Read it with pread from any offset: its own offset is left to nobody in particular.
  [[nodiscard]] int descriptor() const { return file_.get(); }
  // The verified size: what the tools write and read back, whatever the file holds past it.
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // True for the sealed copy: nobody can change its bytes, not even root.
  [[nodiscard]] bool is_private_copy() const { return private_copy_; }
  // The name under which a tool this run starts opens the same file afresh, from offset 0;
  // it reaches the tool only while an Inherited_Image stands.
  [[nodiscard]] std::string tool_path() const;

 private:
  File_Descriptor file_;
  std::uint64_t size_ = 0;
  bool private_copy_ = false;
};

// While it stands, commands this process starts inherit the image's descriptor; at all
// other times no tool and nothing a tool starts sees it.
class Inherited_Image {
 public:
  explicit Inherited_Image(const Image_File& image);
  ~Inherited_Image();
  Inherited_Image(const Inherited_Image&) = delete;
  Inherited_Image& operator=(const Inherited_Image&) = delete;

 private:
  int descriptor_;
};

// A memory file that only this process reaches, with room for `size` bytes taken now; why
// the kernel cannot give one, in one sentence (the package is then still worth writing directly).
Problem create_image_copy(std::uint64_t size, Image_File* copy);

// Fills `copy`, made by create_image_copy, with the first `copy->size()` bytes of `package`,
// read once from offset 0, and seals it; why not, in one line: the package could not be read
// as far as its size. `copied` hears how many bytes are in the copy after each piece.
Problem fill_image_copy(const Image_File& package, Image_File* copy,
                        Function_Ref<void(std::uint64_t)> copied);

// A sealed copy of `bytes` in memory that only this process reaches, for a tool to read
// through its descriptor; why not.
Problem seal_bytes(const std::string& bytes, Image_File* copy);

// The bytes the kernel can give without swapping, from the text of /proc/meminfo; nothing
// when it holds no MemAvailable line (kernels before 3.14).
std::optional<std::uint64_t> available_memory(const std::string& meminfo);

// Why a private copy of `size` bytes should not be made with `available` bytes of memory
// free for the taking; nothing when it may. The copy leaves a margin for the tools and for
// the rest of the device, which must not be pushed into the out-of-memory killer.
Problem copy_memory_shortage(std::uint64_t size, std::optional<std::uint64_t> available);

// What /proc/meminfo under `system_root` says now: "" reads the kernel's own.
std::string read_meminfo(const std::string& system_root);

#endif  // MTD_UPDATE_PACKAGE_IMAGE_FILE_H_
