// Reclassification of conflicts and what it teaches the substitution
// vocabulary. The whole call is one unit on the writer, under the file's
// write lock: the conflict and its memories are read, the vocabulary taught,
// the conflict changed and the operation logged together, so a failure
// leaves nothing behind and another writer's vocabulary changes land wholly
// before or after it.
#include "engine/conflict_reclassify.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "distributed/token_sets.hpp"
#include "engine/conflict.hpp"
#include "engine/lifecycle.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/row_read.hpp"
#include "engine/substitution.hpp"
#include "id.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// 255 entries; "before" and "after" are listed twice.
constexpr std::array<std::string_view, 255> kReclassifyStopWords = {
    "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do", "does",
    "did", "will", "would", "could", "should", "may", "might", "shall", "can", "must", "need", "i", "me", "my",
    "we", "our", "you", "your", "he", "she", "it", "they", "them", "their", "his", "her", "its", "this", "that",
    "these", "those", "who", "what", "which", "where", "when", "how", "why", "and", "or", "but", "if", "then",
    "else", "so", "yet", "nor", "not", "no", "yes", "all", "any", "some", "every", "each", "in", "on", "at",
    "to", "for", "of", "with", "by", "from", "up", "about", "into", "over", "after", "before", "between",
    "under", "again", "further", "more", "most", "other", "such", "than", "too", "very", "just", "also", "now",
    "here", "there", "out", "only", "own", "same", "both", "few", "many", "much", "well", "back", "even",
    "still", "way", "new", "old", "one", "two", "first", "last", "long", "great", "little", "right", "big",
    "high", "low", "small", "large", "next", "early", "late", "use", "uses", "used", "using", "like", "make",
    "made", "get", "got", "take", "took", "come", "came", "go", "went", "see", "saw", "know", "knew", "think",
    "thought", "want", "give", "gave", "tell", "told", "work", "works", "call", "try", "ask", "put", "keep",
    "let", "begin", "seem", "help", "show", "hear", "play", "run", "move", "live", "believe", "bring", "happen",
    "write", "provide", "sit", "stand", "lose", "pay", "meet", "include", "continue", "set", "learn", "change",
    "lead", "understand", "watch", "follow", "stop", "create", "speak", "read", "add", "spend", "grow", "open",
    "walk", "win", "offer", "remember", "love", "consider", "appear", "buy", "wait", "serve", "die", "send",
    "expect", "build", "stay", "fall", "cut", "reach", "remain", "suggest", "raise", "pass", "sell", "require",
    "report", "decide", "pull", "develop", "always", "never", "sometimes", "often", "usually", "really",
    "actually", "probably", "already", "quite", "rather", "pretty", "solves", "solved", "solving", "started",
    "starting", "finished", "finishing", "before", "after", "during", "while", "until", "since",
};

// Length is counted in bytes, not characters: "ox" is too short and "tea" passes, while a
// two-letter word in a script with two-byte letters has four bytes and passes as well.
constexpr size_t kMinMeaningfulBytes = 3;
// Given to words added through `Learning::add`. `confirm_shared` writes the same value as a
// literal in its SQL, so the two have to change together.
constexpr double kConfirmedConfidence = 1.0;

// A differing word that already has a category. The id is what gets compared and written; the name
// only goes into the reported list of learned members.
struct KnownWord {
  std::string word;
  std::string category_id;
  std::string category_name;
};

// Words without a category are dropped and the order of `diff` is kept. An empty result therefore
// means that this side has nothing known, which is what the caller tests before trying to learn a
// new pair.
std::vector<KnownWord> known_words(sql::Connection& held, const std::vector<std::string>& diff) {
  std::vector<KnownWord> out;
  for (const std::string& w : diff) {
    if (auto found = find_member_category_held(held, w)) out.push_back({w, found->first, found->second});
  }
  return out;
}

// A missing key or a value that is not an array counts as not listing the word. The `is_string`
// test has to come before `get_ref`, which throws on another type. The comparison is exact, case
// included.
bool lists_word(const nlohmann::json& payload, std::string_view key, const std::string& word) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(),
                     [&](const nlohmann::json& v) { return v.is_string() && v.get_ref<const std::string&>() == word; });
}

