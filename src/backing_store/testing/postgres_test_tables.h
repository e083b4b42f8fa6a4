// PostgresTestTables (tests only): a data table and a config table of their
// own on the test server (ZV_TEST_POSTGRES, set by the test command), with
// names no other test or process uses, dropped again when the object goes.
// MakeStore builds a PostgresKeystore for (index name, seed, role) over them,
// the one call a store contract suite needs. Sql runs a statement on a
// connection of the fixture's own, for setting up faults and checking rows.
//
// PostgresTest is the GoogleTest fixture over it; its tests skip when no test
// server is configured. Not thread-safe, except that stores built here may
// each be used by a thread of its own.
#ifndef ZORVEX_BACKING_STORE_TESTING_POSTGRES_TEST_TABLES_H_
#define ZORVEX_BACKING_STORE_TESTING_POSTGRES_TEST_TABLES_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "backing_store/postgres_connection.h"
#include "backing_store/postgres_keystore.h"
#include "base/db_config.h"

namespace zorvex::internal::backing_store {

// The test server's connection string, or null when none is configured.
inline const char* TestPostgresDsn() { return std::getenv("ZV_TEST_POSTGRES"); }

// A name no other table of this run has: zv_<prefix>_<pid>_<n>.
inline std::string UniqueTableName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return "zv_" + prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

class PostgresTestTables {
 public:
  explicit PostgresTestTables(std::string dsn = TestPostgresDsn() ? TestPostgresDsn() : "")
      : dsn_(std::move(dsn)),
        data_table_(UniqueTableName("data")),
        config_table_(UniqueTableName("config")),
        admin_(std::make_unique<PostgresConnection>(dsn_)) {}
  ~PostgresTestTables() {
    Sql("DROP TABLE IF EXISTS " + data_table_ + ", " + config_table_ + ";");
  }
  PostgresTestTables(const PostgresTestTables&) = delete;
  PostgresTestTables& operator=(const PostgresTestTables&) = delete;

  const std::string& dsn() const { return dsn_; }
  const std::string& data_table() const { return data_table_; }
  const std::string& config_table() const { return config_table_; }

  // The location of a store of `role`: the config table for the config role.
  zorvex::DBConfig Location(StoreRole role) const {
    return zorvex::DBConfig(zorvex::Location::POSTGRES,
                            role == StoreRole::kConfig ? config_table_ : data_table_, dsn_);
  }
  std::unique_ptr<PostgresKeystore> MakeStore(const std::string& index_name, uint64_t seed,
                                              StoreRole role) const {
    return std::make_unique<PostgresKeystore>(Location(role), index_name, seed, role);
  }

  PgResult Sql(const std::string& sql, const PgParams& params = PgParams()) {
    return admin_->Exec(sql, params);
  }
  // The first column of the first row of `sql`'s result, as text.
  std::string Value(const std::string& sql) {
    const PgResult result = Sql(sql);
    EXPECT_TRUE(result.tuples_ok()) << sql << ": " << result.error();
    return result.tuples_ok() && result.rows() > 0 ? result.text(0, 0) : "";
  }

  // Ends the server process behind `backend_pid` and waits until it is gone,
  // as a dropped connection would leave a client.
  void DropConnection(int backend_pid) {
    const std::string pid = std::to_string(backend_pid);
    Value("SELECT pg_terminate_backend(" + pid + ");");
    for (int i = 0; i < 500; ++i) {
      if (Value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid + ";") == "0") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "backend " << pid << " did not end";
  }

 private:
  std::string dsn_;
  std::string data_table_;
  std::string config_table_;
  std::unique_ptr<PostgresConnection> admin_;
};

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestPostgresDsn() == nullptr) {
      GTEST_SKIP() << "ZV_TEST_POSTGRES is not set: run with `make test`";
    }
    tables_ = std::make_unique<PostgresTestTables>();
  }
  PostgresTestTables& tables() { return *tables_; }

 private:
  std::unique_ptr<PostgresTestTables> tables_;
};

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_TESTING_POSTGRES_TEST_TABLES_H_
