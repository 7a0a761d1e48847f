// Tests of the embedder area: the tokenizer runtime on small hand-made
// definitions, the safetensors reader's bounds checks, static-model pooling,
// the built-in embedder's temporary folder and load cell, archive unpacking,
// and fetching named models from a loopback HTTPS server that the test starts
// with its own throw-away certificate authority.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/digest.hpp"
#include "embedder/bundled.hpp"
#include "embedder/downloaded.hpp"
#include "embedder/resources.hpp"
#include "embedder/safetensors.hpp"
#include "embedder/static_model.hpp"
#include "embedder/tokenizer.hpp"

// The tests build inputs in memory or under a fresh TempDir and judge the outcome by return
// values, error text and what lies on disk. wordpiece_tokenizer serves both the tokenizer tests
// and tiny_model, whose embedding rows must match its vocabulary one to one, and
// carried_model_files supplies the model that the cache, archive and download tests repackage.
// TMPDIR and XDG_CACHE_HOME steer where the embedders write, so a ScopedEnv has to exist before a
// folder is asked for. Tests that change process-wide state fork, and their children report
// through exit codes. environ is handed to the Python server started by LoopbackHttps.
extern char** environ;

namespace keldarium::embedder {
namespace embedder_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ------------------------------------------------------------------ helpers

class TempDir {
 public:
  // mkdtemp replaces the six X in the buffer it is given, hence the writable string, and creates
  // the folder for its owner only. temp_directory_path follows TMPDIR, so a TempDir made while a
  // ScopedEnv changes that variable lands below the changed path.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kd-embedder-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // The error_code overload reports file system errors instead of throwing, since an exception
  // leaving a destructor would end the whole test program. Links inside the folder are removed
  // themselves, not followed.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is unset again rather than left empty. Nested objects for the
  // same name work because they are destroyed in reverse order, each putting back what it found.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty optional means the variable did not exist; a variable that was set to "" is held as an
  // empty string and restored as such.
  std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string, so a comparison with expected non-empty
// content fails without an exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Missing parent folders are created and an existing file is truncated. The stream is a temporary,
// so it is flushed and closed by the end of the statement and callers can read the file or set its
// time at once.
void write_text(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::string as_string(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Lays out a safetensors file: an 8-byte header length, the JSON header, then the raw data that
// data_offsets count from. The header is not checked against the data, which lets the tests build
// files whose numbers are wrong.
Bytes safetensors_bytes(const json& header, const Bytes& data) {
  // Spaces after the JSON value are legal whitespace, so padding to a multiple of 8 keeps the
  // header parseable; the length written below includes them.
  std::string h = header.dump();
  while (h.size() % 8) h += ' ';
  Bytes out(8);
  uint64_t n = h.size();
  // Lowest byte first: a header of 72 bytes gives 72 followed by seven zeros, and one of 264 bytes
  // gives 8, 1 and six zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Copies the floats in the host's byte order, which agrees with the format's little-endian order
// on a little-endian machine.
Bytes f32_bytes(const std::vector<float>& v) {
  Bytes out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// A small BERT-style tokenizer: lower-casing, accent stripping, punctuation
// split, WordPiece with "##" continuations.
json wordpiece_tokenizer() {
  // The ids run from 0 to 12 without a gap, since tiny_model supplies one embedding row per id. A
  // token added here needs a further row and new offsets there, or the model no longer loads.
  json vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"hello", 4}, {"world", 5},
                {"un", 6},    {"##believ", 7}, {"##able", 8}, {"!", 9},   {"cafe", 10}, {"中", 11}, {"文", 12}};
  return {{"version", "1.0"},
          {"added_tokens",
           json::array({{{"id", 2}, {"content", "[CLS]"}, {"special", true}, {"normalized", false}},
                        {{"id", 3}, {"content", "[SEP]"}, {"special", true}, {"normalized", false}}})},
          {"normalizer",
           {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
            {"strip_accents", nullptr}, {"lowercase", true}}},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"model",
           {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
            {"max_input_chars_per_word", 12}, {"vocab", vocab}}}};
}

// A small Unigram tokenizer behind a Metaspace pre-tokenizer.
json unigram_tokenizer() {
  // A token's id is its position in this list, so "abc" is 6. json::array is needed because a
  // plain brace list of string-first pairs would become an object. The literals are split after
  // \x81 because a hex escape would otherwise swallow the following "ab" or "c" as more digits.
  json vocab = json::array({{"<unk>", 0.0}, {"\xE2\x96\x81", -2.0}, {"\xE2\x96\x81" "ab", -1.0},
                            {"a", -3.0}, {"b", -3.0}, {"c", -3.0}, {"abc", -2.5}, {"\xE2\x96\x81" "c", -1.5}});
  return {{"normalizer", nullptr},
          {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}}},
          {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}}}};
}

// Uses EXPECT because the ASSERT macros leave the function with a plain return, which does not
// compile in a function that returns a value.
Tokenizer make_tokenizer(const json& j) {
  auto t = Tokenizer::from_json(j.dump());
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().display());
  return std::move(t).value();
}

// -------------------------------------------------------------- tokenizer

