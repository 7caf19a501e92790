// Whom a run trusts: the command line's CA options and the environment, read in the
// order the curl tool reads them.

#include "net/tls_trust.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace qqalbum {
namespace {

// The cases give this order. --cacert or --capath stops every environment lookup, and so does
// --insecure. Otherwise the first non-empty variable among CURL_CA_BUNDLE, SSL_CERT_DIR and
// SSL_CERT_FILE wins, with SSL_CERT_DIR filling ca_path instead of ca_file.
TEST(TlsTrust, OptionsThenTheEnvironmentAsCurlReadsThem) {
  const std::map<std::string, std::string> every = {{"CURL_CA_BUNDLE", "/bundle.pem"},
                                                    {"SSL_CERT_DIR", "/certs"},
                                                    {"SSL_CERT_FILE", "/cert.pem"}};
  struct Case {
    const char* what;
    std::optional<std::string> cacert;
    std::optional<std::string> capath;
    bool insecure;
    std::map<std::string, std::string> env;
    // The fields are ca_file, ca_path, insecure, ca_file_from and ca_path_from. Each *_from names
    // the option or variable its value came from, and is empty when nothing was chosen.
    TlsTrust expected;
  } cases[] = {
      {"nothing: libcurl's own", {}, {}, false, {}, {"", "", false, "", ""}},
      {"CURL_CA_BUNDLE first",
       {},
       {},
       false,
       every,
       {"/bundle.pem", "", false, "CURL_CA_BUNDLE", ""}},
      {"then SSL_CERT_DIR, as a folder",
       {},
       {},
       false,
       {{"SSL_CERT_DIR", "/certs"}, {"SSL_CERT_FILE", "/cert.pem"}},
       {"", "/certs", false, "", "SSL_CERT_DIR"}},
      {"then SSL_CERT_FILE",
       {},
       {},
       false,
       {{"SSL_CERT_FILE", "/cert.pem"}},
       {"/cert.pem", "", false, "SSL_CERT_FILE", ""}},
      {"an empty variable is no variable",
       {},
       {},
       false,
       {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_DIR", ""}, {"SSL_CERT_FILE", "/cert.pem"}},
       {"/cert.pem", "", false, "SSL_CERT_FILE", ""}},
      {"--cacert: no variable read",
       "/mine.pem",
       {},
       false,
       every,
       {"/mine.pem", "", false, "--cacert", ""}},
      {"--capath: no variable read",
       {},
       "/mine",
       false,
       every,
       {"", "/mine", false, "", "--capath"}},
      {"both options",
       "/mine.pem",
       "/mine",
       false,
       every,
       {"/mine.pem", "/mine", false, "--cacert", "--capath"}},
      {"--insecure: no variable read", {}, {}, true, every, {"", "", true, "", ""}},
      {"--insecure with --cacert",
       "/mine.pem",
       {},
       true,
       every,
       {"/mine.pem", "", true, "--cacert", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lookup searches the case's own map and returns nullptr for an unset name, so the process
    // environment is neither read nor changed.
    const TlsTrust trust =
        tls_trust_from(c.cacert, c.capath, c.insecure, [&c](const char* name) -> const char* {
          const auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        });
    EXPECT_EQ(trust.ca_file, c.expected.ca_file);
    EXPECT_EQ(trust.ca_path, c.expected.ca_path);
    EXPECT_EQ(trust.insecure, c.expected.insecure);
    EXPECT_EQ(trust.ca_file_from, c.expected.ca_file_from);
    EXPECT_EQ(trust.ca_path_from, c.expected.ca_path_from);
  }
}

}  // namespace
}  // namespace qqalbum
