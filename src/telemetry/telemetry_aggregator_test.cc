/*
 * Exercises TelemetryAggregator and MakeEventUuid against HttpsRecorder, a loopback HTTPS server
 * whose received requests are read back as path, headers and body. Each test records usage counts
 * and errors, then drives Flush, SendInitEvent or destruction. It then parses the posted JSON to
 * check the format, the merged counts, buffer limits, retries, the retry queue cap, and that
 * delivery never holds the caller. Stderr is captured around calls whose delivery fails, so the
 * exact log lines can be compared.
 */
#include "telemetry/telemetry_aggregator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "telemetry/testing/https_recorder.h"

namespace zorvex::internal {
namespace {

using std::chrono::milliseconds;
using zorvex::testing::HttpsRecorder;
using zorvex::testing::RefusingPort;

// Version-4 layout: the third group starts with 4 and the fourth with one of 8, 9, a or b. Both
// the UUID test and the body regexes below use it.
const char* const kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Collects each event's description, or "<type>" for events without one, so counted events show up
// by name in the comparisons.
std::vector<std::string> Descriptions(const std::string& body) {
  std::vector<std::string> out;
  const auto events = nlohmann::json::parse(body)["events"];
  for (const auto& event : events) {
    const std::string type = event["type"];
    out.push_back(event.value("description", "<" + type + ">"));
  }
  return out;
}

// Fails unless the body holds exactly one event with the given type and count; the ASSERT stops
// before an empty array is indexed.
void ExpectOnlyCountedEvent(const HttpsRecorder::Request& request, const std::string& type,
                            int count) {
  const auto events = nlohmann::json::parse(request.body)["events"];
  ASSERT_EQ(events.size(), 1u) << request.body;
  EXPECT_EQ(events[0]["type"], type);
  EXPECT_EQ(events[0]["count"], count);
}

TEST(TelemetryEvent, UuidsAreRandomVersion4) {
  const std::regex layout(kUuid);
  std::set<std::string> seen;
  // Two hundred draws that must all differ, since a repeat would shrink the set and fail the size
  // check below.
  for (int i = 0; i < 200; ++i) {
    const std::string uuid = MakeEventUuid();
    EXPECT_TRUE(std::regex_match(uuid, layout)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TelemetryAggregator, FlushPostsCountsThenErrorsAsCompactSortedJson) {
  HttpsRecorder server;
  {
    TelemetryAggregator telemetry("key-123", server.Endpoint());
    telemetry.RecordUsage(TelemetryEventType::Upsert, 3);
    telemetry.RecordUsage(TelemetryEventType::Upsert, 4);
    telemetry.RecordUsage(TelemetryEventType::Get, 0);  // nothing counted: left out
    telemetry.RecordUsage(TelemetryEventType::Query, std::numeric_limits<int32_t>::max());
    telemetry.RecordUsage(TelemetryEventType::Query, 5);  // saturates instead of wrapping
    telemetry.RecordError("first failure");
    telemetry.RecordError("");  // ignored
    telemetry.RecordError("na\xc3\xafve \xff byte");
    telemetry.Flush();
    telemetry.Flush();  // nothing new: sends nothing

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.path, "/v1/telemetry/events");
    EXPECT_EQ(request.headers["Content-Type"], "application/json");
    EXPECT_EQ(request.headers["x-api-key"], "key-123");
    EXPECT_EQ(request.headers["Content-Length"], std::to_string(request.body.size()));

    // Keys sorted, no blanks, non-ASCII as raw UTF-8 and an invalid byte replaced.
    const std::string counted =
        std::string(R"re(\{"count":(\d+),"timestamp":\d+,"type":"(\w+)","uuid":")re") + kUuid +
        R"re("\})re";
    const std::string error =
        std::string(R"re(\{"description":"([^"]*)","timestamp":\d+,"type":"error","uuid":")re") +
        kUuid + R"re("\})re";
    // Two counted events, then two error events; the empty error is absent, so exactly four events
    // must match.
    const std::regex body("\\{\"events\":\\[" + counted + "," + counted + "," + error + "," +
                          error + "\\]\\}");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(request.body, m, body)) << request.body;
    // Groups 1 to 4 are the count and type of the two counted events, so pairing them in a set
    // leaves their order unchecked. Upsert gives 3 + 4 = 7, and Get with 0 is absent.
    std::set<std::pair<std::string, std::string>> counts = {{m[2], m[1]}, {m[4], m[3]}};
    const std::set<std::pair<std::string, std::string>> expected = {{"upsert", "7"},
                                                                     {"query", "2147483647"}};
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(m[5], "first failure");
    // The invalid 0xff byte comes back as U+FFFD, encoded EF BF BD, while the valid two-byte
    // character passes through unchanged.
    EXPECT_EQ(m[6], "na\xc3\xafve \xef\xbf\xbd byte");
  }
  EXPECT_EQ(server.Requests().size(), 1u) << "destruction with nothing recorded sends nothing";
}

