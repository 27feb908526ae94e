# One library target per folder under src/.
#
#   sealdesk_folder(NAME USES folder... [LIBRARIES lib...] [PRIVATE_LIBRARIES lib...]
#                   [SOURCES file...])
#
# makes the target sealdesk_NAME (slashes become underscores: documents/pdf is
# sealdesk_documents_pdf) from the folder's *.cpp files, or from SOURCES when
# given. The folder may include
# its own headers and those of the folders it USES (and of what they use),
# nothing else: each target gets an include root of its own in the build tree
# that holds links to its folder's headers only. A folder may only use folders
# set up before it (src/CMakeLists.txt adds them bottom-up), so two folders that
# include each other fail at configure time, and a folder that includes one it
# did not declare fails to compile.
function(sealdesk_folder name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LIBRARIES;PRIVATE_LIBRARIES;SOURCES")
  string(REPLACE "/" "_" target_name "sealdesk_${name}")
  set(used_targets "")
  foreach(used IN LISTS arg_USES)
    string(REPLACE "/" "_" used_target "sealdesk_${used}")
    if(NOT TARGET ${used_target})
      message(FATAL_ERROR "src/${name} uses src/${used}, which is not set up before it: "
                          "a folder may only use the folders below it (see docs/ARCHITECTURE.md)")
    endif()
    list(APPEND used_targets ${used_target})
  endforeach()

  set(folder ${PROJECT_SOURCE_DIR}/src/${name})
  if(arg_SOURCES)
    set(sources ${arg_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  endif()
  file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.h)

  # The include root: <build>/include/<target>/<name>/<header> -> the header.
  set(root ${CMAKE_BINARY_DIR}/include/${target_name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${name})
  foreach(header IN LISTS headers)
    get_filename_component(file_name ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${name}/${file_name} SYMBOLIC)
  endforeach()

  if(sources)
    add_library(${target_name} STATIC ${sources})
    target_include_directories(${target_name} PUBLIC ${root})
    target_link_libraries(${target_name} PUBLIC ${used_targets} ${arg_LIBRARIES})
    if(arg_PRIVATE_LIBRARIES)
      target_link_libraries(${target_name} PRIVATE ${arg_PRIVATE_LIBRARIES})
    endif()
  else()
    # Headers only, or a room made ready for code that is still to come.
    add_library(${target_name} INTERFACE)
    target_include_directories(${target_name} INTERFACE ${root})
    target_link_libraries(${target_name} INTERFACE ${used_targets} ${arg_LIBRARIES})
  endif()
  set_property(GLOBAL APPEND PROPERTY SEALDESK_FOLDERS ${name})
  set_property(GLOBAL PROPERTY SEALDESK_USES_${target_name} ${arg_USES})
endfunction()
