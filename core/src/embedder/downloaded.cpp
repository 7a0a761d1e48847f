// Fetching named models: registry, cache layout, the HTTPS download with
// libcurl (HTTPS only, redirects included; the body is capped), the digest
// check, and unpacking with libarchive. Every failure of `fetch` is
// InvalidInput. Nothing is written before the digest matches, and the
// extraction never writes outside its folder: paths with ".." or a root,
// links pointing outside, and device, FIFO or other special entries all stop
// it.
#include "embedder/downloaded.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/diag.hpp"
#include "base/digest.hpp"
#include "base/hex.hpp"

#ifndef KELDARIUM_MODEL_BASE_URL
#define KELDARIUM_MODEL_BASE_URL ""
#endif
#ifndef KELDARIUM_SHA256_POTION_BASE_8M
#define KELDARIUM_SHA256_POTION_BASE_8M ""
#endif
#ifndef KELDARIUM_SHA256_POTION_BASE_32M
#define KELDARIUM_SHA256_POTION_BASE_32M ""
#endif
#ifndef KELDARIUM_SHA256_POTION_MULTILINGUAL_128M
#define KELDARIUM_SHA256_POTION_MULTILINGUAL_128M ""
#endif

namespace keldarium::embedder {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "keldarium::embedder::download";
constexpr const char* kUserAgent = "keldarium/0.9.1";
// Upper bound, 64 MiB, on the memory https_get sets aside before the first byte arrives. With a
// smaller max_body_bytes the reservation shrinks to that limit, and a larger body still grows the
// buffer as it comes in.
constexpr size_t kReserveBytes = 64u << 20;
// cache_is_populated wants all four of these at the top of the model folder. An archive that lacks
// one, or holds it deeper than one folder down, unpacks without error and then fails the last
// check in fetch.
constexpr const char* kModelFiles[] = {"model.safetensors", "tokenizer.json", "config.json", "modules.json"};

// The release tag is part of the cache folder's name, so "potion-base-8M" lives in
// "potion-base-8M-v0.1.0" and a changed tag leads to a new folder and a new download. A new row
// also needs a digest entry under the same name in from_build and a place in the list of known
// names in fetch's error text.
constexpr RegisteredModel kRegistry[] = {
    {"potion-base-8M", "v0.1.0", "potion-base-8M.tar.gz", 256},
    {"potion-base-32M", "v0.1.0", "potion-base-32M.tar.gz", 512},
    {"potion-multilingual-128M", "v0.2.0", "potion-multilingual-128M.tar.gz", 256},
};

KeldariumError invalid(std::string text) { return KeldariumError::invalid_input(std::move(text)); }

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Accepts lower-case digits only, because fetch compares digests as plain strings: an upper-case
// digest is turned down here, before the download, and not reported as a mismatch after it.
bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The error_code overload does not throw, and a path that does not exist is no error, so this can
// run before a staging folder exists as well as on failure paths where another error is already
// being returned.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// ------------------------------------------------------------------- HTTPS

struct Body {
  Bytes bytes;
  uint64_t limit;
  bool over_limit = false;
};

// libcurl calls this for each piece of the body. The size is tested before the piece is stored, so
// the buffer stays within the limit; with a limit of 100 and 90 bytes held, a piece of 10 is kept
// and one of 11 stops the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  if (body->bytes.size() + n > body->limit) {
    body->over_limit = true;
    return 0;  // makes libcurl stop with a write error
  }
  body->bytes.insert(body->bytes.end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + n);
  return n;
}

