// The PostgreSQL store alone: BatchPushItems, BatchGetVariable and
// BatchGetItems of 100,000 values of 600 bytes in chunks of 10,000, against
// the same work done with raw libpq in the same run on the same server:
// naively (one statement per row, writes in one transaction per chunk) and in
// the best raw ways we know (one upsert per chunk over binary arrays with
// unnest, COPY in binary as the insert-only floor, one = ANY(array) select
// per chunk). Each side is the best of a few runs; the client's CPU time
// tells how much of the wall time is ours rather than the server's or the
// wire's. Needs ZV_TEST_POSTGRES (scripts/bench.sh starts a server).
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "backing_store/postgres_connection.h"
#include "backing_store/postgres_keystore.h"
#include "base/logger.h"

namespace bs = zorvex::internal::backing_store;
using zorvex::internal::Bytes;

namespace {

// 100,000 values are written and read in 10 chunks of 10,000. Every timed path goes through
// ForEachChunk, except NaiveSelect, which takes all keys at once.
constexpr size_t kValues = 100000;
constexpr size_t kChunk = 10000;
constexpr size_t kValueSize = 600;
constexpr int kRepeats = 3;

// Both figures come from the same run, the one with the lowest wall time.
struct Timing {
  double wall = 1e30;  // best of the runs, seconds
  double cpu = 0;      // this process's CPU seconds in that run
};

// Best of `repeats` runs of `fn`, each after `prepare` (not timed).
Timing Measure(int repeats, const std::function<void()>& prepare,
               const std::function<void()>& fn) {
  // The best starts at 1e30 s, so the first run always replaces it.
  Timing best;
  for (int r = 0; r < repeats; ++r) {
    prepare();
    // std::clock counts this process's CPU time across all its threads, so cpu can exceed wall.
    const std::clock_t cpu_start = std::clock();
    const auto start = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double> wall_time = std::chrono::steady_clock::now() - start;
    const double wall = wall_time.count();
    // cpu is recorded only together with a new best wall time; it is not the minimum CPU time over
    // the runs.
    if (wall < best.wall) best = {wall, double(std::clock() - cpu_start) / CLOCKS_PER_SEC};
  }
  return best;
}

// Throws std::runtime_error. main catches nothing, so any failed check ends the program.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Accepts either a command result or a row result. The error message starts with the first 60
// characters of the SQL, so the failing statement can be told apart.
void Exec(bs::PostgresConnection& raw, const std::string& sql, const bs::PgParams& params = {}) {
  const bs::PgResult result = raw.Exec(sql, params);
  Check(result.command_ok() || result.tuples_ok(), sql.substr(0, 60) + ": " + result.error());
}

// keys, values and key_texts are parallel by index, and key_texts[i] is keys[i] in decimal.
// shuffled is a permutation of keys.
struct Rows {
  std::vector<uint64_t> keys;
  std::vector<Bytes> values;
  std::vector<std::string> key_texts;
  std::vector<uint64_t> shuffled;  // the read order
};

// Uses a fixed seed 7. The same rng goes on to drive the shuffle, so the read order is also the
// same on every run.
Rows MakeRows() {
  std::mt19937_64 rng(7);
  Rows rows;
  for (size_t i = 0; i < kValues; ++i) {
    rows.keys.push_back(rng());
    rows.key_texts.push_back(std::to_string(rows.keys.back()));
    Bytes value(kValueSize);
    for (uint8_t& b : value) b = static_cast<uint8_t>(rng());
    rows.values.push_back(std::move(value));
  }
  rows.shuffled = rows.keys;
  std::shuffle(rows.shuffled.begin(), rows.shuffled.end(), rng);
  return rows;
}

// Raw writers, one call per chunk [begin, end).
void NaiveInsert(bs::PostgresConnection& raw, const std::string& table, const std::string& id,
                 const Rows& rows, size_t begin, size_t end) {
  // An upsert on (index_name, key), so it works whether or not the key is already stored.
  const std::string sql = "INSERT INTO " + table +
                          " (key, value, index_name) VALUES ($1, $2, $3) ON CONFLICT (index_name, "
                          "key) DO UPDATE SET value = EXCLUDED.value";
  // All rows of a chunk share one transaction, giving 10 commits instead of 100,000, while still
  // costing one round trip per row.
  Exec(raw, "BEGIN");
  for (size_t i = begin; i < end; ++i) {
    bs::PgParams params;
    params.AddBorrowedText(rows.key_texts[i].c_str());
    params.AddBinary(rows.values[i].data(), rows.values[i].size());
    params.AddBorrowedText(id.c_str());
    Exec(raw, sql, params);
  }
  Exec(raw, "COMMIT");
}

void UnnestUpsert(bs::PostgresConnection& raw, const std::string& table, const std::string& id,
                  const Rows& rows, size_t begin, size_t end) {
  // Keys go into a text array and values into a bytea array in the same index order, so unnest
  // pairs key i with value i.
  bs::PgArray keys(bs::kTextOid);
  bs::PgArray values(bs::kByteaOid);
  for (size_t i = begin; i < end; ++i) {
    keys.Add(rows.key_texts[i].data(), rows.key_texts[i].size());
    values.Add(rows.values[i].data(), rows.values[i].size());
  }
  bs::PgParams params;
  const std::vector<uint8_t>& key_array = keys.Finish();
  const std::vector<uint8_t>& value_array = values.Finish();
  params.AddBinary(key_array.data(), key_array.size(), bs::kTextArrayOid);
  params.AddBinary(value_array.data(), value_array.size(), bs::kByteaArrayOid);
  params.AddBorrowedText(id.c_str());
  // One statement per chunk. The SELECT repeats the single index-name parameter $3 on every row.
  Exec(raw,
       "INSERT INTO " + table + " (key, value, index_name) SELECT k, v, $3 FROM unnest($1::text[], "
       "$2::bytea[]) AS u(k, v) ON CONFLICT (index_name, key) DO UPDATE SET value = EXCLUDED.value",
       params);
}

// Writes the low `bytes` bytes of value, most significant first; for example, value 3 with bytes 2
// appends 00 03.
void AppendBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(char(value >> shift));
}

