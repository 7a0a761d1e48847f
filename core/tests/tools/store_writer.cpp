// A writer process for the tests that run several processes on one store
// file (multiprocess_test.cpp): it opens the engine with its background
// workers and writes in a loop, keeping a journal of every call.
//
//   store_writer <db> <journal> <seed> <tag> crash             until killed
//   store_writer <db> <journal> <seed> <tag> write <millis>    records only
//   store_writer <db> <journal> <seed> <tag> reopen <millis>   opens and closes
//
// "crash" mixes records, batches, forgets and corrections; "write" only
// records: at least one, and for <millis> counted from when the engine is
// open (on a loaded machine opening it may take longer than the whole time).
// Journal lines are tab-separated and each goes to the file with one append
// before the next call starts, so a line survives the process being killed
// right after it:
//   I <seq> record <text> | I <seq> batch <text>... | I <seq> forget <rid> |
//   I <seq> correct <rid> <new text>   a call about to be made
//   A <seq> <result>...                it returned: ids, or 1/0, or the revision
//   E <seq> <error>                    it failed
//   Q <seq> <error>                    it was refused for back-pressure ("ingest
//                                      queue full"); the I line follows again
//                                      for the retry once the hint's wait is over
//   R 0                                the engine is open and writing starts
//   W <target> <message> <name=value>... "write" only: a warning of the engine
//                                      (a background pass that failed, say),
//                                      which nobody else would see
// The texts name two entities from a short list and carry the tag and the
// sequence number, so each is unique in the file.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/diag.hpp"
#include "engine/batch.hpp"
#include "engine/lifecycle.hpp"
#include "engine/mod.hpp"
#include "engine/record.hpp"
#include "engine/workers.hpp"

using namespace keldarium;

