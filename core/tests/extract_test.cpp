// Heuristic extraction: tokens, name matching, capitalised-name extraction,
// name types, relation phrases (with the pairing window measured in bytes of
// the lower-cased text) and text features, each over a table of texts,
// including texts whose Unicode properties or case mapping decide the answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knowledge/extract.hpp"

namespace extract_tests {

namespace {

using namespace keldarium::knowledge;
using Names = std::vector<std::string>;

TEST(ExtractTest, Tokenize) {
  struct Case {
    std::string text;
    Names tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"e-mail", {"e", "mail"}},
      {"Zürich", {"zürich"}},
      {"Don't stop, O'Neil!", {"don't", "stop", "o'neil"}},
      // Typographic apostrophes read as the ASCII one; an opening quotation
      // mark does not.
      {"it\u2019s O\u2019Neil\u2019s", {"it", "o'neil"}},
      {"Zo\u00EB isn\u2019t \u2018here\u2019 nor isn\u02BCt", {"zo\u00EB", "isn't", "here", "nor", "isn't"}},
      {"\u0130STANBUL", {"i\u0307stanbul"}},  // special casing: capital I with dot above
      // Final sigma, decided per token.
      {"\u039F\u0394\u039F\u03A3 \u03A3\u0391\u03A3", {"\u03BF\u03B4\u03BF\u03C2", "\u03C3\u03B1\u03C2"}},
      {"\u0939\u093F\u0902\u0926\u0940 \u092D\u093E\u0937\u093E",  // vowel signs are Other_Alphabetic
       {"\u0939\u093F\u0902\u0926\u0940", "\u092D\u093E\u0937\u093E"}},
      // Combining ypogegrammeni: Other_Alphabetic, so inside the word where no
      // precomposed letter takes it, and composed where one does (U+1FB3).
      {"\u03B2\u0345\u03B3", {"\u03B2\u0345\u03B3"}},
      {"\u03B1\u0345\u03B2", {"\u1FB3\u03B2"}},
      {"\u2167\u00BD\u0663 x", {"\u2177\u00BD\u0663", "x"}},  // Nl, No, Nd are word characters
      {"a\u00A0b\u2003c\u3000D", {"a", "b", "c", "d"}},
      {"STRASSE Stra\u00DFe", {"strasse", "stra\u00DFe"}},
      {"x86_64 v2.0", {"x86", "64", "v2", "0"}},
      // Plain ASCII texts: word edges at both ends, apostrophes at a word's
      // edge, control characters, and one non-ASCII letter at the very end
      // that must not be cut off.
      {"  ..Note 42: 'Quoted' TEXT\t\nend!", {"note", "42", "quoted", "text", "end"}},
      {"AbC'D_e\x01" "f", {"abc'd", "e", "f"}},
      {"'", {}},
      // Quotation marks and a final "'s" are not part of a word, in either
      // path; inner apostrophes are.
      {"Bob's bike, the Joneses' house, it's O'Neil's", {"bob", "bike", "the", "joneses", "house", "it", "o'neil"}},
      {"'' 's x''s", {"s", "x"}},
      {"Zo\u00EB's caf\u00E9 'Cr\u00E8me'", {"zo\u00EB", "caf\u00E9", "cr\u00E8me"}},
      {"Cafe CAF\u00C9", {"cafe", "caf\u00E9"}},
      // A letter written decomposed (base letter and combining accents) reads
      // as its precomposed form, in the middle of a word as at its end.
      {"Mu\u0308ller Zu\u0308rich cafe\u0301", {"m\u00FCller", "z\u00FCrich", "caf\u00E9"}},
      {"Tie\u0302\u0301ng Vie\u0323\u0302t", {"ti\u1EBFng", "vi\u1EC7t"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(ExtractTest, EntityMatchesText) {
  struct Case {
    std::string name;
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"New York", "I love new york city", true},
      {"York New", "I love new york city", false},
      {"!!!", "!!! loud !!!", false},
      {"", "anything", false},
      {"Bob", "bob's bike", true},
      {"Bob", "Ask 'Bob'.", true},
      {"Bob's", "bob came", true},  // a name stored with its possessive
      {"Bob", "bobs bike", false},
      {"Bob", "Ask BOB.", true},
      {"O'Neil", "o'neil came", true},
      {"Z\u00FCrich", "Z\u00DCRICH trip", true},
      {"new york city", "new york", false},
      {"e-mail", "send mail by e mail", true},
      {"New York", "york new york", true},
      // The same name written precomposed and decomposed.
      {"J\u00FCrgen M\u00FCller", "ju\u0308rgen mu\u0308ller called", true},
      {"Ju\u0308rgen", "J\u00FCrgen called", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entity_matches_text(c.name, tokenize(c.text)), c.match) << c.name << " / " << c.text;
  }
}

TEST(ExtractTest, HeuristicEntities) {
  struct Case {
    std::string text;
    Names names;
  };
  const Case cases[] = {
      {"Alice met Bob in Paris.", {"Alice", "Bob", "Paris"}},
      {"Alice, Bob", {"Alice Bob"}},  // separators play no part
      {"I met Bob. Alice came.", {"Bob Alice"}},
      {"The CEO of Apple Inc met John Smith.", {"CEO", "Apple Inc", "John Smith"}},
      {"A B C", {"B C"}},
      {"Plan A is good.", {"Plan A"}},
      {"Bob Is", {"Bob"}},
      {"Meet The Press And", {"Meet The Press"}},
      {"Very Much", {}},
      {"A I", {}},
      {"X", {}},
      {"GPT-4 beat GPT-3", {"GPT"}},
      {"the 2024 Olympics", {"2024 Olympics"}},
      {"Bank of America", {"Bank", "America"}},
      {"Alice Alice alice ALICE", {"Alice Alice", "ALICE"}},
      {"O'Brien met D'Angelo", {"O'Brien", "D'Angelo"}},
      // The possessive is not part of the name, and ends it; quotation marks
      // are not part of it either.
      {"Bob's editor is 'Vimperator'", {"Bob", "Vimperator"}},
      {"Dana's brother and Dana\u2019s sister", {"Dana"}},
      {"O\u2019Brien met O'Brien and \u2018Zo\u00EB\u2019", {"O'Brien", "Zo\u00EB"}},
      {"Acme's Zoe Park met O'Neil's BOSS'S son", {"Acme", "Zoe Park", "O'Neil", "BOSS"}},
      {"NASA and x86 and 3D and 4 and \u00C9 and \u00C9mile Zola", {"NASA", "3D", "\u00C9mile Zola"}},
      {"\u0130stanbul and Stra\u00DFe", {"\u0130stanbul", "Stra\u00DFe"}},
      // Titlecase and caseless letters count as lower-case; U+01C4 is upper-case.
      {"\u01C5emal met \u01C4EMAL in \u4E2D\u6587 Beijing", {"\u01C4EMAL", "Beijing"}},
      {"\u00AAb vs Ab\u00AA", {"Ab\u00AA"}},
      {"", {}},
      // Decomposed letters: the name the precomposed text gives, not its
      // pieces before each accent ("Ju", "Mu").
      {"Ju\u0308rgen Mu\u0308ller met Jose\u0301 Garci\u0301a", {"J\u00FCrgen M\u00FCller", "Jos\u00E9 Garc\u00EDa"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_heuristic_entities(c.text), c.names) << c.text;
}

TEST(ExtractTest, ClassifyEntityType) {
  struct Case {
    std::string name;
    std::string type;
  };
  const Case cases[] = {
      {"", "unknown"},
      {" \t ", "unknown"},
      {"x", "unknown"},
      {"X", "unknown"},
      {"AWS", "tech"},
      {"Python", "tech"},  // a keyword
      {"  pytorch\n", "tech"},
      {"GPT-4", "tech"},
      {"C++", "tech"},
      {"\u00C9", "tech"},
      {"2024", "tech"},
      {"NEW YORK", "tech"},
      {"John Smith", "person"},
      {"  \u00DClrich Wei\u00DF  ", "person"},
      {"\u3000John Smith\u2028", "person"},  // Unicode white space is trimmed
      {"john smith", "unknown"},
      {"John smith", "unknown"},
      {"Alice", "unknown"},
      {"New York City", "unknown"},
      {"The Smith", "unknown"},
      {"Db Admin", "unknown"},
      {"Docker Compose", "tech"},
      {"Alice Docker", "tech"},
      {"John  Smith", "person"},
      {"John\tSmith", "unknown"},       // no space character at all
      {"John\u00A0Smith", "unknown"},   // no-break space is not U+0020
      {"John \u2003Smith", "person"},   // split on any white space
      {"AB\u00AA", "unknown"},          // ordinal indicator counts as lower-case
      {"\u4E2D\u6587", "unknown"},      // caseless letters count as lower-case
  };
  for (const Case& c : cases) EXPECT_EQ(classify_entity_type(c.name), c.type) << "[" << c.name << "]";
}

TEST(ExtractTest, ClassifyWithRelationship) {
  struct Case {
    std::string src, dst, rel;
    std::string src_type, dst_type;
  };
  const Case cases[] = {
      {"Ann", "Acme", "Works_At", "person", "organization"},
      {"Ann", "Bob", "friends_with", "person", "person"},
      {"Ann", "Paris", "lives_in", "person", "place"},
      {"Ann", "Rust", "uses", "project", "tech"},            // unknown source becomes project
      {"John Smith", "Rust", "uses", "person", "tech"},
      {"Keldar", "AWS", "hosted_on", "project", "infrastructure"},
      {"AWS", "Rack", "deployed_to", "tech", "infrastructure"},
      {"Ann", "Expo", "presented_at", "unknown", "event"},   // event keeps unknown
      {"John Smith", "Expo", "spoke_at", "person", "event"},
      {"Ann", "Thing", "owns", "person", "project"},
      {"Ann", "Thing", "forks", "project", "project"},
      {"Ann", "Math", "specializes_in", "person", "concept"},
      {"Jane Doe", "AWS", "runs", "person", "tech"},         // in no group
      {"Jane Doe", "Acme", "ceo_of", "person", "unknown"},
      {"x", "", "", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_with_relationship(c.src, c.dst, c.rel), std::make_pair(c.src_type, c.dst_type))
        << c.src << " " << c.rel << " " << c.dst;
  }
}

RelationCandidate cand(std::string src, std::string rel, std::string dst, std::string modality = "asserted",
                       int32_t polarity = 1) {
  return {std::move(src), std::move(rel), std::move(dst), std::move(modality), "medium", polarity};
}

TEST(ExtractTest, HeuristicRelations) {
  struct Case {
    std::string text;
    Names entities;
    std::vector<RelationCandidate> expected;
  };
  const Case cases[] = {
      {"Tim Cook is not the CEO of Apple.",
       {"Tim Cook", "Apple"},
       {cand("Tim Cook", "ceo_of", "Apple", "asserted", -1)}},
      {"Zed works for Yolo Corp which acquired Xeno",
       {"Zed", "Yolo Corp", "Xeno"},
       {cand("Zed", "works_at", "Yolo Corp"), cand("Zed", "works_at", "Xeno"), cand("Zed", "acquired", "Xeno"),
        cand("Yolo Corp", "acquired", "Xeno")}},
      {"Alice reportedly founded Acme", {"Alice", "Acme"}, {cand("Alice", "founded", "Acme", "reported")}},
      {"Acmes CEO Zoe", {"Acme", "Zoe"}, {cand("Zoe", "ceo_of", "Acme")}},
      {"Apple's CEO Tim Cook spoke", {"Apple", "Tim Cook"}, {cand("Tim Cook", "ceo_of", "Apple")}},
      // Only the first title found counts for a pair.
      {"Acme's CEO, Acme's head Zoe", {"Acme", "Zoe"}, {cand("Zoe", "ceo_of", "Acme")}},
      // Both "founded" groups hit; the repeated triple is kept once.
      {"Ann co-founded Bob", {"Ann", "Bob"}, {cand("Ann", "founded", "Bob")}},
      // Negation is whole-token, hedging is substring ("mayor" holds "may").
      {"Ann never joined Bob", {"Ann", "Bob"}, {cand("Ann", "works_at", "Bob", "asserted", -1)}},
      // A negation written with a typographic apostrophe is a negation.
      {"Ravi Shah isn\u2019t employed by Init\u00E9ch",
       {"Ravi Shah", "Init\u00E9ch"},
       {cand("Ravi Shah", "works_at", "Init\u00E9ch", "asserted", -1)}},
      {"Ann is notable and joined Bob", {"Ann", "Bob"}, {cand("Ann", "works_at", "Bob")}},
      {"Ann met the mayor and joined Bob", {"Ann", "Bob"}, {cand("Ann", "works_at", "Bob", "reported")}},
      // Names are the caller's spellings; the match is case-insensitive.
      {"ALICE WORKS AT acme", {"Alice", "ACME"}, {cand("Alice", "works_at", "ACME")}},
      // A name is located inside another word too ("ann" in "planning").
      {"planning leads to Bob", {"Ann", "Bob"}, {cand("Ann", "leads", "Bob")}},
      // Names found at one position never pair with each other; equal
      // positions keep the entity-list order.
      {"New York City is part of USA",
       {"New York City", "New York", "USA"},
       {cand("New York City", "member_of", "USA"), cand("New York", "member_of", "USA")}},
      {"Ann Bob", {"Ann", "Bob"}, {}},              // nothing between the names
      {"Ann likes Bob", {"Ann", "Bob"}, {}},        // no pattern
      {"Ann founded Bob", {"Ann"}, {}},             // fewer than two names
      {"Ann founded Bob", {"Ann", "Cid"}, {}},      // a name not in the text is dropped
      {"Bob was founded by Ann", {"Ann", "Bob"}, {cand("Bob", "founded", "Ann")}},  // text order decides
      // Groups and titles both fire for one pair; the title runs backwards.
      {"Ann runs Bobs director Cid", {"Ann", "Cid"}, {cand("Ann", "leads", "Cid"), cand("Cid", "leads", "Ann")}},
      // A decomposed text holds the precomposed names, and the other way round.
      {"Ju\u0308rgen Mu\u0308ller works at Sa\u0301nchez Ltd",
       {"J\u00FCrgen M\u00FCller", "S\u00E1nchez Ltd"},
       {cand("J\u00FCrgen M\u00FCller", "works_at", "S\u00E1nchez Ltd")}},
      {"J\u00FCrgen works at S\u00E1nchez Ltd", {"Ju\u0308rgen", "Sa\u0301nchez Ltd"},
       {cand("Ju\u0308rgen", "works_at", "Sa\u0301nchez Ltd")}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_heuristic_relations(c.text, c.entities), c.expected) << c.text;
}

// The pairing window is measured in bytes of the lower-cased text: a second
// name 150 bytes after the first is examined, at 151 bytes it is not. Capital
// I with dot above takes 2 bytes but lowers to 3, so the window is reached
// with fewer bytes of the original text.
TEST(ExtractTest, RelationWindowBoundary) {
  const std::string ascii_pad(137, 'x');  // " founded " + pad + " " = 147 bytes between "ann" and "bob"
  std::string dotted_pad;
  for (int i = 0; i < 46; ++i) dotted_pad += "\u0130";  // lowers to 46 * 3 = 138 bytes
  struct Case {
    std::string text;
    bool paired;
  };
  const Case cases[] = {
      {"Ann founded " + ascii_pad + " Bob", true},
      {"Ann founded " + ascii_pad + "x Bob", false},
      {"Ann founded " + dotted_pad + "Bob", true},
      {"Ann founded " + dotted_pad + "x" + "Bob", false},
  };
  for (const Case& c : cases) {
    const std::string low = lower(c.text);
    const size_t distance = low.find("bob") - low.find("ann");
    const auto got = extract_heuristic_relations(c.text, {"Ann", "Bob"});
    if (c.paired) {
      EXPECT_EQ(distance, 150u);
      EXPECT_EQ(got, std::vector<RelationCandidate>{cand("Ann", "founded", "Bob")});
    } else {
      EXPECT_EQ(distance, 151u);
      EXPECT_TRUE(got.empty());
    }
  }
  // With the İ padding the original text is much shorter than the window.
  EXPECT_LT(("Ann founded " + dotted_pad + "x" + "Bob").size(), 150u);
}

TEST(ExtractTest, TextFeatures) {
  struct Case {
    std::string text;
    size_t names;
    TextFeatures expected;
  };
  const Case cases[] = {
      {"He was not there. She never came! Why?", 2, {38, 3, 2, 2, 1, 0, false, false}},
      {"", 0, {0, 1, 0, 0, 0, 0, false, false}},
      {"Word", 0, {4, 1, 0, 0, 0, 0, false, false}},
      {"Bob, Then Alice", 2, {15, 1, 2, 0, 1, 0, true, true}},
      {"NOT Never", 0, {9, 1, 0, 2, 0, 0, false, true}},
      {"It may rain, reportedly.", 0, {24, 1, 0, 0, 0, 2, false, false}},
      {"Is it true?\u3000\n", 0, {13, 1, 0, 0, 0, 0, false, false}},  // trailing white space is ignored
      {"Z\u00FCrich is big; it grew", 1, {22, 1, 1, 0, 0, 0, true, true}},
      {"We met. Then left, however late", 0, {31, 1, 0, 0, 1, 0, true, true}},
      {"A mayor spoke", 0, {13, 1, 0, 0, 0, 0, false, true}},  // cues are whole tokens
  };
  for (const Case& c : cases) {
    const Names names(c.names, "n");
    EXPECT_EQ(analyze_text_features(c.text, names), c.expected) << c.text;
  }
}

}  // namespace

}  // namespace extract_tests
