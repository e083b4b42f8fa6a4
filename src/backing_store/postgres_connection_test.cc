#include "backing_store/postgres_connection.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/connection_secrets.h"
#include "backing_store/postgres_keystore.h"
#include "backing_store/store_factory.h"
#include "backing_store/testing/postgres_test_tables.h"
#include "backing_store/testing/private_postgres_server.h"
#include "base/testing/log_capture.h"

namespace zorvex::internal::backing_store {
namespace {

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(ConnectionSecrets, MasksThePasswordInEveryFormLibpqAccepts) {
  struct Case {
    std::string connection_string;
    std::vector<std::string> secrets;  // each must vanish from a text quoting it
  } const cases[] = {
      {"host=h password=Sekrit1 user=u", {"Sekrit1"}},
      {"password = 'Se cr\\'et' host=h", {"'Se cr\\'et'", "Se cr'et"}},
      {"host=h password=back\\ slash", {"back\\ slash", "back slash"}},
      {"postgresql://u:Pa%40ss@host/db", {"Pa%40ss", "Pa@ss"}},
      {"postgres://u:plain@host:5432", {"plain"}},
      {"postgresql://u@host/db?sslmode=disable&password=Qw%2Fe", {"Qw%2Fe", "Qw/e"}},
      {"postgresql://u:Unterminated@[::1", {"Unterminated"}},  // does not parse
      {"host=x passwordGlued", {"Glued"}},                     // does not parse
  };
  for (const Case& c : cases) {
    const ConnectionSecrets secrets(c.connection_string);
    for (const std::string& secret : c.secrets) {
      const std::string shown =
          secrets.Redact("before " + secret + " after \"" + c.connection_string + "\"");
      EXPECT_EQ(shown.find(secret), std::string::npos) << c.connection_string << " shows " << shown;
      EXPECT_EQ(shown.rfind(std::string("before ") + ConnectionSecrets::kMask + " after", 0), 0u)
          << shown;
    }
  }
  EXPECT_EQ(RedactedConnectionString("host=h user=postgres password=pw dbname=d"),
            "host=h user=postgres password=******** dbname=d");
  EXPECT_EQ(RedactedConnectionString("host=h user=u"), "host=h user=u");
}

// Failing connections report libpq's reason, but never the password, neither
// thrown nor logged.
TEST(PostgresConnection, FailuresNeverShowThePassword) {
  struct Case {
    std::string connection_string;
    std::string secret;
    std::string reason;  // part of libpq's message that must come through
  } const cases[] = {
      {"host=127.0.0.1 port=1 user=u password=CanaryPw1 connect_timeout=5", "CanaryPw1",
       "Connection refused"},
      // Unparseable: libpq would quote the string, so the message is ours.
      {"postgresql://u:CanaryPw2@[::1", "CanaryPw2", "neither key=value pairs nor"},
      {"host=127.0.0.1 port=1 passwordCanaryPw3", "CanaryPw3", "neither key=value pairs nor"},
      {"S3cretPassw0rd", "S3cretPassw0rd", "neither key=value pairs nor"},
      {"postgresql://u@127.0.0.1:1/db?password=CanaryPw4&connect_timeout=5", "CanaryPw4",
       "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection_string);
    zorvex::LogCapture log;
    const DBConfig config(Location::POSTGRES, "t", c.connection_string);
    std::vector<std::string> messages;
    try {
      PostgresKeystore store(config, "idx", 1, StoreRole::kData);
      ADD_FAILURE() << "connected";
    } catch (const StoreError& e) {
      messages.push_back(e.what());
      EXPECT_EQ(messages.back().rfind("Postgres connection error: ", 0), 0u) << e.what();
      EXPECT_TRUE(log.Has("CRITICAL", e.what()));
    }
    try {
      ListIndexNames(config);
      ADD_FAILURE() << "listed";
    } catch (const StoreError& e) {
      messages.push_back(e.what());
      EXPECT_EQ(messages.back().rfind("Failed to connect to PostgreSQL: ", 0), 0u) << e.what();
    }
    messages.push_back(log.Text());
    for (const std::string& message : messages) {
      EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
  }
}

TEST(PostgresConnection, AcceptsKeyValueAndUriConnectionStrings) {
  const char* dsn = TestPostgresDsn();
  if (dsn == nullptr) GTEST_SKIP() << "ZV_TEST_POSTGRES is not set: run with `make test`";
  // The same server named both ways, with a password the (trusting) server ignores.
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn, &error);
  ASSERT_NE(options, nullptr) << error;
  std::string host, port, user, dbname;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    const std::string value = o->val != nullptr ? o->val : "";
    if (std::string(o->keyword) == "host") host = value;
    if (std::string(o->keyword) == "port") port = value;
    if (std::string(o->keyword) == "user") user = value;
    if (std::string(o->keyword) == "dbname") dbname = value;
  }
  PQconninfoFree(options);
  const std::string key_value = std::string(dsn) + " password='Canary Pw5'";
  const std::string uri = "postgresql://" + user + ":CanaryPw6@" + host + ":" + port + "/" +
                          dbname + "?application_name=zv_uri_test";
  PostgresTestTables tables;
  zorvex::LogCapture log;
  for (const std::string& connection_string : {key_value, uri}) {
    const DBConfig location(Location::POSTGRES, tables.data_table(), connection_string);
    auto store = CreateBackingStore(location, "idx", 3, StoreRole::kData, log.logger());
    store->PushItem(1, B(connection_string));
    EXPECT_EQ(store->GetItem(1), B(connection_string));
  }
  EXPECT_EQ(log.Text().find("Canary"), std::string::npos) << log.Text();
}

// A server restart between two operations of one store: the second succeeds.
// While the server is down an operation fails with the connection's reason.
TEST(PostgresConnection, StoreOutlivesServerRestarts) {
  PrivatePostgresServer server;
  if (!server.available()) GTEST_SKIP() << "ZV_TEST_PG_BIN is not set: run with `make test`";
  zorvex::LogCapture log;
  const DBConfig location(Location::POSTGRES, "restart_test", server.dsn());
  PostgresKeystore store(location, "idx", 1, StoreRole::kIndex);
  PostgresKeystore config(DBConfig(Location::POSTGRES, "restart_config", server.dsn()), "idx", 1,
                          StoreRole::kConfig);
  store.PushItem(1, B("one"));
  config.PushConfigItem("idx.cei", B("c"));

  server.Restart();
  EXPECT_EQ(store.GetItem(1), B("one"));
  server.Restart();
  store.BatchPushItems({2, 3}, {B("two"), B("three")});
  server.Restart();
  EXPECT_TRUE(store.PushMap(~uint64_t{0}, B("map"), 42, 0));
  server.Restart();
  EXPECT_EQ(config.LoadConfigItem("idx.cei"), B("c"));
  EXPECT_TRUE(log.Has("INFO", "Reconnected to Postgres"));

  server.Stop();
  try {
    store.GetItem(1);
    ADD_FAILURE() << "read from a stopped server";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Postgres get_item error: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(store.PushMap(~uint64_t{0}, B("map 2"), 42, 1));
  server.Start();
  EXPECT_EQ(store.BatchGetVariable({3, 2, 1}),
            (std::vector<Bytes>{B("three"), B("two"), B("one")}));
  EXPECT_TRUE(store.PushMap(~uint64_t{0}, B("map 2"), 42, 1));
  EXPECT_EQ(store.GetMap(~uint64_t{0}, 42), std::make_pair(B("map 2"), uint64_t{2}));
}

}  // namespace
}  // namespace zorvex::internal::backing_store
