// The memory group of `Keldarium`: the methods that record, embed, recall,
// read and change memories. Each converts its arguments, checks that the
// object is open, obtains an embedding where the caller gave none, calls the
// engine and converts the result.
#include <string>
#include <vector>

#include "py_engine/mod.hpp"

namespace keldarium::python {
namespace {

using pylayer::ArgKind;
using pylayer::MethodEntry;
using pylayer::MethodSpec;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;
using pylayer::Ref;

PyObject* float_list(const std::vector<float>& vector) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(vector.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(vector[i]));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

constexpr ParamSpec kEmbedParams[] = {param("text", ArgKind::Str)};
constexpr MethodSpec kEmbedSpec{"embed", Receiver::Self, kEmbedParams,
                                "The embedding of a text, from the engine's own embedder when it has one, else "
                                "from the host embedder. Writes nothing."};

// No closed check: after close() the host embedder still embeds.
PyObject* embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string text;
  if (!pylayer::parse_args(kEmbedSpec, args, nargs, kwnames, text)) return nullptr;
  auto vector = embed_text(obj->fields.engine.get(), obj->fields.embedder.get(), text);
  if (!vector) return nullptr;
  return float_list(*vector);
}

const MethodEntry kMemoryMethods[] = {
    {&kEmbedSpec, embed},
};
const MethodGroupRegistration kRegistered(MethodGroup::Memory, kMemoryMethods);

}  // namespace
}  // namespace keldarium::python