TEST(EmbedderTokenizer, WordPieceCases) {
  Tokenizer t = make_tokenizer(wordpiece_tokenizer());
  struct Case {
    const char* text;
    std::vector<uint32_t> ids;
  } cases[] = {
      {"", {}},
      {"Hello WORLD!", {4, 5, 9}},
      {"unbelievable", {6, 7, 8}},
      {"Café", {10}},                   // accent stripped after decomposition
      {"hello\xE4\xB8\xAD\xE6\x96\x87", {4, 11, 12}},  // CJK characters stand alone
      {"hellox", {1}},                  // a word with an unknown part is unknown as a whole
      {"unbelievableunbelievable", {1}},  // longer than the per-word limit
      {"[CLS]hello[SEP]", {2, 4, 3}},   // added tokens are found in the raw text
      {"[cls]", {1, 1, 1}},             // but only as written: else "[" "cls" "]"
      {"hello\x01\t world", {4, 5}},    // control characters vanish, tabs are spaces
  };
  // "unbelievable" has exactly 12 letters, the tokenizer's max_input_chars_per_word, so it is
  // still split into 2 + 6 + 4 letters, while the doubled word of 24 becomes one unknown token.
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
  // The second argument caps the number of ids: the text has three tokens and the third is
  // dropped.
  EXPECT_EQ(t.encode("hello world hello", 2), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(t.unk_id(), 1u);
  EXPECT_EQ(t.token_to_id("##able"), 8u);
}

TEST(EmbedderTokenizer, UnigramMetaspaceCases) {
  Tokenizer t = make_tokenizer(unigram_tokenizer());
  struct Case {
    const char* text;
    std::vector<uint32_t> ids;
  } cases[] = {
      {"ab", {2}},        // "▁ab" beats "▁" + "a" + "b"
      {"abc", {2, 5}},    // "▁ab" "c" (-4) beats "▁" "abc" (-4.5)
      {"c ab", {7, 2}},
      {"xyz", {1, 0}},    // unknown characters fuse into one unknown token
      {"", {}},
  };
  // The pieces with the best total score win. For "c ab" the word-start piece for "c" at -1.5
  // beats the bare marker plus "c" at -2 - 3 = -5, giving 7, and "ab" gives 2 in the same way.
  // Empty text yields no ids at all, not a lone marker, although the marker is always prepended.
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
  EXPECT_EQ(t.unk_id(), 0u);
}

TEST(EmbedderTokenizer, RejectsWhatItCannotRun) {
  // In order: text that does not parse, a BPE model, a Precompiled normalizer, an unknown token
  // that is absent from the vocabulary, and an unknown id of 5 in a vocabulary of one entry. The
  // faults must surface at load time, not at the first encode.
  const char* bad[] = {
      "not json",
      R"({"model": {"type": "BPE", "vocab": {}, "merges": []}})",
      R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "AAAA"}, "model": {"type": "WordLevel", "vocab": {}}})",
      R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"a": 0}}})",
      R"({"model": {"type": "Unigram", "unk_id": 5, "vocab": [["a", -1.0]]}})",
  };
  for (const char* j : bad) {
    auto t = Tokenizer::from_json(j);
    ASSERT_FALSE(t.ok()) << j;
    EXPECT_EQ(t.error().kind(), ErrorKind::ModelLoading);
  }
}

// ------------------------------------------------------------ safetensors

TEST(EmbedderSafetensors, ChecksEveryNumberAgainstTheFile) {
  // Six floats make 24 bytes, which fits the good header's 3 x 2 shape at 4 bytes each. The
  // offsets in the bad cases are to be read against these 24 bytes.
  Bytes data = f32_bytes({1, 2, 3, 4, 5, 6});
  // The __metadata__ entry has no dtype, shape or offsets, so the parser must not treat it as a
  // tensor.
  json good = {{"embeddings", {{"dtype", "F32"}, {"shape", {3, 2}}, {"data_offsets", {0, 24}}}},
               {"__metadata__", {{"format", "pt"}}}};
  auto ok = SafetensorsFile::parse(safetensors_bytes(good, data));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  const TensorInfo* t = ok->find("embeddings");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ok->to_f32(*t).value(), (std::vector<float>{1, 2, 3, 4, 5, 6}));

  // Eight 0xFF bytes declare a header of 2^64 - 1 bytes. Adding the 8 bytes of the length field
  // wraps round to 7, so a bounds check written as a sum would accept this 8-byte file.
  Bytes huge_header(8, 0xFF);
  // The numbers at fault: a range ending at 28 of 24 bytes; 2 x 2 x 4 = 16 bytes against a range
  // of 24; a range from 8 back to 4; 2^62 x 2^62, which wraps to 0 in 64 bits; and two tensors
  // sharing bytes 8 to 16. The "not json" header is a JSON string, so it parses but is no object.
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"short file", Bytes{1, 2, 3}},
      {"header past the end", huge_header},
      {"not json", safetensors_bytes(json("x"), data)},
      {"range past the data",
       safetensors_bytes({{"e", {{"dtype", "F32"}, {"shape", {3, 2}}, {"data_offsets", {0, 28}}}}}, data)},
      {"shape does not fit the range",
       safetensors_bytes({{"e", {{"dtype", "F32"}, {"shape", {2, 2}}, {"data_offsets", {0, 24}}}}}, data)},
      {"reversed range",
       safetensors_bytes({{"e", {{"dtype", "F32"}, {"shape", {0}}, {"data_offsets", {8, 4}}}}}, data)},
      {"overflowing shape",
       safetensors_bytes({{"e", {{"dtype", "F32"}, {"shape", {1ull << 62, 1ull << 62}}, {"data_offsets", {0, 24}}}}},
                         data)},
      {"overlap",
       safetensors_bytes({{"a", {{"dtype", "F32"}, {"shape", {4}}, {"data_offsets", {0, 16}}}},
                          {"b", {{"dtype", "F32"}, {"shape", {4}}, {"data_offsets", {8, 24}}}}},
                         data)},
      {"unknown type", safetensors_bytes({{"e", {{"dtype", "Q4"}, {"shape", {24}}, {"data_offsets", {0, 24}}}}}, data)},
  };
  // Taken by non-const reference so that each file can be moved into parse; the case holds no
  // usable file afterwards, only its name.
  for (auto& c : cases) {
    auto r = SafetensorsFile::parse(std::move(c.file));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::ModelLoading) << c.name;
  }
}

// ----------------------------------------------------------- static model

