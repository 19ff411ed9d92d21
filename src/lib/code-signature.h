// Ed25519 detached signatures over a file's bytes, with OpenSSL. The formats are those
// of the stock openssl tool, so a publisher can sign with it as well as with ours:
//   public key   PEM text, SubjectPublicKeyInfo ("openssl pkey -pubout")
//   private key  PEM text, PKCS#8 ("openssl genpkey -algorithm ed25519")
//   signature    the raw 64 bytes ("openssl pkeyutl -sign -rawin")
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::signature {

inline constexpr std::size_t signature_size = 64;

struct KeyPair {
  std::string private_pem;
  std::string public_pem;
};

std::expected<KeyPair, std::string> generate_key_pair();

std::expected<std::vector<std::uint8_t>, std::string> sign(std::string_view private_pem,
                                                           std::span<const std::uint8_t> data);

// Nothing when `signature` is a valid Ed25519 signature of `data` under `public_pem`;
// otherwise why not (a key that does not read or is not Ed25519, a signature of the
// wrong length, a signature that does not match).
std::expected<void, std::string> verify(std::string_view public_pem, std::span<const std::uint8_t> data,
                                        std::span<const std::uint8_t> signature);

}  // namespace qm::signature
