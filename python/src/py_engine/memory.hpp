// The memory group of `Keldarium`, shared between its files: memory.cpp
// (recording, embedding, and the group's one method table), memory_links.cpp
// (record links), memory_recall.cpp (recall and its variants, feedback,
// learned weights) and memory_lifecycle.cpp (reading, listing, forgetting,
// correcting, decay, the provenance audit). Every method runs the same
// sequence: convert all arguments in signature order, check that the object
// is open, run its own checks (embedding, metadata, links), call the engine,
// convert the result; an engine error goes through `map_err`.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/record.hpp"
#include "py_engine/mod.hpp"

namespace keldarium::python::memory {

// The twelve recording parameters as the argument parser leaves them; the
// defaults are those the signatures show.
struct RecordingArgs {
  std::string text;
  std::string memory_type = "episodic";
  double importance = 0.5;
  double valence = 0.0;
  double half_life = 604800.0;
  PyObject* metadata = nullptr;  // a borrowed dict, or null for None
  std::optional<std::vector<float>> embedding;
  std::string namespace_ = "default";
  double certainty = 0.8;
  std::string domain = "general";
  std::string source = "user";
  std::optional<std::string> emotional_state;
};

// The embedding (the caller's, else `embed_text` of the text as given), then
// the metadata (None becomes an empty object): the two steps between the
// closed check and the engine call of every recording method. nullopt with
// the exception set.
std::optional<RecordInput> build_record_input(PyKeldarium* self, Keldarium& engine, RecordingArgs args);

// The query vector of a recall-like method: the caller's when given, else the
// text embedded, else ValueError `missing`. nullopt with the exception set.
// First embeds the received memories still waiting for the host's embedder
// (embed_received_if_due).
std::optional<std::vector<float>> resolve_query_vector(PyKeldarium* self, Keldarium& engine,
                                                       std::optional<std::vector<float>> vector,
                                                       const std::optional<std::string>& text, const char* missing);

// ---- methods, by file; each `k...Spec` describes the method beside it ----

using pylayer::MethodSpec;

// The calling convention of every method of the class.
using Method = PyObject*(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// memory.cpp
extern const MethodSpec kRecordSpec;
Method record;
extern const MethodSpec kRecordTextSpec;
Method record_text;
extern const MethodSpec kRecordBatchSpec;
Method record_batch;
extern const MethodSpec kEmbedSpec;
Method embed;
// memory_links.cpp
extern const MethodSpec kRecordWithLinksSpec;
Method record_with_links;
extern const MethodSpec kRecordWithLinksPartialSpec;
Method record_with_links_partial;
extern const MethodSpec kLinkSpec;
Method link;
extern const MethodSpec kUnlinkSpec;
Method unlink;
extern const MethodSpec kReifySupersedesLinksSpec;
Method reify_supersedes_links;
extern const MethodSpec kLinkedRecordsSpec;
Method linked_records;
// memory_recall.cpp
extern const MethodSpec kRecallSpec;
Method recall;
extern const MethodSpec kRecallTextSpec;
Method recall_text;
extern const MethodSpec kQuerySpec;
Method query;
extern const MethodSpec kRecallFeedbackSpec;
Method recall_feedback;
extern const MethodSpec kLearnedWeightsSpec;
Method learned_weights;
extern const MethodSpec kRecallWithResponseSpec;
Method recall_with_response;
extern const MethodSpec kRecallRefineSpec;
Method recall_refine;
extern const MethodSpec kRecallWithLinksSpec;
Method recall_with_links;
// memory_lifecycle.cpp
extern const MethodSpec kGetSpec;
Method get;
extern const MethodSpec kForgetSpec;
Method forget;
extern const MethodSpec kListMemoriesSpec;
Method list_memories;
extern const MethodSpec kListRecordsSpec;
Method list_records;
extern const MethodSpec kChainHeadSpec;
Method chain_head;
extern const MethodSpec kDecaySpec;
Method decay;
extern const MethodSpec kCorrectSpec;
Method correct;
extern const MethodSpec kHistorySpec;
Method history;
extern const MethodSpec kAuditLeakCandidatesSpec;
Method audit_leak_candidates;

}  // namespace keldarium::python::memory