// With encryption on, the differing words of an engine's own operations (and
// of those it received) are sealed, so the payloads are opened and read here;
// a payload that does not open or parse counts as not listing the words.
// Without it every payload is plain and SQL reads the lists.
int64_t count_pair_occurrences_held(sql::Connection& held, const std::optional<EncryptionProvider>& provider,
                                    const std::string& token_a, const std::string& token_b) {
  // Each word may stand in either list, so the order of the pair does not matter: asking for tea
  // and coffee also finds an operation with coffee in `diff_a` and tea in `diff_b`. Rows whose
  // payload is not valid JSON are left out.
  if (!provider) {
    auto n = held.query_row(
        "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_reclassify' AND json_valid(payload) "
        "AND (EXISTS (SELECT 1 FROM json_each(payload, '$.diff_a') WHERE value = ?1) "
        "OR EXISTS (SELECT 1 FROM json_each(payload, '$.diff_b') WHERE value = ?1)) "
        "AND (EXISTS (SELECT 1 FROM json_each(payload, '$.diff_a') WHERE value = ?2) "
        "OR EXISTS (SELECT 1 FROM json_each(payload, '$.diff_b') WHERE value = ?2))",
        [](const sql::Stmt& st) { return st.get_int(0); }, token_a, token_b);
    // A failed query reads as zero, which `learn_pair_category` takes as a pair not seen before,
    // so it learns nothing.
    return n.ok() ? *n : 0;
  }
  int64_t count = 0;
  auto walked = held.query_each(
      "SELECT payload FROM oplog WHERE op_type = 'conflict_reclassify'", [&](const sql::Stmt& st) {
        // Parsing with exceptions turned off yields a discarded value for bad text. Returning from
        // the callback skips this row only; the walk goes on.
        nlohmann::json payload = nlohmann::json::parse(st.get_text(0), nullptr, false);
        if (payload.is_discarded()) return;
        auto opened = open_payload(provider, std::move(payload));
        if (!opened.ok()) return;
        const nlohmann::json& p = *opened;
        // The same test as the SQL above. The two must stay equal, or what is learned would depend
        // on whether encryption is on.
        if ((lists_word(p, "diff_a", token_a) || lists_word(p, "diff_b", token_a)) &&
            (lists_word(p, "diff_a", token_b) || lists_word(p, "diff_b", token_b)))
          ++count;
      });
  // A walk that fails part way gives zero, not the count reached so far.
  return walked.ok() ? count : 0;
}

// The state one call carries from step to step, on the held writer.
struct Learning {
  sql::Connection& held;
  const std::optional<EncryptionProvider>& provider;
  // One time and one stamp are taken for the whole call, so the rows it adds all carry the same
  // ones.
  double now;
  std::array<uint8_t, 16> stamp;
  std::string actor;
  // Words already confirmed or adopted in this call. It keeps a word from being reported twice by
  // `confirm_shared` and from being adopted again by a later step.
  std::set<std::string> handled;
  std::vector<LearnedMember> learned;

  void note(const std::string& token, const std::string& category, bool is_new) {
    learned.push_back({token, category, is_new});
  }
  // The in-memory checks run first and the table lookup last. The lookup uses the held connection,
  // so it also sees words added earlier in this same call.
  bool is_candidate(const std::string& w) {
    return is_meaningful_reclassify_word(w) && !handled.contains(w) && !find_member_category_held(held, w);
  }
  Result<bool> add(const std::string& category_id, const std::string& token) {
    return add_member_to_category_held(held, category_id, token, token, kConfirmedConfidence, kUserConfirmedSource,
                                       now, ByteView(stamp), actor);
  }
};

// Compares every known word of one side with every known word of the other and confirms the pairs
// that share a category. With tea in drinks on one side, and coffee in drinks and blue in colours
// on the other, tea and coffee are raised to full confidence and blue is left alone.
Status confirm_shared(Learning& l, const std::vector<KnownWord>& known_a, const std::vector<KnownWord>& known_b) {
  for (const KnownWord& x : known_a) {
    for (const KnownWord& y : known_b) {
      if (y.category_id != x.category_id) continue;
      KD_TRY(int64_t n, l.held.execute("UPDATE substitution_members SET confidence = 1.0, source = 'user_confirmed', "
                                       "updated_at = ?1 WHERE category_id = ?2 "
                                       "AND (token_normalized = ?3 OR token_normalized = ?4)",
                                       l.now, x.category_id, x.word, y.word));
      (void)n;
      // A word can match several words of the other side, and its row is then updated again, but
      // `insert` reports true only the first time, so it is noted once. The category name of `x`
      // serves for `y` too, as their ids are equal.
      if (l.handled.insert(x.word).second) l.note(x.word, x.category_name, false);
      if (l.handled.insert(y.word).second) l.note(y.word, x.category_name, false);
    }
  }
  return {};
}

