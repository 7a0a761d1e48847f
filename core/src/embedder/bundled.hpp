// The built-in embedder: the carried 64-dimension static model, written out
// to an owner-only folder of the system temporary directory and loaded from
// there on the first embedding call (never at attachment, so opening an
// engine writes nothing). The loaded model is kept for the embedder's life
// and shared by its copies. A failed load is not kept: the next call tries
// again, so that an engine whose first call met a full disk or a folder it
// could not use embeds once the cause is gone, without being opened again.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "embedder/embedder.hpp"
#include "embedder/static_model.hpp"

namespace keldarium::embedder {

inline constexpr size_t kBundledDim = 64;

class BundledEmbedder final : public Embedder {
 public:
  BundledEmbedder();

  EmbedResult<std::vector<float>> embed(const std::string& text) const override;
  EmbedResult<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts) const override;
  size_t dim() const override { return kBundledDim; }

  // The folder the model is written to: TMPDIR (else /tmp), then
  // "keldarium", then "potion-2M-" and the process id.
  static std::filesystem::path folder();
  // Where it goes instead when the shared "keldarium" folder is another
  // user's and closed to this one (whoever embedded first on the machine
  // made it owner-only): "keldarium-" and the user id in its place.
  static std::filesystem::path own_folder();

 private:
  struct Cell {
    // Held by the call that loads; concurrent calls wait for it.
    std::mutex mu;
    std::optional<StaticModel> model;
    // Set once `model` is, so that calls after the load take no lock.
    std::atomic<const StaticModel*> loaded{nullptr};
  };
  // The loaded model, or nullptr with `failure` set to the load's failure.
  const StaticModel* load(std::string& failure) const;
  std::shared_ptr<Cell> cell_;
};

// Writes the carried files into `dir` (creating it owner-only, refusing a
// folder another user owns or may write to, rewriting a file only when its
// content differs) and loads the model from there. Errors are the failure
// texts the built-in embedder reports. The folder is checked once it is
// open, and its files are written and read through that open folder only;
// `after_check`, when given, runs right after the check (tests use it to move
// the folder away as another user could).
std::variant<StaticModel, std::string> place_and_load_carried_model(const std::filesystem::path& dir,
                                                                   const std::function<void()>& after_check = {});

// Each process leaves its folder behind when it ends (8 MB), and nothing else
// would ever remove it: a short-lived process run again and again would fill
// the temporary directory. Removes, from `parent`, the built-in model folders
// of processes that have ended: folders of ours (not links) named
// "potion-2M-" and a process id that is neither this process's nor a running
// one's, left unchanged for at least `min_age` (a process in another process
// namespace may be filling one it just made). A folder is first moved aside
// under a name of its own, so a process that takes the same id afterwards
// makes a fresh one. Nothing is reported: what cannot be removed stays.
void remove_folders_of_ended_processes(const std::filesystem::path& parent, std::chrono::seconds min_age);

}  // namespace keldarium::embedder
