// Keyword terms: how a recall's query text becomes the words and the FTS5
// match texts of the keyword stage and the cold pass. A query is cut into
// word pieces, stop words are dropped, the names of people the query mentions
// are left out (they are the graph stage's business) and, when the query
// speaks of a group of people, the names of the people around the entities it
// mentions are added. Each term then becomes a group of alternatives: the
// term as a phrase, a prefix query on its stem, and the phrases of its
// irregular verb forms. Everything here is pure apart from reading the graph
// index, whose lock the caller holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/graph_index.hpp"

namespace keldarium {

using KeywordTerms = std::vector<std::string>;

// How many terms a query's keyword statements are built from. Each term is a
// group of the AND and OR texts and a statement of its own, and the cost of
// the statements grows with every group (with the size of the memories that
// hold the term): a whole document passed as the query would otherwise build
// statements that run for minutes. A query with more terms than this keeps
// the first occurrence of each distinct term (compared lower-cased), up to
// this many, in query order; one with at most this many is used as it is,
// repeated words included. Chosen by measurement in
// bench/long_query_bench.cpp.
inline constexpr size_t kMaxQueryTerms = 32;

// The query's word pieces of at least two bytes that are not stop words, in
// query order and case as written, bounded as told for kMaxQueryTerms. A
// piece is a maximal run of alphanumeric characters (Unicode Alphabetic or a
// number category) and private-use characters, with the combining accents
// (U+0300 to U+036F) that follow them, as the full-text index reads its words. Pieces that
// one connector character joins ("_", "-", ".", "/", "\\", ":", "@", the
// Unicode hyphens), as in "user_id", "2.3.1" or "keldarium-core", make one
// term: its phrase finds the index's words for it next to each other. The
// scan of a long query ends once the bound is reached.
KeywordTerms keyword_terms(std::string_view query_text);
// The same with the cold pass's shorter stop list.
KeywordTerms cold_keyword_terms(std::string_view query_text);

// The terms bounded as told for kMaxQueryTerms: unchanged when there are at
// most that many.
KeywordTerms bound_terms(KeywordTerms terms);

// The terms that are not a person's name or a word of one (compared
// lower-cased); the terms unchanged when no person is given or when nothing
// would be left. Entities of other types are ignored.
KeywordTerms drop_person_name_terms(const KeywordTerms& terms, const std::vector<knowledge::EntityMatch>& mentioned);

// Whether the lower-cased query contains one of the group words ("team",
// "family", ...) as a plain substring.
bool mentions_group(std::string_view query_text);

// When the query mentions a group, appends the name words of up to fifteen
// people within two hops of the entities the query names. The caller holds
// the graph index's shared lock.
void add_group_member_terms(KeywordTerms& terms, std::string_view query_text, const knowledge::GraphIndex& graph);

// The stem of a lower-cased word: the word without the first suffix of the
// fixed table that ends it and leaves at least three bytes; none for words
// shorter than five bytes or when no suffix applies.
std::optional<std::string> simple_stem(std::string_view lower_word);

// The forms added for a lower-cased word of the irregular verb table, in table
// order; empty for any other word.
const std::vector<std::string_view>& irregular_forms(std::string_view lower_word);

// Whether FTS5 reads `text` as one bare word: ASCII letters, digits, "_",
// the substitute character or non-ASCII characters only, and not one of the
// query keywords.
bool is_fts_bare_word(std::string_view text);

// `text` as an FTS5 string: enclosed in double quotes, inner quotes doubled.
std::string fts_quote(std::string_view text);

// The alternatives of one term: its phrase (double quotes removed), the
// phrase of its precomposed form (NFC) when it is written otherwise, the
// phrase of its decomposed form (NFD) when the full-text index reads that
// apart from both (a letter it keeps whole precomposed: Greek, Cyrillic,
// Vietnamese, Hangul, ...), the phrase of its other sharp-s spelling
// ("ß" as "ss", "ss" as "ß", lower-cased) when it holds one, its stem
// as a prefix query, the phrases of its irregular forms. A stem that is not a
// bare word (possible only for name pieces taken from the graph) is written
// as a quoted prefix, so that the statement stays valid FTS5.
std::vector<std::string> fts_alternatives(std::string_view term);

struct KeywordMatchTexts {
  // One text per term: its only alternative, or all of them joined by " OR "
  // in parentheses.
  std::vector<std::string> groups;
  // How many alternatives each group joins: each is one phrase of the
  // texts, in the order the groups give them.
  std::vector<size_t> group_phrases;
  // Every group's alternatives, each one phrase, in the order the groups
  // give them: the OR text's phrases one by one.
  std::vector<std::string> phrases;
  // The groups joined by " AND "; present with two groups or more.
  std::optional<std::string> and_text;
  // The groups joined by " OR ".
  std::string or_text;

  // The text the ranked and gated statements run with first.
  const std::string& primary() const { return and_text ? *and_text : or_text; }
  bool operator==(const KeywordMatchTexts&) const = default;
};

// None when there is no term: the keyword stage then runs no statement.
std::optional<KeywordMatchTexts> keyword_match_texts(const KeywordTerms& terms);

// Every alternative of every term joined by " OR ", flat; none when there is
// no term.
std::optional<std::string> cold_match_text(const KeywordTerms& terms);

}  // namespace keldarium
