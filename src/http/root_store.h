// The trusted root certificates of TLS connections, parsed once per process
// and shared by every thread's curl handle: one reference-counted X509_STORE
// per pair of sources (SSL_CERT_FILE, else libcurl's built-in bundle;
// SSL_CERT_DIR, else its built-in folder), loaded by the first connection
// that needs it and only read afterwards. Thread-safe. Sources that cannot
// be loaded fail that connection and are tried again by the next one.
#pragma once

#include <curl/curl.h>

#include <string>

#include "http/https_post.h"

namespace bam {

// Where one handle's trusted roots come from.
struct RootSources {
  std::string File;  // a PEM bundle; empty for none
  std::string Dir;   // a folder of certificates named by subject hash; empty for none
};

// The sources `env` names, with libcurl's built-in bundle and folder for
// those it leaves unset.
RootSources RootSourcesFor(const HttpEnvironment& env);

// Sets `curl` (after curl_easy_reset) to verify TLS servers against the
// shared store of `sources`, which must outlive the transfer. libcurl then
// loads no roots of its own. A connection whose roots cannot be loaded fails
// with CURLE_SSL_CACERT_BADFILE, as libcurl's own loading would.
void UseSharedRootStore(CURL* curl, const RootSources& sources);

}  // namespace bam
