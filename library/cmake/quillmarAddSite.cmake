# quillmar_add_site(<target> <folder> [COMPRESS [EXCLUDE <glob>...] [KEEP_MAPS]]
#                   [DEPENDS <target-or-file>...] [DEV_FOLDER_DEFINE <name>]):
# after every link of <target>, the archive of <folder> is carried in the
# program, where strip and signing leave it alone: in a section named .qsite
# of an ELF or PE program (binutils' objcopy puts it there), appended to a
# program of any other format.
#
# The site is relinked when a file below <folder> is changed, added or
# removed, and the program only when the site's archive then differs. The
# entries are the ones the linker meets at build time, links followed as it
# follows them: its progress lines become a depfile that lists them all,
# folders included (an addition or removal changes a folder's time), so a
# build with nothing changed does no work. DEPENDS names what makes files in
# the folder at build time, as add_custom_command's DEPENDS does; the folder
# need not exist before then.
#
# With COMPRESS, quillmar-prepare first makes a stage of <folder> in the
# build tree (brotli and gzip twins, no source maps, dot-files or litter),
# and the stage is linked; EXCLUDE leaves out what each glob matches
# (--exclude), KEEP_MAPS keeps the source maps (--keep-maps). The depfile
# then names the entries of <folder> that the stage holds, and the folders of
# <folder> that it does not (empty ones, or ones left out), so that the same
# edits, additions and removals prepare and relink the site again.
#
# DEV_FOLDER_DEFINE <name> gives <target> the compile definition <name>, a C
# string literal of <folder>'s absolute path (the source folder, never the
# stage), in the Debug configuration only, so that a debug build can read the
# folder it is developed from and a release build carries no source path.
#
# The linker: QUILLMAR_LINK_EXECUTABLE when set, else the package's
# quillmar::link (not when cross-compiling: it runs on the target's system),
# else quillmar-link from PATH. quillmar-prepare the same way:
# QUILLMAR_PREPARE_EXECUTABLE, quillmar::prepare (in this project's own build
# too), quillmar-prepare from PATH.

set(_quillmar_site_step "${CMAKE_CURRENT_LIST_DIR}/quillmarSiteStep.cmake")

# A site in a 32-bit Windows program's section is mapped into its 2 GiB of
# address space with the program, and once more by the library that reads it.
# A project may set another limit before it calls quillmar_add_site.
if(NOT DEFINED QUILLMAR_PE32_SITE_LIMIT)
  set(QUILLMAR_PE32_SITE_LIMIT 268435456)
endif()

function(_quillmar_site_linker out)
  if(QUILLMAR_LINK_EXECUTABLE)
    set(${out} "${QUILLMAR_LINK_EXECUTABLE}" PARENT_SCOPE)
    return()
  endif()
  if(TARGET quillmar::link AND NOT CMAKE_CROSSCOMPILING)
    set(${out} "$<TARGET_FILE:quillmar::link>" PARENT_SCOPE)
    return()
  endif()
  # The linker runs on this machine, whatever the toolchain's search roots.
  find_program(QUILLMAR_LINK_PROGRAM quillmar-link NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QUILLMAR_LINK_PROGRAM)
    if(CMAKE_CROSSCOMPILING)
      set(why "a cross build runs this machine's quillmar-link")
    else()
      set(why "this quillmar package holds the archive library only")
    endif()
    message(FATAL_ERROR "quillmar_add_site: quillmar-link not found (${why}): install it, "
                        "put it on PATH, or set QUILLMAR_LINK_EXECUTABLE to its path")
  endif()
  set(${out} "${QUILLMAR_LINK_PROGRAM}" PARENT_SCOPE)
endfunction()

# quillmar-prepare is built only where its compressors are, and never for
# Windows: a missing one is said at configure time, with what to do.
function(_quillmar_site_preparer out)
  if(QUILLMAR_PREPARE_EXECUTABLE)
    set(${out} "${QUILLMAR_PREPARE_EXECUTABLE}" PARENT_SCOPE)
    return()
  endif()
  if(TARGET quillmar::prepare AND NOT CMAKE_CROSSCOMPILING)
    set(${out} "$<TARGET_FILE:quillmar::prepare>" PARENT_SCOPE)
    return()
  endif()
  find_program(QUILLMAR_PREPARE_PROGRAM quillmar-prepare NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QUILLMAR_PREPARE_PROGRAM)
    if(CMAKE_HOST_WIN32)
      message(FATAL_ERROR "quillmar_add_site: COMPRESS needs quillmar-prepare, which is built for Linux only: prepare "
                          "the site on Linux or WSL (quillmar-prepare SOURCE STAGE) and give quillmar_add_site the "
                          "stage without COMPRESS, or set QUILLMAR_PREPARE_EXECUTABLE to a quillmar-prepare this "
                          "machine runs")
    endif()
    message(FATAL_ERROR "quillmar_add_site: COMPRESS needs quillmar-prepare, which is not found: it is built where "
                        "libbrotli-dev and libdeflate-dev are installed; install them and build it (or install the "
                        "quillmar package, which holds it), put it on PATH, or set QUILLMAR_PREPARE_EXECUTABLE to its "
                        "path")
  endif()
  set(${out} "${QUILLMAR_PREPARE_PROGRAM}" PARENT_SCOPE)
