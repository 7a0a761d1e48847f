/*
 * Pins how leaked tool-call markup is cut from the end of a text, and when a namespace falls back
 * to the default one. One test compares whole cleaned strings, the next checks the raw byte offset
 * of the cut, and a third captures the audit event through a SinkScope. Cleaning also drops white
 * space left before the cut, so the cleaned length can be smaller than the cut offset.
 */
#include <gtest/gtest.h>

#include "engine/sanitize.hpp"
#include "write_fixtures.hpp"

namespace sanitize_tests {

namespace {

using namespace keldarium;
using write_fixtures::SinkScope;

const std::string kInvokeBlock = "<invoke name=\"remember\">\n<parameter name=\"text\">x</parameter>\n</invoke>";

std::string filler(size_t n) { return std::string(n, 'f'); }

TEST(SanitizeTest, CutTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The opening tag is 20 bytes, so with 280 bytes of filler it starts exactly 300 bytes before
  // the end, outside the 256-byte tail window.
  const std::string far_param = "<parameter name=\"a\">" + filler(300 - 20);
  // Two rules meet here: a closing tag counts only if markup follows it after optional white
  // space, and a bare marker counts only near the end. When both apply, the earlier offset wins.
  const Case cases[] = {
      {"no marker", "We met at the cafe.\n\nIt rained.", "We met at the cafe.\n\nIt rained."},
      {"closing tag then invoke", "I like tea.\n</text>\n" + kInvokeBlock, "I like tea."},
      {"closing tag then closing invoke", "done </text>  </invoke>", "done"},
      {"closing tag then function_calls close", "done</text>\n</function_calls> tail", "done"},
      {"closing tag before prose is kept, a later one decides",
       "quote </text> and more prose </text> <parameter name=\"a\">", "quote </text> and more prose"},
      {"closing tag never followed by markup", "a </text> b </text> c", "a </text> b </text> c"},
      {"leading function_calls near the end", "<function_calls>\n" + kInvokeBlock, ""},
      {"parameter 300 bytes before the end", "keep " + far_param, "keep " + far_param},
      {"parameter near the end but a blank line follows", "keep <parameter name=\"a\">\n\nmore",
       "keep <parameter name=\"a\">\n\nmore"},
      {"first invoke far away hides a second near the end",
       "a <invoke name=\"x\"> " + filler(300) + " <invoke name=\"y\">", "a <invoke name=\"x\"> " + filler(300) +
                                                                           " <invoke name=\"y\">"},
      {"tail marker after the closing-tag cut does not move it", "x </text> <parameter name=\"a\">1", "x"},
      {"tail marker before the closing-tag cut moves it", "x <invoke name=\"a\"> y </text> <parameter name=\"b\">",
       "x"},
      {"unicode white space around the closing tag", "note\u3000\u00a0</text>\u2003<invoke name=\"a\">", "note"},
      {"only trailing white space of the kept part goes", "  lead\t\n<parameter name=\"a\">v", "  lead"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_tool_call_artifacts(c.text), c.want) << c.name;
  }
}

TEST(SanitizeTest, CutIndexIsTheMarkupStart) {
  EXPECT_EQ(artifact_cut_index("abc"), std::nullopt);
  EXPECT_EQ(artifact_cut_index("ab\n</text>\n<invoke name=\"x\">"), std::optional<size_t>(3));
  EXPECT_EQ(artifact_cut_index("<function_calls>"), std::optional<size_t>(0));
  // Only the tail window counts: exactly 256 bytes from the end is inside.
  std::string at_edge = filler(10) + "<parameter name=" + filler(256 - 16);
  // The marker prefix is 16 bytes and the filler 240, so the marker starts 256 bytes before the
  // end of a 266-byte text. One more byte moves the window's start to 11, past the marker at 10.
  EXPECT_EQ(artifact_cut_index(at_edge), std::optional<size_t>(10));
  EXPECT_EQ(artifact_cut_index(at_edge + "x"), std::nullopt);
}

TEST(SanitizeTest, AuditEventOnlyWhenSomethingIsStripped) {
  SinkScope scope;
  EXPECT_EQ(sanitize_tool_call_artifacts("plain text"), "plain text");
  EXPECT_TRUE(scope.sink->with_message("stripped leaked tool-call serialization artifact from write").empty());
  std::string text = "Hi.\n</text>\n" + kInvokeBlock;
  EXPECT_EQ(sanitize_tool_call_artifacts(text), "Hi.");
  auto seen = scope.sink->with_message("stripped leaked tool-call serialization artifact from write");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "keldarium::audit::ingest");
  // The cut falls at byte 4, but the newline before it is trimmed as well, so 3 bytes remain and
  // stripped_bytes includes that newline.
  EXPECT_EQ(seen[0].fields["original_len"], std::to_string(text.size()));
  EXPECT_EQ(seen[0].fields["cleaned_len"], "3");
  EXPECT_EQ(seen[0].fields["stripped_bytes"], std::to_string(text.size() - 3));
}

TEST(SanitizeTest, BlankNamespaceTable) {
  struct Case {
    std::string ns;
    std::string want;
  };
  // Ideographic and no-break spaces count as blank, while the zero-width space U+200B does not. A
  // name that is not blank comes back untrimmed.
  const Case cases[] = {{"", "default"},     {"   ", "default"}, {"\t\n", "default"}, {"\u3000\u00a0", "default"},
                        {" team ", " team "}, {"team", "team"},   {"\u200b", "\u200b"}};
  for (const Case& c : cases) EXPECT_EQ(effective_namespace(c.ns), c.want) << '"' << c.ns << '"';
}

}  // namespace

}  // namespace sanitize_tests