void CopyInsert(PGconn* raw, const std::string& table, uint64_t id, const Rows& rows, size_t begin,
                size_t end) {
  // The 11-byte binary COPY signature ends in a NUL byte, so the length is passed explicitly; a
  // plain C-string constructor would stop before it.
  std::string data("PGCOPY\n\377\r\n\0", 11);
  AppendBigEndian(data, 0, 4);  // flags
  AppendBigEndian(data, 0, 4);  // header extension
  for (size_t i = begin; i < end; ++i) {
    // Each tuple is a 2-byte field count of 3, then each field as a 4-byte length followed by its
    // bytes. index_name is sent as an 8-byte integer, the store's identity.
    AppendBigEndian(data, 3, 2);
    AppendBigEndian(data, rows.key_texts[i].size(), 4);
    data += rows.key_texts[i];
    AppendBigEndian(data, rows.values[i].size(), 4);
    data.append(reinterpret_cast<const char*>(rows.values[i].data()), rows.values[i].size());
    AppendBigEndian(data, 8, 4);
    AppendBigEndian(data, id, 8);
  }
  // A field count of 0xFFFF, which is -1 as a 16-bit value, marks the end of the data.
  AppendBigEndian(data, 0xFFFF, 2);
  PGresult* started = PQexec(
      raw, ("COPY " + table + " (key, value, index_name) FROM STDIN (FORMAT binary)").c_str());
  // The COPY must enter the copy-in state before data is sent; otherwise the connection's error
  // message is thrown.
  Check(PQresultStatus(started) == PGRES_COPY_IN, PQerrorMessage(raw));
  PQclear(started);
  Check(PQputCopyData(raw, data.data(), int(data.size())) == 1, PQerrorMessage(raw));
  Check(PQputCopyEnd(raw, nullptr) == 1, PQerrorMessage(raw));
  PGresult* done = PQgetResult(raw);
  Check(PQresultStatus(done) == PGRES_COMMAND_OK, PQerrorMessage(raw));
  PQclear(done);
  // Reads and frees the remaining result after the command completes, so the connection is idle
  // for the next chunk's COPY.
  PQclear(PQgetResult(raw));
}

