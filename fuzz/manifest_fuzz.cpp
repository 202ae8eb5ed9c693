// Any bytes as manifest.xml: the lookup never fails, and a manifest is usable exactly when
// its checksum text is not empty.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "package/manifest_tree.h"

namespace {

std::string manifest_path() {
  char name[] = "/tmp/manifest_fuzz.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) abort();
  close(fd);
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return freopen("/dev/null", "w", stdout) == nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = manifest_path();
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr || fwrite(data, 1, size, file) != size || fclose(file) != 0) abort();

  Manifest_Tree manifest;
  const Problem unread = Manifest_Tree::read(path, &manifest);
  if (static_cast<bool>(manifest) == manifest.checksum().empty()) abort();
  // A file that gave no document names no image, and says why.
  if (unread && (manifest || unread.sentence().empty())) abort();
  return 0;
}
