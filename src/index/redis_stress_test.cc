// Several processes share one index on the Redis test server: three writers
// upsert and delete ids of their own, a trainer retrains again and again with
// changing list counts, a reader gets and queries, and a writer is killed -9
// in the middle of an upsert and started again; then the writers rewrite all
// their ids until compactions run. Every process logs each operation (a begin
// line before the call, an end line once it returned); afterwards the parent
// replays the logs against a model of what each id holds, judges every read
// the model can decide, and checks the index the run left behind (every item
// by get, at all probes and at one probe; the entry count) before and after a
// final training.
//
// ZV_REDIS_STRESS_SEED fixes the random choices (the interleaving stays the
// machine's, so a seed makes a failure likely to recur, not certain);
// ZV_REDIS_STRESS_SECONDS lengthens the random phase (default 15), and longer
// runs kill a writer or the trainer about every twenty seconds. The workers
// are this test binary again, started with ZV_REDIS_STRESS_WORKER set: a fresh
// program rather than a bare fork, as OpenMP does not survive a fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backing_store/redis_keystore.h"
#include "backing_store/testing/redis_test_support.h"
#include "base/testing/child_process.h"
#include "base/testing/scratch_dir.h"
#include "compute/testing/compute_test_util.h"
#include "core/map_record.h"
#include "core/sealed_record.h"
#include "crypto/hashing.h"
#include "index/encrypted_index.h"
#include "index/index_sizing.h"
#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

constexpr uint64_t kDimension = 8;
constexpr uint32_t kCentres = 16;
constexpr int kGenerations = 4;  // an upsert gives an id one of these vectors
constexpr int kWriters = 3;
constexpr uint32_t kBase = kMinTrainingItems;  // stored first, never touched again
constexpr uint32_t kOwn = 1000;                // ids per writer
constexpr uint32_t kAllIds = kBase + kWriters * kOwn;
constexpr uint64_t kAllProbes = 1 << 16;  // capped by the index to its list count
constexpr uint64_t kTopK = 3;
constexpr size_t kBaseSample = 500;  // base items the final query at all probes looks for
constexpr uint64_t kCacheLists = 64;  // lists kept by the reader and by writer 1
constexpr int64_t kKillGraceNs = 300'000'000;  // a killed writer's last request may land this late
constexpr int64_t kKillWaitNs = 5'000'000'000;  // how long a kill waits for its victim to write
constexpr uint64_t kMaxKillDelayUs = 10'000;    // a kill lands this long at most into the write
constexpr double kDefaultSeconds = 15;  // the random phase; the rewrites take a few more
// Rewrites of every writer id after the random phase: enough dead entries for
// a compaction (twice the live items plus kCompactionSlack), and then some.
constexpr int kRewriteRounds = 20;
constexpr uint32_t kRewriteBatch = 250;
constexpr int64_t kReaderOverlapNs = 5'000'000'000;  // the reader goes on into the rewrites
constexpr int64_t kMaxTrainingPauseNs = 500'000'000;
constexpr int64_t kOverrunSeconds = 240;  // a worker may outlive its deadline this long
constexpr double kSecondsPerKill = 20;  // long runs: one kill per this many seconds
constexpr double kOneProbeMisses = 0.001;  // share of items a one-probe query may miss
constexpr char kWorkerVariable[] = "ZV_REDIS_STRESS_WORKER";
constexpr char kTestName[] = "RedisStress.ProcessesSharingAnIndexKeepEveryPromise";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// ---------------------------------------------------------------------------
// Items: id n holds, after an upsert, the vector of one of its generations:
// near centre n % kCentres, the same in every process for one seed.

std::string IdOf(uint32_t n) { return "i" + std::to_string(n); }

