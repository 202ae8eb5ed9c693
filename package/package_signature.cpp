#include "package/package_signature.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sys/command_template.h"
#include "sys/pipe_reader.h"
#include "sys/regular_file.h"
#include "sys/text_pieces.h"

namespace {

// A PEM public key of the accepted kinds is well under a kilobyte; RSA of 8192 bits a
// little over.
constexpr std::size_t kMaxKeyFileSize = 16 * 1024UL;

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Why the key file `name` cannot stand for a trusted key.
Problem key_refusal(const std::string& name) {
  return Problem("the trusted key " + name +
                 " is not an Ed25519, ECDSA P-256 or RSA public key of 2048 bits or more with "
                 "exponent 65537");
}

// `pattern` with each "%s%" replaced, in order, by one of `values` as one shell word.
std::string format_command_words(std::string pattern, const std::vector<std::string>& values) {
  for (const std::string& value : values) pattern = format_command(pattern.c_str(), value);
  return pattern;
}

// What openssl says of the key in `key`; "" when it reads no public key there.
std::string describe_key(const Image_File& key) {
  const Inherited_Image inherited(key);
  return run_command_text(
      format_command("openssl pkey -pubin -in %s% -noout -text 2>/dev/null", key.tool_path()));
}

// Whether openssl verifies `signature` over `manifest` with `key` of `kind`. EdDSA signs the
// message itself; the others sign its SHA-256, as "openssl dgst -sha256 -sign" makes them.
bool verifies(const Image_File& key, Key_Kind kind, const Image_File& manifest,
              const Image_File& signature) {
  const Inherited_Image inherited_key(key);
  const Inherited_Image inherited_manifest(manifest);
  const Inherited_Image inherited_signature(signature);
  const std::string digest = kind == Key_Kind::kEd25519 ? "" : " -digest sha256";
  const std::string command =
      format_command_words("openssl pkeyutl -verify -pubin -inkey %s% -rawin" + digest +
                               " -in %s% -sigfile %s% >/dev/null 2>&1",
                           {key.tool_path(), manifest.tool_path(), signature.tool_path()});
  return run_system(command);
}

// Nothing when something stands at `folder`, even a link that leads nowhere: the keys are
// then required, whether or not they can be read. kMissing when nothing stands there and the
// folder that would hold it is a folder: the device holds no keys. Otherwise why the device
// cannot tell, in the system's words (a link to the holding folder that leads nowhere, a file
// on the way, no permission), which is a device with keys that cannot be read: a keys
// partition that failed to mount must never turn signatures off.
Problem keys_folder_absence(const std::string& folder) {
  Problem absent(Problem_Code::kMissing, folder + " is missing");
  struct stat info {};
  if (lstat(folder.c_str(), &info) == 0) return {};
  if (errno != ENOENT) return Problem(std::strerror(errno));
  const std::string holder = folder.substr(0, folder.rfind('/'));
  if (lstat(holder.c_str(), &info) != 0) {
    if (errno == ENOENT) return absent;
    return Problem(std::strerror(errno));
  }
  // A holder that is a file has already failed the lstat above with ENOTDIR.
  if (stat(holder.c_str(), &info) != 0) return Problem(std::strerror(errno));
  return absent;
}

// Reads the key file at `path` as a trusted key named by its base name; why not, about the
// file called `name`.
Problem read_key(const std::string& path, const std::string& name, Trusted_Key* key) {
  std::string pem;
  if (Problem why = read_regular_file(path, name, kMaxKeyFileSize, &pem)) return why;
  *key = {get_file_basename(path), pem};
  return {};
}

}  // namespace

Problem read_trusted_key(const std::string& path, Trusted_Key* key) {
  return read_key(path, path, key);
}

