# Carries the files under previewassets/ (the sub-folders guest/ and
# mac-player/) in the program as the table of preview_assets_table.h.
include(${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake)

function(quenlor_preview_assets target)
  set(root ${CMAKE_CURRENT_SOURCE_DIR}/previewassets)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false
       ${root}/guest/* ${root}/mac-player/*)
  quenlor_embed_files(${target} ROOT ${root} FILES ${files} NAME preview_assets
                      HEADER agent/internal/tasks/preview_assets_table.h NAMESPACE quenlor::tasks::assets
                      COMMENT "Carrying the preview assets")
endfunction()
