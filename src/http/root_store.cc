#include "http/root_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>
#include <utility>

namespace bam {
namespace {

// The loaded stores by their sources; each holds one reference for the life
// of the process and is never changed after loading.
std::mutex stores_mu;
std::map<std::pair<std::string, std::string>, X509_STORE*>* stores = nullptr;

// A store loaded the way libcurl loads its own (a bundle, a hash folder,
// the same verification flags), or null when a source cannot be read.
X509_STORE* Load(const RootSources& sources) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  bool ok = true;
  if (!sources.File.empty()) ok = X509_STORE_load_file(store, sources.File.c_str()) == 1;
  if (ok && !sources.Dir.empty()) ok = X509_STORE_load_path(store, sources.Dir.c_str()) == 1;
  if (!ok) {
    X509_STORE_free(store);
    ERR_clear_error();
    return nullptr;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  // OpenSSL decodes a certificate's extensions (key identifiers, purposes)
  // on its first use in a verification; done here, before any thread shares
  // the store, so that verifications only ever read the certificates.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
  }
  return store;
}

// The shared store of `sources`, loaded now when it is not yet; null when it
// cannot be. Borrowed: the process keeps its reference.
X509_STORE* SharedStore(const RootSources& sources) {
  std::lock_guard<std::mutex> hold(stores_mu);
  if (stores == nullptr) stores = new std::map<std::pair<std::string, std::string>, X509_STORE*>();
  const auto key = std::make_pair(sources.File, sources.Dir);
  if (const auto it = stores->find(key); it != stores->end()) return it->second;
  X509_STORE* store = Load(sources);
  if (store != nullptr) stores->emplace(key, store);
  return store;
}

// libcurl's hook into each new TLS context of a handle, before its first
// handshake: the context takes its own reference to the shared store.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  X509_STORE* store = SharedStore(*static_cast<const RootSources*>(user));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// libcurl's built-in bundle and folder (those it would load by default).
const RootSources& BuiltInSources() {
  static const RootSources sources = [] {
    RootSources s;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return s;
    char* file = nullptr;
    char* dir = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) s.File = file;
    if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr) s.Dir = dir;
    curl_easy_cleanup(curl);
    return s;
  }();
  return sources;
}

}  // namespace

RootSources RootSourcesFor(const HttpEnvironment& env) {
  const RootSources& built_in = BuiltInSources();
  return RootSources{env.CaFile.empty() ? built_in.File : env.CaFile, env.CaDir.empty() ? built_in.Dir : env.CaDir};
}

void UseSharedRootStore(CURL* curl, const RootSources& sources) {
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // libcurl's own cache of a store (per handle) has nothing to keep now.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<RootSources*>(&sources));
}

}  // namespace bam
