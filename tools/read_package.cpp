// The reader mtd-update-pack runs to see a package folder as the updater will: the
// updater's own manifest reader, and with --check its own rules for the image the manifest
// names. It never looks at a device: no record, no partition, no tool but md5sum, and with
// --key openssl.
//
//   read-package [--check [--key PUB]...] FOLDER
//
// With --key, the package must also be signed as a device holding the trusted keys PUB
// requires: each PUB a key file, or a folder whose "*.pem" files are keys, as the device
// reads its own folder; a signature one of them verifies, a well-formed sha256 and version,
// and an image whose SHA-256 is the signed one.
//
// Exit status 0 with the manifest's checksum text, exactly, on standard error; with --key
// it is followed by a line feed, the signed version ("" for none), a line feed and the key
// file that verified the signature, which the checks leave the only text that may hold a
// line feed. Exit status 1 with why not, one line without its line feed; 2 for any other
// command line. Standard output gets what the updater's reader prints for the device's
// console, which is no part of the answer.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "package/manifest_tree.h"
#include "package/package_authenticity.h"
#include "package/package_signature.h"
#include "package/update_file.h"
#include "update/outcomes.h"
#include "update/run_manifest.h"

namespace {

int answer(int status, const std::string& text) {
  fputs(text.c_str(), stderr);
  return status;
}

// The trusted keys of a device that holds the keys `paths` name: key files, and folders of
// them, as `keys`. Each key is named by its path as given, so that the answer says which file
// signed. Why not, in words that follow "the key ": a key file or a folder that cannot be read.
Problem keys_from(const std::vector<std::string>& paths, Trusted_Keys* keys) {
  keys->required = true;
  for (const std::string& path : paths) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      Trusted_Keys folder;
      if (const Problem why = read_trusted_keys(path, &folder)) {
        return Problem("folder " + path + ": " + why.sentence());
      }
      if (folder.keys.empty()) return Problem("folder " + path + " holds no *.pem file");
      for (Trusted_Key& key : folder.keys) {
        key.name = path + (path.back() == '/' ? "" : "/") + key.name;
        keys->keys.push_back(std::move(key));
      }
      continue;
    }
    Trusted_Key key;
    if (Problem why = read_trusted_key(path, &key)) return why;
    key.name = path;
    keys->keys.push_back(std::move(key));
  }
  return {};
}

// Why the image file the manifest names is not what it signed, as the updater judges it;
// nothing when it is.
Problem signed_file_refusal(Signature_Verifier& verifier, const std::string& checksum,
                            const Package_Authenticity& authenticity) {
  Image_File image;
  if (Problem why = open_update_file(checksum, &image)) return why;
  return signed_image_refusal(verifier, image, authenticity);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool check = !arguments.empty() && arguments.front() == "--check";
  std::vector<std::string> key_paths;
  std::size_t next = check ? 1 : 0;
  while (check && next + 2 < arguments.size() && arguments[next] == "--key") {
    key_paths.push_back(arguments[next + 1]);
    next += 2;
  }
  if (next + 1 != arguments.size()) {
    return answer(2, "usage: read-package [--check [--key PUB]...] FOLDER");
  }
  const bool keyed = !key_paths.empty();
  // Read before the folder is entered, so that a relative name means what the caller meant.
  Trusted_Keys keys;
  const Problem keys_unread = keyed ? keys_from(key_paths, &keys) : Problem();
  const std::string& folder = arguments.back();
  // The updater runs in the package's folder: the manifest and a relative image path are
  // read from there.
  if (chdir(folder.c_str()) != 0) {
    return answer(1, std::string("cannot enter it: ") + std::strerror(errno));
  }
  Manifest_Tree manifest;
  if (const Problem unusable = read_run_manifest(&manifest)) {
    return answer(1, unusable.sentence());
  }
  const std::string checksum = manifest.checksum();
  if (check) {
    if (const Problem refusal = check_update_file(checksum)) {
      return answer(1, std::string(kChecksumErrorSummary) + refusal.sentence());
    }
  }
  if (!keyed) return answer(0, checksum);
  if (keys_unread) return answer(1, "the key " + keys_unread.sentence());
  const char* path = std::getenv("PATH");
  // The keys are the ones named, not the machine's: the machine only finds and runs openssl.
  Machine_Verifier verifier;
  Package_Authenticity authenticity;
  Problem refusal = authenticity_refusal(verifier, keys, Problem(), manifest.claims(),
                                         path != nullptr ? path : "", &authenticity);
  if (!refusal) refusal = signed_file_refusal(verifier, checksum, authenticity);
  if (refusal) return answer(1, std::string(kChecksumErrorSummary) + refusal.sentence());
  const std::string version = authenticity.version ? std::to_string(*authenticity.version) : "";
  return answer(0, checksum + "\n" + version + "\n" + authenticity.signer);
}
