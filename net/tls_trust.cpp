#include "net/tls_trust.h"

#include <curl/curl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace qqalbum {

namespace {

// true when `name` is a certificate's name in a hashed folder: 8 hex digits, a dot and
// a number ("5ed36f99.0"); CRLs (".r0") do not count.
bool hashed_certificate_name(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 8) continue;
    const char c = name[i];
    const bool digit = c >= '0' && c <= '9';
    const bool hex = digit || (c >= 'a' && c <= 'f');
    if (i < 8 ? !hex : !digit) return false;
  }
  return true;
}

// "" when `path` is a regular file holding a PEM certificate; else why not.
std::string ca_file_problem(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? "no such file" : std::strerror(errno);
  }
  if (S_ISDIR(info.st_mode)) return "a folder, not a file (--capath takes a folder)";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string("cannot be read: ") + std::strerror(errno);
  // Read in pieces until the first certificate, keeping the end of each piece in case
  // a marker spans two.
  static const char* const kMarkers[] = {"-----BEGIN CERTIFICATE-----",
                                         "-----BEGIN TRUSTED CERTIFICATE-----",
                                         "-----BEGIN X509 CERTIFICATE-----"};
  constexpr std::size_t kKeep = 40;
  std::string window;
  std::vector<char> piece(64 * 1024);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    window.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    for (const char* marker : kMarkers) {
      if (window.find(marker) != std::string::npos) return {};
    }
    if (window.size() > kKeep) window.erase(0, window.size() - kKeep);
  }
  if (in.bad()) return std::string("cannot be read: ") + std::strerror(errno);
  return "holds no PEM certificate (-----BEGIN CERTIFICATE-----)";
}

// "" when one of the ':'-separated folders of `paths` holds a certificate under a
// hashed name; else why not, said of the first folder given.
std::string ca_path_problem(const std::string& paths) {
  std::string first_problem;
  std::size_t start = 0;
  while (start <= paths.size()) {
    std::size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    const std::string folder = paths.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    std::string problem;
    std::error_code error;
    const auto status = std::filesystem::status(folder, error);
    if (!std::filesystem::exists(status)) {
      problem = "no such folder";
    } else if (!std::filesystem::is_directory(status)) {
      problem = "not a folder (--cacert takes a file)";
    } else {
      std::filesystem::directory_iterator entries(folder, error);
      if (error) problem = "cannot be read: " + error.message();
      for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (hashed_certificate_name(entries->path().filename().string())) return {};
      }
      if (problem.empty()) {
        problem =
            "holds no certificate under a hashed name (as c_rehash or openssl rehash "
            "names them)";
      }
    }
    if (first_problem.empty()) first_problem = problem;
  }
  return first_problem.empty() ? "no folder named" : first_problem;
}

// How a message names where a path came from: "--cacert /x" or "CURL_CA_BUNDLE=/x".
std::string named(const std::string& from, const std::string& path) {
  if (from.empty()) return path;
  return from.rfind("--", 0) == 0 ? from + " " + path : from + "=" + path;
}

}  // namespace

std::string trust_problem(const TlsTrust& trust) {
  if (trust.insecure) return {};
  if (!trust.ca_file.empty()) {
    if (std::string why = ca_file_problem(trust.ca_file); !why.empty()) {
      return named(trust.ca_file_from, trust.ca_file) + ": " + why;
    }
  }
  if (!trust.ca_path.empty()) {
    if (std::string why = ca_path_problem(trust.ca_path); !why.empty()) {
      return named(trust.ca_path_from, trust.ca_path) + ": " + why;
    }
  }
  return {};
}

TlsTrust tls_trust_from(const std::optional<std::string>& ca_file,
                        const std::optional<std::string>& ca_path, bool insecure,
                        const EnvironmentLookup& env) {
  TlsTrust trust;
  trust.insecure = insecure;
  if (ca_file || ca_path) {
    trust.ca_file = ca_file.value_or("");
    trust.ca_path = ca_path.value_or("");
    if (ca_file) trust.ca_file_from = "--cacert";
    if (ca_path) trust.ca_path_from = "--capath";
    return trust;
  }
  if (insecure) return trust;
  const auto read = [&env](const char* name) -> std::string {
    const char* value = env ? env(name) : std::getenv(name);
    return value != nullptr ? value : "";
  };
  if (std::string bundle = read("CURL_CA_BUNDLE"); !bundle.empty()) {
    trust.ca_file = std::move(bundle);
    trust.ca_file_from = "CURL_CA_BUNDLE";
  } else if (std::string dir = read("SSL_CERT_DIR"); !dir.empty()) {
    trust.ca_path = std::move(dir);
    trust.ca_path_from = "SSL_CERT_DIR";
  } else if (std::string file = read("SSL_CERT_FILE"); !file.empty()) {
    trust.ca_file = std::move(file);
    trust.ca_file_from = "SSL_CERT_FILE";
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