StaticModel tiny_model(bool normalize, std::optional<int> max_length, bool with_weights = false) {
  // 13 tokens of the WordPiece tokenizer above, 2 dimensions: row i = (i, 1).
  std::vector<float> rows;
  // The first column carries the token id and the second a constant 1, so a pooled vector shows
  // the mean id in one component and the mean weight in the other.
  for (int i = 0; i < 13; ++i) rows.insert(rows.end(), {static_cast<float>(i), 1.0f});
  // 13 rows x 2 columns x 4 bytes = 104, the end of the range.
  json header = {{"embeddings", {{"dtype", "F32"}, {"shape", {13, 2}}, {"data_offsets", {0, 104}}}}};
  Bytes data = f32_bytes(rows);
  if (with_weights) {
    std::vector<float> w(13, 1.0f);
    // Only token 5, "world", gets a weight other than 1, so a text containing it shows whether
    // weights are looked up by token id.
    w[5] = 3.0f;
    // The weights follow the embeddings directly: 13 x 4 = 52 bytes, from 104 to 156. The reader
    // refuses overlapping ranges, so both ranges must move together if the row count changes.
    header["weights"] = {{"dtype", "F32"}, {"shape", {13}}, {"data_offsets", {104, 156}}};
    Bytes wb = f32_bytes(w);
    data.insert(data.end(), wb.begin(), wb.end());
  }
  json config = {{"normalize", normalize}};
  // Without a limit the key is left out altogether, which also exercises a config that lacks it.
  if (max_length) config["max_length"] = *max_length;
  auto m = StaticModel::from_parts(wordpiece_tokenizer().dump(), safetensors_bytes(header, data), config.dump());
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().display());
  return std::move(m).value();
}

TEST(EmbedderStaticModel, PoolsTokenRowsAsTheReferenceDoes) {
  struct Case {
    const char* text;
    bool normalize;
    std::optional<int> max_length;
    bool weights;
    std::vector<float> expect;
  } cases[] = {
      {"hello world", false, std::nullopt, false, {4.5f, 1.0f}},   // mean of rows 4 and 5
      {"hello [UNK] xyz world", false, std::nullopt, false, {4.5f, 1.0f}},  // unknown tokens do not count
      {"", true, std::nullopt, false, {0.0f, 0.0f}},                 // nothing to pool: zero, even normalised
      {"xyz", true, std::nullopt, false, {0.0f, 0.0f}},
      {"hello world", true, std::nullopt, false, {4.5f / std::sqrt(21.25f), 1.0f / std::sqrt(21.25f)}},
      // The text is cut to limit x median token length (5) characters first:
      // "hello worl" keeps only "hello", as "worl" is unknown.
      {"hello world hello", false, 2, false, {4.0f, 1.0f}},
      // Then the token list is cut to the limit: "hello" "!" "!".
      {"hello!!!!!!!!!!!!!", false, 3, false, {(4 + 9 + 9) / 3.0f, 1.0f}},
      {"hello world", false, std::nullopt, true, {(4 + 15) / 2.0f, 2.0f}},  // per-token weights
  };
  // For "hello world" the mean is (4.5, 1), of length sqrt(20.25 + 1) = sqrt(21.25), the divisor
  // in the normalised case. With weights the sum (4 x 1 + 5 x 3, 1 + 3) = (19, 4) is divided by
  // the 2 tokens, not by the weight total of 4, giving (9.5, 2).
  for (const auto& c : cases) {
    StaticModel m = tiny_model(c.normalize, c.max_length, c.weights);
    std::vector<float> v = m.encode(c.text);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NEAR(v[0], c.expect[0], 1e-5) << c.text;
    EXPECT_NEAR(v[1], c.expect[1], 1e-5) << c.text;
  }
  // The empty text stands in the middle so that a batch that dropped it would return too few
  // vectors or shift "world" out of place.
  StaticModel m = tiny_model(false, std::nullopt);
  auto batch = m.encode_batch({"hello", "", "world"});
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], m.encode("hello"));
  EXPECT_EQ(batch[2], m.encode("world"));
}

TEST(EmbedderStaticModel, LoadFailuresNameTheFault) {
  // 26 floats are 104 bytes, enough for 13 rows of 2. The header with 12 rows uses only 96 of
  // them, and the expected message shows that the row count is what gets reported.
  Bytes data = f32_bytes(std::vector<float>(26, 0.0f));
  json rows13 = {{"embeddings", {{"dtype", "F32"}, {"shape", {13, 2}}, {"data_offsets", {0, 104}}}}};
  json rows12 = {{"embeddings", {{"dtype", "F32"}, {"shape", {12, 2}}, {"data_offsets", {0, 96}}}}};
  json other = {{"vectors", {{"dtype", "F32"}, {"shape", {13, 2}}, {"data_offsets", {0, 104}}}}};
  struct Case {
    const char* name;
    json header;
    std::string config;
    const char* fragment;
  } cases[] = {
      {"row count", rows12, "{}", "rows for a vocabulary"},
      {"tensor name", other, "{}", "no tensor \"embeddings\""},
      {"config", rows13, "[1]", "config.json"},
      {"max_length", rows13, R"({"max_length": "long"})", "max_length"},
  };
  for (const auto& c : cases) {
    auto m = StaticModel::from_parts(wordpiece_tokenizer().dump(), safetensors_bytes(c.header, data), c.config);
    ASSERT_FALSE(m.ok()) << c.name;
    // Only a fragment of the message is matched, so its wording may change as long as it still
    // points to the faulty part.
    EXPECT_NE(m.error().text().find(c.fragment), std::string::npos) << c.name << ": " << m.error().text();
  }
}

// -------------------------------------------------------- built-in model