// Raw readers: the values of `keys` in request order.
std::vector<Bytes> NaiveSelect(bs::PostgresConnection& raw, const std::string& table,
                               const std::string& id, const std::vector<uint64_t>& keys) {
  // One round trip per key. A key with no row leaves its slot as empty Bytes.
  std::vector<Bytes> out(keys.size());
  const std::string sql = "SELECT value FROM " + table + " WHERE key = $1 AND index_name = $2";
  for (size_t i = 0; i < keys.size(); ++i) {
    bs::PgParams params;
    params.AddText(std::to_string(keys[i]));
    params.AddBorrowedText(id.c_str());
    const bs::PgResult result = raw.Exec(sql, params, true);
    Check(result.tuples_ok(), result.error());
    if (result.rows() > 0) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(result.value(0, 0));
      out[i].assign(bytes, bytes + result.length(0, 0));
    }
  }
  return out;
}

// Sends one = ANY(array) select per chunk of kChunk keys. Result rows may come back in any order,
// so row_of maps each returned key text to its row and values are placed in request order. Keys
// not found stay empty, and the array is cleared and reused per chunk.
std::vector<Bytes> AnySelect(bs::PostgresConnection& raw, const std::string& table,
                             const std::string& id, const std::vector<uint64_t>& keys) {
  std::vector<Bytes> out(keys.size());
  const std::string sql =
      "SELECT key, value FROM " + table + " WHERE index_name = $2 AND key = ANY($1)";
  bs::PgArray array(bs::kTextOid);
  std::unordered_map<std::string, int> row_of;
  for (size_t begin = 0; begin < keys.size(); begin += kChunk) {
    const size_t end = std::min(keys.size(), begin + kChunk);
    array.Clear();
    for (size_t i = begin; i < end; ++i) {
      const std::string text = std::to_string(keys[i]);
      array.Add(text.data(), text.size());
    }
    const std::vector<uint8_t>& encoded = array.Finish();
    bs::PgParams params;
    params.AddBinary(encoded.data(), encoded.size(), bs::kTextArrayOid);
    params.AddBorrowedText(id.c_str());
    const bs::PgResult result = raw.Exec(sql, params, true);
    Check(result.tuples_ok(), result.error());
    row_of.clear();
    // Matching works only because the stored key text is the decimal form produced by
    // std::to_string, which both sides use.
    for (int row = 0; row < result.rows(); ++row) row_of[result.text(row, 0)] = row;
    for (size_t i = begin; i < end; ++i) {
      auto found = row_of.find(std::to_string(keys[i]));
      if (found == row_of.end()) continue;
      const auto* bytes = reinterpret_cast<const uint8_t*>(result.value(found->second, 1));
      out[i].assign(bytes, bytes + result.length(found->second, 1));
    }
  }
  return out;
}

// Calls fn with [begin, end) for each 10,000-value slice; std::min clips the last slice when
// kValues is not a multiple of kChunk.
void ForEachChunk(const std::function<void(size_t, size_t)>& fn) {
  for (size_t begin = 0; begin < kValues; begin += kChunk) {
    fn(begin, std::min(kValues, begin + kChunk));
  }
}

// store/this above 1 means the raw way was faster: a store time of 2.0 s against 1.0 s prints
// 2.00x. Client CPU is cpu / wall, so 0.3 s in 1.2 s prints 25%.
void Report(const char* what, const Timing& t, const Timing& store) {
  std::printf("  %-34s %7.3f s  %8.0f values/s  client CPU %3.0f%%  store/this %5.2fx\n", what,
              t.wall, kValues / t.wall, 100 * t.cpu / t.wall, store.wall / t.wall);
}

}  // namespace

