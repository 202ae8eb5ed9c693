#include "package/image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "sys/text_pieces.h"

// An image past 2 GiB is copied at offsets a 32-bit off_t cannot hold.
static_assert(sizeof(off_t) == 8, "the device library is built with _FILE_OFFSET_BITS=64");

namespace {

// Room left beside the copy: the flash tools' buffers, the shell, and whatever else the
// device runs meanwhile. The copy lives in memory until the run ends.
constexpr std::uint64_t kMemoryMargin = 16ULL << 20;

// The seals that make the copy's bytes final: no write, no shorter, no longer, and no seal
// taken off again. The kernel holds them against every process, root included.
constexpr int kFinalSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// A memfd, not a file in a memory file system: no other process can open it by a name,
// the seals keep even root from changing it, and it goes with the process, however that
// ends, leaving nothing behind to clean up.
File_Descriptor create_sealable_memory_file() {
  return File_Descriptor(memfd_create("mtd-update copy", MFD_CLOEXEC | MFD_ALLOW_SEALING));
}

// Makes `copy`'s bytes final; why not, in one line.
Problem seal_copy(const Image_File& copy) {
  if (fcntl(copy.descriptor(), F_ADD_SEALS, kFinalSeals) == 0) return {};
  return Problem(std::string("cannot seal the copy: ") + std::strerror(errno));
}

}  // namespace

Image_File::Image_File(File_Descriptor file, std::uint64_t size, bool private_copy)
    : file_(std::move(file)), size_(size), private_copy_(private_copy) {}

std::string Image_File::tool_path() const {
  // Opening it gives a new description of the same file: the tool reads from offset 0 and
  // never moves ours, and a file unlinked, renamed or on an unmounted medium is still there.
  return "/proc/self/fd/" + std::to_string(file_.get());
}

Inherited_Image::Inherited_Image(const Image_File& image) : descriptor_(image.descriptor()) {
  fcntl(descriptor_, F_SETFD, 0);
}

Inherited_Image::~Inherited_Image() { fcntl(descriptor_, F_SETFD, FD_CLOEXEC); }

Problem create_image_copy(std::uint64_t size, Image_File* copy) {
  Image_File made(create_sealable_memory_file(), size, true);
  if (!made) return Problem(std::string("no sealed memory file: ") + std::strerror(errno));
  // The room is taken before the package is read: a copy that memory cannot hold is known
  // now, while the package can still be written directly, not halfway through the read. The
  // kernel takes the pages without clearing them (the filling writes each one whole), so this
  // is the allocation the filling would do anyway, not a pass over the memory of its own.
  if (size > 0) {
    const int error = posix_fallocate(made.descriptor(), 0, static_cast<off_t>(size));
    if (error != 0) {
      return Problem(std::string("no room in memory for a copy: ") + std::strerror(error));
    }
  }
  *copy = std::move(made);
  return {};
}

