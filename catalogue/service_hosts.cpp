#include "catalogue/service_hosts.h"

namespace qqalbum {

ServiceHosts built_in_service_hosts() {
  return ServiceHosts{QQALBUM_ROUTE_SERVER_HOST, QQALBUM_ALBUM_PAGE_HOST};
}

}  // namespace qqalbum