// Fetches the whole body into memory. The error texts tell two stages apart: "download ..." for a
// request that failed before a 2xx answer, and "read body: ..." for a transfer that broke off
// after one.
Result<Bytes> https_get(const std::string& url, const DownloadSettings& settings) {
  static std::once_flag global_init;
  // The global set-up has to happen once, before any handle is made; call_once makes simultaneous
  // first downloads wait for it.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return invalid("download " + url + ": cannot start the HTTP client");
  Body body{{}, settings.max_body_bytes};
  body.bytes.reserve(std::min<uint64_t>(kReserveBytes, settings.max_body_bytes));
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // The first request and every redirect must stay on HTTPS.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Turns a status of 400 or above into an error. Without it the server's error page would come
  // back as a successful body and surface later as a digest mismatch.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a host program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Together with the next option this gives up after 120 seconds below one byte per second. There
  // is no limit on the total time, so a large model on a slow line can still finish.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when no response arrived, for example on a failed connection, and must be read before
  // the handle is cleaned up.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) return std::move(body.bytes);
  std::string text = err[0] ? err : curl_easy_strerror(rc);
  // Tested before the general case: the callback's refusal reaches this point as
  // CURLE_WRITE_ERROR, usually with status 200, and would otherwise be reported without the limit
  // that caused it.
  if (body.over_limit)
    return invalid("read body: body exceeds " + std::to_string(settings.max_body_bytes) + " bytes");
  // A failure after a successful status line is a failure reading the body.
  bool body_failure = status >= 200 && status < 300 &&
                      (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT ||
                       rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_WRITE_ERROR);
  if (body_failure) return invalid("read body: " + text);
  return invalid("download " + url + ": " + text);
}

// -------------------------------------------------------------- unpacking

struct SplitPath {
  std::vector<std::string> parts;
  bool rooted = false;
};

// Components as a path library sees them: a leading "/" is a root
// component, a leading "." is kept, later "." and empty segments vanish.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  size_t i = 0;
  bool first = true;
  // Runs up to and including the end of the path so that the last segment is taken too. "./a//b/"
  // gives ".", "a", "b", while "/./a" gives "/" and "a", since a "." after the root is not
  // leading.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (!seg.empty() && (seg != "." || (first && out.empty()))) out.emplace_back(seg);
    if (!seg.empty() || j != i) first = false;
    i = j + 1;
  }
  return out;
}

// The entry path without the archive's top folder, or nullopt to skip.
std::optional<std::vector<std::string>> strip_top(std::string_view path) {
  std::vector<std::string> parts = components(path);
  // A path of one component has no top folder and is kept: "top/config.json" becomes
  // "config.json", and a bare "config.json" stays as it is.
  if (parts.size() >= 2) parts.erase(parts.begin());
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Refuses every "..", even one that would end up inside the folder again, such as "a/../b", so no
// path has to be resolved to decide.
bool unsafe(const std::vector<std::string>& parts) {
  for (const auto& p : parts)
    if (p == ".." || p == "/") return true;
  return false;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

KeldariumError refuse(std::string_view path, std::string_view why) {
  return invalid("tar entry " + std::string(path) + ": " + std::string(why) + "; refusing to unpack outside the folder");
}

// Writes the data of the entry whose header was read last. The old name is unlinked first, so a
// repeated entry replaces the file instead of writing through a link or into a file that shares
// its data under another name.
Status write_entry_data(struct archive* a, const fs::path& target, mode_t mode) {
  ::unlink(target.c_str());
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return invalid("tar unpack " + target.string() + ": " + os_error(errno));
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Warnings lie at or above ARCHIVE_WARN and the data is still used; only the more serious
    // codes below it end the unpacking.
    if (r < ARCHIVE_WARN) {
      std::string text = archive_error_string(a) ? archive_error_string(a) : "read error";
      ::close(fd);
      return invalid("tar unpack " + target.string() + ": " + text);
    }
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < size) {
      // Each block carries its own offset, so the gaps of a sparse file are left as holes. After a
      // short write the rest follows on: if 6000 bytes of a block at offset 4096 were taken, the
      // next write starts at 10096.
      ssize_t n = ::pwrite(fd, p + done, size - done, static_cast<off_t>(offset + static_cast<la_int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before the close, which may overwrite errno.
        int e = errno;
        ::close(fd);
        return invalid("tar unpack " + target.string() + ": " + os_error(e));
      }
      done += static_cast<size_t>(n);
    }
  }
  // A delayed write error can show up as late as the close, so its result decides whether the file
  // counts as written.
  if (::close(fd) != 0) return invalid("tar unpack " + target.string() + ": " + os_error(errno));
  return {};
}

}  // namespace

std::span<const RegisteredModel> model_registry() { return kRegistry; }

