#include "qor_ffi/digest.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "qor_ffi/panic.hpp"

namespace qor_ffi::digest {
namespace {

constexpr std::size_t kPiece = std::size_t{1} << 30;

// Fetched once: an explicit fetch skips the per-init lookup of EVP_sha256().
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) qor_ffi::panic("EVP_MD_fetch returned 0");
    return m;
  }();
  return md;
}

EVP_MD_CTX* new_ctx() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr) qor_ffi::panic("EVP_MD_CTX_new returned 0");
  return c;
}

void check(int rc, const char* what) {
  if (rc != 1) qor_ffi::panic(fmt::format("{} returned {}", what, rc));
}

}  // namespace

Sha256::Sha256() : ctx_(new_ctx()) {
  int rc = EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr);
  if (rc != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    check(rc, "EVP_DigestInit_ex2");
  }
}

Sha256::Sha256(const Sha256& o) : ctx_(new_ctx()) {
  if (o.ctx_ == nullptr) qor_ffi::panic("Sha256 copied after it was consumed");
  int rc = EVP_MD_CTX_copy_ex(ctx_, o.ctx_);
  if (rc != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    check(rc, "EVP_MD_CTX_copy_ex");
  }
}

Sha256& Sha256::operator=(const Sha256& o) {
  if (this != &o) {
    Sha256 tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t len) {
  if (ctx_ == nullptr) qor_ffi::panic("Sha256 fed after it was consumed");
  const auto* p = static_cast<const unsigned char*>(data);
  do {  // at least one call, so an empty update behaves like the library's
    std::size_t n = std::min(len, kPiece);
    check(EVP_DigestUpdate(ctx_, p, n), "EVP_DigestUpdate");
    p += n;
    len -= n;
  } while (len > 0);
}

Sha256::Digest Sha256::finalize() && {
  if (ctx_ == nullptr) qor_ffi::panic("Sha256 finalized twice");
  Digest out{};
  unsigned int n = 0;
  int rc = EVP_DigestFinal_ex(ctx_, out.data(), &n);
  EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
  check(rc, "EVP_DigestFinal_ex");
  if (n != out.size()) qor_ffi::panic(fmt::format("EVP_DigestFinal_ex wrote {} bytes", n));
  return out;
}

}  // namespace qor_ffi::digest
