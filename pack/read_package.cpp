// The reader mtd-update-pack runs to see a package folder as the updater will: the
// updater's own manifest reader, and with --check its own rules for the image the manifest
// names. It never looks at a device: no record, no partition, no tool but md5sum, and with
// --key openssl.
//
//   read-package [--check [--key PUB]] FOLDER
//
// With --key, the package must also be signed as a device holding the one trusted key PUB
// requires: a signature PUB verifies, a well-formed sha256 and version, and an image whose
// SHA-256 is the signed one.
//
// Exit status 0 with the manifest's checksum text, exactly, on standard error; 1 with why
// not, one line without its line feed; 2 for any other command line. Standard output gets
// what the updater's reader prints for the device's console, which is no part of the answer.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "device/package_signature.h"
#include "device/update_file.h"
#include "main/manifest_tree.h"
#include "main/package_authenticity.h"

namespace {

int answer(int status, const std::string& text) {
  fputs(text.c_str(), stderr);
  return status;
}

// The trusted keys of a device that holds just the key in the file `path`.
Trusted_Keys key_from(const std::string& path) {
  Trusted_Keys keys;
  keys.required = true;
  Trusted_Key key;
  if (std::optional<std::string> why = read_trusted_key(path, &key)) {
    keys.problem = path + " " + *why;
    return keys;
  }
  keys.keys.push_back(std::move(key));
  return keys;
}

// Why the image the manifest names is not what it signed; nothing when it is.
std::optional<std::string> signed_image_refusal(const std::string& checksum,
                                                const Package_Authenticity& authenticity) {
  Image_File image;
  if (std::optional<std::string> why = open_update_file(checksum, &image)) return why;
  return sha256_refusal(get_image_sha256(image), authenticity.sha256);
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc >= 3 && std::strcmp(argv[1], "--check") == 0;
  const bool keyed = check && argc == 5 && std::strcmp(argv[2], "--key") == 0;
  if (argc != 2 && !(check && argc == 3) && !keyed) {
    return answer(2, "usage: read-package [--check [--key PUB]] FOLDER");
  }
  // Read before the folder is entered, so that a relative name means what the caller meant.
  const Trusted_Keys keys = keyed ? key_from(argv[3]) : Trusted_Keys();
  const char* folder = argv[argc - 1];
  // The updater runs in the package's folder: the manifest and a relative image path are
  // read from there.
  if (chdir(folder) != 0) return answer(1, std::string("cannot enter it: ") + std::strerror(errno));
  const Manifest_Tree manifest("manifest.xml");
  if (!manifest) return answer(1, "manifest.xml " + *manifest.problem());
  const std::string checksum = manifest.checksum();
  if (check) {
    std::string reason;
    if (!check_update_file(checksum, &reason)) {
      return answer(1, "update file checksum error: " + reason);
    }
  }
  if (keyed) {
    if (keys.problem) return answer(1, "the key " + *keys.problem);
    const char* path = std::getenv("PATH");
    Package_Authenticity authenticity;
    std::optional<std::string> refusal =
        authenticity_refusal(keys, manifest.claims(), path != nullptr ? path : "", &authenticity);
    if (!refusal) refusal = signed_image_refusal(checksum, authenticity);
    if (refusal) return answer(1, "update file checksum error: " + *refusal);
  }
  return answer(0, checksum);
}
