// Requests to a running service, posted from another thread as the service
// manager's control handler posts them: they arrive in order, and a reload
// leaves the service waiting for its stop.
#include "service_requests.h"

#include <gtest/gtest.h>

#include <thread>

namespace vornu::cli {
namespace {

TEST(ServiceRequests, AReloadThenAStopArriveInOrderFromAnotherThread) {
  ServiceRequests requests;
  std::thread poster([] {
    ServiceRequests::Post({true, "reload"});
    ServiceRequests::Post({false, "stop"});
  });
  poster.join();
  const ServiceRequest first = requests.Next();
  const ServiceRequest second = requests.Next();
  EXPECT_TRUE(first.reload) << first.cause;
  EXPECT_FALSE(second.reload) << second.cause;
  EXPECT_FALSE(second.cause.empty());
}

}  // namespace
}  // namespace vornu::cli
