/*
 * Holds RSA signing keys for AVB through Mbed TLS and turns their public half into AVB's byte
 * form. An AvbSigningKey owns a pk context inside State. Read loads it from an unencrypted PEM
 * file and refuses any size but 2048, 4096 or 8192 bits; Generate makes a new one. PublicKey
 * exports the modulus, and AvbFormOf derives n0inv and rr from it. RootSigningKey reuses the key
 * file under root/bin/avb, or, when none exists yet, generates one, writes it and reads it back.
 */
#include "avb/avb_key.h"

#include "core/failure.h"
#include "core/little_endian.h"
#include "io/file.h"
#include "io/path.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cstdio>
#include <vector>

namespace tandrel::kit {
namespace {

constexpr int kExponent = 65537;
// Larger than the PEM of an 8192-bit key.
constexpr std::size_t kPemRoom = 16 << 10;
// A key file larger than this holds no key the kit takes.
constexpr std::uint64_t kKeyFileLimit = 1 << 20;

// Mbed TLS error codes are negative; negating them prints the usual positive hex form, so -0x10
// shows as 0x0010.
std::string MbedText(int code) {
    char text[40];
    std::snprintf(text, sizeof text, "（Mbed TLS -0x%04X）", static_cast<unsigned>(-code));
    return text;
}

void Require(int code, const std::string& what) {
    if (code != 0) {
        throw Failure(what + MbedText(code));
    }
}

// An mbedtls_mpi released on every path.
class Mpi {
  public:
    Mpi() { mbedtls_mpi_init(&value_); }
    ~Mpi() { mbedtls_mpi_free(&value_); }
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
    mbedtls_mpi* Get() { return &value_; }

