/*
 * Tests the Client's edition limits and location checks at construction, the order of CreateIndex
 * validation, and how index failures are wrapped, printed and sent to telemetry. They also cover
 * LoadIndex's refusal of memory locations, logger selection and PostgreSQL listing. Most tests
 * build memory-backed clients through MemoryClient and capture standard error around each call, so
 * the exact warning and error lines can be compared. Telemetry is checked by pointing a client at
 * an HttpsRecorder and parsing each recorded request body as JSON with an events array. The
 * PostgreSQL parts read a connection string from ZV_TEST_POSTGRES and skip when it is unset.
 */
#include "client/client.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "telemetry/testing/https_recorder.h"

namespace zorvex {
namespace {

using std::chrono::milliseconds;

internal::TelemetryEndpoint NoTelemetry() {
  internal::TelemetryEndpoint endpoint;
  endpoint.host = "";
  return endpoint;
}

// The key shared by most tests: only its last byte is set.
Client::Key32 TestKey() {
  Client::Key32 key{};
  key[31] = 7;
  return key;
}

// Defaults to two threads, no GPU and the NoTelemetry endpoint, with all three locations in
// memory.
std::unique_ptr<Client> MemoryClient(int32_t threads = 2, bool gpu = false,
                                     internal::TelemetryEndpoint endpoint = NoTelemetry()) {
  const DBConfig memory(Location::MEMORY);
  return std::make_unique<Client>("api-key", memory, memory, memory, threads, gpu, endpoint);
}

// Every error description telemetry received.
std::vector<std::string> ReportedErrors(const testing::HttpsRecorder& server) {
  std::vector<std::string> errors;
  // Each request body is parsed as JSON, and only events of type error contribute their
  // description, in request order, so a test can count repeats.
  for (const auto& request : server.Requests()) {
    const auto events = nlohmann::json::parse(request.body)["events"];
    for (const auto& event : events) {
      if (event["type"] == "error") errors.push_back(event["description"]);
    }
  }
  return errors;
}

TEST(Client, EditionLimitsWarnOnStandardError) {
  const std::string threads16 =
      "[WARNING] The Lite edition supports at most 4 CPU threads; 16 were requested, using 4.\n";
  const std::string gpu =
      "[WARNING] GPU acceleration is not available in the Lite edition; running on the CPU.\n";
  // Each case gives the requested threads and GPU flag, the count the client keeps, and the exact
  // standard error: 16 threads with GPU keeps 4 and prints the thread warning before the GPU one.
  struct Case {
    int32_t threads;
    bool gpu;
    int32_t expected_threads;
    std::string warnings;
  } cases[] = {{16, false, 4, threads16},
               {4, false, 4, ""},
               {0, false, 0, ""},
               {2, true, 2, gpu},
               {16, true, 4, threads16 + gpu}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto client = MemoryClient(c.threads, c.gpu);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings) << c.threads;
    EXPECT_EQ(client->GetCpuThreads(), c.expected_threads);
    // The flag reads false whatever was requested.
    EXPECT_FALSE(client->IsGpuEnabled());
  }
  // A negative count is not capped like 16 but refused outright.
  EXPECT_THROW(MemoryClient(-1), std::invalid_argument);
}

TEST(Client, OnlyTheSecondFormKeepsAWorkingDirectory) {
  const DBConfig memory(Location::MEMORY);
  // Only the constructor taking a working directory stores it, verbatim; the other leaves
  // WorkingDir at nullopt.
  Client with("k", memory, memory, memory, 1, false, "/work/dir", NoTelemetry());
  EXPECT_EQ(with.WorkingDir(), std::optional<std::string>("/work/dir"));
  EXPECT_EQ(MemoryClient()->WorkingDir(), std::nullopt);
}

TEST(Client, RedisIsRefusedAfterTheWarningsAndReportedOnce) {
  const DBConfig memory(Location::MEMORY);
  const DBConfig redis(Location::REDIS);
  const std::string message = "Redis locations are not supported in the Lite edition.";
  testing::HttpsRecorder server;
  // Redis goes into each of the three positions in turn; with 8 threads and GPU on, both warnings
  // print before the refusal, so the limits are applied first.
  for (int position = 0; position < 3; ++position) {
    ::testing::internal::CaptureStderr();
    try {
      Client client("k", position == 0 ? redis : memory, position == 1 ? redis : memory,
                    position == 2 ? redis : memory, 8, true, server.Endpoint());
      ADD_FAILURE() << "accepted Redis at " << position;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[WARNING] The Lite edition supports at most 4 CPU threads; 8 were requested, using "
              "4.\n[WARNING] GPU acceleration is not available in the Lite edition; running on "
              "the CPU.\n[ERROR] Exception in Client: " +
                  message + "\n");
  }
  // The failed clients' aggregators flushed on destruction: one report each, no init event.
  EXPECT_EQ(ReportedErrors(server),
            std::vector<std::string>(3, "Exception in Client: invalid_argument"));
  for (const auto& request : server.Requests()) {
    EXPECT_EQ(request.body.find("\"init\""), std::string::npos);
  }
}

TEST(Client, UnreachableTelemetryNeverHoldsTheCaller) {
  testing::RefusingPort port;
  auto endpoint = port.Endpoint();
  // A caller that posted the init events itself would wait 3 x 1.2 s here.
  endpoint.first_retry_wait = milliseconds(400);
  endpoint.second_retry_wait = milliseconds(800);
  LogCapture log;
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  {
    // Client and index live only inside this block, so anything they print on destruction lands in
    // the captured standard error, which is then discarded.
    auto client = MemoryClient(2, false, endpoint);
    auto index = client->CreateIndex("idx", TestKey(), std::nullopt, std::nullopt, &log.logger());
    // A caller that waited through both retries would spend at least 400 + 800 = 1200 ms, well
    // past the 500 ms bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  }
  ::testing::internal::GetCapturedStderr();
}

TEST(Client, CreateIndexValidatesInOrder) {
  auto client = MemoryClient();
  LogCapture log;
  const Client::Key32 zero_key{};
  Client::Key32 one_byte_key{};
  one_byte_key[0] = 1;
  IndexIVFFlat good(2);
  IndexIVFFlat no_lists(2);
  no_lists.set_n_lists(0);
  IndexIVFFlat bad_metric(2);
  // Enumerator values that validation rejects, going by the expected messages: 7 sits in a
  // configuration, 3 is passed as the argument.
  bad_metric.set_metric(static_cast<DistanceMetric>(7));
  const auto kBadMetric = std::optional<DistanceMetric>(static_cast<DistanceMetric>(3));

  // Each failing case also carries every fault checked after the expected one, so only the check
  // that runs first can yield the message: the 256-character name also has a zero key, no lists
  // and a bad metric, yet the length error wins.
  struct Case {
    std::string name;
    Client::Key32 key;
    const IndexConfig* config;
    std::optional<DistanceMetric> metric;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string(256, 'n'), zero_key, &no_lists, kBadMetric,
       "Index name cannot be longer than 255 characters."},
      {std::string(255, 'n'), TestKey(), &good, std::nullopt, ""},
      {"", zero_key, &no_lists, std::nullopt, "Index name cannot be an empty string."},
      {"a", zero_key, &no_lists, kBadMetric, "Index key cannot be an empty array."},
      {"b", one_byte_key, &good, std::nullopt, ""},
      {"c", TestKey(), &no_lists, kBadMetric, "n_lists cannot be 0."},
      {"d", TestKey(), &good, kBadMetric, "Metric must be Cosine, Euclidean or SquaredEuclidean."},
      {"e", TestKey(), &bad_metric, std::nullopt,
       "Metric must be Cosine, Euclidean or SquaredEuclidean."},
      {"f", TestKey(), &bad_metric, DistanceMetric::Cosine, ""},  // the argument wins
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    try {
      auto index =
          client->CreateIndex(c.name, c.key, *c.config, std::nullopt, c.metric, &log.logger());
      EXPECT_EQ(c.error, "") << "accepted " << c.name;
      EXPECT_EQ(index->IndexName(), c.name);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Each validation failure is printed once with the CreateIndex prefix; accepted cases print
    // nothing.
    EXPECT_EQ(err, c.error.empty() ? "" : "[ERROR] Exception in CreateIndex: " + c.error + "\n");
  }
}

TEST(Client, CreateIndexWithMetricStartsFromAFreshConfiguration) {
  auto client = MemoryClient(3);
  LogCapture log;
  IndexIVFFlat config(3);
  config.set_n_lists(8);
  config.set_metric(DistanceMetric::Cosine);
  auto fresh = client->CreateIndex("fresh", TestKey(), config, std::nullopt,
                                   DistanceMetric::SquaredEuclidean, &log.logger());
  // The SquaredEuclidean argument replaced the configuration, so n_lists fell from 8 to 1, yet the
  // dimension 3 and the client's 3 threads still reached the index.
  EXPECT_EQ(fresh->NLists(), 1u);
  EXPECT_EQ(fresh->Dimension(), 3u);
  EXPECT_EQ(fresh->MetricName(), "squared_euclidean");
  EXPECT_EQ(fresh->CpuThreads(), 3);

  auto kept =
      client->CreateIndex("kept", TestKey(), config, std::nullopt, std::nullopt, &log.logger());
  // Without a metric argument the given configuration is used as it is.
  EXPECT_EQ(kept->NLists(), 8u);
  EXPECT_EQ(kept->MetricName(), "cosine");

  auto defaults =
      client->CreateIndex("defaults", TestKey(), std::nullopt, std::nullopt, &log.logger());
  // Dimension 0 stands until the first upsert fixes it.
  EXPECT_EQ(defaults->Dimension(), 0u);
  EXPECT_EQ(defaults->NLists(), 1u);
  EXPECT_EQ(defaults->MetricName(), "euclidean");
}

TEST(Client, IndexFailuresAreWrappedPrintedByEachGuardAndReportedOnce) {
  testing::HttpsRecorder server;
  LogCapture log;
  const DBConfig none(Location::NONE);
  const std::string cause = "Invalid location for backing store";
  {
    // A NONE location passes the constructor; it fails only once the index itself is built.
    Client client("k", none, none, none, 1, false, server.Endpoint());
    ::testing::internal::CaptureStderr();
    try {
      client.CreateIndex("idx", TestKey(), std::nullopt, std::nullopt, &log.logger());
      ADD_FAILURE() << "created an index nowhere";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "Failed to create index: " + cause);
    }
    EXPECT_THROW(client.CreateIndex("", TestKey(), std::nullopt, std::nullopt, &log.logger()),
                 std::invalid_argument);
    // The index failure is printed twice, by the index's guard and then by CreateIndex's around
    // the wrapped message; the validation error prints once.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ERROR] Exception in EncryptedIndex: " + cause +
                  "\n[ERROR] Exception in CreateIndex: Failed to create index: " + cause +
                  "\n[ERROR] Exception in CreateIndex: Index name cannot be an empty string.\n");
  }
  // Telemetry gets one event per failure, naming the first guard and the exception type only: the
  // wrapped runtime_error is not reported again by CreateIndex.
  EXPECT_EQ(ReportedErrors(server),
            (std::vector<std::string>{
                "Exception in EncryptedIndex: runtime_error",
                "Exception in CreateIndex: invalid_argument"}));
}

