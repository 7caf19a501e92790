#pragma once
// Whom the requests of a run trust over https: the CA certificates, taken from the
// command line and the environment the way the curl tool takes them, or no check at
// all. One value for the photo transfers and the list requests of a run alike.

#include <functional>
#include <optional>
#include <string>

typedef void CURL;  // as <curl/curl.h> declares it

namespace qqalbum {

struct TlsTrust {
  std::string ca_file;    // PEM certificates to trust; "" = libcurl's built-in bundle
  std::string ca_path;    // a folder of hashed certificates; "" = none but the built-in one
  bool insecure = false;  // neither the certificate nor the host name is checked
};

// Reads an environment variable; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The trust of a run from its options, as the curl tool decides it: a given `ca_file`
// (--cacert) or `ca_path` (--capath) is used as given and no variable is read; else,
// unless `insecure`, the first of CURL_CA_BUNDLE (a file), SSL_CERT_DIR (a folder) and
// SSL_CERT_FILE (a file) that is set and not empty. `env` defaults to the process's.
TlsTrust tls_trust_from(const std::optional<std::string>& ca_file,
                        const std::optional<std::string>& ca_path, bool insecure,
                        const EnvironmentLookup& env = {});

// Sets `handle` (after any curl_easy_reset) to trust as `trust` says. When a CA file is
// in force (given, or libcurl's built-in one) and no folder was given, the built-in
// folder is left out, so that libcurl builds the store from the file once and keeps it
// for every later connection of the multi handle (a store with a folder is built again
// per connection); Debian's folder holds the same certificates as its bundle.
void apply_tls_trust(CURL* handle, const TlsTrust& trust);

}  // namespace qqalbum
