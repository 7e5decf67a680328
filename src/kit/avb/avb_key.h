// RSA keys for verified boot, through Mbed TLS: a signer's key read from a
// PEM file (PKCS#1 or PKCS#8) or made anew, and its public half in AVB's form.
#pragma once

#include "avb/avb_format.h"
#include "console/console.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tandrel::kit {

// The size of key the kit makes.
inline constexpr std::uint32_t kAvbNewKeyBits = 4096;

class AvbSigningKey {
  public:
    // Reads an RSA private key; a Failure names the file when it holds none
    // or one of a size AVB does not know (2048, 4096 or 8192 bits).
    static AvbSigningKey Read(const std::string& path);
    // Makes a new RSA key of `bits` with exponent 65537.
    static AvbSigningKey Generate(std::uint32_t bits);

    AvbSigningKey(AvbSigningKey&&) noexcept;
    AvbSigningKey& operator=(AvbSigningKey&&) noexcept;
    ~AvbSigningKey();

    std::uint32_t Bits() const;
    // The public key as AVB stores it: bits, n0inv, n, rr.
    AvbBytes PublicKey() const;
    // Writes the private key as PEM (PKCS#1) to `path`, which must not exist
    // yet; nothing is left there when that fails.
    void WriteNew(const std::string& path) const;

  private:
    struct State;
    explicit AvbSigningKey(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The tool root's signing key, ROOT/bin/avb/tandrel_avb.pem: read, or made
// (RSA 4096) and said so when it is missing. An existing file is never
// replaced.
AvbSigningKey RootSigningKey(const std::string& root, Console& console);
std::string RootSigningKeyPath(const std::string& root);

} // namespace tandrel::kit
