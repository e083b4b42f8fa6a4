#include "index/operation_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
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
  EXPECT_EQ(Reported(), std::vector<std::string>{"Exception in Inner: invalid_argument"});

  // The flag clears when the outermost call ends: the next failure is reported again.
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(Fail("Again", &telemetry_, "boom"), std::invalid_argument);
  EXPECT_THROW(Fail("Again", &telemetry_, "bang"), std::invalid_argument);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Reported(),
            (std::vector<std::string>{"Exception in Again: invalid_argument",
                                      "Exception in Again: invalid_argument"}));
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
            (std::vector<std::string>{"Unknown exception in Odd",
                                      "Exception in Outer: invalid_argument"}));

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
            (std::vector<std::string>{"Exception in First: invalid_argument",
                                      "Exception in Other: invalid_argument"}));
}

// Messages quote what the caller gave (ids, metadata, filter patterns, index
// names); telemetry leaves the machine, so it gets the kind of failure only.
TEST_F(OperationGuardTest, TelemetryGetsTheKindNeverTheMessage) {
  const std::string secret = "secret-item-id-4711";
  struct Case {
    std::function<void()> raise;
    const char* kind;
  } cases[] = {
      {[&] { throw std::invalid_argument(secret); }, "invalid_argument"},
      {[&] { throw std::out_of_range(secret); }, "out_of_range"},
      {[&] { throw std::length_error(secret); }, "length_error"},
      {[&] { throw std::domain_error(secret); }, "logic_error"},
      {[&] { throw std::runtime_error(secret); }, "runtime_error"},
      {[&] { throw std::overflow_error(secret); }, "runtime_error"},
      {[&] { throw std::system_error(std::make_error_code(std::errc::io_error), secret); },
       "system_error"},
      {[] { throw std::bad_alloc(); }, "bad_alloc"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_ANY_THROW(GuardOperation("Query", &telemetry_, c.raise));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Reported(), std::vector<std::string>{std::string("Exception in Query: ") + c.kind});
    // Standard error stays on this machine and keeps the whole message.
    if (std::string(c.kind) != "bad_alloc") {
      EXPECT_NE(printed.find(secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zorvex
