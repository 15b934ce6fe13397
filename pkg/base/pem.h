// PEM text (RFC 7468): the armour around keys and certificates, read and
// written by OpenSSL's own PEM code, so every reader here agrees with it on
// header lines, line ends and Base64.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor::base {

struct PEMBlock {
  /// The label of the BEGIN and END lines ("PRIVATE KEY").
  std::string label;
  /// Header lines before the Base64 ("Proc-Type: 4,ENCRYPTED\n..."), "" for none.
  std::string headers;
  /// The decoded bytes.
  std::string body;
};

/// The first block of the text that OpenSSL reads whole and that take (when
/// given) accepts; text around blocks and blocks that don't read are passed
/// over. nullopt when there is none. Bytes are held in OpenSSL's secure heap
/// while read and cleared when freed; the caller clears the body it keeps.
std::optional<PEMBlock> FirstPEMBlock(std::string_view text,
                                      const std::function<bool(const PEMBlock&)>& take = nullptr);

/// "-----BEGIN <label>-----", the body in Base64 lines of 64 characters,
/// "-----END <label>-----", each line ending in "\n". The working copy is
/// cleared when freed, so a key's text leaves no copy behind but the result.
std::string EncodePEM(std::string_view label, std::string_view body);

}  // namespace quenlor::base