// The number of an id of ours, or -1 for any other id (a fault).
int64_t NumberOf(const std::string& id) {
  if (id.size() < 2 || id.size() > 10 || id[0] != 'i') return -1;
  if (!std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stoll(id.substr(1));
}

std::vector<float> VectorOf(uint64_t seed, uint32_t n, int gen) {
  std::mt19937_64 centre_random(Mix(seed * kCentres + n % kCentres));
  std::mt19937_64 noise_random(Mix(Mix(seed) ^ (uint64_t{n} << 8 | uint64_t(gen))));
  std::normal_distribution<float> centre(0.0f, 4.0f);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  std::vector<float> v(kDimension);
  for (float& x : v) x = centre(centre_random) + noise(noise_random);
  return v;
}

// Which generation's vector id n holds, or -1 for none of them.
int GenerationOf(uint64_t seed, int64_t n, const std::vector<float>& vector) {
  if (n < 0) return -1;
  for (int g = 0; g < kGenerations; ++g) {
    if (VectorOf(seed, uint32_t(n), g) == vector) return g;
  }
  return -1;
}

// (id number, generation) pairs: the rows of an upsert or a query, the ids of
// a get or delete (generation -1), what a get returned.
using Pairs = std::vector<std::pair<int64_t, int>>;

std::vector<float> Rows(uint64_t seed, const Pairs& pairs) {
  std::vector<float> rows;
  for (const auto& [n, g] : pairs) {
    const std::vector<float> v = VectorOf(seed, uint32_t(n), g);
    rows.insert(rows.end(), v.begin(), v.end());
  }
  return rows;
}

std::vector<std::string> Ids(const Pairs& pairs) {
  std::vector<std::string> ids;
  for (const auto& pair : pairs) ids.push_back(IdOf(uint32_t(pair.first)));
  return ids;
}

std::string Text(const Pairs& pairs) {
  std::string text;
  for (const auto& [n, g] : pairs) text += " " + std::to_string(n) + ":" + std::to_string(g);
  return text;
}

// ---------------------------------------------------------------------------
// The operation log: per operation a begin line written before the call and
// an end line once it returned; a begin without an end was in flight when its
// process died. Each line goes out in one write(2) on an O_APPEND descriptor,
// so a kill leaves whole lines only.
//
//   b <seq> <op> <t0> <n:g>...
//   e <seq> <t1> ok <result tokens>...     (get: n:g; query: "|" then n@distance per hit)
//   e <seq> <t1> err <message>

class OpLog {
 public:
  explicit OpLog(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::runtime_error("cannot open the operation log");
  }
  ~OpLog() { ::close(fd_); }
  OpLog(const OpLog&) = delete;
  OpLog& operator=(const OpLog&) = delete;

  // Runs `call` between its begin and end lines; `call` returns the end
  // line's result tokens. Returns whether it returned (a throw is logged).
  bool Run(const std::string& op, const Pairs& args, const std::function<std::string()>& call) {
    const uint64_t seq = next_++;
    Write("b " + std::to_string(seq) + " " + op + " " + std::to_string(NowNs()) + Text(args));
    std::string outcome;
    bool returned = true;
    try {
      outcome = "ok" + call();
    } catch (const std::exception& e) {
      outcome = std::string("err ") + e.what();
      std::replace(outcome.begin(), outcome.end(), '\n', ' ');
      returned = false;
    }
    Write("e " + std::to_string(seq) + " " + std::to_string(NowNs()) + " " + outcome);
    return returned;
  }

 private:
  void Write(std::string line) {
    line += '\n';
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot write the operation log");
    }
  }

  int fd_;
  uint64_t next_ = 0;
};

// The operations, each returning its result tokens. Every query asks for the
// top kTopK at `n_probes` and reports each hit with its distance.

std::string DoUpsert(EncryptedIndex& index, uint64_t seed, const Pairs& rows) {
  const std::vector<float> vectors = Rows(seed, rows);
  index.Upsert(Ids(rows), internal::EmbeddingMatrix{rows.size(), kDimension, vectors.data()}, {},
               {});
  return "";
}

std::string DoGet(EncryptedIndex& index, uint64_t seed, const Pairs& ids, Pairs* got = nullptr) {
  Pairs returned;
  for (const GetResult& item : index.Get(Ids(ids), {internal::ItemField::kVector})) {
    const int64_t n = NumberOf(item.id);
    returned.emplace_back(n, GenerationOf(seed, n, item.vector));
  }
  if (got != nullptr) *got = returned;
  return Text(returned);
}

std::string DoQuery(EncryptedIndex& index, uint64_t seed, const Pairs& rows, uint64_t n_probes,
                    uint64_t top_k = kTopK) {
  const std::vector<float> vectors = Rows(seed, rows);
  QueryParams params;
  params.top_k = top_k;
  params.n_probes = n_probes;
  const internal::QueryResults results =
      index.Query(internal::EmbeddingMatrix{rows.size(), kDimension, vectors.data()}, params);
  std::string text;
  for (size_t q = 0; q < results.n_queries; ++q) {
    text += " |";
    for (int32_t j = 0; j < results.counts[q]; ++j) {
      char distance[32];
      std::snprintf(distance, sizeof(distance), "%.9g", results.distances[q * results.k + j]);
      text += " " + std::to_string(NumberOf(results.result_ids[q * results.k + j])) + "@" +
              distance;
    }
  }
  return text;
}

std::string DoTrain(EncryptedIndex& index, uint64_t n_lists) {
  TrainParams params;
  params.n_lists = n_lists;
  index.TrainIndex(params);
  return "";
}

// ---------------------------------------------------------------------------
// Reading the logs back.

struct Op {
  std::string who;  // the log file
  std::string kind;
  int64_t t0 = 0;
  int64_t t1 = 0;
  Pairs args;
  bool finished = false;  // an end line was written
  std::optional<std::string> error;
  Pairs got;                                                 // get
  std::vector<std::vector<std::pair<int64_t, double>>> hits;  // query: per row, id and distance
};

Pairs ParsePairs(std::istringstream& in) {
  Pairs pairs;
  std::string token;
  while (in >> token) {
    const size_t colon = token.find(':');
    pairs.emplace_back(std::stoll(token.substr(0, colon)), std::stoi(token.substr(colon + 1)));
  }
  return pairs;
}