TEST(TelemetryAggregator, ErrorBufferKeepsTheLast128) {
  HttpsRecorder server;
  TelemetryAggregator telemetry("k", server.Endpoint());
  std::vector<std::string> expected;
  // Records 130 errors into a 128-entry buffer: e0 and e1 are dropped, so e2 through e129 are
  // expected in order.
  for (int i = 0; i < 130; ++i) {
    telemetry.RecordError("e" + std::to_string(i));
    if (i >= 2) expected.push_back("e" + std::to_string(i));
  }
  telemetry.Flush();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Descriptions(requests[0].body), expected);
}

TEST(TelemetryAggregator, FailedBatchIsRetriedThreeTimesThenSentFirstNextTime) {
  HttpsRecorder server;
  server.SetStatus(500);
  // Pauses of 100 ms and 200 ms come between the three attempts, which is why at least 300 ms must
  // pass.
  TelemetryAggregator telemetry("k", server.Endpoint(milliseconds(100), milliseconds(200)));
  for (int i = 1; i <= 5; ++i) telemetry.RecordError("old" + std::to_string(i));

  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  telemetry.Flush();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[Telemetry] HTTP error 500 on attempt 1\n"
            "[Telemetry] HTTP error 500 on attempt 2\n"
            "[Telemetry] HTTP error 500 on attempt 3\n");
  EXPECT_GE(elapsed, milliseconds(300)) << "pauses between the attempts";

  server.SetStatus(200);
  telemetry.RecordError("new");
  telemetry.Flush();
  const auto requests = server.Requests();
  // The first batch makes three failed attempts, then one post succeeds; all three failures carry
  // the same body.
  ASSERT_EQ(requests.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(requests[i].body, requests[0].body);
  EXPECT_EQ(Descriptions(requests[3].body),
            (std::vector<std::string>{"old1", "old2", "old3", "old4", "old5", "new"}));
  // The queued events are the same events, not copies with new ids.
  const auto first = nlohmann::json::parse(requests[0].body)["events"];
  const auto last = nlohmann::json::parse(requests[3].body)["events"];
  // The same uuid and timestamp in both posts show that the failed batch was requeued unchanged
  // and sent ahead of "new".
  for (int i = 0; i < 5; ++i) EXPECT_EQ(first[i], last[i]);
}

TEST(TelemetryAggregator, RetryQueueOverflowDropsTheOldest) {
  HttpsRecorder server;
  server.SetStatus(500);
  TelemetryAggregator telemetry("k", server.Endpoint());
  int next = 0;
  auto record = [&](int n) {
    for (int i = 0; i < n; ++i) telemetry.RecordError("e" + std::to_string(next++));
  };
  ::testing::internal::CaptureStderr();
  // Each round records 128 errors, the error buffer size, so nothing is dropped before queuing.
  // The queue then holds 990 events; adding 30 more gives 1020, so the 20 oldest go and e20 to
  // e1019 remain, 1000 events.
  for (int round = 0; round < 7; ++round) {  // 7 * 128 + 94 = 990 queued events
    record(128);
    telemetry.Flush();
  }
  record(94);
  telemetry.Flush();
  record(30);
  // The overflowing Flush warns on stderr and then reports the overflow as a runtime_error.
  try {
    telemetry.Flush();
    ADD_FAILURE() << "overflow not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[Telemetry] Retry queue size limit reached");
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Telemetry] Warning: Retry queue size limit reached, discarding 20 older "
                     "events.\n"),
            std::string::npos)
      << err;

  server.SetStatus(200);
  telemetry.Flush();
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  std::vector<std::string> expected;
  for (int i = 20; i < 1020; ++i) expected.push_back("e" + std::to_string(i));
  // The overflow also adds its own error event after the events that were kept.
  expected.push_back("Retry queue size limit reached, discarding older events.");
  EXPECT_EQ(Descriptions(requests.back().body), expected);
}

