// Owning handles for the OpenSSL contexts the datamap code uses.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace qm::openssl {

// Deleter that unique_ptr runs once, when the handle is destroyed, and only for a non-null
// context.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct EncodeFree {
  void operator()(EVP_ENCODE_CTX* ctx) const { EVP_ENCODE_CTX_free(ctx); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
using EncodeContext = std::unique_ptr<EVP_ENCODE_CTX, EncodeFree>;

// When EVP_CIPHER_CTX_new fails, the handle comes back empty, so callers check it before use.
inline CipherContext new_cipher_context() {
  return CipherContext(EVP_CIPHER_CTX_new());
}
inline EncodeContext new_encode_context() {
  return EncodeContext(EVP_ENCODE_CTX_new());
}

}  // namespace qm::openssl
