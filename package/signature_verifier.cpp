/*
 * Machine_Verifier answers each Signature_Verifier question by passing it straight to the free
 * function of the same name.
 */
#include "package/signature_verifier.h"

#include "sys/tool_path.h"

bool Machine_Verifier::is_tool_on_path(const std::string& name, const std::string& search_path) {
  // The leading :: names the global function; without it the call would resolve to this member and
  // recurse.
  return ::is_tool_on_path(name, search_path);
}

Problem Machine_Verifier::signature_refusal(const std::vector<Trusted_Key>& keys,
                                            const std::string& manifest,
                                            const std::string& signature, std::string* signer) {
  return ::signature_refusal(keys, manifest, signature, signer);
}

Problem Machine_Verifier::get_image_sha256(const Image_File& image, std::string* digest) {
  return ::get_image_sha256(image, digest);
}
