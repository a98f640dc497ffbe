#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace arvane::signatures {

// Shorter keys from the environment are refused: the chain's MACs are only
// as strong as the key.
inline constexpr std::size_t kMinEnvironmentKeyBytes = 32;

// The chain key: `environmentKey` (ARVANE_ESIGNATURE_HMAC_KEY, taken from the
// environment at start) when set and not empty, else the key file
// (blanks and line ends around it stripped), created owner-only with 32
// random bytes as hex on the first start. A key file that others can read
// is restricted to its owner, or refused. Throws std::runtime_error (or a
// file-system error); no message contains the key.
std::string loadChainKey(const std::string& keyPath, const std::optional<std::string>& environmentKey);

}  // namespace arvane::signatures