namespace {

// The copy's progress moves in steps of this many bytes, as the digest's console shows it.
constexpr std::uint64_t kProgressStep = 64 * 1024ULL;
// The most one call is asked to move: within what the kernel moves at once and what a 32-bit
// size_t holds.
constexpr std::uint64_t kMostAtOnce = 1ULL << 30;

// Where the piece of the copy that starts at `done` of `size` bytes ends: at the first
// multiple of kProgressStep that reaches the next hundredth of `size`, or at `size`. The
// progress heard there shows every percentage that hearing it at each step would, with one
// call or a few for the whole piece.
std::uint64_t piece_end(std::uint64_t done, std::uint64_t size) {
  const std::uint64_t next_hundredth = (done * 100 / size + 1) * size;
  const std::uint64_t reached = (next_hundredth + 99) / 100;
  return std::min((reached + kProgressStep - 1) / kProgressStep * kProgressStep, size);
}

// The copy's filling as it goes: how its bytes move, and why they could not.
struct Filling {
  int package;
  int copy;
  // The kernel moves the bytes from the package's page cache into the copy's pages itself
  // (sendfile), without passing them through this process. copy_file_range would do no more:
  // the copy's memory file system is never the package's, and across file systems the kernel
  // refuses it (since 5.19) or falls back to what sendfile does. Where sendfile will not (a
  // file system that cannot hand its pages on, a sandbox that forbids the call), or on any
  // other failure, reading and writing take over for the rest: they either copy what the
  // kernel would not or tell what went wrong, in reading or in writing, which sendfile cannot.
  bool kernel_moves = true;
  std::vector<char> buffer;
  Problem failure;
};

// Moves up to `count` bytes at `offset` of the package to the copy's own offset; how many, 0
// at the package's end, -1 to try again or, with `filling->failure` set, to give up.
ssize_t move_bytes(Filling* filling, std::uint64_t offset, std::size_t count) {
  if (filling->kernel_moves) {
    auto from = static_cast<off_t>(offset);
    const ssize_t got = sendfile(filling->copy, filling->package, &from, count);
    if (got < 0 && errno != EINTR) filling->kernel_moves = false;
    return got;
  }
  filling->buffer.resize(kProgressStep);
  const ssize_t got = pread(filling->package, filling->buffer.data(),
                            std::min(count, filling->buffer.size()), static_cast<off_t>(offset));
  if (got < 0 && errno != EINTR) {
    filling->failure = Problem(std::string("cannot read the image: ") + std::strerror(errno));
  } else if (got > 0 &&
             !write_all(filling->copy, filling->buffer.data(), static_cast<std::size_t>(got))) {
    filling->failure = Problem(std::string("cannot write the copy: ") + std::strerror(errno));
  }
  return got;
}

}  // namespace

Problem fill_image_copy(const Image_File& package, Image_File* copy,
                        Function_Ref<void(std::uint64_t)> copied) {
  const std::uint64_t size = copy->size();
  Filling filling{package.descriptor(), copy->descriptor(), true, {}, {}};
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t end = piece_end(done, size);
    const std::uint64_t start = done;
    while (done < end) {
      const auto count = static_cast<std::size_t>(std::min(end - done, kMostAtOnce));
      const ssize_t got = move_bytes(&filling, done, count);
      if (filling.failure) return filling.failure;
      if (got < 0) continue;
      if (got == 0) {
        if (done > start) copied(done);
        return Problem("the image ended after " + std::to_string(done) + " of its " +
                       std::to_string(size) + " bytes while it was read");
      }
      done += static_cast<std::uint64_t>(got);
    }
    copied(done);
  }
  return seal_copy(*copy);
}

Problem seal_bytes(const std::string& bytes, Image_File* copy) {
  Image_File made;
  if (Problem why = create_image_copy(bytes.size(), &made)) return why;
  if (!write_all(made.descriptor(), bytes.data(), bytes.size())) {
    return Problem(std::string("cannot write the copy: ") + std::strerror(errno));
  }
  if (Problem why = seal_copy(made)) return why;
  *copy = std::move(made);
  return {};
}

std::optional<std::uint64_t> available_memory(const std::string& meminfo) {
  for (const std::string_view line : text_pieces(meminfo, '\n')) {
    // "MemAvailable:    2048 kB"
    const std::vector<std::string_view> words = words_of(line);
    if (words.size() < 3 || words[0] != "MemAvailable:" || words[2] != "kB") continue;
    // A count of bytes past 64 bits is no count the kernel could mean.
    const std::optional<std::uint64_t> kib = number_of(words[1]);
    if (kib && *kib <= std::numeric_limits<std::uint64_t>::max() / 1024) return *kib * 1024;
  }
  return std::nullopt;
}

Problem copy_memory_shortage(std::uint64_t size, std::optional<std::uint64_t> available) {
  if (!available) return Problem("the kernel does not tell its available memory");
  if (*available >= kMemoryMargin && *available - kMemoryMargin >= size) return {};
  return Problem(std::to_string(*available) +
                 " bytes of memory available, fewer than the image's " + std::to_string(size) +
                 " and a margin of " + std::to_string(kMemoryMargin));
}

std::string read_meminfo(const std::string& system_root) {
  // A few dozen lines; what cannot be read tells no available memory.
  std::string text;
  if (read_regular_file(system_root + "/proc/meminfo", 64 * 1024UL, &text)) return "";
  return text;
}