  private:
    mbedtls_mpi value_;
};

// mbedtls_mpi_write_binary left-pads with zeros up to `size` and fails when the value needs more
// bytes, so the result is always exactly `size` bytes.
AvbBytes BigEndian(const mbedtls_mpi* value, std::size_t size) {
    AvbBytes bytes(size);
    Require(mbedtls_mpi_write_binary(value, bytes.data(), size), "大数写出失败");
    return bytes;
}

// AVB's form of the public key with modulus `n` of `bits`.
AvbBytes AvbFormOf(const mbedtls_mpi* n, std::uint32_t bits) {
    // word is 2^32 and r is 2^(2 * bits). inverse = n^-1 mod 2^32, which exists only for odd n,
    // and rr = r mod n.
    Mpi word;
    Mpi inverse;
    Mpi r;
    Mpi rr;
    Require(mbedtls_mpi_lset(word.Get(), 1), "大数运算失败");
    Require(mbedtls_mpi_shift_l(word.Get(), 32), "大数运算失败");
    Require(mbedtls_mpi_inv_mod(inverse.Get(), n, word.Get()), "模数不可逆");
    Require(mbedtls_mpi_lset(r.Get(), 1), "大数运算失败");
    Require(mbedtls_mpi_shift_l(r.Get(), 2 * static_cast<std::size_t>(bits)), "大数运算失败");
    Require(mbedtls_mpi_mod_mpi(rr.Get(), r.Get(), n), "大数运算失败");
    // inverse is below 2^32, so it fits in 4 bytes, and subtracting it from 0 gives -1/n mod 2^32.
    // For n = 3 the inverse is 0xAAAAAAAB and n0inv is 0x55555555.
    const std::uint32_t n0inv = 0u - Be32(BigEndian(inverse.Get(), 4).data());
    AvbBytes key(8);
    PutBe32(key.data(), bits);
    PutBe32(key.data() + 4, n0inv);
    // The modulus and rr each take bits / 8 bytes, so the total is 8 + 2 * bits / 8, the length
    // ParseAvbPublicKey requires.
    for (const AvbBytes& part : {BigEndian(n, bits / 8), BigEndian(rr.Get(), bits / 8)}) {
        key.insert(key.end(), part.begin(), part.end());
    }
    return key;
}

bool IsAvbKeySize(std::size_t bits) {
    return bits == 2048 || bits == 4096 || bits == 8192;
}

} // namespace

struct AvbSigningKey::State {
    State() { mbedtls_pk_init(&pk); }
    ~State() { mbedtls_pk_free(&pk); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    mbedtls_rsa_context* Rsa() const { return mbedtls_pk_rsa(pk); }

    mbedtls_pk_context pk;
};

AvbSigningKey::AvbSigningKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
AvbSigningKey::AvbSigningKey(AvbSigningKey&&) noexcept = default;
AvbSigningKey& AvbSigningKey::operator=(AvbSigningKey&&) noexcept = default;
AvbSigningKey::~AvbSigningKey() = default;

AvbSigningKey AvbSigningKey::Read(const std::string& path) {
    File file = File::OpenRead(path);
    const std::uint64_t size = file.Size();
    if (size > kKeyFileLimit) {
        throw Failure("密钥文件大于 1 MiB，不是 PEM 密钥：" + path);
    }
    // For PEM input, mbedtls_pk_parse_key needs the terminating NUL counted in the length, hence
    // the extra zero byte.
    std::vector<std::uint8_t> text(static_cast<std::size_t>(size) + 1); // PEM wants a NUL
    file.ReadExactAt(0, std::span(text).first(static_cast<std::size_t>(size)));
    auto state = std::make_unique<State>();
    const int code = mbedtls_pk_parse_key(&state->pk, text.data(), text.size(), nullptr, 0);
    // The private key text is wiped from memory whether or not parsing succeeded.
    std::fill(text.begin(), text.end(), 0);
    if (code != 0) {
        throw Failure("无法读取 PEM 私钥（PKCS#1 或 PKCS#8，不带密码）" + MbedText(code) + "：" +
                      path);
    }
    if (mbedtls_pk_get_type(&state->pk) != MBEDTLS_PK_RSA) {
        throw Failure("密钥不是 RSA 密钥：" + path);
    }
    const std::size_t bits = mbedtls_pk_get_bitlen(&state->pk);
    if (!IsAvbKeySize(bits)) {
        throw Failure("RSA 密钥为 " + std::to_string(bits) +
                      " 位，AVB 只接受 2048、4096 或 8192 位：" + path);
    }
    return AvbSigningKey(std::move(state));
}

// Each step runs only when the previous one returned 0. The random generator and entropy are freed
// before Require, so they are released on both success and failure. `bits` is passed to Mbed TLS
// unchecked here.
AvbSigningKey AvbSigningKey::Generate(std::uint32_t bits) {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&random);
    auto state = std::make_unique<State>();
    static constexpr unsigned char kPersonal[] = "tandrel avb key";
    int code = mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, kPersonal,
                                     sizeof kPersonal - 1);
    if (code == 0) {
        code = mbedtls_pk_setup(&state->pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    }
    if (code == 0) {
        code = mbedtls_rsa_gen_key(state->Rsa(), mbedtls_ctr_drbg_random, &random, bits, kExponent);
    }
    mbedtls_ctr_drbg_free(&random);
    mbedtls_entropy_free(&entropy);
    Require(code, "无法生成 RSA 密钥");
    return AvbSigningKey(std::move(state));
}

std::uint32_t AvbSigningKey::Bits() const {
    return static_cast<std::uint32_t>(mbedtls_pk_get_bitlen(&state_->pk));
}

AvbBytes AvbSigningKey::PublicKey() const {
    Mpi n;
    Require(mbedtls_rsa_export(state_->Rsa(), n.Get(), nullptr, nullptr, nullptr, nullptr),
            "无法取出 RSA 公钥");
    return AvbFormOf(n.Get(), Bits());
}

void AvbSigningKey::WriteNew(const std::string& path) const {
    std::vector<std::uint8_t> pem(kPemRoom);
    Require(mbedtls_pk_write_key_pem(&state_->pk, pem.data(), pem.size()), "无法写出 PEM 私钥");
    // The PEM is NUL-terminated text inside a larger buffer, so its length is found by scanning
    // for the NUL.
    const std::size_t length = std::char_traits<char>::length(reinterpret_cast<char*>(pem.data()));
    File out = File::CreateNew(path);
    try {
        out.Write(std::span(pem).first(length));
        out.Close();
    } catch (...) {
        out.CloseQuietly();
        RemoveFile(path);
        std::fill(pem.begin(), pem.end(), 0);
        throw;
    }
    std::fill(pem.begin(), pem.end(), 0);
}

std::string RootSigningKeyPath(const std::string& root) {
    return JoinPath(JoinPath(JoinPath(root, "bin"), "avb"), "tandrel_avb.pem");
}

AvbSigningKey RootSigningKey(const std::string& root, Console& console) {
    const std::string path = RootSigningKeyPath(root);
    const std::string folder(ParentPath(path));
    // An existing key file is always read and reused, never replaced.
    if (PathKind(path)) {
        return AvbSigningKey::Read(path);
    }
    console.Say("正在生成签名密钥（RSA " + std::to_string(kAvbNewKeyBits) + " 位）……");
    const AvbSigningKey key = AvbSigningKey::Generate(kAvbNewKeyBits);
    CreateDirectories(folder);
    key.WriteNew(path);
    console.Say(
        "已生成签名密钥 " + path +
        "。它只保存在这里：请备份，不要交给别人；丢失后用它签名的镜像无法再由同一密钥更新。");
    // Reading the new file back returns the key through the same checks as a stored one, so a file
    // that does not parse fails now.
    return AvbSigningKey::Read(path);
}

} // namespace tandrel::kit