TEST(EmbedderBundled, CarriedModelEmbedsUnitVectorsOfDimension64) {
  // Declared before the ScopedEnv, so that on the way out TMPDIR is restored first and the folder
  // it pointed to is deleted afterwards.
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  BundledEmbedder e;
  EXPECT_EQ(e.dim(), 64u);
  EXPECT_FALSE(e.fingerprint().has_value());
  EXPECT_FALSE(e.model_name().has_value());
  EXPECT_FALSE(fs::exists(BundledEmbedder::folder())) << "attachment alone must not write";

  // The first embedding call is what fills the folder and loads the model; the checks on the
  // folder's content below depend on it.
  auto v = e.embed("the user prefers green tea in the morning");
  ASSERT_TRUE(v.ok()) << v.error().display();
  ASSERT_EQ(v.value().size(), 64u);
  double norm = 0;
  for (float x : v.value()) norm += double(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);

  auto batch = e.embed_batch({"the user prefers green tea in the morning", "", "stock markets fell"});
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch.value().size(), 3u);
  EXPECT_EQ(batch.value()[0], v.value());
  // Text without usable tokens gives the zero vector instead of a unit vector, so callers cannot
  // rely on length 1 for every input.
  EXPECT_EQ(batch.value()[1], std::vector<float>(64, 0.0f));

  // Related texts are closer than unrelated ones.
  auto dot = [](const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
    return s;
  };
  auto cat = e.embed("the cat sat on the mat").value();
  auto kitten = e.embed("a kitten rests on a rug").value();
  auto market = e.embed("stock markets fell sharply today").value();
  // The vectors have length 1, so their dot products are cosines and can be compared directly.
  EXPECT_GT(dot(cat, kitten), dot(cat, market));

  fs::path dir = BundledEmbedder::folder();
  EXPECT_EQ(dir.parent_path().parent_path(), tmp.path());
  // The mask leaves out the set-id and sticky bits, so only the owner, group and other permissions
  // are compared with 0700.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& f : carried_model_files()) EXPECT_EQ(read_text(dir / std::string(f.name)), as_string(f.bytes));
}

TEST(EmbedderBundled, RewritesFilesWhoseBytesDifferAndKeepsEqualOnes) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  fs::path dir = BundledEmbedder::folder();
  fs::create_directories(dir);
  // create_directories leaves the mode to the umask. It is set explicitly because a folder that
  // others can write to is refused, and the test would then fail for the wrong reason.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  auto files = carried_model_files();
  // Relies on the order of the carried files: index 2 is written below as config.json and index 1
  // as tokenizer.json.
  std::string config = as_string(files[2].bytes);
  std::string altered = config;
  // Replaces the "t" of the first "true" with "T". The size stays equal, so only a comparison of
  // the bytes can notice the change.
  altered[altered.find("true")] = 'T';  // same length, other bytes
  write_text(dir / "config.json", altered);
  write_text(dir / "tokenizer.json", as_string(files[1].bytes));
  auto before = fs::last_write_time(dir / "tokenizer.json");
  // Leaves a gap so that a rewrite of tokenizer.json would get a visibly later time; without it
  // both writes could fall within the same clock tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  BundledEmbedder e;
  ASSERT_TRUE(e.embed("hello").ok());
  EXPECT_EQ(read_text(dir / "config.json"), config);
  EXPECT_EQ(fs::last_write_time(dir / "tokenizer.json"), before) << "a matching file is not rewritten";
}

TEST(EmbedderBundled, AFailedFillRepeatsItsTextOnEveryCall) {
  TempDir tmp;
  // TMPDIR will point at a regular file, so creating a folder below it fails even for root, whom
  // permission bits would not stop.
  fs::path blocker = tmp.path() / "not-a-folder";
  write_text(blocker, "x");
  std::string first;
  {
    ScopedEnv env("TMPDIR", blocker.string());
    BundledEmbedder e;
    // The copy is made before the first call, so the equal texts further down show how a copy
    // behaves after the original has failed.
    BundledEmbedder clone = e;
    auto r = e.embed("hello");
    ASSERT_FALSE(r.ok());
    first = r.error().display();
    // rfind with position 0 matches only at the start of the string, so the message must begin
    // with this text.
    EXPECT_EQ(first.rfind("create temp dir " + (blocker / "keldarium").string(), 0), 0u) << first;
    EXPECT_NE(first.find("keldarium/potion-2M-"), std::string::npos) << first;
    auto again = clone.embed_batch({"a", "b"});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), first);

    // A new embedder has a new cell.
    ScopedEnv fixed("TMPDIR", tmp.path().string());
    // Here TMPDIR names a usable folder again. The inner ScopedEnv restores the blocked path first
    // and the outer one then restores the original value.
    EXPECT_TRUE(BundledEmbedder().embed("hello").ok());
  }
}