Problem read_trusted_keys(const std::string& folder, Trusted_Keys* keys) {
  *keys = Trusted_Keys();
  if (Problem why = keys_folder_absence(folder)) {
    if (why.code() == Problem_Code::kMissing) return {};
    keys->required = true;
    return why;
  }
  keys->required = true;
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return Problem(std::strerror(errno));
  std::vector<std::string> names;
  // One thread reads the folder; readdir_r, which cppcheck suggests, is deprecated by glibc.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (ends_with(name, ".pem") && name != ".pem") names.push_back(name);
  }
  closedir(directory);
  // A device holds a few keys: an insertion sort orders their names in place, without the
  // code std::sort brings for large ranges.
  for (std::size_t i = 1; i < names.size(); ++i) {
    for (std::size_t j = i; j > 0 && names[j] < names[j - 1]; --j) names[j].swap(names[j - 1]);
  }
  for (const std::string& name : names) {
    std::string path = folder;
    path += "/";
    path += name;
    Trusted_Key key;
    if (Problem why = read_key(path, name, &key)) return why;
    keys->keys.push_back(std::move(key));
  }
  return {};
}

std::optional<Key_Kind> key_kind(const std::string& description) {
  const std::vector<std::string_view> lines = text_pieces(description, '\n');
  const std::string_view first = lines.empty() ? std::string_view() : lines[0];
  if (first == "ED25519 Public-Key:") return Key_Kind::kEd25519;
  const std::string before = "Public-Key: (";
  const std::string after = " bit)";
  if (first.size() <= before.size() + after.size() ||
      first.compare(0, before.size(), before) != 0 || !ends_with(first, after)) {
    return std::nullopt;
  }
  // The key's size in bits, in the same plain decimal digits as a version.
  const std::optional<std::uint64_t> bits = parse_version(
      std::string(first.substr(before.size(), first.size() - before.size() - after.size())));
  if (!bits) return std::nullopt;
  bool modulus = false;
  bool usual_exponent = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line == "ASN1 OID: prime256v1" && *bits == 256) return Key_Kind::kEcdsaP256;
    if (line == "Modulus:") modulus = true;
    // With exponent 1 a "signature" is the padded digest itself, made without any private
    // key; 65537 is what every key generator uses, so nothing else is taken.
    if (line == "Exponent: 65537 (0x10001)") usual_exponent = true;
  }
  if (modulus && usual_exponent && *bits >= 2048) return Key_Kind::kRsa;
  return std::nullopt;
}

Problem signature_refusal(const std::vector<Trusted_Key>& keys, const std::string& manifest,
                          const std::string& signature, std::string* signer) {
  Image_File manifest_copy;
  Image_File signature_copy;
  if (Problem why = seal_bytes(manifest, &manifest_copy)) return why;
  if (Problem why = seal_bytes(signature, &signature_copy)) return why;
  // Every key is looked at before any signature counts: a key file that is damaged or of a
  // kind not accepted is a fault of the device to be told, not a key to be passed over.
  std::vector<std::pair<Image_File, Key_Kind>> usable;
  for (const Trusted_Key& key : keys) {
    Image_File key_copy;
    if (Problem why = seal_bytes(key.pem, &key_copy)) return why;
    const std::optional<Key_Kind> kind = key_kind(describe_key(key_copy));
    if (!kind) return key_refusal(key.name);
    usable.emplace_back(std::move(key_copy), *kind);
  }
  for (std::size_t i = 0; i < usable.size(); ++i) {
    if (verifies(usable[i].first, usable[i].second, manifest_copy, signature_copy)) {
      *signer = keys[i].name;
      return {};
    }
  }
  return Problem(std::string("no trusted key verifies ") + kSignatureFile + " over manifest.xml");
}

Problem get_image_sha256(const Image_File& image, std::string* digest) {
  const Inherited_Image inherited(image);
  const std::string printed = run_command_trimmed(
      format_command("openssl dgst -sha256 -r %s% | cut -d' ' -f1", image.tool_path()));
  if (printed.empty()) return Problem("openssl printed no SHA-256 digest of the image");
  *digest = printed;
  return {};
}
