// Downloadable embedders: three named static models of an outside party,
// fetched once as a gzip tar archive over HTTPS into the user's cache folder,
// verified against a pinned SHA-256 digest before anything touches the disk,
// unpacked into a staging folder and moved into place. A complete cached
// folder is loaded as it is, with no network access and no digest check.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "embedder/embedder.hpp"
#include "embedder/static_model.hpp"

namespace keldarium::embedder {

struct RegisteredModel {
  std::string_view name;
  std::string_view release_tag;
  std::string_view archive;
  size_t dim;
};

// The three models that can be selected by name (matched case-sensitively).
std::span<const RegisteredModel> model_registry();

// Largest archive body accepted; a longer body stops the download with an
// error, so a hostile server cannot make the process hold unbounded memory.
inline constexpr uint64_t kMaxArchiveBytes = 2ull << 30;

// Where and how `fetch` downloads. The defaults come from the build settings;
// tests point them at a loopback server with their own certificate authority.
struct DownloadSettings {
  std::string base_url;  // "https://host/owner/repo", no trailing slash needed
  // Pinned digest per registry name (64 lowercase hex characters); a name
  // without one cannot be downloaded.
  std::vector<std::pair<std::string, std::string>> pinned_sha256;
  std::string ca_file;  // PEM bundle to trust instead of the system's, if set
  uint64_t max_body_bytes = kMaxArchiveBytes;
  static DownloadSettings from_build();
};

class DownloadedEmbedder final : public Embedder {
 public:
  static Result<DownloadedEmbedder> fetch(std::string_view name);
  static Result<DownloadedEmbedder> fetch(std::string_view name, const DownloadSettings& settings);

  EmbedResult<std::vector<float>> embed(const std::string& text) const override;
  EmbedResult<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts) const override;
  size_t dim() const override { return dim_; }

 private:
  DownloadedEmbedder(std::shared_ptr<const StaticModel> model, size_t dim) : model_(std::move(model)), dim_(dim) {}
  std::shared_ptr<const StaticModel> model_;
  size_t dim_;
};

// True when the four model files exist in the folder as regular files
// (symbolic links followed).
bool cache_is_populated(const std::filesystem::path& folder);

// Unpacks a gzip-compressed tar archive held in memory into `folder`: the
// first path component of each entry is dropped; regular files, and links
// whose targets stay inside, are written; unsafe paths and special entries
// stop the extraction with InvalidInput.
Status extract_tarball_to(ByteView archive, const std::filesystem::path& folder);

// The user's cache folder: XDG_CACHE_HOME, else .cache under the home folder.
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace keldarium::embedder
