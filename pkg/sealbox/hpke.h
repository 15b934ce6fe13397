// HPKE (RFC 9180) in base mode, single-shot: one message sealed to one
// public key, with the KDF HKDF-SHA256 (0x0001) and the AEAD
// ChaCha20-Poly1305 (0x0003). Two KEMs: the hybrid X-Wing KEM (0x647a) that
// the sealed box uses, and DHKEM(X25519, HKDF-SHA256) (0x0020), which the
// RFC's own test vectors exercise. The output of a seal is the KEM's
// encapsulated key followed by the AEAD ciphertext (sequence number 0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/sealbox/xwing.h"

namespace quenlor::sealbox {

enum class HpkeKem : uint16_t { kX25519HkdfSha256 = 0x0020, kXWing = kXWingKemID };
inline constexpr uint16_t kHpkeKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kHpkeAeadChaCha20Poly1305 = 0x0003;

/// Size of the KEM's encapsulated key: 32 for DHKEM(X25519), 1120 for X-Wing.
size_t HpkeEncSize(HpkeKem kem);

/// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256): the private key for an
/// input keying material (used with the RFC's test vectors).
base::Result<std::string> HpkeDeriveX25519PrivateKey(std::string_view ikm);

/// Seals plaintext to the recipient's public key. randomness, for known
/// answers only, fixes the sender's ephemeral key: the ikm that DeriveKeyPair
/// turns into the ephemeral key for DHKEM, the 64 encapsulation bytes for
/// X-Wing. Empty draws fresh randomness.
base::Result<std::string> HpkeSealBase(HpkeKem kem, std::string_view recipient_public_key, std::string_view info,
                                       std::string_view aad, std::string_view plaintext,
                                       std::string_view randomness = {});

/// Opens enc || ciphertext with the recipient's private key (32 bytes for
/// both KEMs). Fails with "hpke: message authentication failed" when the
/// key, info, aad or any byte is wrong.
base::Result<std::string> HpkeOpenBase(HpkeKem kem, std::string_view recipient_private_key, std::string_view info,
                                       std::string_view aad, std::string_view sealed);
/// The single-shot receiver export (ReceiveExport): length bytes of the
/// secret exported under exporter_context from the context that enc and
/// info set up with the recipient's private key.
base::Result<std::string> HpkeReceiveExportBase(HpkeKem kem, std::string_view recipient_private_key,
                                                std::string_view enc, std::string_view info,
                                                std::string_view exporter_context, size_t length);
/// The same for an X-Wing key that is already expanded.
base::Result<std::string> HpkeOpenBase(const XWingKey& key, std::string_view info, std::string_view aad,
                                       std::string_view sealed);

}  // namespace quenlor::sealbox