// A failed fill is not kept: once its cause is gone (the disk has room
// again, the folder can be used) the next call of the same embedder, or of
// a copy, loads the model. Each case runs in a child, whose limits and
// environment it changes.
TEST(EmbedderBundled, AFailedFillIsTriedAgainOnTheNextCall) {
  struct Case {
    const char* name;
    // Makes the fill fail; returns what undoes that.
    std::function<std::function<void()>(const fs::path&)> refuse;
  };
  const std::vector<Case> cases = {
      {"the disk is full",
       [](const fs::path& tmp) -> std::function<void()> {
         setenv("TMPDIR", tmp.c_str(), 1);
         // A write past the file size limit raises SIGXFSZ, which ends the process by default.
         // Ignored, it lets the write fail with an error that the embedder can report.
         signal(SIGXFSZ, SIG_IGN);
         rlimit lim{};
         getrlimit(RLIMIT_FSIZE, &lim);
         // Only the soft limit drops, to 4096 bytes. The hard limit stays, because an unprivileged
         // process could not raise it again and the undo step would fail.
         const rlimit small{4096, lim.rlim_max};
         setrlimit(RLIMIT_FSIZE, &small);
         return [lim] { setrlimit(RLIMIT_FSIZE, &lim); };
       }},
      {"the folder cannot be made",
       [](const fs::path& tmp) -> std::function<void()> {
         const fs::path blocker = tmp / "not-a-folder";
         write_text(blocker, "x");
         setenv("TMPDIR", blocker.c_str(), 1);
         // Captures the path by value, so the returned function does not depend on the parameter's
         // lifetime.
         return [tmp] { setenv("TMPDIR", tmp.c_str(), 1); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The signal setting, file size limit and environment die with the child, so they cannot
    // disturb later tests. The child uses no gtest checks, because failures recorded in its memory
    // would never reach the parent.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      {
        BundledEmbedder e;
        // Made before the failure, so its success after undo shows that a copy does not stay stuck
        // with the earlier error.
        BundledEmbedder copy = e;
        std::function<void()> undo = c.refuse(tmp.path());
        if (e.embed("hello").ok()) code = 2;
        undo();
        if (code == 0 && !copy.embed("hello").ok()) code = 3;
        if (code == 0) {
          auto again = e.embed_batch({"a", "b"});
          if (!again.ok() || again.value().size() != 2) code = 4;
        }
      }
      // _exit skips destructors and exit handlers. A normal return would run the child's TempDir
      // destructor and go on with the remaining tests in a second process. The inner scope above
      // has already destroyed the embedders.
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the fill did not fail, 3: not tried again, 4: the later batch failed";
  }
}

// Whoever owns the folder above ours (a shared temporary directory's
// "keldarium" may be another user's) can move ours away once it has been
// checked and leave a link to another folder of ours in its place. The files
// still go into, and the model still comes from, the folder that was checked.
TEST(EmbedderBundled, AFolderSwappedForALinkAfterItsCheckIsNotFollowed) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "keldarium" / "potion-2M-1";
  const fs::path moved = tmp.path() / "keldarium" / "moved";
  const fs::path victim = tmp.path() / "project";
  fs::create_directories(victim);
  write_text(victim / "config.json", "the user's own config\n");
  write_text(victim / "tokenizer.json", "{}");
  // The callback plays the other user: the real folder moves aside and its old name becomes a link
  // to victim. Opening files by path from then on would reach victim, while a descriptor opened on
  // the folder earlier still refers to it under its new name.
  auto outcome = place_and_load_carried_model(dir, [&] {
    fs::rename(dir, moved);
    fs::create_directory_symlink(victim, dir);
  });
  // The text is only streamed when the check fails, which is also the only time the variant holds
  // a string; std::get would throw otherwise.
  ASSERT_TRUE(std::holds_alternative<StaticModel>(outcome)) << std::get<std::string>(outcome);
  // Compared as booleans: an overwritten file would print the whole model.
  EXPECT_TRUE(read_text(victim / "config.json") == "the user's own config\n") << "config.json overwritten";
  EXPECT_TRUE(read_text(victim / "tokenizer.json") == "{}") << "tokenizer.json overwritten";
  EXPECT_FALSE(fs::exists(victim / "model.safetensors"));
  for (const auto& f : carried_model_files()) EXPECT_EQ(read_text(moved / std::string(f.name)), as_string(f.bytes));
  // The model read is the carried one.
  auto carried = std::get<StaticModel>(std::move(outcome)).encode("green tea in the morning");
  TempDir fresh;
  // An undisturbed load in a fresh folder supplies the reference vector. Equal output shows that
  // the model did not come from victim, whose tokenizer.json is just "{}".
  auto plain = place_and_load_carried_model(fresh.path() / "m");
  ASSERT_TRUE(std::holds_alternative<StaticModel>(plain));
  EXPECT_EQ(carried, std::get<StaticModel>(plain).encode("green tea in the morning"));
}

TEST(EmbedderBundled, RefusesAFolderOthersControl) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"writable by others", false,
       [](const fs::path& d) { fs::permissions(d, fs::perms::all, fs::perm_options::replace); }},
      {"owned by another user", true,
       [](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); }},
  };
  for (const auto& c : cases) {
    // Giving a folder to another user requires root, so only that case is passed over and the
    // other still runs for ordinary users.
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped (needs root): " << c.name << "\n";
      continue;
    }
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string());
    fs::path dir = BundledEmbedder::folder();
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    // Runs after the mode was set to owner-only, so the one spoiled property is the reason for the
    // refusal.
    c.spoil(dir);
    auto r = BundledEmbedder().embed("hello");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().display().find(dir.string()), std::string::npos) << r.error().display();
    // A refused folder must also stay unfilled: the check has to come before the model is written.
    EXPECT_FALSE(fs::exists(dir / "model.safetensors")) << c.name;
  }
}