TEST(Client, LoadIndexRefusesMemoryLocationsBeforeLookingAtTheName) {
  const DBConfig memory(Location::MEMORY);
  const DBConfig postgres(Location::POSTGRES, "t", "host=127.0.0.1 port=1");
  const std::string memory_message =
      "Memory location is not supported for loading an existing index.";
  struct Case {
    DBConfig index, config, items;
    std::string error;
  } cases[] = {{memory, postgres, postgres, memory_message},
               {postgres, memory, postgres, memory_message},
               {postgres, postgres, memory, memory_message},
               {postgres, postgres, postgres, "Index name cannot be an empty string."}};
  LogCapture log;
  for (const auto& c : cases) {
    Client client("k", c.index, c.config, c.items, 1, false, NoTelemetry());
    ::testing::internal::CaptureStderr();
    try {
      client.LoadIndex("", TestKey(), std::nullopt, &log.logger());
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ERROR] Exception in LoadIndex: " + c.error + "\n");
  }
}

TEST(Client, NullLoggerSelectsTheResetProcessLogger) {
  auto client = MemoryClient();
  Logger& instance = Logger::Instance();
  // Raised to info first, so the later level check shows that CreateIndex reset it.
  instance.Configure("info", false);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto index = client->CreateIndex("idx", TestKey(), std::nullopt, std::nullopt, nullptr);
  // A memory-backed index says nothing on normal use at the default level.
  EXPECT_FALSE(index->SyncWithStoredConfig());
  index->DropIndex();
  index.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // A null logger made CreateIndex reset the instance to ERROR and make it current.
  EXPECT_EQ(instance.level(), Logger::kError);
  EXPECT_EQ(&Logger::CurrentLogger(), &instance);

  Logger own;
  auto other = client->CreateIndex("other", TestKey(), std::nullopt, std::nullopt, &own);
  // A supplied logger becomes current instead; the test then passes null to leave no pointer to
  // the local logger behind.
  EXPECT_EQ(&Logger::CurrentLogger(), &own);
  other.reset();
  Logger::SetCurrentLogger(nullptr);
}

