// Filling the built-in embedder's load cell. The folder lives in a directory
// that other users can write to, so it is created owner-only and an existing
// one is trusted only when it is a real folder of ours that nobody else may
// write to. Files already there are compared byte for byte with the carried
// ones and rewritten on any difference, which also repairs a truncated or
// tampered copy left by an earlier process.
#include "embedder/bundled.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "embedder/resources.hpp"

namespace keldarium::embedder {

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// mkdir -p with mode 0700 for every folder it creates.
bool make_dirs(const std::filesystem::path& dir, int* err) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      *err = errno;
      return false;
    }
  }
  return true;
}

bool same_content(const std::filesystem::path& p, ByteView bytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  if (std::filesystem::file_size(p, ec) != bytes.size() || ec) return false;
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 16);
  size_t off = 0;
  while (in && off < bytes.size()) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min(buf.size(), bytes.size() - off)));
    size_t got = static_cast<size_t>(in.gcount());
    if (got == 0 || std::memcmp(buf.data(), bytes.data() + off, got) != 0) return false;
    off += got;
  }
  return off == bytes.size();
}

std::optional<std::string> write_file(const std::filesystem::path& p, ByteView bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return "create " + p.string() + ": " + os_error(errno);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return "write " + p.string() + ": " + os_error(err);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return "write " + p.string() + ": " + os_error(errno);
  return std::nullopt;
}

}  // namespace

std::variant<StaticModel, std::string> place_and_load_carried_model(const std::filesystem::path& dir) {
  int err = 0;
  if (!make_dirs(dir, &err)) return "create temp dir " + dir.string() + ": " + os_error(err);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return "create temp dir " + dir.string() + ": " + os_error(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "temp dir " + dir.string() + " is not a folder owned by the current user and closed to others; refusing to use it";
  for (const CarriedFile& f : carried_model_files()) {
    std::filesystem::path p = dir / std::string(f.name);
    if (same_content(p, f.bytes)) continue;
    if (auto failure = write_file(p, f.bytes)) return *failure;
  }
  auto model = StaticModel::load(dir);
  if (!model) return "load built-in model: " + model.error().text();
  return std::move(model).value();
}

BundledEmbedder::BundledEmbedder() : cell_(std::make_shared<Cell>()) {}

std::filesystem::path BundledEmbedder::folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
  return base / "keldarium" / ("potion-2M-" + std::to_string(::getpid()));
}

const StaticModel* BundledEmbedder::load() const {
  std::call_once(cell_->once, [this] {
    auto outcome = place_and_load_carried_model(folder());
    if (auto* m = std::get_if<StaticModel>(&outcome)) cell_->model.emplace(std::move(*m));
    else cell_->failure = std::get<std::string>(std::move(outcome));
  });
  return cell_->model ? &*cell_->model : nullptr;
}

EmbedResult<std::vector<float>> BundledEmbedder::embed(const std::string& text) const {
  const StaticModel* m = load();
  if (!m) return EmbedderError{cell_->failure};
  return m->encode(text);
}

EmbedResult<std::vector<std::vector<float>>> BundledEmbedder::embed_batch(
    const std::vector<std::string>& texts) const {
  const StaticModel* m = load();
  if (!m) return EmbedderError{cell_->failure};
  return m->encode_batch(texts);
}

}  // namespace keldarium::embedder
