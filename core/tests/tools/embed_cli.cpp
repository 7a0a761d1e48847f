// Test helper for the conformance tests of the embedding runtime: reads a JSON
// list of texts on standard input and prints, as JSON on standard output,
// what the runtime makes of them.
//   embed_cli ids TOKENIZER_JSON   -> {"ids": [[...], ...]}   raw tokenizer ids
//   embed_cli embed MODEL_FOLDER   -> {"ids": [[...]], "vectors": [[...]]}
//                                     ids after the length limit and unknown removal
//   embed_cli bench MODEL_FOLDER   -> timings for bench/embedder_bench.py: the
//                                     built-in embedder's first call (files
//                                     written to a fresh folder, model loaded,
//                                     one text embedded), then texts/second for
//                                     single texts and for batches of 1,000
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "embedder/bundled.hpp"
#include "embedder/static_model.hpp"
#include "embedder/tokenizer.hpp"

using keldarium::embedder::BundledEmbedder;
using keldarium::embedder::StaticModel;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs `fn` over and over for at least a second; returns calls per second
// times `per_call` items.
template <typename Fn>
static double rate(Fn fn, double per_call) {
  size_t calls = 0;
  auto start = Clock::now();
  do {
    fn();
    ++calls;
  } while (seconds_since(start) < 1.0);
  return calls * per_call / seconds_since(start);
}

static int bench(const char* folder, const std::vector<std::string>& texts) {
  nlohmann::json out;
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kd-bench-XXXXXX").string();
    std::string dir = ::mkdtemp(tmpl.data());
    ::setenv("TMPDIR", dir.c_str(), 1);
    auto start = Clock::now();
    BundledEmbedder e;
    auto v = e.embed(texts.empty() ? std::string("hello") : texts[0]);
    out["builtin_first_call_ms"] = seconds_since(start) * 1e3;
    if (!v.ok()) {
      std::fprintf(stderr, "%s\n", v.error().display().c_str());
      return 1;
    }
    start = Clock::now();
    BundledEmbedder again;  // files already in place: content check and load only
    (void)again.embed("hello");
    out["builtin_first_call_warm_files_ms"] = seconds_since(start) * 1e3;
    std::filesystem::remove_all(dir);
  }
  auto start = Clock::now();
  auto model = StaticModel::load(folder);
  out["load_ms"] = seconds_since(start) * 1e3;
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().display().c_str());
    return 1;
  }
  size_t i = 0;
  volatile float sink = 0;
  out["single_texts_per_s"] = rate([&] { sink = sink + model->encode(texts[i++ % texts.size()])[0]; }, 1.0);
  std::vector<std::string> batch(texts.begin(), texts.begin() + std::min<size_t>(1000, texts.size()));
  out["batch_size"] = batch.size();
  out["batch_texts_per_s"] = rate([&] { sink = sink + model->encode_batch(batch)[0][0]; }, double(batch.size()));
  std::cout << out.dump() << "\n";
  return 0;
}
using keldarium::embedder::Tokenizer;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_cli ids TOKENIZER_JSON | embed MODEL_FOLDER  < texts.json\n");
    return 2;
  }
  std::string mode = argv[1];
  nlohmann::json texts = nlohmann::json::parse(std::cin, nullptr, false);
  if (texts.is_discarded() || !texts.is_array()) {
    std::fprintf(stderr, "standard input is not a JSON list of texts\n");
    return 2;
  }
  nlohmann::json out = nlohmann::json::object();
  if (mode == "ids") {
    std::ifstream in(argv[2], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto tok = Tokenizer::from_json(text);
    if (!tok) {
      std::fprintf(stderr, "%s\n", tok.error().display().c_str());
      return 1;
    }
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& t : texts) ids.push_back(tok->encode(t.get<std::string>()));
    out["ids"] = std::move(ids);
  } else if (mode == "embed") {
    auto model = StaticModel::load(argv[2]);
    if (!model) {
      std::fprintf(stderr, "%s\n", model.error().display().c_str());
      return 1;
    }
    nlohmann::json ids = nlohmann::json::array(), vectors = nlohmann::json::array();
    for (const auto& t : texts) {
      std::string s = t.get<std::string>();
      ids.push_back(model->token_ids(s));
      vectors.push_back(model->encode(s));
    }
    out["ids"] = std::move(ids);
    out["vectors"] = std::move(vectors);
  } else if (mode == "bench") {
    std::vector<std::string> list;
    for (const auto& t : texts) list.push_back(t.get<std::string>());
    if (list.empty()) list.push_back("hello");
    return bench(argv[2], list);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::cout << out.dump() << "\n";
  return 0;
}