// A config table holding the rows a PostgreSQL config store would hold.
void MakeConfigTable(const std::string& dsn, const std::string& table) {
  PGconn* connection = PQconnectdb(dsn.c_str());
  ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
  const std::string sql = "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                          " (index_name VARCHAR(255) PRIMARY KEY, config BYTEA NOT NULL); INSERT "
                          "INTO " + table + " VALUES ('bb.cvs', ''), ('a.cei', ''), "
                          "('a.cvs', ''), ('.cvs', '');";
  PGresult* result = PQexec(connection, sql.c_str());
  EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
  PQclear(result);
  PQfinish(connection);
}

TEST(Client, ListIndexesReadsPostgresConfigTablesOnly) {
  auto memory_client = MemoryClient();
  ::testing::internal::CaptureStderr();
  try {
    memory_client->ListIndexes();
    ADD_FAILURE() << "listed a memory location";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "ListIndexes is only supported for Postgres location in Lite mode.");
  }
  // Unlike the CreateIndex and LoadIndex refusals, this one prints nothing to standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const char* dsn = std::getenv("ZV_TEST_POSTGRES");
  // Without a server only the memory-location check above runs.
  if (dsn == nullptr) GTEST_SKIP() << "ZV_TEST_POSTGRES is not set: run with `make test`";
  MakeConfigTable(dsn, "zv_client_list_test");
  const DBConfig table(Location::POSTGRES, "zv_client_list_test", dsn);
  Client client("k", table, table, table, 1, false, NoTelemetry());
  // From the four rows, the listing {a, bb} shows suffixes stripped, the row that is only a suffix
  // dropped, a repeated base name listed once, and the result sorted.
  EXPECT_EQ(client.ListIndexes(), (std::vector<std::string>{"a", "bb"}));
}

