# C bindings of Wayland protocols that libwayland-client does not carry,
# generated from the protocol descriptions Debian's wayland-protocols installs.
find_program(WAYLAND_SCANNER_EXECUTABLE wayland-scanner REQUIRED)
pkg_get_variable(WAYLAND_PROTOCOLS_DATADIR wayland-protocols pkgdatadir)
set(QUELVAR_WAYLAND_PROTOCOL_DIR ${PROJECT_BINARY_DIR}/wayland-protocols)

# quelvar_wayland_protocol(<target> <description> [CLIENT] [SERVER] [CODE])
#
# Generates, for the protocol described by <description> (a path under the
# protocol collection), the client header (<name>-client.h), the server
# header (<name>-server.h) and the interface tables (<name>-code.c), and adds
# them to <target>, with the folder they are in on its include path. The
# interface tables belong in one library only: the one with CODE.
function(quelvar_wayland_protocol target description)
  cmake_parse_arguments(W "CLIENT;SERVER;CODE" "" "" ${ARGN})
  set(xml ${WAYLAND_PROTOCOLS_DATADIR}/${description})
  get_filename_component(name ${xml} NAME_WE)
  set(dir ${QUELVAR_WAYLAND_PROTOCOL_DIR})
  set(generated)
  foreach(kind IN ITEMS CLIENT SERVER CODE)
    if(NOT W_${kind})
      continue()
    endif()
    if(kind STREQUAL "CLIENT")
      set(mode client-header)
      set(out ${dir}/${name}-client.h)
    elseif(kind STREQUAL "SERVER")
      set(mode server-header)
      set(out ${dir}/${name}-server.h)
    else()
      set(mode private-code)
      set(out ${dir}/${name}-code.c)
    endif()
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${WAYLAND_SCANNER_EXECUTABLE} ${mode} ${xml} ${out}
      DEPENDS ${xml}
      VERBATIM)
    list(APPEND generated ${out})
  endforeach()
  # C sources and headers with no Qt in them: neither moc nor the
  # precompiled Qt headers apply.
  set_source_files_properties(${generated} PROPERTIES GENERATED ON SKIP_AUTOGEN ON SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${generated})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
