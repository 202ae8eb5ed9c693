#include "package/package_authenticity.h"

#include "sys/regular_file.h"

namespace {

// An Ed25519 or ECDSA signature is under a hundred bytes, one by an RSA key of 8192 bits
// a kilobyte.
constexpr std::size_t kMaxSignatureSize = 4096;

// Why a device that requires signatures can verify none: its keys cannot be read, it has
// none, or openssl is not found on `search_path`.
Problem verifier_refusal(Signature_Verifier& verifier, const Trusted_Keys& keys,
                         const Problem& keys_unread, const std::string& search_path) {
  const std::string folder = kTrustedKeysName;
  if (keys_unread) {
    return Problem("the trusted keys in " + folder + " cannot be read (" + keys_unread.sentence() +
                   ")");
  }
  if (keys.keys.empty()) {
    return Problem("no trusted key in " + folder +
                   ": every package is refused until one is installed");
  }
  if (!verifier.is_tool_on_path("openssl", search_path)) {
    return Problem("openssl is not an executable file on PATH, so no signature can be verified");
  }
  return {};
}

}  // namespace

Problem authenticity_refusal(Signature_Verifier& verifier, const Trusted_Keys& keys,
                             const Problem& keys_unread, const Manifest_Claims& claims,
                             const std::string& search_path, Package_Authenticity* authenticity) {
  *authenticity = Package_Authenticity();
  if (!keys.required) return {};
  authenticity->required = true;
  if (Problem why = verifier_refusal(verifier, keys, keys_unread, search_path)) return why;
  authenticity->verifiable = true;
  std::string signature;
  if (Problem why = read_regular_file(kSignatureFile, kMaxSignatureSize, &signature)) {
    if (why.code() == Problem_Code::kMissing) {
      return Problem(std::string(kSignatureFile) +
                     " is missing: this device requires a signed package");
    }
    return why;
  }
  if (Problem why =
          verifier.signature_refusal(keys.keys, claims.bytes, signature, &authenticity->signer)) {
    return why;
  }
  // Only now are the manifest's texts vouched for.
  if (claims.sha256.empty()) return Problem("the signed manifest has no sha256 text");
  if (!is_sha256_digest(claims.sha256)) {
    return Problem("the signed manifest's sha256 is not 64 lowercase hexadecimal digits");
  }
  authenticity->sha256 = claims.sha256;
  if (!claims.version.empty()) {
    authenticity->version = parse_version(claims.version);
    if (!authenticity->version) {
      if (Problem why = version_length_refusal("the signed manifest's version", claims.version)) {
        return why;
      }
      return Problem("the signed manifest's version is not a non-negative decimal integer");
    }
  }
  return {};
}

Problem signed_image_refusal(Signature_Verifier& verifier, const Image_File& image,
                             const Package_Authenticity& authenticity) {
  if (!authenticity.required) return {};
  // An image openssl gives no digest of is refused as one whose digest is none.
  std::string digest;
  const bool digested = !verifier.get_image_sha256(image, &digest);
  return sha256_refusal(digested ? digest : "", authenticity.sha256);
}

Problem rollback_refusal(std::optional<std::uint64_t> version, const std::string& recorded) {
  if (recorded.empty()) return {};
  const std::optional<std::uint64_t> installed = parse_version(recorded);
  // A recorded version longer than any package may carry is not taken as some number: every
  // package is refused until the record is put right.
  if (!installed) {
    const std::string subject = "the recorded firmware_version";
    if (Problem why = version_length_refusal(subject, recorded)) return why;
    return Problem(subject + " " + recorded + " is not a decimal integer");
  }
  if (!version) {
    return Problem("the signed manifest has no version, and the device records firmware_version " +
                   recorded);
  }
  if (*version < *installed) {
    return Problem("version " + std::to_string(*version) +
                   " is older than the recorded firmware_version " + recorded);
  }
  return {};
}

std::string signed_by(const Package_Authenticity& authenticity) {
  if (!authenticity.required) return "";
  std::string text = "; signed by " + authenticity.signer;
  if (authenticity.version) text += ", version " + std::to_string(*authenticity.version);
  return text;
}
