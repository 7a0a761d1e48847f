// Record links from Python: recording a memory together with links to
// existing memories (strict, or with one outcome per link), adding and
// removing single links, turning metadata "supersedes" entries into links,
// and listing a memory's links. A link description is a dict with
// "target_rid" and "link_type"; the type text is parsed leniently, so an
// unknown name is a custom type and never an error.
#include <string>
#include <utility>

#include "engine/links.hpp"
#include "engine/record_links.hpp"
#include "py_engine/memory.hpp"
#include "py_records.hpp"

namespace keldarium::python::memory {

using pylayer::ArgKind;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;
using pylayer::Ref;

namespace {

// One str value of a link dict; an absent key raises ValueError `missing`,
// a value that is not a str is named by its place: "links[1]: link_type: ".
bool link_field(PyObject* dict, Py_ssize_t index, const char* key, const char* missing, std::string& out) {
  // Ref takes over the new reference, so the key object is released on each way out. A null here
  // means Python could not build the string and has already set the exception.
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return false;
  // This lookup returns null both for an absent key and for a lookup that failed with an
  // exception, and the reference it returns is borrowed from the dict.
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  if (value == nullptr) {
    // The ValueError is set just when no exception is pending. Without that check, an error raised
    // by the lookup itself would be replaced by the "must have" message.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, missing);
    return false;
  }
  // The dict owns the value, so a reference of our own keeps it alive until the conversion is
  // over, even if the dict lets go of it meanwhile.
  Ref hold = Ref::borrow(value);
  if (pylayer::convert(ArgKind::Str, value, out)) return true;
  // The index counts from zero, so a bad value in the second dict is reported under links[1]. The
  // prefix goes onto the conversion's own error, which stays as the rest of the message.
  pylayer::prefix_conversion_error("links[" + std::to_string(index) + "]: " + key + ": ");
  return false;
}

// The link dicts (a tuple snapshot from the argument parser) as links, in order.
std::optional<std::vector<RecordLink>> parse_links(PyObject* links) {
  // An empty tuple comes back as an empty vector, which is a success. nullopt means that a Python
  // exception is set.
  std::vector<RecordLink> out;
  // The GET_SIZE and GET_ITEM macros do not check the object's type, so the caller must pass a
  // real tuple.
  const Py_ssize_t n = PyTuple_GET_SIZE(links);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* dict = PyTuple_GET_ITEM(links, i);
    std::string target_rid;
    std::string link_type;
    // The || settles the order of complaints: a dict lacking both keys is reported for target_rid.
    // The first bad link ends the parse, and the links collected so far are dropped.
    if (!link_field(dict, i, "target_rid", "each link must have a 'target_rid' key", target_rid) ||
        !link_field(dict, i, "link_type", "each link must have a 'link_type' key", link_type)) {
      return std::nullopt;
    }
    out.push_back(RecordLink{std::move(target_rid), LinkType::from_str_lenient(link_type)});
  }
  return out;
}

// Shared by the strict and the partial method, so a change here changes both signatures. The order
// is the positional order in Python and must match the output arguments of parse_args in
// prepare_record_with_links.
constexpr ParamSpec kRecordWithLinksParams[] = {
    param("text", ArgKind::Str),
    param("links", ArgKind::DictSeq),
    param("memory_type", ArgKind::Str).defaults_to("\"episodic\""),
    param("importance", ArgKind::F64).defaults_to("0.5"),
    param("valence", ArgKind::F64).defaults_to("0.0"),
    param("half_life", ArgKind::F64).defaults_to("604800.0"),
    param("metadata", ArgKind::Dict).optional(),
    param("embedding", ArgKind::FloatSeq).optional(),
    param("namespace", ArgKind::Str).defaults_to("\"default\""),
    param("certainty", ArgKind::F64).defaults_to("0.8"),
    param("domain", ArgKind::Str).defaults_to("\"general\""),
    param("source", ArgKind::Str).defaults_to("\"user\""),
    param("emotional_state", ArgKind::Str).optional(),
};

// Conversion, closed check, embedding, metadata, links: everything a
// record-with-links call does before the engine. False with the exception set.
bool prepare_record_with_links(const MethodSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, Keldarium*& engine, RecordInput& input,
                               std::vector<RecordLink>& links) {
  PyKeldarium* obj = engine_object(self);
  RecordingArgs a;
  Ref link_dicts;
  // Outputs are matched to kRecordWithLinksParams by position, which is why link_dicts stands
  // second, between text and memory_type, although it is not part of RecordingArgs.
  if (!pylayer::parse_args(spec, args, nargs, kwnames, a.text, link_dicts, a.memory_type, a.importance, a.valence,
                           a.half_life, a.metadata, a.embedding, a.namespace_, a.certainty, a.domain, a.source,
                           a.emotional_state)) {
    return false;
  }
  // The engine is asked for after the arguments are parsed, so a call with a wrong argument type
  // gets that error first.
  engine = require_engine(obj);
  if (engine == nullptr) return false;
  // The record is built before the links are read. If both the metadata and a link dict are bad,
  // the caller sees the metadata error. The arguments are moved away here and must not be read
  // afterwards; link_dicts is separate and stays usable.
  auto built = build_record_input(obj, *engine, std::move(a));
  if (!built) return false;
  // links has no default, so a successful parse has filled link_dicts.
  auto parsed = parse_links(link_dicts.get());
  if (!parsed) return false;
  // The record and the links are handed out together once both are ready, so a failed call leaves
  // the caller's input and links as they were. The engine pointer, by contrast, is already set by
  // then.
  input = std::move(*built);
  links = std::move(*parsed);
  return true;
}

// Shared by link and unlink, so the same three arguments that made a link also name it for
// deletion.
constexpr ParamSpec kLinkParams[] = {
    param("source_rid", ArgKind::Str),
    param("target_rid", ArgKind::Str),
    param("link_type", ArgKind::Str),
};

// The "both" default is written here as text and again as the starting value of direction in
// linked_records; the two must be changed together.
constexpr ParamSpec kLinkedRecordsParams[] = {
    param("rid", ArgKind::Str),
    param("direction", ArgKind::Str).defaults_to("\"both\""),
    param("link_type", ArgKind::Str).optional(),
};

}  // namespace