// Every operation of the log at `path`; one left without an end line lasted
// until `died` (the kill, plus the grace its requests may take to land).
std::vector<Op> ReadLog(const std::string& path, const std::string& who, int64_t died) {
  std::map<uint64_t, Op> ops;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    uint64_t seq = 0;
    fields >> tag >> seq;
    Op& op = ops[seq];
    if (tag == "b") {
      op.who = who;
      fields >> op.kind >> op.t0;
      op.args = ParsePairs(fields);
      continue;
    }
    std::string outcome;
    fields >> op.t1 >> outcome;
    op.finished = true;
    if (outcome == "err") {
      std::getline(fields, line);
      op.error = line;
    } else if (op.kind == "query" || op.kind == "recall") {
      std::string token;
      while (fields >> token) {
        if (token == "|") {
          op.hits.emplace_back();
        } else {
          const size_t at = token.find('@');
          op.hits.back().emplace_back(std::stoll(token.substr(0, at)),
                                      std::stod(token.substr(at + 1)));
        }
      }
    } else if (op.kind == "get") {
      op.got = ParsePairs(fields);
    }
  }
  std::vector<Op> result;
  for (auto& [seq, op] : ops) {
    if (!op.finished) {
      op.t1 = died;
      op.error = "in flight at kill -9";
    }
    result.push_back(std::move(op));
  }
  return result;
}

// ---------------------------------------------------------------------------
// The model: what each id holds over a time window, when that can be decided.
// A read is judged only when a write that returned before the read began is
// the last one to its id and no other write to that id overlaps it or the
// read. Writes that failed or were in flight at a kill may or may not have
// happened: they only make windows undecidable.

struct State {
  bool present = false;
  int gen = -1;
  bool operator==(const State& o) const { return present == o.present && gen == o.gen; }
};

class Model {
 public:
  explicit Model(const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      if (op.kind != "upsert" && op.kind != "rewrite" && op.kind != "delete") continue;
      for (const auto& [n, g] : op.args) {
        writes_[n].push_back({op.t0, op.t1, op.kind == "delete" ? -1 : g, !op.error});
      }
    }
  }

  std::optional<State> At(int64_t n, int64_t r0, int64_t r1) const {
    const auto it = writes_.find(n);
    if (it == writes_.end()) return State{};
    const Write* last = nullptr;
    for (const Write& w : it->second) {
      if (w.certain && w.t1 < r0 && (last == nullptr || w.t0 > last->t0)) last = &w;
    }
    if (last == nullptr) {
      // Nothing returned before the read: absent if nothing began before it ended.
      for (const Write& w : it->second) {
        if (w.t0 <= r1) return std::nullopt;
      }
      return State{};
    }
    for (const Write& w : it->second) {
      if (&w != last && w.t1 >= last->t0 && w.t0 <= r1) return std::nullopt;
    }
    return last->gen < 0 ? State{} : State{true, last->gen};
  }

 private:
  struct Write {
    int64_t t0, t1;
    int gen;  // -1: a delete
    bool certain;
  };
  std::map<int64_t, std::vector<Write>> writes_;
};

// Broken promises by name, with a few examples each.
class Findings {
 public:
  void Add(const std::string& promise, const std::string& example) {
    auto& [count, examples] = found_[promise];
    ++count;
    if (examples.size() < 3) examples.push_back(example);
  }
  void Note(const std::string& note) { notes_.push_back(note); }
  bool empty() const { return found_.empty(); }
  std::string Text() const {
    std::string text;
    for (const auto& [promise, found] : found_) {
      text += promise + ": " + std::to_string(found.first) + " time(s), e.g.";
      for (const std::string& example : found.second) text += " | " + example;
      text += "\n";
    }
    for (const std::string& note : notes_) text += note + "\n";
    return text;
  }

 private:
  std::map<std::string, std::pair<int, std::vector<std::string>>> found_;
  std::vector<std::string> notes_;
};

