# The interface, built by its own toolchain (npm, offline: scripts/setup.sh
# installs the packages) into the build tree, then compressed with Brotli and
# compiled in as a table (tools/embed_assets.cpp). Without ui/package.json or
# npm the tiny placeholder page goes in instead.
#
# Sets ZOF_EMBEDDED_ASSETS_CPP to the generated source.

add_executable(zof_embed_assets ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_assets.cpp)
target_compile_features(zof_embed_assets PRIVATE cxx_std_20)
target_link_libraries(zof_embed_assets PRIVATE PkgConfig::ZOF_BROTLI)

set(zof_ui_dir ${PROJECT_SOURCE_DIR}/ui)
set(zof_ui_out ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
set(ZOF_EMBEDDED_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
find_program(ZOF_NPM npm)

if(EXISTS ${zof_ui_dir}/package.json AND ZOF_NPM)
  if(NOT EXISTS ${zof_ui_dir}/node_modules/.bin/vite)
    message(FATAL_ERROR "ui/node_modules is not installed: run scripts/setup.sh (npm ci in ui/)")
  endif()
  file(GLOB_RECURSE zof_ui_sources CONFIGURE_DEPENDS ${zof_ui_dir}/src/*)
  set(zof_ui_inputs ${zof_ui_sources} ${zof_ui_dir}/index.html ${zof_ui_dir}/package.json
      ${zof_ui_dir}/package-lock.json ${zof_ui_dir}/vite.config.ts ${zof_ui_dir}/tsconfig.json)
  # Each build tree builds into its own folder, so two trees never race in ui/dist.
  add_custom_command(
    OUTPUT ${zof_ui_out}/index.html
    COMMAND ${ZOF_NPM} run --silent build -- --outDir ${zof_ui_out} --emptyOutDir --logLevel warn
    WORKING_DIRECTORY ${zof_ui_dir}
    DEPENDS ${zof_ui_inputs}
    COMMENT "Building the interface (npm run build)"
    VERBATIM)
  set(zof_assets_dir ${zof_ui_out})
  set(zof_assets_stamp ${zof_ui_out}/index.html)
  message(STATUS "zof: the window embeds the interface from ui/")
else()
  set(zof_assets_dir ${CMAKE_CURRENT_SOURCE_DIR}/placeholder)
  file(GLOB zof_assets_stamp CONFIGURE_DEPENDS ${zof_assets_dir}/*)
  message(STATUS "zof: no ui/package.json or no npm: the window embeds the placeholder page")
endif()

add_custom_command(
  OUTPUT ${ZOF_EMBEDDED_ASSETS_CPP}
  COMMAND zof_embed_assets ${ZOF_EMBEDDED_ASSETS_CPP} ${zof_assets_dir}
  DEPENDS zof_embed_assets ${zof_assets_stamp}
  COMMENT "Embedding the interface assets"
  VERBATIM)
