// Embeds core/resources/potion-2M/ into the library with the assembler's
// .incbin, so the files need no generated source and no copy at build time.
// The build passes the resource folder as KELDARIUM_RESOURCE_DIR and makes
// this object depend on the files.
#include "embedder/resources.hpp"

#ifndef KELDARIUM_RESOURCE_DIR
#error "KELDARIUM_RESOURCE_DIR must name the folder that holds potion-2M/"
#endif

// Each use places one file's bytes in read-only data between two labels, and carried_model_files
// turns each pair of labels into a view, so the model needs no file access at run time. The extern
// "C" declarations keep the names unmangled, so they match the assembler labels, and .hidden keeps
// the symbols out of the library's exports. The zero byte follows the end label and is therefore
// not counted in the length.
#define KD_INCBIN(sym, file)                                                        \
  __asm__(".section .rodata\n"                                                      \
          ".balign 16\n"                                                            \
          ".global " #sym "\n"                                                      \
          ".hidden " #sym "\n" #sym ":\n"                                           \
          ".incbin \"" KELDARIUM_RESOURCE_DIR "/potion-2M/" file "\"\n"             \
          ".global " #sym "_end\n"                                                  \
          ".hidden " #sym "_end\n" #sym "_end:\n"                                   \
          ".byte 0\n"                                                               \
          ".previous\n");                                                           \
  extern "C" const unsigned char sym[];                                             \
  extern "C" const unsigned char sym##_end[]

KD_INCBIN(kd_carried_model_safetensors, "model.safetensors");
KD_INCBIN(kd_carried_tokenizer_json, "tokenizer.json");
KD_INCBIN(kd_carried_config_json, "config.json");
KD_INCBIN(kd_carried_modules_json, "modules.json");

namespace keldarium::embedder {
namespace {

// The arrays are declared without a size, so the length can only come from the distance between
// the two labels; an empty file gives an empty view.
ByteView between(const unsigned char* begin, const unsigned char* end) {
  return ByteView(begin, static_cast<size_t>(end - begin));
}

}  // namespace

std::span<const CarriedFile> carried_model_files() {
  // Built once, on the first call, and kept until the program ends, so the returned span stays
  // valid. A file added here also needs its own KD_INCBIN line.
  static const CarriedFile kFiles[] = {
      {"model.safetensors", between(kd_carried_model_safetensors, kd_carried_model_safetensors_end)},
      {"tokenizer.json", between(kd_carried_tokenizer_json, kd_carried_tokenizer_json_end)},
      {"config.json", between(kd_carried_config_json, kd_carried_config_json_end)},
      {"modules.json", between(kd_carried_modules_json, kd_carried_modules_json_end)},
  };
  return kFiles;
}

}  // namespace keldarium::embedder
