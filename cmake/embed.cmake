# velkora_embed(<target> <name> <file>)
# Links the bytes of <file> into <target> through an assembler .incbin, and
# generates <embedded/NAME.hpp> with `std::string_view velkora::embedded::NAME()`.
# Works for ELF and PE alike and keeps large files out of the C++ compiler.
set(VELKORA_EMBED_DIR "${CMAKE_BINARY_DIR}/generated/embedded")

function(velkora_embed target name file)
  get_filename_component(file "${file}" ABSOLUTE)
  set(asm "${VELKORA_EMBED_DIR}/${name}.S")
  set(hdr "${VELKORA_EMBED_DIR}/${name}.hpp")
  if(WIN32)
    set(section ".section .rdata,\"dr\"")
    set(trailer "")
  else()
    set(section ".section .rodata")
    set(trailer ".section .note.GNU-stack,\"\",@progbits")
  endif()
  file(CONFIGURE OUTPUT "${asm}" CONTENT
"    ${section}
    .balign 16
    .globl velkora_embed_${name}_begin
velkora_embed_${name}_begin:
    .incbin \"${file}\"
    .globl velkora_embed_${name}_end
velkora_embed_${name}_end:
    .byte 0
${trailer}
")
  file(CONFIGURE OUTPUT "${hdr}" CONTENT
"#pragma once
#include <cstddef>
#include <string_view>
extern \"C\" const char velkora_embed_${name}_begin[];
extern \"C\" const char velkora_embed_${name}_end[];
namespace velkora::embedded {
inline std::string_view ${name}() {
    return {velkora_embed_${name}_begin,
            static_cast<std::size_t>(velkora_embed_${name}_end - velkora_embed_${name}_begin)};
}
}  // namespace velkora::embedded
")
  # The target may live in another directory than the caller: set the properties where it is,
  # or the object is not rebuilt when the embedded file changes.
  set_source_files_properties("${asm}" TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE ASM OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE "${asm}")
endfunction()