int main() {
  // The connection string comes from the environment. Without it the benchmark prints a skip line
  // and exits with status 0.
  const char* dsn = std::getenv("ZV_TEST_POSTGRES");
  if (dsn == nullptr) {
    std::printf("postgres_bench: skipped (ZV_TEST_POSTGRES is not set; run through make bench)\n");
    return 0;
  }
  zorvex::Logger quiet;  // errors only
  zorvex::Logger::SetCurrentLogger(&quiet);
  // Naming the table after the process id keeps concurrent runs apart; it is dropped at the end.
  const std::string table = "zv_bench_" + std::to_string(::getpid());
  const Rows rows = MakeRows();
  // The raw statements never create the table, so they rely on it existing once the store is
  // built.
  bs::PostgresKeystore store(zorvex::DBConfig(zorvex::Location::POSTGRES, table, dsn), "bench", 5,
                             bs::StoreRole::kData);
  // The store's identity in decimal is written as index_name by the raw text paths, so their rows
  // share the store's key space; COPY sends the same identity as an integer.
  const std::string id = std::to_string(store.identity());
  bs::PostgresConnection raw(dsn);
  // A second connection driven with libpq calls directly, used only for the binary COPY.
  PGconn* copy_connection = PQconnectdb(dsn);
  // Used as the untimed prepare step, so every write run starts from an empty table.
  auto truncate = [&] { Exec(raw, "TRUNCATE " + table); };
  auto store_push = [&] {
    ForEachChunk([&](size_t b, size_t e) {
      store.BatchPushItems(std::vector<uint64_t>(rows.keys.begin() + b, rows.keys.begin() + e),
                           std::vector<Bytes>(rows.values.begin() + b, rows.values.begin() + e));
    });
  };

  std::printf("postgres_bench: %zu values of %zu bytes in chunks of %zu, server on loopback\n",
              kValues, kValueSize, kChunk);
  std::printf("write (into an empty table)\n");
  const Timing push = Measure(kRepeats, truncate, store_push);
  Report("store BatchPushItems", push, push);
  // Measured once only: it makes 100,000 round trips.
  Report("raw, one INSERT per row", Measure(1, truncate, [&] {
           ForEachChunk([&](size_t b, size_t e) { NaiveInsert(raw, table, id, rows, b, e); });
         }), push);
  Report("raw, one unnest upsert per chunk", Measure(kRepeats, truncate, [&] {
           ForEachChunk([&](size_t b, size_t e) { UnnestUpsert(raw, table, id, rows, b, e); });
         }), push);
  Report("raw, binary COPY (insert only)", Measure(kRepeats, truncate, [&] {
           ForEachChunk([&](size_t b, size_t e) {
             CopyInsert(copy_connection, table, store.identity(), rows, b, e);
           });
         }), push);
  std::printf("overwrite (every key already stored)\n");
  // No prepare step runs here, so the table still holds every key from the last write run and each
  // push is an update.
  const Timing overwrite = Measure(kRepeats, [] {}, store_push);
  Report("store BatchPushItems", overwrite, overwrite);
  Report("raw, one unnest upsert per chunk", Measure(kRepeats, [] {}, [&] {
           ForEachChunk([&](size_t b, size_t e) { UnnestUpsert(raw, table, id, rows, b, e); });
         }), overwrite);

  // Reads see the table as it settles: the overwrites' dead rows vacuumed and
  // statistics fresh, so no side pays for a background vacuum of the writes.
  Exec(raw, "VACUUM ANALYZE " + table);
  std::printf("read (shuffled order)\n");
  std::vector<Bytes> got;
  auto chunked_keys = [&](size_t b, size_t e) {
    return std::vector<uint64_t>(rows.shuffled.begin() + b, rows.shuffled.begin() + e);
  };
  // got is cleared at the start of each run, so the check below sees exactly one run's values.
  const Timing variable = Measure(kRepeats, [] {}, [&] {
    got.clear();
    ForEachChunk([&](size_t b, size_t e) {
      for (Bytes& value : store.BatchGetVariable(chunked_keys(b, e))) {
        got.push_back(std::move(value));
      }
    });
  });
  // Checks only the count and the 600-byte size of each value, not the bytes themselves.
  Check(got.size() == kValues && std::all_of(got.begin(), got.end(),
                                             [](const Bytes& v) { return v.size() == kValueSize; }),
        "store read lost values");
  Report("store BatchGetVariable", variable, variable);
  // Set only after BatchGetVariable has been timed and checked, right before BatchGetItems is
  // measured.
  store.SetKeySize(kValueSize);
  Report("store BatchGetItems", Measure(kRepeats, [] {}, [&] {
           ForEachChunk([&](size_t b, size_t e) { store.BatchGetItems(chunked_keys(b, e)); });
         }), variable);
  // All 100,000 shuffled keys are read one statement each, measured once.
  Report("raw, one SELECT per key", Measure(1, [] {}, [&] {
           NaiveSelect(raw, table, id, rows.shuffled);
         }), variable);
  Report("raw, one = ANY(array) per chunk", Measure(kRepeats, [] {}, [&] {
           ForEachChunk([&](size_t b, size_t e) { AnySelect(raw, table, id, chunked_keys(b, e)); });
         }), variable);

  // Reached only if no check threw.
  PQfinish(copy_connection);
  Exec(raw, "DROP TABLE " + table);
  return 0;
}
