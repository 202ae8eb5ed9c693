// Signed packages: the public keys a device trusts, and what a signature over the manifest
// must show before anything on the device is touched. The keys, the manifest and the
// signature are each read once and reach openssl as sealed private copies through their
// descriptors, never again by their names: what openssl verifies is what was parsed.
#ifndef MTD_UPDATE_PACKAGE_PACKAGE_SIGNATURE_H_
#define MTD_UPDATE_PACKAGE_PACKAGE_SIGNATURE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/image_file.h"
#include "package/package_text.h"
#include "sys/problem.h"

// The folder of trusted public keys as the device's documents name it; a device reads it
// under its system root, "" on a device.
constexpr const char* kTrustedKeysName = "/etc/mtd-update/keys";

// The detached signature over the manifest's bytes, beside the manifest.
constexpr const char* kSignatureFile = "manifest.xml.sig";

// One trusted public key: its file name and its PEM text, as read.
struct Trusted_Key {
  std::string name;
  std::string pem;
};

// The trusted keys of a device. With nothing at the folder's path and a folder that would
// hold it, nothing is required: packages need no signature. With anything there (a folder,
// a file, a link that leads nowhere), or a path that cannot be followed as far as it, every
// package must carry a signature that a key verifies, and a folder without usable keys
// refuses them all; it never falls back to unsigned.
struct Trusted_Keys {
  bool required = false;
  std::vector<Trusted_Key> keys;
};

// Reads the key file at `path` as a trusted key named by its base name; why not, as
// read_regular_file says it ("PATH is missing", "PATH is not a regular file", ...).
Problem read_trusted_key(const std::string& path, Trusted_Key* key);

// Every "*.pem" file in `folder`, in name order, each read whole (a key is a few hundred
// bytes), as `keys`. Why the folder's keys cannot be had: the system's reason it cannot be
// listed ("Permission denied"), or a file that cannot be read ("old.pem is not a regular
// file"). Files of other names are no keys. Such a problem is part of what the device holds,
// not a refusal of the reading: `keys` then still says whether signatures are required, and a
// folder that is there but cannot be read requires them and refuses every package.
Problem read_trusted_keys(const std::string& folder, Trusted_Keys* keys);

// The kinds of public key a signature is accepted from.
enum class Key_Kind { kEd25519, kEcdsaP256, kRsa };

// The kind of key `openssl pkey -pubin -noout -text` described in `description`; nothing
// for any other key, such as another curve, RSA below 2048 bits or RSA with a public
// exponent other than 65537.
std::optional<Key_Kind> key_kind(const std::string& description);

// Verifies `signature` over `manifest` with each of `keys` in turn; the name of the first
// key that verifies it goes to `signer`. Why not: a key that is not an accepted kind, none
// that verifies, or a copy openssl cannot be given.
Problem signature_refusal(const std::vector<Trusted_Key>& keys, const std::string& manifest,
                          const std::string& signature, std::string* signer);

// The SHA-256 digest of `image`, read from offset 0 through its descriptor, as `digest`; a
// problem when openssl prints none.
Problem get_image_sha256(const Image_File& image, std::string* digest);

#endif  // MTD_UPDATE_PACKAGE_PACKAGE_SIGNATURE_H_
