// The file store alone: BatchPushItems and BatchGetVariable of 100,000 values
// of 600 bytes (the size of an item record) under random 64-bit keys, in
// chunks of 10,000, against two references measured in the same run:
//   - the naive use of SQLite's C API on a file with SQLite's default
//     settings: one autocommit INSERT per row, then one SELECT per key;
//   - a plain std::unordered_map in memory, the ceiling no file reaches.
// Each autocommit INSERT waits for its own sync to disk, so the naive insert
// runs on the first rows only, for a bounded time, and its rate is what is
// compared. Figures are best of a few runs; compare ratios, not times.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "backing_store/sqlite_keystore.h"
#include "base/logger.h"
#include "bench_timing.h"

namespace bs = zorvex::internal::backing_store;
using zorvex::internal::Bytes;

namespace {

using Clock = std::chrono::steady_clock;
// Total values written and read by each measurement.
constexpr size_t kValues = 100000;
// Size of each batch handed to the store and to the map's reads.
constexpr size_t kChunk = 10000;
// Bytes in every value. The lost-value checks expect kValues × kValueBytes in total.
constexpr size_t kValueBytes = 600;
constexpr int kRepeats = 3;
// Upper bound on the timed autocommit insert loop, because each row waits for its own sync.
constexpr double kNaiveInsertSeconds = 5.0;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Accepts SQLITE_DONE and SQLITE_ROW as well as SQLITE_OK, so the same check serves sqlite3_step
// results. Anything else throws with SQLite's message.
void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

struct Data {
  std::vector<uint64_t> keys;
  std::vector<Bytes> values;
  std::vector<uint64_t> read_order;  // the keys again, shuffled
};

// Seed 7 makes the data the same on every run. The same generator then shuffles a copy of the
// keys, so reads do not follow write order.
Data MakeData() {
  Data data;
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < kValues; ++i) {
    data.keys.push_back(rng());
    Bytes value(kValueBytes);
    for (uint8_t& b : value) b = static_cast<uint8_t>(rng());
    data.values.push_back(std::move(value));
  }
  data.read_order = data.keys;
  std::shuffle(data.read_order.begin(), data.read_order.end(), rng);
  return data;
}

// Returns the chunk starting at `begin`, clipped to the vector's end; for example begin 90000 of
// 100000 gives elements 90000 to 99999.
template <typename T>
std::vector<T> Slice(const std::vector<T>& all, size_t begin) {
  return std::vector<T>(all.begin() + begin, all.begin() + std::min(all.size(), begin + kChunk));
}

// Filled with the maximum over repeats, which is the best run.
struct Rates {
  double write = 0;  // values per second
  double read = 0;
};

// Each repeat deletes the store's directory and opens a new store, so every write pass starts from
// an empty file.
Rates MeasureStore(const Data& data, const std::string& path) {
  Rates rates;
  for (int r = 0; r < kRepeats; ++r) {
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    bs::SqliteKeystore store(zorvex::DBConfig(zorvex::Location::SQLITE, std::nullopt, path),
                             "bench", 1, bs::StoreRole::kData);
    auto start = Clock::now();
    for (size_t i = 0; i < kValues; i += kChunk) {
      store.BatchPushItems(Slice(data.keys, i), Slice(data.values, i));
    }
    rates.write = std::max(rates.write, kValues / Seconds(start));
    start = Clock::now();
    size_t bytes = 0;
    for (size_t i = 0; i < kValues; i += kChunk) {
      // Sums the sizes of the returned values so the count check after timing can detect a missing
      // key.
      for (const Bytes& value : store.BatchGetVariable(Slice(data.read_order, i))) bytes += value.size();
    }
    rates.read = std::max(rates.read, kValues / Seconds(start));
    // Checked only after the read time is taken, so the check is not timed.
    if (bytes != kValues * kValueBytes) throw std::runtime_error("store lost values");
  }
  return rates;
}

// Returns the insert rate and the number of rows it covered.
std::pair<double, size_t> NaiveInsert(const Data& data, sqlite3* db) {
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO kv (key, value) VALUES (?1, ?2)", -1, &insert, nullptr),
        db, "prepare");
  const auto start = Clock::now();
  size_t rows = 0;
  while (rows < kValues && Seconds(start) < kNaiveInsertSeconds) {
    sqlite3_bind_int64(insert, 1, static_cast<int64_t>(data.keys[rows]));
    // SQLITE_STATIC is used without copying because data.values outlives each step.
    sqlite3_bind_blob(insert, 2, data.values[rows].data(), kValueBytes, SQLITE_STATIC);
    Check(sqlite3_step(insert), db, "insert");
    // Resetting the statement lets it be rebound for the next row.
    sqlite3_reset(insert);
    ++rows;
  }
  const double rate = rows / Seconds(start);
  sqlite3_finalize(insert);
  return {rate, rows};
}