// Sets the address and the digests; the remaining settings keep their defaults. fetch looks
// digests up by name, so the names here must equal those in the registry.
DownloadSettings DownloadSettings::from_build() {
  DownloadSettings s;
  s.base_url = KELDARIUM_MODEL_BASE_URL;
  s.pinned_sha256 = {{"potion-base-8M", KELDARIUM_SHA256_POTION_BASE_8M},
                     {"potion-base-32M", KELDARIUM_SHA256_POTION_BASE_32M},
                     {"potion-multilingual-128M", KELDARIUM_SHA256_POTION_MULTILINGUAL_128M}};
  return s;
}

// An empty variable counts as unset and the next source is tried. XDG_CACHE_HOME is used as it
// stands, whereas a home folder gets ".cache" added.
std::optional<fs::path> user_cache_dir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".cache";
  if (struct passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir) / ".cache";
  return std::nullopt;
}

// Looks at presence alone, not at content. The error_code overload makes a missing or unreadable
// path count as absent instead of throwing.
bool cache_is_populated(const fs::path& folder) {
  for (const char* f : kModelFiles) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / f, ec)) return false;
  }
  return true;
}

// Unpacks entry by entry and stops at the first error, leaving what was already written; fetch
// therefore gives it a staging folder that it can throw away. The archive is read straight from
// `bytes`, which must stay alive throughout.
Status extract_tarball_to(ByteView bytes, const fs::path& folder) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return invalid(std::string("tar open: ") + (archive_error_string(a.get()) ? archive_error_string(a.get()) : "?"));
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN)
      return invalid(std::string("tar entry: ") + (archive_error_string(a.get()) ? archive_error_string(a.get()) : "?"));
    const mode_t type = archive_entry_filetype(entry);
    // Folder entries are skipped because each file creates its own parents. Empty folders and the
    // archive's folder permissions are thus not reproduced.
    if (type == AE_IFDIR) continue;
    const char* raw_path = archive_entry_pathname(entry);
    if (!raw_path) return invalid("tar path: entry path is not readable");
    auto rel = strip_top(raw_path);
    if (!rel) continue;
    if (unsafe(*rel)) return refuse(raw_path, "path leaves the folder");
    const char* hardlink = archive_entry_hardlink(entry);
    if (type != AE_IFREG && type != AE_IFLNK && !hardlink)
      return refuse(raw_path, "only files, folders and links can be unpacked");

    fs::path target = folder / join(*rel);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);  // a failure shows in the write below
    if (hardlink) {
      // The link target is another entry's archive path; it loses its top
      // folder the same way.
      auto to = strip_top(hardlink);
      if (!to || unsafe(*to)) return refuse(raw_path, "link target leaves the folder");
      // The source must have been unpacked by an earlier entry; a link that comes before its file
      // fails here.
      fs::path source = folder / join(*to);
      ::unlink(target.c_str());
      if (::link(source.c_str(), target.c_str()) != 0)
        return invalid("tar unpack " + target.string() + ": " + os_error(errno));
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      if (!to) return refuse(raw_path, "link has no target");
      // The top folder is not stripped, as a symbolic link's target is relative to the link itself
      // and is stored as written. An absolute target yields a "/" component and is refused.
      std::vector<std::string> parts = components(to);
      if (parts.empty() || unsafe(parts)) return refuse(raw_path, "link target leaves the folder");
      ::unlink(target.c_str());
      if (::symlink(to, target.c_str()) != 0)
        return invalid("tar unpack " + target.string() + ": " + os_error(errno));
    } else {
      // Of the archived permissions just the execute bits matter: 0640 becomes 0644 and 0700
      // becomes 0755, each further reduced by the umask.
      mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
      KD_TRY_STATUS(write_entry_data(a.get(), target, mode));
    }
  }
  return {};
}

Result<DownloadedEmbedder> DownloadedEmbedder::fetch(std::string_view name) {
  return fetch(name, DownloadSettings::from_build());
}

