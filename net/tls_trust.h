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
  // Where ca_file and ca_path came from, for messages: "--cacert", "--capath" or the
  // variable's name ("CURL_CA_BUNDLE", "SSL_CERT_DIR", "SSL_CERT_FILE"); "" with no path.
  std::string ca_file_from;
  std::string ca_path_from;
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

// "" when the CA file and folder of `trust` can be used, or `trust` checks nothing
// (insecure); else one line naming where the path came from, the path and why not
// ("--cacert /x/ca.pem: no such file", "SSL_CERT_DIR=/certs: holds no certificate
// under a hashed name"): a file that is missing, not a regular file, unreadable or
// without a PEM certificate; a folder (or, as OpenSSL reads it, a ':'-separated list
// of folders) none of which is a readable folder holding a hashed certificate name.
// Reads the file until its first certificate; libcurl's built-in store is not checked.
std::string trust_problem(const TlsTrust& trust);

// Sets `handle` (after any curl_easy_reset) to trust as `trust` says. When a CA file is
// in force (given, or libcurl's built-in one) and no folder was given, the built-in
// folder is left out, so that libcurl builds the store from the file once and keeps it
// for every later connection of the multi handle (a store with a folder is built again
// per connection); Debian's folder holds the same certificates as its bundle.
void apply_tls_trust(CURL* handle, const TlsTrust& trust);

}  // namespace qqalbum
