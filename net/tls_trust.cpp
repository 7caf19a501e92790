#include "net/tls_trust.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>

namespace qqalbum {

TlsTrust tls_trust_from(const std::optional<std::string>& ca_file,
                        const std::optional<std::string>& ca_path, bool insecure,
                        const EnvironmentLookup& env) {
  TlsTrust trust;
  trust.insecure = insecure;
  if (ca_file || ca_path) {
    trust.ca_file = ca_file.value_or("");
    trust.ca_path = ca_path.value_or("");
    return trust;
  }
  if (insecure) return trust;
  const auto read = [&env](const char* name) -> std::string {
    const char* value = env ? env(name) : std::getenv(name);
    return value != nullptr ? value : "";
  };
  if (std::string bundle = read("CURL_CA_BUNDLE"); !bundle.empty()) {
    trust.ca_file = std::move(bundle);
  } else if (std::string dir = read("SSL_CERT_DIR"); !dir.empty()) {
    trust.ca_path = std::move(dir);
  } else {
    trust.ca_file = read("SSL_CERT_FILE");
  }
  return trust;
}

void apply_tls_trust(CURL* handle, const TlsTrust& trust) {
  if (trust.insecure) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    return;
  }
  if (!trust.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, trust.ca_file.c_str());
  if (!trust.ca_path.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAPATH, trust.ca_path.c_str());
    return;
  }
  // A built-in file that is not there (a system with only the folder) leaves the
  // folder in place, or nothing would be trusted.
  char* built_in_file = nullptr;
  curl_easy_getinfo(handle, CURLINFO_CAINFO, &built_in_file);
  if (!trust.ca_file.empty() || (built_in_file != nullptr && ::access(built_in_file, R_OK) == 0)) {
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  // The store built from the file lives as long as the multi handle that ran it.
  curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, -1L);
}

}  // namespace qqalbum