// The shared "keldarium" folder belongs to whoever embedded first on the
// machine, owner-only. Another user then fills a folder of its own beside
// it, instead of failing every embedding call; a shared folder open to all
// is still used. Run as user 65534 in a child process (needs root).
TEST(EmbedderBundled, AnotherUsersClosedSharedFolderLeadsToOneOfOurOwn) {
  if (::geteuid() != 0) {
    std::cout << "skipped (needs root)\n";
    return;
  }
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    fs::perms shared_mode;
    const char* expected_parent;
  } cases[] = {
      {"owner-only", fs::perms::owner_all, "keldarium-65534"},
      {"open to all", fs::perms::all | fs::perms::sticky_bit, "keldarium"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // mkdtemp made this folder 0700, which the other user could not even enter. Mode 1777 makes it
    // behave like a shared temporary directory.
    fs::permissions(tmp.path(), fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    fs::create_directory(tmp.path() / "keldarium");
    fs::permissions(tmp.path() / "keldarium", c.shared_mode, fs::perm_options::replace);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group is changed before the user, since setuid gives up the root rights that setgid
    // needs. Neither can be undone, which is why this happens in a child.
    if (child == 0) {
      // Exit codes name the step that failed.
      if (::setenv("TMPDIR", tmp.path().c_str(), 1) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) _exit(2);
      if (!BundledEmbedder().embed("hello").ok()) _exit(3);
      // The folder name ends in the id of the process that embeds, so the path must be formed in
      // the child, where getpid gives the matching number.
      const fs::path dir = tmp.path() / c.expected_parent / ("potion-2M-" + std::to_string(::getpid()));
      struct stat st;
      if (::stat((dir / "config.json").c_str(), &st) != 0 || st.st_uid != kOther) _exit(4);
      if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) _exit(5);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
  }
}

// Every process leaves its folder behind; a later fill removes those of
// processes that have ended, and nothing else.
TEST(EmbedderBundled, FoldersOfEndedProcessesAreRemovedByALaterFill) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  const fs::path parent = BundledEmbedder::folder().parent_path();
  fs::create_directories(parent);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Until it is reaped, the ended child remains as a zombie and its id still counts as existing.
  // After waitpid the id belongs to no process unless the system hands it out again.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string ended = std::to_string(child);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::create_directories(tmp.path() / "elsewhere");
  write_text(tmp.path() / "elsewhere" / "keep.txt", "x");
  // Folders left unchanged for an hour, named for...
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"potion-2M-" + ended, true},                             // a process that ended
      {"potion-2M-" + std::to_string(::getppid()), false},      // one still running
      {"potion-2M-abc", false},                                 // no process id
      {"potion-2M-" + ended + "x", false},                      // more than one
      {"other-" + ended, false},                                // something else
  };
  for (const Case& c : cases) {
    fs::create_directories(parent / c.name);
    write_text(parent / c.name / "config.json", "{}");
    // Set last, because creating config.json updates the folder's own time. In the opposite order
    // the folder would look fresh and be kept for that reason.
    fs::last_write_time(parent / c.name, old);
  }

  BundledEmbedder e;
  ASSERT_TRUE(e.embed("hello").ok());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(parent / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(BundledEmbedder::folder() / "config.json")) << "this process's own folder stays";
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / "keep.txt"));
  for (const auto& entry : fs::directory_iterator(parent))
    EXPECT_NE(entry.path().filename().string().rfind(".ended-", 0), 0u) << "left aside: " << entry.path();

  // A folder changed within the age, and whatever is not a folder, stays.
  struct Kept {
    const char* what;
    std::function<void(const fs::path&)> make;
  } kept[] = {
      {"a fresh folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"a file", [](const fs::path& p) { write_text(p, "x"); }},
      {"a link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(tmp.path() / "elsewhere", p); }},
  };
  for (const Kept& k : kept) {
    // The name uses the id of the ended process, so it would qualify for removal; only the entry's
    // age or type can save it.
    const fs::path p = parent / ("potion-2M-" + ended);
    k.make(p);
    // Ages the plain file, so that its type and not its freshness keeps it. The link is left out
    // because setting its time would follow it to the target, and the fresh folder has to stay
    // fresh.
    if (!fs::is_symlink(p) && !fs::is_directory(p)) fs::last_write_time(p, old);
    remove_folders_of_ended_processes(parent, std::chrono::seconds(600));
    // symlink_status looks at the entry itself, so the link counts as present without its target
    // being consulted.
    EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << k.what;
    EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / "keep.txt")) << k.what;
    // Frees the name for the next case. For the link this deletes only the link, not the folder it
    // leads to.
    fs::remove(p);
  }
}

// ---------------------------------------------------------------- archives

struct Entry {
  std::string path;
  enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice } kind = File;
  // Holds the bytes of a File and the target of a Symlink or Hardlink; it is not used for the
  // other kinds.
  std::string content_or_target;
};

Bytes make_tar_gz(const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive writes straight into this fixed 64 MiB block and counts the bytes in used, so
  // neither may move or go away until the archive is closed.
  std::vector<uint8_t> buf(64 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, 0644);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content_or_target.size()));
        break;
      case Entry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case Entry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.content_or_target.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        // A hard link is a regular entry that names an earlier path in the archive. It gets
        // neither size nor data, as its content is that of the target.
        archive_entry_set_hardlink(en, e.content_or_target.c_str());
        break;
      case Entry::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
      case Entry::CharDevice:
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
    }
    archive_write_header(a, en);
    if (e.kind == Entry::File) archive_write_data(a, e.content_or_target.data(), e.content_or_target.size());
    archive_entry_free(en);
  }
  // Closing writes the end of the tar stream and flushes the gzip filter, so used is final only
  // after this; cutting the buffer earlier would lose the tail.
  archive_write_close(a);
  archive_write_free(a);
  buf.resize(used);
  return buf;
}

// With with_modules false the result is a well-formed archive that lacks modules.json, used to
// test an incomplete model.
std::vector<Entry> model_entries(const std::string& top, bool with_modules = true) {
  std::vector<Entry> out = {{top, Entry::Dir, ""}};
  for (const auto& f : carried_model_files()) {
    if (!with_modules && f.name == "modules.json") continue;
    out.push_back({top + "/" + std::string(f.name), Entry::File, as_string(f.bytes)});
  }
  return out;
}

