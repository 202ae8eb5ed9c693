// The package's image as a file: opening it on its path, and verifying it against its own
// name. Touches no flash and no record; the image reaches md5sum through this run's
// descriptor on it, never by its path.
#ifndef MTD_UPDATE_PACKAGE_UPDATE_FILE_H_
#define MTD_UPDATE_PACKAGE_UPDATE_FILE_H_

#include <string>

#include "package/image_file.h"
#include "package/package_text.h"
#include "sys/problem.h"

// Nothing when the MD5 digest of the file at `path` equals the file's base name; otherwise
// why, in one sentence starting in lower case: open_update_file's refusal, or
// image_digest_refusal's.
Problem check_update_file(const std::string& path);

// Opens the image at `path` as `image`, with the size it has now, unless it could never
// verify; why not, told without reading its content: a path holding white space or starting
// with "-", one that does not name plain stored data (open_stored_file: a missing file, no
// regular file, an empty one, one of the kernel's own such as tracefs trace_pipe, whose
// reading never ends), or a base name that is not 32 lowercase hexadecimal digits.
Problem open_update_file(const std::string& path, Image_File* image);

// Runs md5sum on `image` through its descriptor: why its digest is not `name`, or nothing
// when it is. The digest never depends on how the file is named.
Problem image_digest_refusal(const Image_File& image, const std::string& name);

// The digest md5sum prints for `image`, read from offset 0 through its descriptor, trimmed, as
// `digest`; a problem when it prints none.
Problem get_image_md5sum(const Image_File& image, std::string* digest);

#endif  // MTD_UPDATE_PACKAGE_UPDATE_FILE_H_
