#include "package/update_file.h"

#include <cstdint>
#include <utility>

#include "package/package_text.h"
#include "sys/command_template.h"
#include "sys/pipe_reader.h"
#include "sys/regular_file.h"

namespace {

// md5sum prints a digest as 32 lowercase hexadecimal digits.
bool is_md5_digest(const std::string& name) {
  return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

Problem check_update_file(const std::string& path) {
  Image_File image;
  if (Problem refusal = open_update_file(path, &image)) return refusal;
  return image_digest_refusal(image, get_file_basename(path));
}

Problem open_update_file(const std::string& path, Image_File* image) {
  // The path's own text first, and never in the reason: it could break the line. It is the
  // text the record holds once the image is written.
  if (!is_recordable(path)) return Problem("the path holds white space");
  // A word that tools and scripts may take for an option when it reaches them as an
  // argument, as the recorded text does; no package names its image so.
  if (path[0] == '-') return Problem("the path begins with \"-\"");
  // Reading would wait for ever on a FIFO, a device or a file the kernel never ends.
  File_Descriptor file;
  std::uint64_t size = 0;
  if (Problem refusal = open_stored_file(path, &file, &size)) return refusal;
  const std::string name = get_file_basename(path);
  if (!is_md5_digest(name)) return Problem("the name is not an MD5 digest: " + name);
  *image = Image_File(std::move(file), size, false);
  return {};
}

Problem image_digest_refusal(const Image_File& image, const std::string& name) {
  std::string digest;
  // The image is named as the package names it; md5sum only ever saw a descriptor.
  if (get_image_md5sum(image, &digest)) return Problem("md5sum gave no digest of " + name);
  if (digest != name) {
    return Problem("the content's digest " + digest + " differs from the name " + name);
  }
  return {};
}

Problem get_image_md5sum(const Image_File& image, std::string* digest) {
  // The descriptor's name holds nothing md5sum would escape, whatever the image is called.
  const Inherited_Image inherited(image);
  const std::string printed =
      run_command_trimmed(format_command("md5sum %s% | cut -d' ' -f1", image.tool_path()));
  if (printed.empty()) return Problem("md5sum printed no digest of the image");
  *digest = printed;
  return {};
}
