# Embeds the engine executable named by VELKORA_ENGINE_PAYLOAD into the engine library.
# Empty means a build without an engine: connecting then says so.
if(VELKORA_ENGINE_PAYLOAD STREQUAL "")
  set(_velkora_payload "${VELKORA_GENERATED_DIR}/no-engine")
  if(NOT EXISTS "${_velkora_payload}")
    file(WRITE "${_velkora_payload}" "")
  endif()
else()
  set(_velkora_payload "${VELKORA_ENGINE_PAYLOAD}")
endif()
velkora_embed(velkora_engine engine_payload "${_velkora_payload}")
# The engine of tools/engine, or the fake one the tests may choose, is built in this tree:
# build it before the library that carries it.
if(VELKORA_ENGINE_PAYLOAD STREQUAL VELKORA_DEV_ENGINE)
  add_dependencies(velkora_engine velkora_go_engine)
elseif(VELKORA_ENGINE_PAYLOAD MATCHES "/tools/fake-engine/velkora-fake-engine(\\.exe)?$")
  add_dependencies(velkora_engine velkora-fake-engine)
endif()

velkora_embed(velkora_engine ru_cidrs "${CMAKE_SOURCE_DIR}/data/ru-cidrs.txt")
