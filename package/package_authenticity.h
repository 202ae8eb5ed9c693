// Whether an update package is what a trusted key signed, on a device that holds keys, and
// whether its version may replace the installed one. Everything here is decided before the
// device is touched; on a device without keys nothing is required.
#ifndef MTD_UPDATE_PACKAGE_PACKAGE_AUTHENTICITY_H_
#define MTD_UPDATE_PACKAGE_PACKAGE_AUTHENTICITY_H_

#include <cstdint>
#include <optional>
#include <string>

#include "package/image_file.h"
#include "package/manifest_tree.h"
#include "package/package_signature.h"
#include "package/signature_verifier.h"
#include "sys/problem.h"

// What a verified signature vouches for.
struct Package_Authenticity {
  bool required = false;  // the device holds trusted keys: the rest is set
  // The device can verify signatures at all: its keys were read and openssl was found. A
  // refusal without it is the device's to mend, whatever the package.
  bool verifiable = false;
  std::string signer;  // the key file that verified the signature
  std::string sha256;  // the image's SHA-256, as signed
  std::optional<std::uint64_t> version;
};

// Why the package whose manifest made `claims` is not authentic for `keys`, which
// read_trusted_keys read with `keys_unread`, in one sentence; when
// signatures are required the signature is read from kSignatureFile in the working folder,
// once, and must be verified by `verifier`'s openssl, found on `search_path`, with one of the
// keys, and the signed manifest must carry a well-formed sha256 and, if any, version. Nothing
// when it is authentic, or when `keys` require nothing; `authenticity` says which.
Problem authenticity_refusal(Signature_Verifier& verifier, const Trusted_Keys& keys,
                             const Problem& keys_unread, const Manifest_Claims& claims,
                             const std::string& search_path, Package_Authenticity* authenticity);

// Why the image a signed package names is not the one its signature vouches for: its SHA-256,
// by `verifier`'s openssl, against the signed one. Nothing when it is, and when `authenticity`
// requires nothing. The updater and read-package both judge the image by it.
Problem signed_image_refusal(Signature_Verifier& verifier, const Image_File& image,
                             const Package_Authenticity& authenticity);

// Why a signed package of `version` may not replace firmware recorded as `recorded` ("" for
// none): it is older, or it has no version once one is recorded. A recorded text that is no
// version is never passed over.
Problem rollback_refusal(std::optional<std::uint64_t> version, const std::string& recorded);

// What a summary adds for a signed package: "; signed by NAME, version N"; "" for none.
std::string signed_by(const Package_Authenticity& authenticity);

#endif  // MTD_UPDATE_PACKAGE_PACKAGE_AUTHENTICITY_H_
