// Filling the built-in embedder's load cell. The folder lives in a directory
// that other users can write to, so it is created owner-only and an existing
// one is trusted only when it is a real folder of ours that nobody else may
// write to. Files already there are compared byte for byte with the carried
// ones and rewritten on any difference, which also repairs a truncated or
// tampered copy left by an earlier process.
//
// The folder is opened once and every file is written and read through that
// open folder, never again by its path: whoever owns a folder above it (the
// "keldarium" folder of a shared /tmp may be another user's) can move ours
// away and leave a link to any folder of ours in its place, and a path looked
// up after the check would follow that link, overwriting our files there and
// loading a model of theirs.
#include "embedder/bundled.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "embedder/resources.hpp"

namespace keldarium::embedder {

namespace {

// How long a folder of an ended process stays untouched before it is removed.
constexpr std::chrono::seconds kEndedFolderAge{600};

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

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

// Owns one file descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole content of the regular file `name` in the folder, or nullopt
// (with errno set) when it cannot be opened, is not a regular file or a read
// fails.
std::optional<std::string> read_in(int dir_fd, const char* name) {
  Fd f(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool same_content(int dir_fd, const char* name, ByteView bytes) {
  auto have = read_in(dir_fd, name);
  return have && have->size() == bytes.size() && std::memcmp(have->data(), bytes.data(), bytes.size()) == 0;
}

std::optional<std::string> write_file(int dir_fd, const std::filesystem::path& p, const char* name, ByteView bytes) {
  Fd f(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (f.fd < 0) return "create " + p.string() + ": " + os_error_text(errno);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write " + p.string() + ": " + os_error_text(errno);
    }
    off += static_cast<size_t>(n);
  }
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return "write " + p.string() + ": " + os_error_text(errno);
  return std::nullopt;
}

}  // namespace

std::variant<StaticModel, std::string> place_and_load_carried_model(const std::filesystem::path& dir,
                                                                   const std::function<void()>& after_check) {
  int err = 0;
  if (!make_dirs(dir, &err)) return "create temp dir " + dir.string() + ": " + os_error_text(err);
  const std::string refused =
      "temp dir " + dir.string() + " is not a folder owned by the current user and closed to others; refusing to use it";
  // O_NOFOLLOW: a link in the folder's place is refused, not followed.
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (folder.fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return refused;
    return "create temp dir " + dir.string() + ": " + os_error_text(errno);
  }
  struct stat st;
  if (::fstat(folder.fd, &st) != 0) return "create temp dir " + dir.string() + ": " + os_error_text(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused;
  if (after_check) after_check();
  for (const CarriedFile& f : carried_model_files()) {
    const std::string name(f.name);
    if (same_content(folder.fd, name.c_str(), f.bytes)) continue;
    if (auto failure = write_file(folder.fd, dir / name, name.c_str(), f.bytes)) return *failure;
  }
  std::string parts[3];
  const char* names[3] = {"tokenizer.json", "model.safetensors", "config.json"};
  for (int i = 0; i < 3; ++i) {
    auto content = read_in(folder.fd, names[i]);
    if (!content) return "load built-in model: cannot open " + (dir / names[i]).string();
    parts[i] = std::move(*content);
  }
  auto model = StaticModel::from_parts(parts[0], Bytes(parts[1].begin(), parts[1].end()), parts[2]);
  if (!model) return "load built-in model: " + model.error().text();
  return std::move(model).value();
}

void remove_folders_of_ended_processes(const std::filesystem::path& parent, std::chrono::seconds min_age) {
  constexpr std::string_view kPrefix = "potion-2M-";
  std::error_code ec;
  std::filesystem::directory_iterator it(parent, ec);
  if (ec) return;
  const pid_t self = ::getpid();
  const std::time_t now = std::time(nullptr);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    pid_t pid = 0;
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    auto [end, parse_error] = std::from_chars(first, last, pid);
    if (parse_error != std::errc() || end != last || pid <= 0 || pid == self) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (now - st.st_mtime < min_age.count()) continue;
    // EPERM: the process runs under another user.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    const std::filesystem::path aside = parent / (".ended-" + std::to_string(self) + "-" + name);
    if (::rename(it->path().c_str(), aside.c_str()) != 0) continue;
    std::filesystem::remove_all(aside, ec);
  }
}

BundledEmbedder::BundledEmbedder() : cell_(std::make_shared<Cell>()) {}

namespace {

std::filesystem::path temp_base() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string process_folder_name() { return "potion-2M-" + std::to_string(::getpid()); }

// The shared folder is a real folder of another user that we may not enter
// or write to: the first user of the machine made it owner-only, and no
// other user could place a model there.
bool closed_to_us(const std::filesystem::path& shared) {
  struct stat st;
  if (::lstat(shared.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid != ::geteuid() && ::access(shared.c_str(), W_OK | X_OK) != 0;
}

}  // namespace

std::filesystem::path BundledEmbedder::folder() { return temp_base() / "keldarium" / process_folder_name(); }

std::filesystem::path BundledEmbedder::own_folder() {
  return temp_base() / ("keldarium-" + std::to_string(::geteuid())) / process_folder_name();
}

const StaticModel* BundledEmbedder::load(std::string& failure) const {
  if (const StaticModel* m = cell_->loaded.load(std::memory_order_acquire)) return m;
  std::lock_guard<std::mutex> lock(cell_->mu);
  if (cell_->model) return &*cell_->model;
  std::filesystem::path dir = folder();
  if (closed_to_us(dir.parent_path())) dir = own_folder();
  remove_folders_of_ended_processes(dir.parent_path(), kEndedFolderAge);
  auto outcome = place_and_load_carried_model(dir);
  if (auto* m = std::get_if<StaticModel>(&outcome)) {
    cell_->model.emplace(std::move(*m));
    cell_->loaded.store(&*cell_->model, std::memory_order_release);
    return &*cell_->model;
  }
  failure = std::get<std::string>(std::move(outcome));
  return nullptr;
}

EmbedResult<std::vector<float>> BundledEmbedder::embed(const std::string& text) const {
  std::string failure;
  const StaticModel* m = load(failure);
  if (!m) return EmbedderError{std::move(failure)};
  return m->encode(text);
}

EmbedResult<std::vector<std::vector<float>>> BundledEmbedder::embed_batch(
    const std::vector<std::string>& texts) const {
  std::string failure;
  const StaticModel* m = load(failure);
  if (!m) return EmbedderError{std::move(failure)};
  return m->encode_batch(texts);
}

}  // namespace keldarium::embedder