namespace {

constexpr uint64_t kDim = 8;
constexpr size_t kWorkers = 2;
const char* const kNames[] = {"Zephyr Quorra", "Lumen Varga",  "Orrin Tesk",
                              "Mira Solberg",  "Kael Dunmore", "Ysolde Brann"};

int journal_fd = -1;

void journal(const std::string& line) {
  std::string out = line + "\n";
  if (write(journal_fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::_Exit(3);
}

// One journal field: tabs and line ends would split the line.
std::string one_field(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
  return out;
}

class JournalWarnings : public diag::Sink {
 public:
  void event(const diag::Event& e) override {
    std::string line = "W\t" + one_field(e.target) + "\t" + one_field(e.message);
    for (const diag::Field& f : *e.fields) {
      const std::string value = std::visit(
          [](const auto& v) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
              return v;
            } else {
              return std::to_string(v);
            }
          },
          f.value);
      line += "\t" + one_field(f.name) + "=" + one_field(value);
    }
    journal(line);
  }
};

std::string text_for(std::mt19937_64& rng, const std::string& tag, uint64_t seq, int part) {
  const size_t n = sizeof kNames / sizeof kNames[0];
  const char* a = kNames[rng() % n];
  const char* b = kNames[rng() % n];
  return std::string(a) + " and " + b + " note " + tag + "-" + std::to_string(seq) + "-" + std::to_string(part);
}

RecordInput input_for(const std::string& text, uint64_t seq) {
  RecordInput in;
  in.text = text;
  in.embedding.assign(kDim, 0.05f);
  in.embedding[seq % kDim] = 1.0f + static_cast<float>(seq % 97) * 0.01f;
  return in;
}

// A record refused for back-pressure (the delta buffer full while the
// compactor has not yet folded it in, or the pending cap) is made again after
// the wait that the refusal names, as a caller would. A backlog that does not
// move for this many tries in a row is a failure.
constexpr int kMaxRefusalsInARow = 200;

Result<std::string> record_waiting_out_refusals(Keldarium& engine, const std::string& s, const std::string& text,
                                                uint64_t seq) {
  for (int refused = 0;; ++refused) {
    auto rid = record(engine, input_for(text, seq));
    if (rid.ok() || rid.error().kind() != ErrorKind::IngestQueueFull || refused + 1 >= kMaxRefusalsInARow) return rid;
    journal("Q\t" + s + "\t" + rid.error().display());
    std::this_thread::sleep_for(std::chrono::milliseconds(rid.error().num(2)));
    journal("I\t" + s + "\trecord\t" + text);
  }
}

int run_reopen(const std::string& db, std::chrono::steady_clock::time_point until) {
  uint64_t seq = 0;
  while (std::chrono::steady_clock::now() < until) {
    ++seq;
    auto e = Keldarium::open(db, kDim, std::nullopt);
    if (!e.ok()) {
      journal("E\t" + std::to_string(seq) + "\t" + e.error().display());
      continue;
    }
    (void)Keldarium::close(std::move(e).value());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: store_writer <db> <journal> <seed> <tag> crash|write|reopen [millis]\n");
    return 2;
  }
  const std::string db = argv[1];
  journal_fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (journal_fd < 0) return 2;
  std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
  const std::string tag = argv[4];
  const std::string mode = argv[5];
  const auto millis = std::chrono::milliseconds(argc > 6 ? std::strtoll(argv[6], nullptr, 10) : 0);
  if (mode == "reopen") return run_reopen(db, std::chrono::steady_clock::now() + millis);
  // Not in the crash loop, whose journal ends with the call in flight.
  if (mode == "write") diag::set_sink(std::make_shared<JournalWarnings>(), diag::Level::Warn);

  auto opened = Keldarium::open(db, kDim, std::nullopt);
  if (!opened.ok()) {
    journal("E\t0\t" + opened.error().display());
    return 1;
  }
  std::shared_ptr<Keldarium> engine(std::move(opened).value());
  auto workers = spawn_all_workers(engine, kWorkers);
  if (!workers.ok()) return 1;

  journal("R\t0");
  const auto until = std::chrono::steady_clock::now() + millis;
  const bool crash = mode == "crash";
  std::vector<std::string> mine;  // ids this run recorded, for forgets and corrections
  for (uint64_t seq = 1;; ++seq) {
    if (!crash && seq > 1 && std::chrono::steady_clock::now() >= until) break;
    const std::string s = std::to_string(seq);
    const unsigned pick = crash ? static_cast<unsigned>(rng() % 20) : 0;
    if (pick < 12 || mine.empty()) {
      std::string text = text_for(rng, tag, seq, 0);
      journal("I\t" + s + "\trecord\t" + text);
      auto rid = record_waiting_out_refusals(*engine, s, text, seq);
      if (!rid.ok()) {
        journal("E\t" + s + "\t" + rid.error().display());
        continue;
      }
      journal("A\t" + s + "\t" + *rid);
      mine.push_back(*rid);
    } else if (pick < 15) {
      std::vector<RecordInput> items;
      std::string line = "I\t" + s + "\tbatch";
      const int n = 2 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        items.push_back(input_for(text_for(rng, tag, seq, i), seq + static_cast<uint64_t>(i)));
        line += "\t" + items.back().text;
      }
      journal(line);
      auto rids = record_batch(*engine, items);
      if (!rids.ok()) {
        journal("E\t" + s + "\t" + rids.error().display());
        continue;
      }
      std::string ack = "A\t" + s;
      for (const auto& rid : *rids) ack += "\t" + rid;
      journal(ack);
      mine.insert(mine.end(), rids->begin(), rids->end());
    } else if (pick < 17) {
      const std::string rid = mine[rng() % mine.size()];
      journal("I\t" + s + "\tforget\t" + rid);
      auto done = forget(*engine, rid);
      journal(done.ok() ? "A\t" + s + "\t" + (*done ? "1" : "0") : "E\t" + s + "\t" + done.error().display());
    } else {
      CorrectionInput in;
      in.rid = mine[rng() % mine.size()];
      in.new_text = text_for(rng, tag, seq, 9);
      in.reason = "crash loop " + s;
      journal("I\t" + s + "\tcorrect\t" + in.rid + "\t" + *in.new_text);
      auto done = correct(*engine, in);
      journal(done.ok() ? "A\t" + s + "\t" + std::to_string(done->revision_num)
                        : "E\t" + s + "\t" + done.error().display());
    }
  }
  // The pending rows left are drained by whoever opens the file next.
  workers->reset();
  engine.reset();
  return 0;
}