// Each known word of one side takes the other side's only candidate word
// into its category; with none or several candidates nothing is learned.
Status adopt_lone_candidates(Learning& l, const std::vector<KnownWord>& known, const std::vector<std::string>& other) {
  for (const KnownWord& x : known) {
    // A word that `confirm_shared` has matched already has its counterpart on the other side, so
    // it must not draw in another one.
    if (l.handled.contains(x.word)) continue;
    std::vector<std::string> candidates;
    for (const std::string& w : other)
      if (l.is_candidate(w)) candidates.push_back(w);
    // If tea is known and the other side has "matcha" and "the", the stop word drops out and
    // matcha joins the category of tea. With "matcha" and "cocoa" there is no telling which one
    // replaced tea, so neither is taken.
    if (candidates.size() != 1) continue;
    const std::string& c = candidates.front();
    KD_TRY(bool inserted, l.add(x.category_id, c));
    (void)inserted;
    // Once taken, the word is no candidate for the next known word, so when two known words could
    // claim it, the first in `known` order wins.
    l.handled.insert(c);
    l.note(c, x.category_name, true);
  }
  return {};
}

// Does no category lookup, unlike `is_candidate`: it is called only when neither side has a known
// word, so no remaining word has a category.
std::vector<std::string> meaningful(const std::vector<std::string>& diff) {
  std::vector<std::string> out;
  for (const std::string& w : diff)
    if (is_meaningful_reclassify_word(w)) out.push_back(w);
  return out;
}

// A lone word pair seen in an earlier reclassification becomes a provisional
// category. When a category of that name already exists (emptied by a reset,
// or made by a host) the words go into it.
Result<std::optional<std::string>> learn_pair_category(Learning& l, const std::string& a, const std::string& b) {
  // The current operation is logged only after this step, so it never counts itself. The first
  // reclassification showing a pair merely records it; a later one with the same pair creates the
  // category.
  if (count_pair_occurrences_held(l.held, l.provider, a, b) == 0) return std::optional<std::string>{};
  // The word from the first memory comes first, so tea against coffee gives "learned_tea_coffee"
  // and the reverse gives "learned_coffee_tea", although the count above ignores the order.
  const std::string name = "learned_" + a + "_" + b;
  std::string category_id = new_id();
  KD_TRY(int64_t n, l.held.execute("INSERT OR IGNORE INTO substitution_categories (id, name, conflict_mode, status, "
                                   "created_at, updated_at, hlc, origin_actor) "
                                   "VALUES (?1, ?2, 'exclusive', 'provisional', ?3, ?3, ?4, ?5)",
                                   category_id, name, l.now, ByteView(l.stamp), l.actor));
  // Zero rows changed means the insert was ignored and the fresh id belongs to no row. It has to
  // be replaced by the existing category's id before any member is added under it.
  if (n == 0) {
    KD_TRY(auto row, l.held.query_row("SELECT id FROM substitution_categories WHERE name = ?1",
                                      [](const sql::Stmt& st) { return row_read::text(st, 0); }, name));
    // `row` holds the result of reading the column, separate from that of the query, hence the
    // second unwrapping.
    KD_TRY(category_id, std::move(row));
  }
  KD_TRY(bool added_a, l.add(category_id, a));
  KD_TRY(bool added_b, l.add(category_id, b));
  (void)added_a;
  (void)added_b;
  l.note(a, name, true);
  l.note(b, name, true);
  return std::optional<std::string>{name};
}

nlohmann::json learned_json(const std::vector<LearnedMember>& learned) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const LearnedMember& m : learned) {
    out.push_back({{"category", m.category_name}, {"is_new", m.is_new}, {"token", m.token}});
  }
  return out;
}

}  // namespace

// The word is compared as given and the list is all lower case, so a capitalised "The" would count
// as meaningful.
bool is_meaningful_reclassify_word(std::string_view word) {
  return word.size() >= kMinMeaningfulBytes &&
         std::find(kReclassifyStopWords.begin(), kReclassifyStopWords.end(), word) == kReclassifyStopWords.end();
}

// Finds the kind whose stored text equals `new_type` exactly; any other text gets the priority of
// a minor conflict. A kind added to the enum must be added to this list too, or it silently falls
// back in the same way.
const char* reclassify_priority(std::string_view new_type) {
  for (ConflictType t : {ConflictType::IdentityFact, ConflictType::Preference, ConflictType::Temporal,
                         ConflictType::Consolidation, ConflictType::Minor}) {
    if (new_type == conflict_type_text(t)) return conflict_type_priority(t);
  }
  return conflict_type_priority(ConflictType::Minor);
}