// Judges every operation of `ops` against the model.
void Judge(const std::vector<Op>& ops, const Model& model, uint64_t seed, Findings& findings) {
  std::vector<std::pair<int64_t, int64_t>> trainings;
  for (const Op& op : ops) {
    if (op.kind == "train") trainings.emplace_back(op.t0, op.t1);
  }
  for (const Op& op : ops) {
    bool training = false;
    for (const auto& [t0, t1] : trainings) {
      training |= (t0 != op.t0 || t1 != op.t1) && op.t0 < t1 && op.t1 > t0;
    }
    const std::string during = training ? " during a training" : "";
    const std::string where = op.who + " " + op.kind + " at " + std::to_string(op.t0);
    if (op.error) {
      if (op.finished) findings.Add(op.kind + " raised" + during, where + ":" + *op.error);
      continue;
    }
    if (op.kind == "get") {
      std::map<int64_t, int> returned;
      for (const auto& [n, g] : op.got) {
        if (n < 0 || g < 0) findings.Add("get returned an id or vector never stored", where);
        returned[n] = g;
      }
      for (const auto& [n, unused] : op.args) {
        const std::optional<State> state = model.At(n, op.t0, op.t1);
        if (!state) continue;
        const auto it = returned.find(n);
        if (state->present && (it == returned.end() || it->second != state->gen)) {
          findings.Add("acknowledged upsert missing from get" + during,
                       where + ": i" + std::to_string(n) + " gen " + std::to_string(state->gen) +
                           " -> " + (it == returned.end() ? "absent" : std::to_string(it->second)));
        }
        if (!state->present && it != returned.end()) {
          findings.Add("deleted item returned by get" + during, where + ": i" + std::to_string(n));
        }
      }
    } else if (op.kind == "query" || op.kind == "recall") {
      if (op.hits.size() != op.args.size()) {
        findings.Add("query answered another number of rows", where);
        continue;
      }
      for (size_t q = 0; q < op.args.size(); ++q) {
        const auto [n, g] = op.args[q];
        const std::vector<float> query = VectorOf(seed, uint32_t(n), g);
        const auto& hits = op.hits[q];
        const std::string row = where + ": i" + std::to_string(n) + " gen " + std::to_string(g);
        // A one-probe query ("recall") need not find anything; the parent counts its misses.
        if (op.kind == "query" && model.At(n, op.t0, op.t1) == State{true, g} &&
            (hits.empty() || hits[0].first != n)) {
          findings.Add(std::string(n < kBase ? "untouched item" : "acknowledged upsert") +
                           " not found first at all probes" + during,
                       row);
        }
        std::set<int64_t> seen;
        for (const auto& [hit, distance] : hits) {
          if (hit < 0) {
            findings.Add("query answered an id never stored", row);
            continue;
          }
          if (!seen.insert(hit).second) findings.Add("query answered one id twice", row);
          const std::optional<State> state = model.At(hit, op.t0, op.t1);
          if (state && !state->present) {
            findings.Add("deleted item answered by a query" + during,
                         row + " -> i" + std::to_string(hit));
          } else if (state) {
            const std::vector<float> held = VectorOf(seed, uint32_t(hit), state->gen);
            const double want = OracleDistance(DistanceMetric::Euclidean, query.data(),
                                               held.data(), kDimension);
            if (std::abs(distance - want) > 1e-3 * std::max(1.0, want)) {
              findings.Add("query ranked a vector the item no longer holds" + during,
                           row + " -> i" + std::to_string(hit));
            }
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The workers.

// What one worker process does: role "writer" (number `writer`), "trainer" or
// "reader", its `life`-th start, until `deadline` (steady clock, ns).
struct Job {
  std::string role;
  int writer = 0;
  int life = 0;
  std::string table;
  std::string name;
  uint64_t seed = 0;
  int64_t deadline = 0;
  std::string log;  // the path of its logs, without the extension

  std::string Encode() const {
    std::ostringstream out;
    out << role << " " << writer << " " << life << " " << table << " " << name << " " << seed
        << " " << deadline << " " << log;
    return out.str();
  }
  static Job Decode(const std::string& text) {
    Job job;
    std::istringstream in(text);
    in >> job.role >> job.writer >> job.life >> job.table >> job.name >> job.seed >>
        job.deadline >> job.log;
    return job;
  }
  std::string Who() const {
    return role + (role == "writer" ? std::to_string(writer) : "") + "." + std::to_string(life);
  }
};

EncryptedIndex::IndexCoreParams Params(const std::string& table, const std::string& name,
                                       uint64_t cache_lists) {
  EncryptedIndex::IndexCoreParams params;
  params.index_name = name;
  params.index_key = TestIndexKey();
  params.index_location = params.config_location = params.items_location =
      params.data_location = TestRedisLocation(table);
  params.cpu_threads = 1;  // five workers and the server share the machine
  params.max_cache_size = cache_lists;
  params.payload_size = kDimension * sizeof(float);
  return params;
}

// `k` distinct numbers of [first, first + count).
std::vector<uint32_t> Sample(std::mt19937_64& random, uint32_t first, uint32_t count, size_t k) {
  std::set<uint32_t> picked;
  while (picked.size() < std::min<size_t>(k, count)) {
    picked.insert(first + uint32_t(random() % count));
  }
  return {picked.begin(), picked.end()};
}

// Up to `k` entries of `known` (id number to the generation last seen).
Pairs SampleKnown(std::mt19937_64& random, const std::map<int64_t, int>& known, size_t k) {
  std::vector<std::pair<int64_t, int>> all(known.begin(), known.end());
  std::shuffle(all.begin(), all.end(), random);
  all.resize(std::min(k, all.size()));
  return all;
}

// Upserts and deletes of the writer's own ids; gets and queries of what it
// wrote lately, which the model nearly always decides. Queries take the last
// batch whole: an upsert that raced a training shows before the next training
// files its items anew.
void Write(EncryptedIndex& index, const Job& job, OpLog& log, std::mt19937_64& random) {
  const uint32_t own = kBase + uint32_t(job.writer) * kOwn;
  std::map<int64_t, int> recent;
  Pairs last_batch;
  while (NowNs() < job.deadline) {
    const uint64_t dice = random() % 100;
    if (dice < 45) {
      Pairs rows;
      for (uint32_t n : Sample(random, own, kOwn, 1 + random() % 40)) {
        rows.emplace_back(n, int(random() % kGenerations));
      }
      if (log.Run("upsert", rows, [&] { return DoUpsert(index, job.seed, rows); })) {
        for (const auto& [n, g] : rows) recent[n] = g;
        last_batch = rows;
      }
    } else if (dice < 65) {
      Pairs ids;
      for (uint32_t n : Sample(random, own, kOwn, 1 + random() % 10)) {
        ids.emplace_back(n, -1);
        recent.erase(n);
      }
      last_batch.clear();
      log.Run("delete", ids, [&] {
        index.Delete(Ids(ids));
        return "";
      });
    } else if (dice < 75) {
      Pairs ids = SampleKnown(random, recent, 6);
      for (uint32_t n : Sample(random, own, kOwn, 4)) ids.emplace_back(n, -1);
      log.Run("get", ids, [&] { return DoGet(index, job.seed, ids); });
    } else {
      Pairs rows = SampleKnown(random, recent, 4);
      rows.insert(rows.end(), last_batch.begin(), last_batch.end());
      for (uint32_t n : Sample(random, 0, kBase, 2)) rows.emplace_back(n, 0);
      log.Run("query", rows, [&] { return DoQuery(index, job.seed, rows, kAllProbes); });
    }
  }
  // Then, with the trainings over, every own id rewritten round after round:
  // dead entries pile up until a writer notices and compacts.
  for (int round = 0; round < kRewriteRounds; ++round) {
    for (uint32_t first = own; first < own + kOwn; first += kRewriteBatch) {
      Pairs rows;
      for (uint32_t n = first; n < first + kRewriteBatch; ++n) {
        rows.emplace_back(n, int((n + round) % kGenerations));
      }
      log.Run("rewrite", rows, [&] { return DoUpsert(index, job.seed, rows); });
    }
  }
}

// Gets of ids anywhere, then queries of the base set and of the vectors its
// gets saw, which the model decides when nobody wrote them since.
void Read(EncryptedIndex& index, const Job& job, OpLog& log, std::mt19937_64& random) {
  std::map<int64_t, int> seen;
  while (NowNs() < job.deadline) {
    Pairs ids;
    for (uint32_t n : Sample(random, 0, kBase, 8)) ids.emplace_back(n, -1);
    for (uint32_t n : Sample(random, kBase, kAllIds - kBase, 16)) ids.emplace_back(n, -1);
    Pairs got;
    if (log.Run("get", ids, [&] { return DoGet(index, job.seed, ids, &got); })) {
      for (const auto& [n, g] : got) {
        if (n >= 0 && g >= 0) seen[n] = g;
      }
    }
    Pairs rows;
    for (uint32_t n : Sample(random, 0, kBase, 4)) rows.emplace_back(n, 0);
    const Pairs known = SampleKnown(random, seen, 8);
    rows.insert(rows.end(), known.begin(), known.end());
    log.Run("query", rows, [&] { return DoQuery(index, job.seed, rows, kAllProbes); });
  }
}

// Trainings with list counts that grow, shrink and stay, a pause between them.
void Train(EncryptedIndex& index, const Job& job, OpLog& log, std::mt19937_64& random) {
  constexpr uint64_t kListCounts[] = {8, 16, 32};
  while (NowNs() < job.deadline) {
    const uint64_t n_lists = kListCounts[random() % 3];
    log.Run("train", {{int64_t(n_lists), -1}}, [&] { return DoTrain(index, n_lists); });
    const int64_t pause = int64_t(random() % kMaxTrainingPauseNs);
    const int64_t until = std::min(job.deadline, NowNs() + pause);
    while (NowNs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void RunWorker(const Job& job) {
  // Every line at INFO and above, for the parent to count what the run went through.
  Logger logger;
  logger.Configure("info", true, job.log + ".lines");
  OpLog log(job.log + ".log");
  std::mt19937_64 random(Mix(job.seed ^ Mix(std::hash<std::string>{}(job.Who()))));
  const bool caching = job.role == "reader" || (job.role == "writer" && job.writer == 1);
  const uint64_t cache = caching ? kCacheLists : 0;
  // A worker stuck past its deadline (waiting on the lease of a killed rebuild
  // takes up to a minute) dies of SIGALRM, which the parent reports.
  ::alarm(unsigned((job.deadline - NowNs()) / 1'000'000'000 + kOverrunSeconds));
  std::unique_ptr<EncryptedIndex> index;
  log.Run("load", {}, [&] {
    index = EncryptedIndex::Load(job.name, TestIndexKey(), Params(job.table, job.name, cache),
                                 logger, nullptr);
    return "";
  });
  ASSERT_NE(index, nullptr) << job.Who() << " could not load the index";
  if (job.role == "writer") {
    Write(*index, job, log, random);
  } else if (job.role == "reader") {
    Read(*index, job, log, random);
  } else {
    Train(*index, job, log, random);
  }
}

// ---------------------------------------------------------------------------
// The parent: the base set, the workers with their kills and restarts, and
// the checks of what the run left behind.

class StressRun {
 public:
  StressRun(uint64_t seed, double seconds)
      : seed_(seed),
        seconds_(seconds),
        random_(Mix(seed)),
        table_(TestRedisTable()),
        name_("stress-" + std::to_string(Mix(seed ^ NowNs()) % 1000000)),
        log_(dir_.File("parent.0.log")) {}

  Findings Execute() {
    auto index = EncryptedIndex::Create(name_, TestIndexKey(), IndexIVFFlat(kDimension),
                                        Params(table_, name_, 0), logger_, nullptr);
    Pairs base;
    for (uint32_t n = 0; n < kBase; ++n) base.emplace_back(n, 0);
    for (size_t first = 0; first < base.size(); first += 2000) {
      const Pairs chunk(base.begin() + first, base.begin() + std::min(base.size(), first + 2000));
      log_.Run("upsert", chunk, [&] { return DoUpsert(*index, seed_, chunk); });
    }
    Lap("storing the base set");
    RunWorkers();
    Lap("concurrent phase");
    CheckLeftBehind();
    index->DropIndex();
    Lap("checks after it");
    findings_.Note("seconds: " + laps_);
    return std::move(findings_);
  }

 private:
  struct Worker {
    Job job;
    std::unique_ptr<ChildProcess> process;
  };

  void Start(Worker& worker) {
    ++worker.job.life;
    worker.job.log = dir_.File(worker.job.Who());
    ::setenv(kWorkerVariable, worker.job.Encode().c_str(), 1);
    worker.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/proc/self/exe", std::string("--gtest_filter=") + kTestName});
    ::unsetenv(kWorkerVariable);
  }

  // Waits for the worker to end on its own; a failure is a finding.
  void Finish(Worker& worker) {
    const int status = worker.process->Wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string output;
      for (const std::string& line : worker.process->ReadAll()) output += line + " / ";
      findings_.Add("worker process failed",
                    worker.job.Who() + " status " + std::to_string(status) + ": " + output);
    }
  }

  // Writers, trainer and reader until the deadline; kills at random moments
  // (the first always a writer, the trainer only in long runs), each in the
  // middle of an upsert or a training, the victim started again after the
  // grace.
  void RunWorkers() {
    const int64_t start = NowNs();
    const int64_t span = int64_t(seconds_ * 1e9);
    std::vector<Worker> workers;
    for (int w = 0; w < kWriters + 2; ++w) {
      Worker& worker = workers.emplace_back();
      worker.job.role = w < kWriters ? "writer" : w == kWriters ? "trainer" : "reader";
      worker.job.writer = w;
      worker.job.table = table_;
      worker.job.name = name_;
      worker.job.seed = seed_;
      worker.job.deadline = start + span + (worker.job.role == "reader" ? kReaderOverlapNs : 0);
      Start(worker);
    }
    std::uniform_real_distribution<double> moment(0.15, 0.85);
    std::vector<std::pair<int64_t, size_t>> kills;
    const int n_kills = std::max(1, int(seconds_ / kSecondsPerKill));
    for (int k = 0; k < n_kills; ++k) {
      const size_t victim = random_() % (k == 0 ? kWriters : kWriters + 1);
      kills.emplace_back(start + int64_t(moment(random_) * span), victim);
    }
    std::sort(kills.begin(), kills.end());
    for (const auto& [at, victim] : kills) {
      while (NowNs() < at) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Worker& worker = workers[victim];
      AwaitInFlight(worker.job.log + ".log", worker.job.role == "writer" ? "upsert" : "train");
      std::this_thread::sleep_for(std::chrono::microseconds(random_() % kMaxKillDelayUs));
      worker.process->Kill(SIGKILL);
      worker.process->Wait();
      deaths_[worker.job.Who()] = NowNs() + kKillGraceNs;
      std::this_thread::sleep_for(std::chrono::nanoseconds(kKillGraceNs));
      Start(worker);
    }
    for (Worker& worker : workers) Finish(worker);
    findings_.Note("kills: " + std::to_string(kills.size()));
  }

  // Waits until the last line of the log at `path` begins an operation `kind`
  // (a write the kill then cuts), or gives up after a while.
  static void AwaitInFlight(const std::string& path, const std::string& kind) {
    std::ifstream in(path);
    std::string line, last;
    for (const int64_t give_up = NowNs() + kKillWaitNs; NowNs() < give_up;) {
      while (std::getline(in, line)) last = line;
      in.clear();
      if (last.rfind("b ", 0) == 0 && last.find(" " + kind + " ") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::vector<Op> Ops() {
    std::vector<Op> ops;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().extension() != ".log") continue;
      const std::string who = entry.path().stem().string();
      const auto death = deaths_.find(who);
      for (Op& op : ReadLog(entry.path().string(), who,
                            death == deaths_.end() ? NowNs() : death->second)) {
        ops.push_back(std::move(op));
      }
    }
    return ops;
  }

  // Gets every id (the logged results are judged with the rest) and returns
  // the generation each returned id holds.
  std::map<int64_t, int> GetAll(EncryptedIndex& index) {
    std::map<int64_t, int> held;
    for (uint32_t first = 0; first < kAllIds; first += 2000) {
      Pairs ids, got;
      for (uint32_t n = first; n < std::min(kAllIds, first + 2000); ++n) ids.emplace_back(n, -1);
      log_.Run("get", ids, [&] { return DoGet(index, seed_, ids, &got); });
      for (const auto& [n, g] : got) held[n] = g;
    }
    return held;
  }

  // Queries at all probes the vector each writer id should hold (the model's
  // when it decides, else the one get returned) and those of a sample of the
  // untouched base set: a query at all probes reads every entry, so the base
  // set is only sampled.
  void QueryAtAllProbes(EncryptedIndex& index, const Model& model,
                        const std::map<int64_t, int>& held) {
    const int64_t now = NowNs();
    Pairs rows;
    for (uint32_t n : Sample(random_, 0, kBase, kBaseSample)) rows.emplace_back(n, 0);
    for (int64_t n = kBase; n < kAllIds; ++n) {
      const std::optional<State> state = model.At(n, now, now);
      const auto it = held.find(n);
      if (state && state->present) {
        rows.emplace_back(n, state->gen);
      } else if (!state && it != held.end() && it->second >= 0) {
        rows.emplace_back(n, it->second);
      }
    }
    log_.Run("query", rows, [&] { return DoQuery(index, seed_, rows, kAllProbes); });
  }

  // Queries each item get returned by its own vector at one probe. With every
  // writer done, each item has an entry in the list of its vector's nearest
  // centroid, the one such a query probes (CheckOneProbe judges the answers).
  void QueryAtOneProbe(EncryptedIndex& index, const std::map<int64_t, int>& held) {
    Pairs rows;
    for (const auto& [n, g] : held) {
      if (g >= 0) rows.emplace_back(n, g);
    }
    log_.Run("recall", rows, [&] { return DoQuery(index, seed_, rows, 1, 1); });
  }

  void CheckOneProbe(const Op& op) {
    size_t missed = 0;
    std::string example;
    for (size_t q = 0; q < op.hits.size(); ++q) {
      if (op.hits[q].empty() || op.hits[q][0].first != op.args[q].first) {
        ++missed;
        example = "i" + std::to_string(op.args[q].first);
      }
    }
    const std::string label = ++recall_checks_ == 1 ? "before" : "after";
    findings_.Note("one-probe misses " + label + " the final training: " +
                   std::to_string(missed) + " of " + std::to_string(op.hits.size()));
    if (double(missed) > kOneProbeMisses * double(op.hits.size())) {
      findings_.Add("items not found at one probe " + label + " the final training",
                    std::to_string(missed) + " of " + std::to_string(op.hits.size()) +
                        ", e.g. " + example);
    }
  }

  // Stored entries against live items: at most twice the live items plus the
  // compaction slack (what compaction promises) before the final training,
  // exactly one per stored item after it.
  void CheckEntries(EncryptedIndex& index, size_t stored, bool after_training) {
    const uint64_t entries = index.GetNumVectors();
    findings_.Note("entries " + std::string(after_training ? "after" : "before") +
                   " the final training: " + std::to_string(entries) + " for " +
                   std::to_string(stored) + " stored items");
    if (after_training ? entries != stored : entries > 2 * stored + kCompactionSlack) {
      findings_.Add("entry count out of bounds", std::to_string(entries) + " entries for " +
                                                     std::to_string(stored) + " items");
    }
  }

  // A rebuild lease still held now that every worker is gone belongs to a
  // process killed while compacting: no one compacts before it expires (at
  // most the lease). Then the next upsert must reclaim, as after any kill.
  void AwaitALeaseLeftByTheKilled(EncryptedIndex& index, const std::map<int64_t, int>& held) {
    const uint64_t seed = internal::DigestWord(internal::HmacSha3(TestIndexKey(), name_));
    internal::backing_store::RedisKeystore store(TestRedisLocation(table_), name_, seed,
                                                 internal::backing_store::StoreRole::kIndex);
    const auto [sealed, version] = store.GetMap(internal::kMapKey, internal::kMapVersionKey);
    const internal::MapRecord map =
        internal::DecodeMapRecord(internal::OpenSealedBytes(sealed, TestIndexKey()));
    const uint64_t now = internal::WallClockMs();
    if (!map.LeaseHeld(now)) return;
    findings_.Note("a rebuild lease left by a killed process: waited " +
                   std::to_string((map.lease_expiry_ms - now) / 1000) + " s for it to expire");
    std::this_thread::sleep_for(std::chrono::milliseconds(map.lease_expiry_ms - now + 1000));
    const Pairs one = {*held.begin()};
    log_.Run("upsert", one, [&] { return DoUpsert(index, seed_, one); });
  }

  void CheckLeftBehind() {
    auto index = EncryptedIndex::Load(name_, TestIndexKey(), Params(table_, name_, 0), logger_,
                                      nullptr);
    std::map<int64_t, int> held = GetAll(*index);
    QueryAtAllProbes(*index, Model(Ops()), held);
    AwaitALeaseLeftByTheKilled(*index, held);
    CheckEntries(*index, held.size(), false);
    QueryAtOneProbe(*index, held);
    Lap("checks before the final training");
    log_.Run("train", {{16, -1}}, [&] { return DoTrain(*index, 16); });
    Lap("final training");
    index = EncryptedIndex::Load(name_, TestIndexKey(), Params(table_, name_, 0), logger_,
                                 nullptr);
    held = GetAll(*index);
    std::set<int64_t> listed;
    for (const std::string& id : index->ListIDs()) listed.insert(NumberOf(id));
    if (listed.size() != held.size() ||
        !std::equal(listed.begin(), listed.end(), held.begin(),
                    [](int64_t n, const auto& pair) { return n == pair.first; })) {
      findings_.Add("the listed ids are not those get returns",
                    std::to_string(listed.size()) + " listed, " + std::to_string(held.size()));
    }
    CheckEntries(*index, held.size(), true);
    QueryAtOneProbe(*index, held);
    const std::vector<Op> ops = Ops();
    Judge(ops, Model(ops), seed_, findings_);
    for (const Op& op : ops) {
      if (op.kind == "recall") CheckOneProbe(op);
    }
    NoteCoverage(ops);
    std::map<std::string, int> counted;
    for (const Op& op : ops) ++counted[op.kind];
    std::string counts = "operations:";
    for (const auto& [kind, count] : counted) counts += " " + kind + " " + std::to_string(count);
    findings_.Note(counts);
  }

  // What the run went through, from the workers' log lines and operations: the
  // races the protocol resolves must have happened for the run to mean much.
  void NoteCoverage(const std::vector<Op>& ops) {
    static const std::pair<const char*, const char*> kMarkers[] = {
        {"writers filed a batch again after a switch", "filing the batch again"},
        {"queries asked again after a switch", "rebuilt during the query; asking again"},
        {"rebuild catch-ups with new entries", "Detected changes in counter map"},
        {"compactions begun (most find one running)", "Compacting:"},
        {"trainings superseded", "Another rebuild replaced the lists first"},
        {"lines at ERROR", "][ERROR] "},
        {"lines at CRITICAL", "][CRITICAL] "}};
    std::map<std::string, int> counted;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().extension() != ".lines") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        for (const auto& [name, marker] : kMarkers) {
          if (line.find(marker) != std::string::npos) ++counted[name];
        }
      }
    }
    std::string text = "seen:";
    for (const auto& [name, marker] : kMarkers) {
      text += std::string(" ") + name + " " + std::to_string(counted[name]) + ";";
    }
    double train_seconds = 0;
    int trainings = 0;
    int64_t rewrites_began = INT64_MAX, rewrites_ended = 0;
    for (const Op& op : ops) {
      if (op.kind == "rewrite") {
        rewrites_began = std::min(rewrites_began, op.t0);
        rewrites_ended = std::max(rewrites_ended, op.t1);
      }
      if (op.kind == "train" && !op.error) {
        ++trainings;
        train_seconds += double(op.t1 - op.t0) / 1e9;
      } else if (op.error && !op.finished) {
        text += " killed during " + op.kind + " (" + op.who + ");";
      }
    }
    char times[96];
    std::snprintf(times, sizeof(times), " trainings %d of %.2f s each; rewrites %.1f s", trainings,
                  trainings ? train_seconds / trainings : 0.0,
                  double(rewrites_ended - rewrites_began) / 1e9);
    findings_.Note(text + times);
  }

  void Lap(const std::string& what) {
    const int64_t now = NowNs();
    char text[64];
    std::snprintf(text, sizeof(text), " %.1f", double(now - last_lap_) / 1e9);
    laps_ += (laps_.empty() ? "" : ",") + (" " + what) + text;
    last_lap_ = now;
  }

  uint64_t seed_;
  double seconds_;
  std::mt19937_64 random_;
  ScratchDir dir_;
  std::string table_;
  std::string name_;
  Logger logger_;
  OpLog log_;
  std::map<std::string, int64_t> deaths_;  // by log name: when a killed life's requests stopped
  Findings findings_;
  int recall_checks_ = 0;
  std::string laps_;
  int64_t last_lap_ = NowNs();
};

TEST(RedisStress, ProcessesSharingAnIndexKeepEveryPromise) {
  if (const char* job = std::getenv(kWorkerVariable)) {
    RunWorker(Job::Decode(job));
    return;
  }
  if (std::getenv("ZV_TEST_REDIS_HOST") == nullptr) GTEST_SKIP() << "no Redis test server";
  const char* fixed_seed = std::getenv("ZV_REDIS_STRESS_SEED");
  const uint64_t seed = fixed_seed != nullptr && *fixed_seed != '\0' ? std::stoull(fixed_seed)
                                                                     : std::random_device{}();
  const char* fixed_seconds = std::getenv("ZV_REDIS_STRESS_SECONDS");
  const double seconds = fixed_seconds != nullptr && *fixed_seconds != '\0'
                             ? std::stod(fixed_seconds)
                             : kDefaultSeconds;
  const Findings findings = StressRun(seed, seconds).Execute();
  EXPECT_TRUE(findings.empty()) << "seed " << seed << ": broken promises\n"
                                << findings.Text() << "reproduce: ZV_REDIS_STRESS_SEED=" << seed
                                << " ZV_REDIS_STRESS_SECONDS=" << seconds
                                << " ctest --test-dir build/release -R RedisStress";
  std::printf("seed %llu\n%s", static_cast<unsigned long long>(seed), findings.Text().c_str());
}

}  // namespace
}  // namespace zorvex::testing
