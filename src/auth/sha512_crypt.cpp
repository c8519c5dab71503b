// SHA-512 crypt (SHA-crypt, "$6$"), as published with glibc 2.7 and used by
// Linux account files; the digests come from OpenSSL.
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "auth/password.h"
#include "core/uuid.h"

namespace kiln::auth {

namespace {

constexpr std::string_view kAlphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kMaxSalt = 16;
constexpr int kRounds = 5000;
constexpr size_t kDigest = 64;

using Digest = std::array<unsigned char, kDigest>;

// One SHA-512 computation fed piece by piece.
class Sha512 {
 public:
  Sha512() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    // A digest OpenSSL cannot provide is not a condition to recover from.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha512(), nullptr) != 1) throw std::runtime_error("sha512 unavailable");
  }
  Sha512& add(const void* data, size_t n) {
    if (EVP_DigestUpdate(ctx_.get(), data, n) != 1) throw std::runtime_error("sha512 failed");
    return *this;
  }
  Sha512& add(std::string_view s) { return add(s.data(), s.size()); }
  Sha512& add(const Digest& d, size_t n = kDigest) { return add(d.data(), n); }
  Digest finish() {
    Digest d{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), d.data(), &len) != 1 || len != kDigest) throw std::runtime_error("sha512 failed");
    return d;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// `length` bytes of `d` repeated (the "P" and "S" sequences).
std::string repeated(const Digest& d, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(d[i % kDigest]));
  return out;
}

// The final digest's bytes in the order the encoding takes them, three at a
// time (the last alone).
constexpr std::array<std::array<int, 3>, 21> kOrder = {{{0, 21, 42},  {22, 43, 1},  {44, 2, 23},  {3, 24, 45},
                                                         {25, 46, 4},  {47, 5, 26},  {6, 27, 48},  {28, 49, 7},
                                                         {50, 8, 29},  {9, 30, 51},  {31, 52, 10}, {53, 11, 32},
                                                         {12, 33, 54}, {34, 55, 13}, {56, 14, 35}, {15, 36, 57},
                                                         {37, 58, 16}, {59, 17, 38}, {18, 39, 60}, {40, 61, 19},
                                                         {62, 20, 41}}};

void encode24(std::string& out, unsigned b2, unsigned b1, unsigned b0, int chars) {
  unsigned w = (b2 << 16) | (b1 << 8) | b0;
  for (int i = 0; i < chars; ++i) {
    out.push_back(kAlphabet[w & 0x3f]);
    w >>= 6;
  }
}

}  // namespace

std::string Sha512Crypt(std::string_view password, std::string_view salt) {
  salt = salt.substr(0, std::min(salt.find('$'), kMaxSalt));

  // B = H(P S P); A = H(P S, B over the length of P, then B or P for each
  // bit of that length).
  const Digest b = Sha512().add(password).add(salt).add(password).finish();
  Sha512 a;
  a.add(password).add(salt);
  size_t n = password.size();
  for (; n > kDigest; n -= kDigest) a.add(b);
  a.add(b, n);
  for (size_t bits = password.size(); bits > 0; bits >>= 1) {
    if (bits & 1) {
      a.add(b);
    } else {
      a.add(password);
    }
  }
  Digest c = a.finish();

  // The P sequence: H(P repeated |P| times) stretched to |P| bytes; the S
  // sequence: H(S repeated 16 + A[0] times) stretched to |S| bytes.
  Sha512 dp;
  for (size_t i = 0; i < password.size(); ++i) dp.add(password);
  const std::string p = repeated(dp.finish(), password.size());
  Sha512 ds;
  for (int i = 0; i < 16 + c[0]; ++i) ds.add(salt);
  const std::string s = repeated(ds.finish(), salt.size());

  for (int round = 0; round < kRounds; ++round) {
    Sha512 r;
    if (round & 1) {
      r.add(p);
    } else {
      r.add(c);
    }
    if (round % 3 != 0) r.add(s);
    if (round % 7 != 0) r.add(p);
    if (round & 1) {
      r.add(c);
    } else {
      r.add(p);
    }
    c = r.finish();
  }

  std::string out = "$6$";
  out.append(salt);
  out.push_back('$');
  for (const auto& [x, y, z] : kOrder) encode24(out, c[x], c[y], c[z], 4);
  encode24(out, 0, 0, c[63], 2);
  return out;
}

std::string HashGuestPassword(std::string_view password) {
  // 64 divides 256: each random byte picks a character without bias.
  std::string salt;
  for (unsigned char byte : randomBytes(kMaxSalt)) salt.push_back(kAlphabet[byte % kAlphabet.size()]);
  return Sha512Crypt(password, salt);
}

}  // namespace kiln::auth
