// The gateway's self-made TLS certificate: created on first start, checked
// against its key at every start, and renewed before it runs out.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include "api/server/RestServer.h"
#include "core/base/AtomicFile.h"

namespace arvane::api {

namespace fs = std::filesystem;

namespace {

// Doubles as the ownership mark: ensureCertificate writes it as the subject's common name and
// isSelfMade looks for it. If the text changed, certificates already on disk under the old name
// would no longer count as ours and would not be renewed.
constexpr const char* kCommonName = "Arvane Kordo";
// 365 days (365 * 86,400 s). With the 30-day margin below, a certificate is replaced at the first
// start from day 335 on.
constexpr long kValiditySeconds = 31'536'000;
constexpr long kRenewBeforeSeconds = 30L * 24 * 3600;

// Deleters for the OpenSSL handles, so that each early return frees what was built so far.
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct ExtFree { void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// BIO_get_mem_data hands back a pointer into the BIO's own buffer, so the text is copied out
// before the BIO is freed. An empty result stands for failure, and ensureCertificate tests for it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// Null both when the file cannot be opened and when it holds no PEM certificate;
// configuredTlsPairProblem probes the file first to tell the two apart.
X509Ptr readCertificate(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr readPrivateKey(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Ours: issued to and by "Arvane Kordo" (nobody else's certificate is renewed).
bool isSelfMade(X509* cert) {
  // Only the names are compared, not the signature. A certificate issued by a CA under another
  // name drops out here, before its common name is looked at.
  X509_NAME* subject = X509_get_subject_name(cert);
  if (X509_NAME_cmp(subject, X509_get_issuer_name(cert)) != 0) return false;
  std::array<char, 256> cn{};
  // The result is the text length, or -1 without a common name, so an absent or empty one is not
  // ours.
  if (X509_NAME_get_text_by_NID(subject, NID_commonName, cn.data(), static_cast<int>(cn.size())) <= 0)
    return false;
  return std::string(cn.data()) == kCommonName;
}

bool expiresWithin(X509* cert, long seconds) {
  std::time_t limit = std::time(nullptr) + seconds;
  // X509_cmp_time gives -1 when the end date is at or before the limit, 1 when it is later and 0
  // when it cannot be parsed, so <= 0 treats an unreadable date as expiring. With a margin of 30
  // days, a certificate with 29 days left yields true and one with 31 days yields false.
  return X509_cmp_time(X509_get0_notAfter(cert), &limit) <= 0;
}

// The machine's name for the certificate's alternative names, or empty when it cannot be used or
// adds nothing. The result is pasted into a comma-separated OpenSSL extension string, where a
// comma or colon would be read as syntax, so a name with characters outside ASCII letters, digits,
// '-' and '.' is dropped whole.
std::string hostNameForSan() {
  std::array<char, 256> buf{};
  // The buffer holds 256 zeroed bytes and only 255 are offered, so the text ends in a zero even if
  // the name was cut.
  if (gethostname(buf.data(), 255) != 0) return {};
  std::string name(buf.data());
  if (name.empty() || name == "localhost") return {};
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return {};
  }
  return name;
}

bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject because it signs itself. The "hash" key identifier
  // is computed from the subject's public key, so X509_set_pubkey has to run before this.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext still frees its own object; -1 appends at the end.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    spdlog::error("[RestServer] Could not build certificate extension '{}'", value);
    return false;
  }
  return true;
}

// 16 random bytes, the first kept below 0x80 (a serial is a positive
// integer) and above 0x3F, so the DER integer is always 16 bytes long.
bool setRandomSerial(X509* cert) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    spdlog::error("[RestServer] No random bytes for the certificate serial");
    return false;
  }
  // Clears the top two bits, then sets the second: 0xFF becomes 0x7F and 0x00 becomes 0x40.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x3F) | 0x40);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr),
                                                     &BN_free);
  // X509_get_serialNumber returns the certificate's own integer, so the conversion writes straight
  // into the certificate.
  if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) == nullptr) {
    spdlog::error("[RestServer] Could not set the certificate serial");
    return false;
  }
  return true;
}

PkeyPtr generateKey() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!ctx) {
    spdlog::error("[RestServer] EVP_PKEY_CTX_new_id failed");
    return nullptr;
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    spdlog::error("[RestServer] RSA key generation failed");
    return nullptr;
  }
  return PkeyPtr(raw);
}

// A certificate the server can use as it stands, or the reason it cannot.
enum class PairState { Usable, Renew, Broken };

// Decides what may be done with an existing pair. A readable certificate of our own is renewed
// when its key is unreadable, does not match, or the end date is near. A foreign certificate ends
// as Usable or Broken, never Renew, so that ensureTlsFiles does not overwrite it.
PairState examinePair(const std::string& certPath, const std::string& keyPath) {
  X509Ptr cert = readCertificate(certPath);
  PkeyPtr key = readPrivateKey(keyPath);
  if (!cert || !key) {
    spdlog::error("[RestServer] TLS certificate '{}' or key '{}' cannot be read.", certPath,
                  keyPath);
    // An unreadable certificate cannot be shown to be ours, so it counts as Broken and the files
    // stay as they are.
    return cert && isSelfMade(cert.get()) ? PairState::Renew : PairState::Broken;
  }
  const bool ours = isSelfMade(cert.get());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    spdlog::error("[RestServer] TLS certificate '{}' does not match the key '{}'.", certPath,
                  keyPath);
    return ours ? PairState::Renew : PairState::Broken;
  }
  if (ours && expiresWithin(cert.get(), kRenewBeforeSeconds)) {
    spdlog::warn("[RestServer] Self-signed TLS certificate '{}' expires within 30 days; renewing.",
                 certPath);
    return PairState::Renew;
  }
  return PairState::Usable;
}

}  // namespace

