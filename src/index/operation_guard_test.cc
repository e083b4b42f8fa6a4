#include "index/operation_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/testing/https_recorder.h"

namespace zorvex {
namespace {

// A guard's view of the world: what reached telemetry and what reached standard error.
class OperationGuardTest : public ::testing::Test {
 protected:
  // Error descriptions telemetry received since the last call.
  std::vector<std::string> Reported() {
    telemetry_.Flush();
    std::vector<std::string> out;
    const auto requests = server_.Requests();
    for (size_t i = seen_; i < requests.size(); ++i) {
      const auto events = nlohmann::json::parse(requests[i].body)["events"];
      for (const auto& event : events) out.push_back(event["description"]);
    }
    seen_ = requests.size();
    return out;
  }

  testing::HttpsRecorder server_;
  internal::TelemetryAggregator telemetry_{"k", server_.Endpoint()};
  size_t seen_ = 0;
};

void Fail(const char* tag, internal::TelemetryAggregator* telemetry, const std::string& message) {
  GuardOperation(tag, telemetry, [&] { throw std::invalid_argument(message); });
}

TEST_F(OperationGuardTest, NestedFailureIsReportedOnceAndPrintedByEveryGuard) {
  ::testing::internal::CaptureStderr();
  try {
    GuardOperation("Outer", &telemetry_, [&] { Fail("Inner", &telemetry_, "boom"); });
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "boom");  // rethrown unchanged
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ERROR] Exception in Inner: boom\n[ERROR] Exception in Outer: boom\n");
  EXPECT_EQ(Reported(), std::vector<std::string>{"Exception in Inner: boom"});

  // The flag clears when the outermost call ends: the next failure is reported again.
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(Fail("Again", &telemetry_, "boom"), std::invalid_argument);
  EXPECT_THROW(Fail("Again", &telemetry_, "bang"), std::invalid_argument);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Reported(),
            (std::vector<std::string>{"Exception in Again: boom", "Exception in Again: bang"}));
}

TEST_F(OperationGuardTest, UnknownExceptionsAndGuardsWithoutTelemetry) {
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(GuardOperation("Odd", &telemetry_, [] { throw 42; }), int);
  // A guard without telemetry prints but does not claim the report for the outer guard.
  EXPECT_THROW(GuardOperation("Outer", &telemetry_, [] { Fail("Bare", nullptr, "x"); }),
               std::invalid_argument);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ERROR] Unknown exception in Odd\n[ERROR] Exception in Bare: x\n"
            "[ERROR] Exception in Outer: x\n");
  EXPECT_EQ(Reported(),
            (std::vector<std::string>{"Unknown exception in Odd", "Exception in Outer: x"}));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GuardOperation("Fine", &telemetry_, [] { return 7; }), 7);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(Reported().empty());
}

TEST_F(OperationGuardTest, ReportedFlagIsPerThread) {
  ::testing::internal::CaptureStderr();
  GuardOperation("Outer", &telemetry_, [&] {
    EXPECT_THROW(Fail("First", &telemetry_, "a"), std::invalid_argument);
    // Still inside the outer call on this thread: already reported.
    EXPECT_THROW(Fail("Second", &telemetry_, "b"), std::invalid_argument);
    std::thread other(
        [&] { EXPECT_THROW(Fail("Other", &telemetry_, "c"), std::invalid_argument); });
    other.join();
  });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Reported(),
            (std::vector<std::string>{"Exception in First: a", "Exception in Other: c"}));
}

}  // namespace
}  // namespace zorvex
