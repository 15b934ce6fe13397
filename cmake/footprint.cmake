# What a build leaves on disk. A sanitized test build of the whole tree runs
# to tens of gigabytes, most of it objects copied into archives and debug
# information, and a machine's free disk is shared with everything else it
# builds. Included by the main project and the fuzz project.

# Thin archives: a static library names its members' object files instead of
# holding a second copy of each. The objects stay in the build folder, which
# is the only place the archives are read from.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Debug information compressed, in objects and in linked programs alike; gdb,
# addr2line and the sanitizers' symbolizer read the compressed sections.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-gz QUENLOR_COMPRESS_DEBUG)
if(QUENLOR_COMPRESS_DEBUG)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()