// Returns a loaded model, downloading it first if the cache folder is not complete. A complete
// folder needs neither digest nor address, which is what lets files placed by hand work in a build
// that has none.
Result<DownloadedEmbedder> DownloadedEmbedder::fetch(std::string_view name, const DownloadSettings& settings) {
  const RegisteredModel* row = nullptr;
  for (const auto& r : kRegistry)
    if (r.name == name) row = &r;
  if (!row)
    return invalid("unknown embedder name " + debug_quote(std::string(name)) +
                   "; known: potion-base-8M, potion-base-32M, potion-multilingual-128M");
  auto cache = user_cache_dir();
  if (!cache) return invalid("could not resolve user cache dir; set XDG_CACHE_HOME or HOME");
  const std::string folder_name = std::string(row->name) + "-" + std::string(row->release_tag);
  const fs::path model_dir = *cache / "keldarium" / "models" / folder_name;

  if (!cache_is_populated(model_dir)) {
    std::string pinned;
    for (const auto& [n, d] : settings.pinned_sha256)
      if (n == row->name) pinned = d;
    // A name without an entry in the settings leaves `pinned` empty and ends here too, before any
    // request is made.
    if (!is_sha256_hex(pinned))
      return invalid("model " + std::string(row->name) +
                     ": this build has no pinned SHA-256 digest for it, so it cannot be downloaded and verified; "
                     "place the model files in " + model_dir.string() +
                     " or use set_embedder() with your own implementation");
    std::string base = settings.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty())
      return invalid("model " + std::string(row->name) +
                     ": this build has no model download address; place the model files in " + model_dir.string() +
                     " or use set_embedder() with your own implementation");
    const std::string url =
        base + "/releases/download/" + std::string(row->release_tag) + "/" + std::string(row->archive);
    KD_INFO(kTarget, "downloading model artifact", {"name", std::string(row->name)}, {"url", url},
            {"sha256", pinned});

    KD_TRY(Bytes body, https_get(url, settings));
    const std::string got = hex_encode(sha256(body));
    // Compared over the whole archive before libarchive sees a byte of it.
    if (got != pinned)
      return invalid("model " + std::string(row->name) + ": SHA-256 mismatch \u2014 expected " + pinned + ", got " +
                     got +
                     ". Refusing to load (corrupted download or upstream tampering). Try again or fall back to "
                     "set_embedder() with your own implementation.");

    const fs::path models = model_dir.parent_path();
    if (models.empty()) return invalid("cache dir has no parent");
    std::error_code ec;
    fs::create_directories(models, ec);
    if (ec) return invalid("mkdir " + models.string() + ": " + os_error(ec.value()));
    // Placed beside the final folder so that the rename stays within one file system. The process
    // id keeps processes apart, and a leftover under the same id from an earlier run is removed
    // first.
    const fs::path staging = models / (folder_name + ".tmp." + std::to_string(::getpid()));
    remove_quietly(staging);
    if (::mkdir(staging.c_str(), 0777) != 0) return invalid("mkdir tmp " + staging.string() + ": " + os_error(errno));
    if (Status st = extract_tarball_to(body, staging); !st.ok()) {
      remove_quietly(staging);
      return std::move(st).error();
    }
    // Checked again because another process may have filled the folder during the download. If the
    // folder exists with just some of the files, the rename onto it fails and is reported; nothing
    // is merged.
    if (!cache_is_populated(model_dir)) {
      if (::rename(staging.c_str(), model_dir.c_str()) != 0)
        return invalid("rename " + staging.string() + " -> " + model_dir.string() + ": " + os_error(errno));
    } else {
      remove_quietly(staging);  // another process finished first
    }
    if (!cache_is_populated(model_dir)) return invalid("after extract, expected files missing in " + model_dir.string());
    KD_INFO(kTarget, "model ready", {"name", std::string(row->name)}, {"cache_dir", model_dir.string()});
  }

  auto model = StaticModel::load(model_dir);
  if (!model) return invalid("load static model from " + model_dir.string() + ": " + model.error().text());
  // The dimension comes from the registry row, not from the loaded model, so the two must agree.
  return DownloadedEmbedder(std::make_shared<const StaticModel>(std::move(model).value()), row->dim);
}

EmbedResult<std::vector<float>> DownloadedEmbedder::embed(const std::string& text) const {
  // The model was loaded in fetch, so embedding needs no loading step or lock, unlike the built-in
  // embedder.
  return model_->encode(text);
}

EmbedResult<std::vector<std::vector<float>>> DownloadedEmbedder::embed_batch(
    const std::vector<std::string>& texts) const {
  return model_->encode_batch(texts);
}

}  // namespace keldarium::embedder