TEST(TelemetryAggregator, InitEventIsPostedAloneByTheWorkerAtOnce) {
  HttpsRecorder server;
  TelemetryAggregator telemetry("k", server.Endpoint());
  telemetry.RecordUsage(TelemetryEventType::Delete, 2);
  telemetry.SendInitEvent();
  // Polls because the worker thread posts on its own schedule. That post must hold only the init
  // event, without the earlier Delete count.
  const auto requests = server.WaitForRequests(1, milliseconds(5000));
  ASSERT_EQ(requests.size(), 1u) << "the worker did not post the init event within 5 seconds";
  ExpectOnlyCountedEvent(requests[0], "init", 1);
}

TEST(TelemetryAggregator, DestructionFlushesOnceMore) {
  HttpsRecorder server;
  {
    TelemetryAggregator telemetry("k", server.Endpoint());
    // Never flushed explicitly: the destructor's final flush must post this count.
    telemetry.RecordUsage(TelemetryEventType::Delete, 4);
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  ExpectOnlyCountedEvent(requests[0], "delete", 4);
}

TEST(TelemetryAggregator, DestructionWithFailingDeliveryDoesNotThrow) {
  HttpsRecorder server;
  server.SetStatus(503);
  ::testing::internal::CaptureStderr();
  {
    auto telemetry = std::make_unique<TelemetryAggregator>("k", server.Endpoint());
    telemetry->RecordError("lost");
    telemetry->SendInitEvent();
    // reset runs the destructor inside EXPECT_NO_THROW, so a failing last flush must not escape
    // it.
    EXPECT_NO_THROW(telemetry.reset());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Telemetry] HTTP error 503 on attempt 3"), std::string::npos) << err;
  // The init event goes out either from the worker or with the last flush; the error only with
  // the last flush, three times.
  int lost = 0;
  int init = 0;
  for (const auto& request : server.Requests()) {
    const auto events = nlohmann::json::parse(request.body)["events"];
    for (const auto& event : events) {
      lost += event.value("description", "") == "lost";
      init += event["type"] == "init";
    }
  }
  EXPECT_EQ(lost, 3);
  // Every post fails with 503 and is tried three times, so each event appears in exactly three
  // bodies whichever path carried the init event.
  EXPECT_EQ(init, 3);
}

TEST(TelemetryAggregator, UnreachableEndpointNeverHoldsTheCaller) {
  RefusingPort port;  // shipped pauses: a caller posting itself would wait 3 seconds
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  {
    TelemetryAggregator telemetry("k", port.Endpoint());
    telemetry.SendInitEvent();
    // Checked while the aggregator is still alive: SendInitEvent must return within 300 ms even
    // though every attempt is refused.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(300));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // An "attempt 1" line on stderr shows that the worker did try the refused port.
  EXPECT_NE(err.find("[Telemetry] CURL error: Couldn't connect to server on attempt 1\n"),
            std::string::npos)
      << err;
}

TEST(TelemetryAggregator, WithoutAHostCountsButSendsAndPrintsNothing) {
  TelemetryEndpoint endpoint;
  // An empty host turns delivery off: recording and Flush still work, but nothing is logged.
  endpoint.host = "";
  ::testing::internal::CaptureStderr();
  {
    TelemetryAggregator telemetry("k", endpoint);
    telemetry.SendInitEvent();
    telemetry.RecordUsage(TelemetryEventType::Upsert, 1);
    telemetry.RecordError("kept quiet");
    EXPECT_NO_THROW(telemetry.Flush());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zorvex::internal