endfunction()

# A program that the step runs: what the custom command then depends on, a
# target or a file.
function(_quillmar_site_tool_depends out program target)
  if(TARGET ${target} AND program STREQUAL "$<TARGET_FILE:${target}>")
    set(${out} ${target} PARENT_SCOPE)
  elseif(IS_ABSOLUTE "${program}")
    set(${out} "${program}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# A C string literal of text, whatever its bytes. Only letters, digits and
# "/_.-" stand as they are; every other byte becomes a three-digit octal
# escape, so that no quote, backslash, trigraph, ';' (a CMake list's
# separator), '>' or ',' (a generator expression's syntax), space or shell
# character reaches the compiler's command line, and no escape runs into the
# character after it.
function(_quillmar_c_string out text)
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" length)
  set(literal "\"")
  set(index 0)
  while(index LESS length)
    string(SUBSTRING "${hex}" ${index} 2 byte)
    math(EXPR index "${index} + 2")
    math(EXPR code "0x${byte}")
    string(ASCII ${code} character)
    if(character MATCHES "^[A-Za-z0-9/_.-]$")
      string(APPEND literal "${character}")
    else()
      math(EXPR high "${code} / 64")
      math(EXPR middle "${code} / 8 % 8")
      math(EXPR low "${code} % 8")
      string(APPEND literal "\\${high}${middle}${low}")
    endif()
  endwhile()
  set(${out} "${literal}\"" PARENT_SCOPE)
endfunction()

function(quillmar_add_site target folder)
  if(CMAKE_VERSION VERSION_LESS 3.20)
    message(FATAL_ERROR "quillmar_add_site: needs CMake 3.20 or later, this is ${CMAKE_VERSION}")
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 arg "COMPRESS;KEEP_MAPS" "DEV_FOLDER_DEFINE" "DEPENDS;EXCLUDE")
  if(DEFINED arg_UNPARSED_ARGUMENTS)
    list(GET arg_UNPARSED_ARGUMENTS 0 unknown)
    message(FATAL_ERROR "quillmar_add_site: unknown argument ${unknown}; after the folder come COMPRESS (with "
                        "EXCLUDE and its globs, KEEP_MAPS), DEPENDS and what makes the folder's files, and "
                        "DEV_FOLDER_DEFINE and a name")
  endif()
  if("DEV_FOLDER_DEFINE" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "quillmar_add_site: DEV_FOLDER_DEFINE needs the name of the compile definition that holds "
                        "the folder in Debug builds, such as DEV_FOLDER_DEFINE SITE_FOLDER")
  endif()
  if(DEFINED arg_DEV_FOLDER_DEFINE AND NOT arg_DEV_FOLDER_DEFINE MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "quillmar_add_site: DEV_FOLDER_DEFINE ${arg_DEV_FOLDER_DEFINE} is not a C identifier: the "
                        "name of the compile definition takes letters, digits and _, and does not begin with a digit")
  endif()
  if("EXCLUDE" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "quillmar_add_site: EXCLUDE needs one glob or more, such as EXCLUDE \"*.psd\" \"drafts/*\"")
  endif()
  # Without COMPRESS the folder is linked as it stands: a left-out file would
  # be linked all the same, so the options are refused rather than ignored.
  if(NOT arg_COMPRESS AND (arg_KEEP_MAPS OR DEFINED arg_EXCLUDE))
    message(FATAL_ERROR "quillmar_add_site: EXCLUDE and KEEP_MAPS say what quillmar-prepare leaves out, which runs "
                        "only with COMPRESS: add COMPRESS, or leave them out to link ${target}'s folder as it is")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "quillmar_add_site: no target ${target}")
  endif()
  if(TARGET ${target}_quillmar_site)
    message(FATAL_ERROR "quillmar_add_site: ${target} already carries a site; a program holds one")
  endif()
  # A backslash is a separator on Windows alone; elsewhere it is part of a
  # name, which get_filename_component would turn into a '/'.
  if(CMAKE_HOST_WIN32)
    get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  else()
    cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    string(REGEX REPLACE "(.)/+$" "\\1" folder "${folder}")
  endif()
  # A folder made by the build is there only once what makes it has run.
  if(NOT IS_DIRECTORY "${folder}" AND NOT DEFINED arg_DEPENDS)
    message(FATAL_ERROR "quillmar_add_site: ${folder} is not a folder (one that the build makes needs DEPENDS and "
                        "what makes it)")
  endif()
  _quillmar_site_linker(link)
  set(prepare "")
  set(prepare_options "")
  if(arg_COMPRESS)
    _quillmar_site_preparer(prepare)
    foreach(glob IN LISTS arg_EXCLUDE)
      list(APPEND prepare_options --exclude "${glob}")
    endforeach()
    if(arg_KEEP_MAPS)
      list(APPEND prepare_options --keep-maps)
    endif()
  endif()

  if(WIN32)
    set(format PE)
  elseif(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    set(format ELF)
  else()
    set(format append)
  endif()
  if(NOT format STREQUAL "append" AND NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "quillmar_add_site: the site goes into a section of the ${format} program, which "
                        "needs binutils' objcopy: install binutils or set CMAKE_OBJCOPY")
  endif()
  if(format STREQUAL "PE" AND NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "quillmar_add_site: the site goes into a section of the PE program, which needs "
                        "binutils' objdump: install binutils or set CMAKE_OBJDUMP")
  endif()

  # The folder as the program will open it, in the build's Debug
  # configuration alone: a release build holds no source path.
  if(DEFINED arg_DEV_FOLDER_DEFINE)
    _quillmar_c_string(literal "${folder}")
    target_compile_definitions(${target} PRIVATE "$<$<CONFIG:Debug>:${arg_DEV_FOLDER_DEFINE}=${literal}>")
  endif()

  set(work "${CMAKE_CURRENT_BINARY_DIR}/quillmar-sites/${target}")
  set(archive "${work}/site.qar")
  set(stamp "${work}/site.stamp")
  _quillmar_site_tool_depends(link_depends "${link}" quillmar::link)
  _quillmar_site_tool_depends(prepare_depends "${prepare}" quillmar::prepare)
  set(comment "Linking the site ${folder} for ${target}")
  if(arg_COMPRESS)
    string(APPEND comment ", prepared by quillmar-prepare")
  endif()
  set(make_depends "")
  if(CMAKE_GENERATOR MATCHES "Makefiles")
    set(make_depends "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}_quillmar_site.dir/compiler_depend.internal")
  endif()
  # Paths in the depfile are read from the current binary folder.
  if(POLICY CMP0116)
    cmake_policy(PUSH)
    cmake_policy(SET CMP0116 NEW)
  endif()
  # The stamp says the step ran; site.qar is rewritten only when it differs,
  # so that an unchanged site relinks no program (Ninja sees this through
  # restat, which byproducts get, and Make through site.qar's time).
  add_custom_command(
    OUTPUT "${stamp}"
    BYPRODUCTS "${archive}"
    COMMAND "${CMAKE_COMMAND}" -D QUILLMAR_STEP=archive "-D" "QUILLMAR_LINK=${link}" "-D" "QUILLMAR_FOLDER=${folder}"
            "-D" "QUILLMAR_ARCHIVE=${archive}" "-D" "QUILLMAR_LOG=${work}/link.log" "-D" "QUILLMAR_STAMP=${stamp}"
            "-D" "QUILLMAR_STAMP_NAME=quillmar-sites/${target}/site.stamp" "-D" "QUILLMAR_DEPFILE=${work}/site.d"
            "-D" "QUILLMAR_WATCH=${work}/watch" "-D" "QUILLMAR_WATCH_NAME=quillmar-sites/${target}/watch"
            "-D" "QUILLMAR_MAKE_DEPENDS=${make_depends}" "-D" "QUILLMAR_PREPARE=${prepare}"
            "-D" "QUILLMAR_PREPARE_OPTIONS=${prepare_options}" "-D" "QUILLMAR_STAGE=${work}/stage"
            "-D" "QUILLMAR_PREPARE_LOG=${work}/prepare.log"
            -P "${_quillmar_site_step}"
    DEPENDS ${arg_DEPENDS} ${link_depends} ${prepare_depends} "${_quillmar_site_step}"
    DEPFILE "${work}/site.d"
    COMMENT "${comment}"
    VERBATIM)
  if(POLICY CMP0116)
    cmake_policy(POP)
  endif()
  add_custom_target(${target}_quillmar_site DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_quillmar_site)
  # A new site relinks the program, whose link then carries it.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${archive}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D QUILLMAR_STEP=carry "-D" "QUILLMAR_PROGRAM=$<TARGET_FILE:${target}>"
            "-D" "QUILLMAR_ARCHIVE=${archive}" "-D" "QUILLMAR_FORMAT=${format}" "-D" "QUILLMAR_OBJCOPY=${CMAKE_OBJCOPY}"
            "-D" "QUILLMAR_OBJDUMP=${CMAKE_OBJDUMP}" "-D" "QUILLMAR_PE32_SITE_LIMIT=${QUILLMAR_PE32_SITE_LIMIT}"
            -P "${_quillmar_site_step}"
    COMMENT "Carrying the site of ${target} in the program"
    VERBATIM)
endfunction()
