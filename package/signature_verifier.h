// What checking a package's signature asks of the machine it runs on: whether a tool is found
// on the search path, openssl's verdict on a signature and its digest of the image. The device an
// update runs on is one (device/device.h), so that a test of the update sequence scripts both;
// read-package asks the machine it runs on, with no device at all.
#ifndef MTD_UPDATE_PACKAGE_SIGNATURE_VERIFIER_H_
#define MTD_UPDATE_PACKAGE_SIGNATURE_VERIFIER_H_

#include <string>
#include <vector>

#include "package/image_file.h"
#include "package/package_signature.h"
#include "sys/problem.h"

class Signature_Verifier {
 public:
  virtual ~Signature_Verifier() = default;

  // As sys/tool_path.h's is_tool_on_path.
  virtual bool is_tool_on_path(const std::string& name, const std::string& search_path) = 0;
  // As package/package_signature.h's signature_refusal.
  virtual Problem signature_refusal(const std::vector<Trusted_Key>& keys,
                                    const std::string& manifest, const std::string& signature,
                                    std::string* signer) = 0;
  // As package/package_signature.h's get_image_sha256.
  virtual Problem get_image_sha256(const Image_File& image, std::string* digest) = 0;
};

// The machine's own tools, as the free functions find and run them.
class Machine_Verifier : public Signature_Verifier {
 public:
  bool is_tool_on_path(const std::string& name, const std::string& search_path) override;
  Problem signature_refusal(const std::vector<Trusted_Key>& keys, const std::string& manifest,
                            const std::string& signature, std::string* signer) override;
  Problem get_image_sha256(const Image_File& image, std::string* digest) override;
};

#endif  // MTD_UPDATE_PACKAGE_SIGNATURE_VERIFIER_H_