constexpr MethodSpec kRecordWithLinksSpec{
    "record_with_links", Receiver::Self, kRecordWithLinksParams,
    "Record one memory and link it to existing memories. `links` is a list of dicts with \"target_rid\" and "
    "\"link_type\"; returns the new id. A link the engine refuses raises."};

// Preparation runs to its end before the engine is called, so a malformed link dict raises while
// nothing has been recorded yet.
PyObject* record_with_links(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The access object lives until the function returns, so it covers the preparation, the engine
  // call and the building of the result.
  Access access = Access::shared(engine_object(self)->access);
  if (!access) return nullptr;
  Keldarium* engine = nullptr;
  RecordInput input;
  std::vector<RecordLink> links;
  if (!prepare_record_with_links(kRecordWithLinksSpec, self, args, nargs, kwnames, engine, input, links)) {
    return nullptr;
  }
  // The full ::keldarium:: path selects the engine function; the wrapper in this namespace has the
  // same name.
  Result<std::string> rid = ::keldarium::record_with_links(*engine, input, links);
  if (!rid.ok()) return map_err(rid.error());
  return new_str(rid.value());
}

constexpr MethodSpec kRecordWithLinksPartialSpec{
    "record_with_links_partial", Receiver::Self, kRecordWithLinksParams,
    "Record one memory, then try each link on its own. Returns (id, outcomes): one dict per link with "
    "\"result\" (\"inserted\", \"already_exists\" or \"failed\"), \"target_rid\", \"link_type\" and, for a "
    "failed link, \"error\". Link failures never raise."};

// Takes the same path as record_with_links up to the engine call. The tolerance for bad links
// starts there: a link dict without a key, or with a value that is not a str, still raises and
// nothing is recorded.
PyObject* record_with_links_partial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Access access = Access::shared(engine_object(self)->access);
  if (!access) return nullptr;
  Keldarium* engine = nullptr;
  RecordInput input;
  std::vector<RecordLink> links;
  if (!prepare_record_with_links(kRecordWithLinksPartialSpec, self, args, nargs, kwnames, engine, input, links)) {
    return nullptr;
  }
  auto recorded = ::keldarium::record_with_links_partial(*engine, input, links);
  // An error here concerns the call as a whole and raises. What went wrong with a single link
  // arrives as data in the second member of the pair.
  if (!recorded.ok()) return map_err(recorded.error());
  Ref rid = Ref::steal(new_str(recorded->first));
  if (!rid) return nullptr;
  Ref outcomes = Ref::steal(new_dict_list(recorded->second, link_result_to_dict));
  if (!outcomes) return nullptr;
  // PyTuple_Pack takes its own references, so the two Refs still release theirs on return. If it
  // fails it returns null with the exception set, which is passed on as it is.
  return PyTuple_Pack(2, rid.get(), outcomes.get());
}

