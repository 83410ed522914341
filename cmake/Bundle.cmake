# Builds Murvex.app and "Murvex Dev.app" around the one executable.
set(MURVEX_BUNDLE_VERSION ${PROJECT_VERSION})
set(MURVEX_BUNDLE_BUILD 1)
# Release settings written into each bundle's Info.json; empty leaves the feature off.
set(MURVEX_SENTRY_DSN "" CACHE STRING "Built-in error-report address")
set(MURVEX_FIREBASE_WEB_API_KEY "" CACHE STRING "Identity provider web API key")
set(MURVEX_SECURE_TOKEN_BASE "" CACHE STRING "Identity provider secure-token endpoint base")

function(murvex_make_bundle target app_name bundle_id)
  set(contents "${CMAKE_BINARY_DIR}/${app_name}.app/Contents")
  set(BUNDLE_ID ${bundle_id})
  set(BUNDLE_NAME ${app_name})
  configure_file(${CMAKE_SOURCE_DIR}/resources/Info.json.in ${contents}/Info.json @ONLY)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${contents}/MacOS" "${contents}/Frameworks"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> "${contents}/MacOS/murvex"
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources/bundle "${contents}/Resources"
    VERBATIM)
endfunction()

function(murvex_bundles target)
  murvex_make_bundle(${target} "Murvex" "com.murvex.app")
  murvex_make_bundle(${target} "Murvex Dev" "com.murvex.app.dev")
endfunction()