TEST(EmbedderArchive, UnpacksSafelyAndRefusesTheRest) {
  // A hard link target is an archive path, so it loses its top folder just like the entry:
  // "t/a.txt" becomes "a.txt". A symlink target is relative to the link and stays as written.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* error;  // nullptr: success
    std::vector<std::pair<std::string, std::string>> files;  // expected path -> content
  } cases[] = {
      {"top folder dropped", {{"top", Entry::Dir, ""}, {"top/a.txt", Entry::File, "A"}, {"top/sub/b.txt", Entry::File, "B"}},
       nullptr, {{"a.txt", "A"}, {"sub/b.txt", "B"}}},
      {"single component kept", {{"lone.txt", Entry::File, "L"}}, nullptr, {{"lone.txt", "L"}}},
      {"leading dot is the top", {{"./x.txt", Entry::File, "X"}}, nullptr, {{"x.txt", "X"}}},
      {"links inside", {{"t/a.txt", Entry::File, "A"}, {"t/s", Entry::Symlink, "a.txt"}, {"t/h", Entry::Hardlink, "t/a.txt"}},
       nullptr, {{"s", "A"}, {"h", "A"}}},
      {"parent after the top", {{"t/../escape.txt", Entry::File, "E"}}, "tar entry t/../escape.txt", {}},
      {"deeper parent", {{"t/a/../../escape.txt", Entry::File, "E"}}, "tar entry", {}},
      {"absolute symlink", {{"t/s", Entry::Symlink, "/etc/passwd"}}, "tar entry t/s", {}},
      {"parent symlink", {{"t/s", Entry::Symlink, "../outside"}}, "tar entry t/s", {}},
      {"hard link out", {{"t/h", Entry::Hardlink, "t/../../etc/passwd"}}, "tar entry t/h", {}},
      {"fifo", {{"t/p", Entry::Fifo, ""}}, "tar entry t/p", {}},
      {"device", {{"t/d", Entry::CharDevice, ""}}, "tar entry t/d", {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // Unpacking goes one level below the TempDir so that an escape stays observable:
    // "t/../escape.txt" loses "t" and would land at escape.txt beside stage, where the checks
    // look.
    fs::path dest = tmp.path() / "stage";
    fs::create_directories(dest);
    Status st = extract_tarball_to(make_tar_gz(c.entries), dest);
    if (c.error) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput) << c.name;
      EXPECT_NE(st.error().text().find(c.error), std::string::npos) << c.name << ": " << st.error().text();
      EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt")) << c.name;
      EXPECT_FALSE(fs::exists(tmp.path() / "outside")) << c.name;
    } else {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().display();
      for (const auto& [p, content] : c.files) EXPECT_EQ(read_text(dest / p), content) << c.name << " " << p;
    }
  }
  Bytes garbage = {'n', 'o', 't', ' ', 'g', 'z'};
  Status st = extract_tarball_to(garbage, fs::temp_directory_path());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("tar ", 0), 0u) << st.error().text();
}

// -------------------------------------------------------- named models

TEST(EmbedderDownloaded, UnknownNamesListTheThreeKnownOnes) {
  // Names must match exactly, including case: "potion-base-8m" differs from a known name only in
  // its last letter and is still refused.
  for (const char* name : {"POTION-BASE-8M", "potion-base-8m", "Potion-Multilingual-128M", "", "minilm"}) {
    auto r = DownloadedEmbedder::fetch(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text(), "unknown embedder name \"" + std::string(name) +
                                    "\"; known: potion-base-8M, potion-base-32M, potion-multilingual-128M");
  }
}

TEST(EmbedderDownloaded, CompleteCacheFolderLoadsWithoutNetworkOrDigest) {
  TempDir tmp;
  ScopedEnv env("XDG_CACHE_HOME", tmp.path().string());
  fs::path dir = tmp.path() / "keldarium" / "models" / "potion-base-32M-v0.1.0";
  // The small carried model is stored under the 32M name. That is why dim() reports 512 while the
  // vectors that come back have 64 components.
  for (const auto& f : carried_model_files()) write_text(dir / std::string(f.name), as_string(f.bytes));
  DownloadSettings offline;  // no address, no digests: any download attempt would fail
  auto r = DownloadedEmbedder::fetch("potion-base-32M", offline);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->dim(), 512u) << "the dimension comes from the registry row";
  auto v = r->embed("hello");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value().size(), 64u);
  EXPECT_TRUE(cache_is_populated(dir));
  // One absent file is enough for the folder to count as unpopulated, so a partly filled cache is
  // not mistaken for a complete one.
  fs::remove(dir / "modules.json");
  EXPECT_FALSE(cache_is_populated(dir));
}

TEST(EmbedderDownloaded, NoPinnedDigestMeansNoDownload) {
  TempDir tmp;
  ScopedEnv env("XDG_CACHE_HOME", tmp.path().string());
  DownloadSettings s;
  s.base_url = "https://127.0.0.1:9";  // never contacted
  auto r = DownloadedEmbedder::fetch("potion-base-8M", s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(r.error().text().find("no pinned SHA-256 digest"), std::string::npos) << r.error().text();
  // The refusal comes before any cache folder is created, so a failed request leaves no trace on
  // disk.
  EXPECT_FALSE(fs::exists(tmp.path() / "keldarium"));
}

// A loopback HTTPS server (Python's http.server behind ssl) with a
// certificate signed by a certificate authority made for this test only.
class LoopbackHttps {
 public:
  // Creates the certificates, starts the server and waits for its port. Any step that fails leaves
  // port_ at 0, so ready() is false and the test is skipped rather than failed.
  explicit LoopbackHttps(const fs::path& dir) : root_(dir) {
    fs::path d = root_ / "tls";
    fs::create_directories(d);
    // Makes a self-signed authority, then a server key and a request signed by it. The
    // subjectAltName entry is needed because clients check an IP address against that field. The
    // && chain stops at the first failing command.
    std::string cmd = "cd '" + d.string() +
                      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                      "-subj '/CN=keldarium test CA' >/dev/null 2>&1"
                      " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                      "-subj '/CN=127.0.0.1' >/dev/null 2>&1"
                      " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
                      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                      "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    // The script binds port 0, so the system picks a free port, and reports it through a file that
    // is renamed into place once complete; the polling below never reads half a number. Paths
    // under /to-http/ redirect to plain HTTP, /huge/ sends 128 chunks of 64 KiB = 8 MiB, and other
    // requests need the expected User-Agent or get a 403.
    write_text(root_ / "server.py", R"PY(
import http.server, os, ssl, sys
root, port_file = sys.argv[1], sys.argv[2]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=os.path.join(root, "www"), **k)
    def log_message(self, *a):
        pass
    def do_GET(self):
        if self.path.startswith("/to-http/"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/ok/%s" % (self.server.server_port, self.path[len("/to-http/"):]))
            self.end_headers()
            return
        if self.path.startswith("/huge/"):
            self.send_response(200)
            self.send_header("Content-Length", str(8 << 20))
            self.end_headers()
            chunk = b"\0" * (1 << 16)
            try:
                for _ in range(128):
                    self.wfile.write(chunk)
            except OSError:
                pass
            return
        if self.headers.get("User-Agent") != "keldarium/0.9.1":
            self.send_error(403)
            return
        super().do_GET()
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(root, "tls", "server.pem"), os.path.join(root, "tls", "server.key"))
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(port_file + ".part", "w") as f:
    f.write(str(srv.server_port))
os.rename(port_file + ".part", port_file)
srv.serve_forever()
)PY");
    std::string script = (root_ / "server.py").string(), root = root_.string(), port = (root_ / "port").string();
    const char* argv[] = {"python3", script.c_str(), root.c_str(), port.c_str(), nullptr};
    // posix_spawnp returns an error number instead of setting errno, so anything but 0 is a
    // failure. pid_ is then reset, so that the destructor signals nobody.
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = 0;
      return;
    }
    // Waits at most 200 x 50 ms = 10 s, and ends as soon as the port file appears.
    for (int i = 0; i < 200 && !fs::exists(root_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(root_ / "port")) port_ = std::stoi(read_text(root_ / "port"));
  }
  // Waiting for the process after the signal avoids a zombie and ensures that the server is gone
  // before the caller's TempDir, declared earlier and so destroyed later, deletes the files it
  // serves.
  ~LoopbackHttps() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return port_ > 0; }
  // The scenario is the first path component, so one server can give a different answer to each
  // test case.
  std::string base(const std::string& scenario) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + scenario;
  }
  // Places an archive where `fetch` of potion-base-8M looks under a scenario.
  void serve(const std::string& scenario, const Bytes& archive) const {
    fs::path p = root_ / "www" / scenario / "releases" / "download" / "v0.1.0" / "potion-base-8M.tar.gz";
    write_text(p, std::string(archive.begin(), archive.end()));
  }
  std::string ca_file() const { return (root_ / "tls" / "ca.pem").string(); }

 private:
  fs::path root_;
  pid_t pid_ = 0;
  int port_ = 0;
};

