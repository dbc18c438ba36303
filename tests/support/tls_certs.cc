/*
 * Builds a throwaway CA and a server certificate signed by it with OpenSSL, and writes them as PEM
 * files. Generate drives the work: NewKey makes the two keys, NewCert fills in and signs each
 * certificate, and WriteCert and WriteKey store the results. Check turns a failed OpenSSL call
 * into an exception, and the Key and Cert pointers free their objects when one is thrown. owned_
 * records whether the folder is removed at the end.
 */
#include "support/tls_certs.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace bam::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key NewKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// Builds the extension from text in OpenSSL's configuration syntax. The context supplies what the
// text refers to: "hash" is computed from the public key of `cert`, and "keyid:always" is copied
// from the key identifier of `issuer`. Both must already be in place when this is called.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "certificate extension");
  const int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  Check(added == 1, "adding an extension");
}

// A certificate for `key` named `common_name`, signed by `issuer_key`; a
// self-signed one when `issuer` is null. Valid from 400 days ago (so that a
// service on a fake clock set back within the last year still trusts it)
// until 30 days ahead.
Cert NewCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
             const std::string& alt_names = "") {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  X509* c = cert.get();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  Check(X509_set_version(c, 2) == 1, "certificate version");

  BIGNUM* serial = BN_new();
  Check(serial != nullptr && BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial number");
  // Writes into the serial number the certificate already owns, so the returned pointer must not
  // be freed. The random value keeps certificates of different runs distinct although their CA has
  // the same name each time.
  ASN1_INTEGER* asn1_serial = BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(c));
  BN_free(serial);
  Check(asn1_serial != nullptr, "serial number");

  // Offsets are in seconds from now: -400 days is -34,560,000 and 30 days is 2,592,000.
  Check(X509_gmtime_adj(X509_getm_notBefore(c), -400L * 24 * 3600) != nullptr, "validity");
  Check(X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600) != nullptr, "validity");
  Check(X509_set_pubkey(c, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(c);
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bind-agent-monitor tests"), -1, -1, 0) == 1,
        "subject");
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0) == 1,
        "subject");
  // Without an issuer the certificate acts as its own signer: its subject, set just above, becomes
  // its issuer name too.
  X509* signer = issuer != nullptr ? issuer : c;
  Check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");

  // The subject key identifier is a hash of the public key, so X509_set_pubkey must come first.
  // The CA gets its own here, which the server certificate's authority key identifier later points
  // to.
  AddExtension(c, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(c, signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(c, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(c, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(c, signer, NID_subject_alt_name, alt_names.c_str());
  }
  // The signature covers all fields and extensions, so nothing in the certificate may change after
  // this.
  Check(X509_sign(c, issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

FILE* OpenForWrite(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("test certificates: cannot write " + path);
  return f;
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* f = OpenForWrite(path);
  const int ok = PEM_write_X509(f, cert);
  // fclose comes first in the condition so that the file is closed even when PEM_write_X509
  // failed. Its result matters as well: buffered data may reach the disk only now, and a full disk
  // shows up here.
  Check(std::fclose(f) == 0 && ok == 1, "writing a certificate");
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = OpenForWrite(path);
  // No cipher is given, so the key is stored unencrypted and a server can load it without a
  // passphrase.
  const int ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  Check(std::fclose(f) == 0 && ok == 1, "writing a key");
}

std::string NewTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bam-tls-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the string holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test certificates: mkdtemp failed");
  return pattern;
}

}  // namespace

TestCertificates::TestCertificates(ServerNames names)
    : dir_(NewTempDir()), owned_(true), alt_names_(std::move(names.alt_names)) {
  try {
    Generate();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the temporary folder has to be
    // removed here.
    std::filesystem::remove_all(dir_);
    throw;
  }
}

TestCertificates::TestCertificates(std::string dir) : dir_(std::move(dir)), owned_(false) {
  std::filesystem::create_directories(dir_);
  Generate();
}

TestCertificates::~TestCertificates() {
  if (!owned_) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// The CA must exist before the server certificate, which takes its issuer name and key identifier
// from it. The CA's private key is never written and is freed on return, so nothing more can be
// signed by this CA later.
void TestCertificates::Generate() {
  Key ca_key = NewKey();
  Cert ca = NewCert(ca_key.get(), "bind-agent-monitor test CA", nullptr, ca_key.get());
  Key server_key = NewKey();
  Cert server = NewCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), alt_names_);
  WriteCert(ca_file(), ca.get());
  WriteCert(cert_file(), server.get());
  WriteKey(key_file(), server_key.get());
}

}  // namespace bam::testing