// Works out which words differ between the two memories, lets the learning steps use them, then
// rewrites the conflict and logs the operation. `new_type` is stored as given, without being
// checked against the known kinds.
Result<ReclassifyResult> reclassify_conflict(Keldarium& engine, const std::string& conflict_id,
                                             const std::string& new_type) {
  const uint64_t generation = engine.current_generation();
  ConnGuard conn = engine.conn();
  // Declared after `conn`, so it is destroyed first, while the connection is still held. Each
  // early return below leaves before the commit.
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*conn, "reclassify_conflict"));
  KD_TRY(std::optional<Conflict> found, get_conflict_held(*conn, engine.provider(), conflict_id));
  if (!found) return KeldariumError::not_found("conflict: " + conflict_id);
  ReclassifyResult result;
  result.conflict_id = conflict_id;
  result.old_type = found->conflict_type;
  result.new_type = new_type;
  KD_TRY(std::optional<Memory> memory_a, get_held(engine, *conn, found->memory_a));
  KD_TRY(std::optional<Memory> memory_b, get_held(engine, *conn, found->memory_b));
  // A memory that is not found is treated as empty text. Its own difference list is then empty, so
  // no step finds a counterpart and nothing is learned, but the conflict is still reclassified.
  const TokenSet words_a = token_set(memory_a ? memory_a->text : std::string());
  const TokenSet words_b = token_set(memory_b ? memory_b->text : std::string());
  // What the first has and the second lacks, then the reverse: "likes green tea" against "likes
  // green coffee" gives tea and coffee.
  const std::vector<std::string> diff_a = token_difference_sets(words_a, words_b);
  const std::vector<std::string> diff_b = token_difference_sets(words_b, words_a);

  // The vocabulary rows' stamp, then the operation's.
  KD_TRY(HLC learned_stamp, engine.tick_hlc_held(*conn));
  Learning l{*conn, engine.provider(), now_secs(), learned_stamp.to_bytes(), engine.actor_id(), {}, {}};
  // Both lists are taken before anything is learned, so a word adopted in a step below does not go
  // on to adopt others in the same call.
  const std::vector<KnownWord> known_a = known_words(*conn, diff_a);
  const std::vector<KnownWord> known_b = known_words(*conn, diff_b);
  // Confirmation must run first: it marks the matched words as handled, and the adoption steps
  // skip those.
  KD_TRY_STATUS(confirm_shared(l, known_a, known_b));
  KD_TRY_STATUS(adopt_lone_candidates(l, known_a, diff_b));
  KD_TRY_STATUS(adopt_lone_candidates(l, known_b, diff_a));
  if (known_a.empty() && known_b.empty()) {
    const std::vector<std::string> fa = meaningful(diff_a);
    const std::vector<std::string> fb = meaningful(diff_b);
    // For "prefers vim" against "prefers emacs" each side has exactly one meaningful word, so the
    // pair can be learned. Two or more on either side would leave the pairing ambiguous.
    if (fa.size() == 1 && fb.size() == 1) {
      KD_TRY(result.category_created, learn_pair_category(l, fa.front(), fb.front()));
    }
  }
  result.learned_members = std::move(l.learned);

  // Priority follows the new type, replacing even a severity that the detector had supplied. The
  // status is not touched.
  KD_TRY(int64_t n, conn->execute("UPDATE conflicts SET conflict_type = ?1, priority = ?2 WHERE conflict_id = ?3",
                                  new_type, reclassify_priority(new_type), conflict_id));
  (void)n;
  // The difference lists go in whole, stop words included. `count_pair_occurrences_held` later
  // finds them by the names "diff_a" and "diff_b", so renaming these keys would cut off the
  // evidence for learning pairs.
  nlohmann::json payload = {{"category_created", result.category_created ? nlohmann::json(*result.category_created)
                                                                         : nlohmann::json(nullptr)},
                            {"conflict_id", conflict_id},
                            {"diff_a", diff_a},
                            {"diff_b", diff_b},
                            {"learned_members", learned_json(result.learned_members)},
                            {"new_type", new_type},
                            {"old_type", result.old_type}};
  KD_TRY(payload, seal_payload(engine.provider(), std::move(payload), kReclassifySealedFields));
  KD_TRY(std::string body, payload_text(payload));
  KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *conn));
  KD_TRY_STATUS(insert_op_held(engine, *conn, ticket, kConflictReclassifyOpType, conflict_id, body, std::nullopt,
                               generation));
  // Has to stay the last step that can fail, so that the vocabulary, the conflict and the
  // operation are kept together.
  KD_TRY_STATUS(unit.commit());
  return result;
}

// Takes the connection itself; code already holding it, such as `learn_pair_category`, uses the
// held form. Zero can also mean that the read failed.
int64_t count_reclassify_pair_occurrences(Keldarium& engine, const std::string& token_a, const std::string& token_b) {
  ConnGuard conn = engine.conn();
  return count_pair_occurrences_held(*conn, engine.provider(), token_a, token_b);
}

// Engine forwards.
Result<ReclassifyResult> Keldarium::reclassify_conflict(const std::string& conflict_id, const std::string& new_type) {
  // The namespace qualifier is needed: inside the member, the bare name would find the member
  // itself and not the free function.
  return keldarium::reclassify_conflict(*this, conflict_id, new_type);
}
int64_t Keldarium::count_reclassify_pair_occurrences(const std::string& token_a, const std::string& token_b) {
  return keldarium::count_reclassify_pair_occurrences(*this, token_a, token_b);
}

}  // namespace keldarium
