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

bool check_update_file(const std::string& path, std::string* reason) {
  Image_File image;
  std::optional<std::string> refusal = open_update_file(path, &image);
  if (!refusal) refusal = image_digest_refusal(image, get_file_basename(path));
  *reason = refusal.value_or("");
  return !refusal;
}

std::optional<std::string> open_update_file(const std::string& path, Image_File* image) {
  // The path's own text first, and never in the reason: it could break the line. It is the
  // text the record holds once the image is written.
  if (!is_recordable(path)) return std::string("the path holds white space");
  // A word that tools and scripts may take for an option when it reaches them as an
  // argument, as the recorded text does; no package names its image so.
  if (path[0] == '-') return std::string("the path begins with \"-\"");
  // Reading would wait for ever on a FIFO, a device or a file the kernel never ends.
  File_Descriptor file;
  std::uint64_t size = 0;
  if (std::optional<std::string> refusal = open_stored_file(path, &file, &size)) return refusal;
  const std::string name = get_file_basename(path);
  if (!is_md5_digest(name)) return "the name is not an MD5 digest: " + name;
  *image = Image_File(std::move(file), size, false);
  return std::nullopt;
}

std::optional<std::string> image_digest_refusal(const Image_File& image, const std::string& name) {
  const std::string digest = get_image_md5sum(image);
  if (digest.empty()) return "md5sum gave no digest of " + name;
  if (digest != name) return "the content's digest " + digest + " differs from the name " + name;
  return std::nullopt;
}

std::string get_image_md5sum(const Image_File& image) {
  // The descriptor's name holds nothing md5sum would escape, whatever the image is called.
  const Inherited_Image inherited(image);
  return run_command_trimmed(format_command("md5sum %s% | cut -d' ' -f1", image.tool_path()));
}