std::string sha_hex(const Bytes& b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first, with lower-case digits: 0xA7 becomes "a7", and a
  // SHA-256 digest becomes 64 characters.
  for (uint8_t x : sha256(b)) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

TEST(EmbedderDownloaded, FetchesFromALoopbackHttpsServer) {
  TempDir server_root;
  LoopbackHttps server(server_root.path());
  if (!server.ready()) GTEST_SKIP() << "openssl or python3 missing: no loopback HTTPS server";

  Bytes good = make_tar_gz(model_entries("potion-base-8M"));
  Bytes no_modules = make_tar_gz(model_entries("potion-base-8M", false));
  std::vector<Entry> evil_entries = model_entries("potion-base-8M");
  // Appended after the complete model, so the refusal comes when valid files have already been
  // read. Without its top folder the path climbs two levels from the staging folder in models,
  // which is where the escape.txt check below looks.
  evil_entries.push_back({"potion-base-8M/../../escape.txt", Entry::File, "E"});
  Bytes evil = make_tar_gz(evil_entries);
  server.serve("ok", good);
  server.serve("partial", no_modules);
  server.serve("evil", evil);

  struct Case {
    const char* name;
    std::string scenario;
    std::string digest;
    uint64_t max_body = kMaxArchiveBytes;
    const char* error;  // nullptr: success; else the start of the text
    bool folder_left;   // whether the model folder exists afterwards
  } cases[] = {
      {"verified download", "ok", sha_hex(good), kMaxArchiveBytes, nullptr, true},
      {"digest mismatch", "ok", std::string(64, '0'), kMaxArchiveBytes,
       "model potion-base-8M: SHA-256 mismatch \u2014 expected 0000", false},
      {"missing modules.json", "partial", sha_hex(no_modules), kMaxArchiveBytes,
       "after extract, expected files missing in ", true},
      {"unsafe entry", "evil", sha_hex(evil), kMaxArchiveBytes, "tar entry potion-base-8M/../../escape.txt", false},
      {"redirect to plain HTTP", "to-http", sha_hex(good), kMaxArchiveBytes, "download https://", false},
      {"not found", "nowhere", sha_hex(good), kMaxArchiveBytes, "download https://", false},
      {"body over the cap", "huge", sha_hex(good), 1 << 20, "read body: body exceeds 1048576 bytes", false},
  };
  // The incomplete archive is the one failure that leaves the model folder behind: its digest
  // matches and it unpacks, and only then are the files found missing. The oversized body is 8 MiB
  // against a cap of 1 << 20 = 1048576 bytes.
  for (const auto& c : cases) {
    TempDir cache;
    ScopedEnv env("XDG_CACHE_HOME", cache.path().string());
    DownloadSettings s;
    s.base_url = server.base(c.scenario);
    // The server's certificate chains to the authority made for this run, which no system store
    // knows, so the client has to be given that authority.
    s.ca_file = server.ca_file();
    s.max_body_bytes = c.max_body;
    s.pinned_sha256 = {{"potion-base-8M", c.digest}};
    auto r = DownloadedEmbedder::fetch("potion-base-8M", s);
    fs::path models = cache.path() / "keldarium" / "models";
    fs::path dir = models / "potion-base-8M-v0.1.0";
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->dim(), 256u);
      EXPECT_TRUE(cache_is_populated(dir));
      EXPECT_EQ(r->embed("hello").value().size(), 64u);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << c.name;
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().text();
    }
    EXPECT_EQ(fs::exists(dir), c.folder_left) << c.name;
    // The staging folder carries the process id in its name and must be gone after success and
    // failure alike.
    EXPECT_FALSE(fs::exists(models / ("potion-base-8M-v0.1.0.tmp." + std::to_string(::getpid())))) << c.name;
    EXPECT_FALSE(fs::exists(cache.path() / "keldarium" / "escape.txt")) << c.name;
    // This selects the digest mismatch: the digest is checked before anything is written, so not
    // even the top cache folder may exist.
    if (c.scenario == "ok" && c.error) {
      EXPECT_FALSE(fs::exists(cache.path() / "keldarium")) << "nothing written";
    }
  }
}

}  // namespace
}  // namespace embedder_tests
}  // namespace keldarium::embedder