// A PostgreSQL listing that fails says why, not that the location is wrong.
TEST(Client, ListIndexesReportsTheRealPostgresFailure) {
  const char* dsn = std::getenv("ZV_TEST_POSTGRES");
  if (dsn == nullptr) GTEST_SKIP() << "ZV_TEST_POSTGRES is not set: run with `make test`";
  struct Case {
    DBConfig config_location;
    std::string prefix;
    std::string reason;
  } const cases[] = {
      {DBConfig(Location::POSTGRES, "zv_no_such_table", dsn), "Failed to execute query: ",
       "relation \"zv_no_such_table\" does not exist"},
      {DBConfig(Location::POSTGRES, "t", "host=127.0.0.1 port=1 password=CanaryPw7"),
       "Failed to connect to PostgreSQL: ", "Connection refused"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    const DBConfig index(Location::POSTGRES, "t", dsn);
    Client client("k", index, c.config_location, index, 1, false, NoTelemetry());
    ::testing::internal::CaptureStderr();
    try {
      client.ListIndexes();
      ADD_FAILURE() << "listed " << c.prefix;
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      // The message must start with the store's prefix, contain the server's own reason and not
      // echo the password given in the connection string.
      EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_EQ(message.find("CanaryPw7"), std::string::npos) << message;
    }
    // Listing failures print nothing to standard error; after the loop the logger text is also
    // searched for the password.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(log.Text().find("CanaryPw7"), std::string::npos);
}

}  // namespace
}  // namespace zorvex
