/*
 * Makes, signs with and checks Ed25519 keys held as PEM text, using OpenSSL. Each OpenSSL object
 * is held by a unique_ptr with its own deleter, so every early return frees it. Each OpenSSL
 * failure becomes a message through openssl_reason, which also empties the error queue. sign and
 * verify read the key from a memory BIO over the caller's text, refuse any key that is not
 * Ed25519, and then make one DigestSign or DigestVerify call with no digest named, since Ed25519
 * hashes the data itself.
 */
#include "lib/code-signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace qm::signature {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// OpenSSL's reason for the last failure, and the error queue left empty for the next call.
std::string openssl_reason(std::string_view what) {
  // ERR_get_error takes only the earliest queued code; the clear drops the rest, so a later
  // failure is not reported with a stale reason.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  return text;
}

Bio memory_bio(std::string_view text) {
  // BIO_new_mem_buf reads the text in place without copying it, so the BIO must not outlive
  // `text`.
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::expected<std::string, std::string> pem_text(EVP_PKEY* key, bool private_part) {
  Bio out(BIO_new(BIO_s_mem()));
  // The private key is written unencrypted: no cipher and no passphrase are given.
  const int written = private_part ? PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                                   : PEM_write_bio_PUBKEY(out.get(), key);
  if (!out || written != 1) return std::unexpected(openssl_reason("cannot write the key"));
  char* data = nullptr;
  // data points into the BIO's own buffer; the string copies it before `out` frees that buffer.
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool is_ed25519(EVP_PKEY* key) { return EVP_PKEY_get_id(key) == EVP_PKEY_ED25519; }

}  // namespace

std::expected<KeyPair, std::string> generate_key_pair() {
  std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return std::unexpected(openssl_reason("cannot make a key pair"));
  }
  // Ownership is taken only after keygen succeeded; on failure `raw` stays null and nothing is
  // freed twice.
  const Key key(raw);
  auto private_pem = pem_text(key.get(), true);
  if (!private_pem) return std::unexpected(private_pem.error());
  auto public_pem = pem_text(key.get(), false);
  if (!public_pem) return std::unexpected(public_pem.error());
  return KeyPair{std::move(*private_pem), std::move(*public_pem)};
}

std::expected<std::vector<std::uint8_t>, std::string> sign(std::string_view private_pem,
                                                           std::span<const std::uint8_t> data) {
  Bio in = memory_bio(private_pem);
  const Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return std::unexpected(openssl_reason("the private key does not read"));
  if (!is_ed25519(key.get())) return std::unexpected(std::string("the private key is not an Ed25519 key"));
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  std::vector<std::uint8_t> out(signature_size);
  // `size` is the room in `out` going in and the signature's length coming out; an Ed25519
  // signature is 64 bytes, so any other length is treated as a failure.
  std::size_t size = out.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &size, data.data(), data.size()) != 1 || size != signature_size) {
    return std::unexpected(openssl_reason("cannot sign"));
  }
  return out;
}

std::expected<void, std::string> verify(std::string_view public_pem, std::span<const std::uint8_t> data,
                                        std::span<const std::uint8_t> signature) {
  Bio in = memory_bio(public_pem);
  const Key key(in ? PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return std::unexpected(openssl_reason("the public key does not read"));
  if (!is_ed25519(key.get())) return std::unexpected(std::string("the public key is not an Ed25519 key"));
  // The length is checked before verifying, so a truncated signature gets its own message rather
  // than "does not match".
  if (signature.size() != signature_size) {
    return std::unexpected("the signature is " + std::to_string(signature.size()) + " bytes, not 64");
  }
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::unexpected(openssl_reason("cannot check the signature"));
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) != 1) {
    // A mismatch leaves an entry on OpenSSL's error queue; it is cleared so the next
    // openssl_reason does not report it.
    ERR_clear_error();
    return std::unexpected(std::string("the signature does not match"));
  }
  return {};
}

}  // namespace qm::signature
