#include "catalogue/service_hosts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qqalbum {
namespace {

struct HostCase {
  const char* host_port;
  bool valid;
};

class ValidHostPort : public ::testing::TestWithParam<HostCase> {};

TEST_P(ValidHostPort, TakesOnlyAHostAndAPort) {
  EXPECT_EQ(valid_host_port(GetParam().host_port), GetParam().valid) << GetParam().host_port;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ValidHostPort,
    ::testing::Values(HostCase{"route.example.org", true}, HostCase{"127.0.0.1:18321", true},
                      HostCase{"a-b_c:1", true}, HostCase{"h:65535", true},
                      HostCase{"[::1]:8080", true}, HostCase{"[::1]", true}, HostCase{"", false},
                      HostCase{":80", false}, HostCase{"h:", false}, HostCase{"h:0", false},
                      HostCase{"h:65536", false}, HostCase{"h:123456", false},
                      HostCase{"h:8x", false}, HostCase{"h/evil", false}, HostCase{"user@h", false},
                      HostCase{"h?x", false}, HostCase{"h#x", false}, HostCase{"h x", false},
                      HostCase{"h\r\nX-Injected: 1", false}, HostCase{"h:80\rX: 1", false},
                      HostCase{"[::1", false}, HostCase{"[::1]x", false}, HostCase{"[zz]", false}));

class ResolveServiceHosts : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    unsetenv(kRouteHostVariable);
    unsetenv(kPageHostVariable);
  }
  const ServiceHosts built_in{"route.built.in", "page.built.in"};
};

TEST_F(ResolveServiceHosts, OptionBeatsVariableBeatsBuiltIn) {
  auto hosts = resolve_service_hosts(built_in, std::nullopt, std::nullopt);
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->route_server_host, "route.built.in");
  EXPECT_EQ(hosts->album_page_host, "page.built.in");

  setenv(kRouteHostVariable, "127.0.0.1:1", 1);
  setenv(kPageHostVariable, "", 1);  // empty: not set
  hosts = resolve_service_hosts(built_in, std::nullopt, std::nullopt);
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->route_server_host, "127.0.0.1:1");
  EXPECT_EQ(hosts->album_page_host, "page.built.in");

  hosts = resolve_service_hosts(built_in, std::string("127.0.0.1:2"), std::string("pages:3"));
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->route_server_host, "127.0.0.1:2");
  EXPECT_EQ(hosts->album_page_host, "pages:3");
}

TEST_F(ResolveServiceHosts, InvalidOverrideIsRefusedWithItsSource) {
  std::string error;
  EXPECT_FALSE(resolve_service_hosts(built_in, std::string("a/b"), std::nullopt, &error));
  EXPECT_NE(error.find("--route-host"), std::string::npos) << error;

  setenv(kPageHostVariable, "p\r\nX: 1", 1);
  error.clear();
  EXPECT_FALSE(resolve_service_hosts(built_in, std::nullopt, std::nullopt, &error));
  EXPECT_NE(error.find(kPageHostVariable), std::string::npos) << error;
  // A valid option hides the broken variable.
  EXPECT_TRUE(resolve_service_hosts(built_in, std::nullopt, std::string("ok:1")));
}

}  // namespace
}  // namespace qqalbum