constexpr MethodSpec kLinkSpec{"link", Receiver::Self, kLinkParams,
                               "Link two existing memories; returns a link id. The memories are not looked up."};

PyObject* link(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string source_rid, target_rid, link_type;
  if (!pylayer::parse_args(kLinkSpec, args, nargs, kwnames, source_rid, target_rid, link_type)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  // The source is not part of RecordLink and travels as a separate argument. The type text goes
  // through the same parser as in parse_links, so a given name means the same type in both places.
  const RecordLink record_link{std::move(target_rid), LinkType::from_str_lenient(link_type)};
  Result<std::string> link_id = ::keldarium::link(*engine, source_rid, record_link);
  if (!link_id.ok()) return map_err(link_id.error());
  return new_str(link_id.value());
}

constexpr MethodSpec kUnlinkSpec{"unlink", Receiver::Self, kLinkParams,
                                 "Delete the link of this source, target and type, whatever its status; True when "
                                 "a link was deleted."};

PyObject* unlink(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string source_rid, target_rid, link_type;
  if (!pylayer::parse_args(kUnlinkSpec, args, nargs, kwnames, source_rid, target_rid, link_type)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  // The type is parsed just as in link, so a custom name used there finds the same link here.
  Result<bool> deleted =
      ::keldarium::unlink(*engine, source_rid, target_rid, LinkType::from_str_lenient(link_type));
  if (!deleted.ok()) return map_err(deleted.error());
  // Finding nothing to delete is an ordinary False; exceptions are kept for engine errors.
  return PyBool_FromLong(deleted.value() ? 1 : 0);
}

constexpr MethodSpec kReifySupersedesLinksSpec{
    "reify_supersedes_links", Receiver::Self, {},
    "Turn the \"supersedes\" entry of every active memory's metadata into a supersedes link. An entry naming a "
    "memory of another namespace is passed over. Returns how many memories were linked, including those whose "
    "link already existed, so a second run returns the same count."};

PyObject* reify_supersedes_links(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  // There are no outputs to fill, but the call is still needed to check the arguments against the
  // empty parameter list.
  if (!pylayer::parse_args(kReifySupersedesLinksSpec, args, nargs, kwnames)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  Result<uint64_t> count = ::keldarium::reify_supersedes_links(*engine);
  if (!count.ok()) return map_err(count.error());
  // The count is an unsigned 64-bit number, so the unsigned constructor is used; a signed one
  // could turn a very large count negative.
  return PyLong_FromUnsignedLongLong(count.value());
}

constexpr MethodSpec kLinkedRecordsSpec{
    "linked_records", Receiver::Self, kLinkedRecordsParams,
    "Traverse the links of `rid`. `direction` is \"outbound\", \"inbound\" or \"both\"; `link_type` filters to "
    "one type (None: all). Returns a list of dicts with the keys rid, link_type, created_at and direction."};

PyObject* linked_records(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string rid;
  // This starting value is what an omitted argument leaves in place, and it must be one of the
  // three words tested below.
  std::string direction = "both";
  std::optional<std::string> link_type;
  if (!pylayer::parse_args(kLinkedRecordsSpec, args, nargs, kwnames, rid, direction, link_type)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  LinkDirection parsed;
  // The comparison is exact, case included: "Outbound" or an empty string ends in the ValueError.
  // An unknown link_type, in contrast, is accepted as a custom type.
  if (direction == "outbound") {
    parsed = LinkDirection::Outbound;
  } else if (direction == "inbound") {
    parsed = LinkDirection::Inbound;
  } else if (direction == "both") {
    parsed = LinkDirection::Both;
  } else {
    const std::string message = "linked_records: invalid direction " + debug_quote(direction) +
                                "; expected \"outbound\" | \"inbound\" | \"both\"";
    // PyErr_SetString makes its own Python string from the text, so the local message may go away
    // on return.
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  std::optional<LinkType> filter;
  // Without link_type the filter stays empty, which asks for links of all types. A custom name
  // filters for that custom type.
  if (link_type) filter = LinkType::from_str_lenient(*link_type);
  auto linked = ::keldarium::linked_records(*engine, rid, parsed, filter);
  if (!linked.ok()) return map_err(linked.error());
  return new_dict_list(linked.value(), linked_record_to_dict);
}

}  // namespace keldarium::python::memory