// Returns the reason as a fragment that fits into a log sentence, or nullopt when certificate and
// key belong together. The checks go from path to file to PEM to match, so the most basic problem
// is the one reported.
std::optional<std::string> RestServer::configuredTlsPairProblem(const std::string& certPath,
                                                               const std::string& keyPath) {
  const auto unreadable = [](const std::string& what, const std::string& path) -> std::optional<std::string> {
    std::error_code ec;
    if (path.empty()) return "no " + what + " path is set";
    if (!fs::exists(path, ec)) return "the " + what + " '" + path + "' does not exist";
    if (!fs::is_regular_file(path, ec)) return "the " + what + " '" + path + "' is not a file";
    // Opening the file is the actual test of read permission; a PEM failure further down can then
    // be blamed on the contents.
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      std::fclose(f);
      return std::nullopt;
    }
    return "the " + what + " '" + path + "' cannot be read";
  };
  if (auto why = unreadable("certificate", certPath)) return why;
  if (auto why = unreadable("private key", keyPath)) return why;
  X509Ptr cert = readCertificate(certPath);
  if (!cert) return "the certificate '" + certPath + "' is not a PEM certificate";
  PkeyPtr key = readPrivateKey(keyPath);
  if (!key) return "the private key '" + keyPath + "' is not a PEM private key";
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return "the private key '" + keyPath + "' does not belong to the certificate '" + certPath + "'";
  return std::nullopt;
}

bool RestServer::ensureTlsFiles(const std::string& certPath, const std::string& keyPath, bool mayWrite) {
  if (!mayWrite) {
    // An operator's files are never replaced, whatever is wrong with them.
    if (const auto why = configuredTlsPairProblem(certPath, keyPath)) {
      spdlog::error("[RestServer] The configured TLS pair cannot be used: {}.", *why);
      return false;
    }
    return true;
  }
  if (certPath.empty() || keyPath.empty()) return false;
  // With either file absent there is no pair to examine, and both are made anew.
  if (fs::exists(certPath) && fs::exists(keyPath)) {
    switch (examinePair(certPath, keyPath)) {
      case PairState::Usable: return true;
      case PairState::Broken: return false;
      case PairState::Renew: break;
    }
  }
  return ensureCertificate(certPath, keyPath);
}

// Builds key and certificate entirely in memory and writes them at the end, so a failure before
// the writes leaves existing files as they were.
bool RestServer::ensureCertificate(const std::string& certPath, const std::string& keyPath) {
  const fs::path certFile(certPath);
  if (certFile.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(certFile.parent_path(), ec);
    if (ec) {
      spdlog::error("[RestServer] Cannot create cert directory '{}': {}",
                    certFile.parent_path().string(), ec.message());
      return false;
    }
  }

  PkeyPtr key = generateKey();
  if (!key) return false;

  X509Ptr cert(X509_new());
  if (!cert) return false;
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  if (!setRandomSerial(cert.get())) return false;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0);
  // An issuer equal to the subject is what isSelfMade looks for at later starts.
  X509_set_issuer_name(cert.get(), name);

  // TLS clients match the host they called against this list, so local access by name, IPv4 and
  // IPv6 is covered. On a host named plant-7 the list ends in ",DNS:plant-7".
  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  if (const auto host = hostNameForSan(); !host.empty()) san += ",DNS:" + host;
  // A leaf for serving only: it must not be able to vouch for other certificates.
  if (!addExtension(cert.get(), NID_subject_alt_name, san) ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash")) {
    return false;
  }

  // Signing comes after every field and extension is set, because the signature covers them all.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    spdlog::error("[RestServer] X509_sign failed");
    return false;
  }

  // Both PEM texts are finished before either file is touched, so a serialization failure cannot
  // leave half a new pair on disk.
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  std::string keyPem;
  if (keyBio && PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) == 1)
    keyPem = bioText(keyBio.get());
  if (keyPem.empty()) {
    spdlog::error("[RestServer] Could not serialize the TLS private key");
    return false;
  }
  BioPtr certBio(BIO_new(BIO_s_mem()));
  std::string certPem;
  if (certBio && PEM_write_bio_X509(certBio.get(), cert.get()) == 1) certPem = bioText(certBio.get());
  if (certPem.empty()) {
    spdlog::error("[RestServer] Could not serialize the TLS certificate");
    return false;
  }

  // Key first: a crash between the two writes leaves a pair that does not
  // match, which the next start detects and replaces.
  try {
    core::atomicWriteFile(keyPath, keyPem, true);
  } catch (const std::exception& e) {
    spdlog::error("[RestServer] Cannot write key output file '{}': {}", keyPath, e.what());
    return false;
  }
  core::restrictToOwner(keyPath);
  try {
    core::atomicWriteFile(certPath, certPem, false);
  } catch (const std::exception& e) {
    spdlog::error("[RestServer] Cannot open cert output file '{}'", certPath);
    spdlog::error("[RestServer] {}", e.what());
    return false;
  }
  spdlog::warn(
      "[RestServer] Generated self-signed TLS certificate → '{}'. Replace with a CA-signed cert "
      "before production deployment.",
      certPath);
  return true;
}

// SHA-256 over the certificate's DER form as uppercase hex pairs joined by colons: 32 * 2 digits +
// 31 colons = 95 characters. An unreadable certificate gives nullopt.
std::optional<std::string> RestServer::certificateFingerprint(const std::string& certPath) {
  X509Ptr cert = readCertificate(certPath);
  if (!cert) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md.data(), &len) != 1 || len != 32)
    return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out += ':';
    // High half first: 0x3F picks index 3, then 15, giving "3F".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace arvane::api