// Runs one prepared SELECT per key in shuffled order, kRepeats times, keeping the best time.
double NaiveRead(const Data& data, sqlite3* db) {
  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key = ?1", -1, &select, nullptr), db,
        "prepare");
  size_t bytes = 0;
  const double seconds = zorvex_bench::BestSeconds(kRepeats, [&] {
    // Reset per run so the final count covers a single pass.
    bytes = 0;
    for (uint64_t key : data.read_order) {
      // Keys go through the same int64 cast as on insert, so keys above 2^63 still find their
      // rows.
      sqlite3_bind_int64(select, 1, static_cast<int64_t>(key));
      if (sqlite3_step(select) == SQLITE_ROW) {
        const void* blob = sqlite3_column_blob(select, 0);
        // Copies each blob into an owned Bytes, so the naive read also pays for one copy per
        // value.
        Bytes value(static_cast<const uint8_t*>(blob),
                    static_cast<const uint8_t*>(blob) + sqlite3_column_bytes(select, 0));
        bytes += value.size();
      }
      sqlite3_reset(select);
    }
  });
  sqlite3_finalize(select);
  if (bytes != kValues * kValueBytes) throw std::runtime_error("naive read lost values");
  return kValues / seconds;
}

// Starts from a fresh file and writes the number of rows the timed insert covered through
// `insert_rows`.
Rates MeasureNaive(const Data& data, const std::string& path, size_t* insert_rows) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db, "open");
  Check(sqlite3_exec(db, "CREATE TABLE kv (key INTEGER PRIMARY KEY, value BLOB)", nullptr,
                     nullptr, nullptr),
        db, "create");
  Rates rates;
  std::tie(rates.write, *insert_rows) = NaiveInsert(data, db);
  // The rest in one transaction, untimed, so that the reads see every value.
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO kv (key, value) VALUES (?1, ?2)", -1, &insert, nullptr);
  for (size_t i = *insert_rows; i < kValues; ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<int64_t>(data.keys[i]));
    sqlite3_bind_blob(insert, 2, data.values[i].data(), kValueBytes, SQLITE_STATIC);
    Check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  // Reads run only after COMMIT, when all kValues rows are present.
  rates.read = NaiveRead(data, db);
  sqlite3_close(db);
  return rates;
}

// A new map on each repeat. Reads copy values into chunk vectors of kChunk, matching the batch
// shape used for the store. map.at throws if a key is missing.
Rates MeasureMap(const Data& data) {
  Rates rates;
  for (int r = 0; r < kRepeats; ++r) {
    std::unordered_map<uint64_t, Bytes> map;
    auto start = Clock::now();
    for (size_t i = 0; i < kValues; ++i) map[data.keys[i]] = data.values[i];
    rates.write = std::max(rates.write, kValues / Seconds(start));
    start = Clock::now();
    size_t bytes = 0;
    for (size_t i = 0; i < kValues; i += kChunk) {
      std::vector<Bytes> chunk;
      chunk.reserve(kChunk);
      for (uint64_t key : Slice(data.read_order, i)) chunk.push_back(map.at(key));
      for (const Bytes& value : chunk) bytes += value.size();
    }
    rates.read = std::max(rates.read, kValues / Seconds(start));
    if (bytes != kValues * kValueBytes) throw std::runtime_error("map lost values");
  }
  return rates;
}

}  // namespace

// Measures the store first, then the naive SQLite file, then the map, all on the same data. The
// whole temporary directory is removed before printing.
int main() {
  const std::string dir = (std::filesystem::temp_directory_path() / "zv-sqlite-bench").string();
  const Data data = MakeData();
  size_t naive_rows = 0;
  const Rates store = MeasureStore(data, dir + "/store/store.db");
  const Rates naive = MeasureNaive(data, dir + "/naive/naive.db", &naive_rows);
  const Rates map = MeasureMap(data);
  std::filesystem::remove_all(dir);

  std::printf("SqliteKeystore, %zu values of %zu bytes, chunks of %zu, random keys\n", kValues,
              kValueBytes, kChunk);
  // Ratios are store rate divided by reference rate; for example 200000 against 100 values/s
  // prints 2000.0x.
  std::printf("  BatchPushItems:   %9.0f values/s = %7.1fx the naive autocommit INSERT "
              "(%.0f values/s over its first %zu rows), %.2fx the unordered_map (%.0f values/s)\n",
              store.write, store.write / naive.write, naive.write, naive_rows,
              store.write / map.write, map.write);
  std::printf("  BatchGetVariable: %9.0f values/s = %7.1fx the naive SELECT per key "
              "(%.0f values/s), %.2fx the unordered_map (%.0f values/s)\n",
              store.read, store.read / naive.read, naive.read, store.read / map.read, map.read);
  return 0;
}
