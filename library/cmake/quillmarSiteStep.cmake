# The build steps of quillmar_add_site, run with cmake -P. A failed step
# leaves nothing that a later build takes as up to date.
#
#   QUILLMAR_STEP=archive: QUILLMAR_LINK links QUILLMAR_FOLDER, its progress
#     lines going to QUILLMAR_LOG. QUILLMAR_DEPFILE then lists every entry
#     the linker met, folders included; QUILLMAR_ARCHIVE is replaced only
#     when the new archive differs, so an unchanged site relinks no program;
#     QUILLMAR_STAMP is touched last. QUILLMAR_WATCH is a folder for links to
#     the entries whose names a depfile cannot hold; QUILLMAR_WATCH_NAME is
#     its path as the depfile names it (QUILLMAR_STAMP_NAME the same for the
#     stamp). QUILLMAR_MAKE_DEPENDS, with Makefiles, is where CMake keeps what
#     it has read from earlier depfiles. With QUILLMAR_PREPARE (a
#     quillmar-prepare), QUILLMAR_FOLDER is first prepared into QUILLMAR_STAGE
#     with QUILLMAR_PREPARE_OPTIONS, its report going to QUILLMAR_PREPARE_LOG,
#     and the stage is linked; the depfile still names QUILLMAR_FOLDER's
#     entries.
#   QUILLMAR_STEP=carry: QUILLMAR_PROGRAM gets QUILLMAR_ARCHIVE in its .qsite
#     section (QUILLMAR_FORMAT ELF or PE) or at its end (append).

cmake_minimum_required(VERSION 3.20)

# Its arguments, joined: each taken as it stands, since a path in them may
# hold a ';' that ARGV would read as a list's separator.
function(fail)
  set(text "")
  math(EXPR last "${ARGC} - 1")
  foreach(index RANGE ${last})
    string(APPEND text "${ARGV${index}}")
  endforeach()
  message(FATAL_ERROR "quillmar_add_site: ${text}")
endfunction()

# Reads the linker's output in QUILLMAR_LOG. Each progress line is
# "item: <folder><path> <path>", where <folder> is linked_folder and <path>
# the entry's HTTP path; a name may hold a space or a line break, so an entry
# is found by its path showing twice, not by splitting the line. Sets, in the
# caller: entry_count, entry_1 to entry_<count> (each <path>), last_line (the
# last entry's file-system path, or the last progress line as it stands when
# it is cut) and rest (what followed the progress lines: the linker's
# message).
# No CMake list is used: names may hold ';' and brackets.
function(read_progress)
  set(text "")
  if(EXISTS "${QUILLMAR_LOG}")
    file(READ "${QUILLMAR_LOG}" text)
  endif()
  # The banner.
  string(FIND "${text}" "\n" end)
  if(end EQUAL -1)
    set(rest "${text}")
  else()
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${text}" ${end} -1 rest)
  endif()
  set(prefix "item: ${linked_folder}")
  string(LENGTH "${prefix}" prefix_length)
  set(count 0)
  set(last_line "")
  while(TRUE)
    string(LENGTH "${rest}" rest_length)
    if(rest_length LESS 6)
      break()
    endif()
    string(SUBSTRING "${rest}" 0 6 head)
    if(NOT head STREQUAL "item: ")
      break()
    endif()
    set(found FALSE)
    if(rest_length GREATER prefix_length)
      string(SUBSTRING "${rest}" 0 ${prefix_length} head)
    endif()
    if(head STREQUAL prefix)
      string(SUBSTRING "${rest}" ${prefix_length} -1 tail)
      string(LENGTH "${tail}" tail_length)
      # Try each space after <path>'s first character as the separator.
      set(length 0)
      while(NOT found)
        math(EXPR from "${length} + 1")
        if(from GREATER_EQUAL tail_length)
          break()
        endif()
        string(SUBSTRING "${tail}" ${from} -1 scan)
        string(FIND "${scan}" " " space)
        if(space EQUAL -1)
          break()
        endif()
        math(EXPR length "${from} + ${space}")
        math(EXPR second "${length} + 1")
        math(EXPR after "2 * ${length} + 1")
        if(after GREATER_EQUAL tail_length)
          break()
        endif()
        string(SUBSTRING "${tail}" 0 ${length} path)
        string(SUBSTRING "${tail}" ${second} ${length} again)
        string(SUBSTRING "${tail}" ${after} 2 ending)
        if(path STREQUAL again AND (ending MATCHES "^\n" OR ending STREQUAL "\r\n"))
          set(found TRUE)
          math(EXPR count "${count} + 1")
          set(entry_${count} "${path}" PARENT_SCOPE)
          set(last_line "${linked_folder}${path}")
          if(ending STREQUAL "\r\n")
            math(EXPR after "${after} + 1")
          endif()
          math(EXPR after "${prefix_length} + ${after} + 1")
          string(SUBSTRING "${rest}" ${after} -1 rest)
        endif()
      endwhile()
    endif()
    if(NOT found)
      # A line that is no entry of this folder (a path cut at its length
      # limit): shown as it stands, and it ends the entries.
      string(FIND "${rest}" "\n" end)
      if(end EQUAL -1)
        string(SUBSTRING "${rest}" 6 -1 last_line)
        set(rest "")
      else()
        math(EXPR line_length "${end} - 6")
        string(SUBSTRING "${rest}" 6 ${line_length} last_line)
        math(EXPR end "${end} + 1")
        string(SUBSTRING "${rest}" ${end} -1 rest)
      endif()
      string(REGEX REPLACE "\r$" "" last_line "${last_line}")
      break()
    endif()
  endwhile()
  set(entry_count ${count} PARENT_SCOPE)
  set(last_line "${last_line}" PARENT_SCOPE)
  set(rest "${rest}" PARENT_SCOPE)
endfunction()

# A path as the depfile holds it, or "" when its characters are not ones that
# Ninja's and Make's depfile readers both take as they stand.
function(depfile_path out path)
  set(tail "${path}")
  if(tail MATCHES "^[A-Za-z]:/")
    string(SUBSTRING "${tail}" 2 -1 tail)
  endif()
  # Bytes from 0x80 on: names in UTF-8 or any other encoding.
  string(ASCII 128 low)
  string(ASCII 255 high)
  if(tail MATCHES "^[A-Za-z0-9_./ ,+@~${low}-${high}-]*$" AND NOT tail MATCHES "(^| )~")
    string(REPLACE " " "\\ " path "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

if(QUILLMAR_STEP STREQUAL "archive")
  set(temporary "${QUILLMAR_ARCHIVE}.tmp")
  # Until the step succeeds, every build runs it again.
  file(REMOVE "${QUILLMAR_STAMP}" "${temporary}")
  get_filename_component(work "${QUILLMAR_ARCHIVE}" DIRECTORY)
  file(MAKE_DIRECTORY "${work}")
  set(linked_folder "${QUILLMAR_FOLDER}")
  if(QUILLMAR_PREPARE)
    # quillmar-prepare changes nothing when it fails, and replaces the stage
    # of its earlier run when it succeeds.
    execute_process(COMMAND "${QUILLMAR_PREPARE}" ${QUILLMAR_PREPARE_OPTIONS} -- "${QUILLMAR_FOLDER}" "${QUILLMAR_STAGE}"
                    OUTPUT_FILE "${QUILLMAR_PREPARE_LOG}" ERROR_VARIABLE complaints RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      string(STRIP "${complaints}" complaints)
      if(complaints STREQUAL "")
        set(complaints "no message")
      endif()
      fail("cannot prepare ${QUILLMAR_FOLDER}:\n${complaints}\n   quillmar-prepare's exit status ${status}")
    endif()
    set(linked_folder "${QUILLMAR_STAGE}")
  endif()
  # The linker appends, so it must start from no file at all.
  execute_process(COMMAND "${QUILLMAR_LINK}" "${linked_folder}" "${temporary}"
                  OUTPUT_FILE "${QUILLMAR_LOG}" RESULT_VARIABLE status)
  read_progress()
  if(NOT status EQUAL 0)
    file(REMOVE "${temporary}")
    # The linker's message follows its progress lines.
    string(STRIP "${rest}" reason)
    string(REGEX REPLACE "[\r\n]+" " " reason "${reason}")
    if(reason STREQUAL "")
      set(reason "no message")
    endif()
    set(text "cannot link ${linked_folder}: ${reason}\n")
    if(NOT last_line STREQUAL "")
      string(APPEND text "   at ${last_line} (the linker's last progress line)\n")
    endif()
    fail("${text}   exit status ${status}; the linker's whole output is in ${QUILLMAR_LOG}")
  endif()

  # Every entry, folders included, and the folder itself: an edit changes a
  # file's time, an addition or removal its folder's. Where the name cannot
  # go into a depfile, a link in the watch folder stands for the entry; make
  # and Ninja both follow it. A prepared site's entries are the stage's that
  # come from the folder (not the twins it made), and then the folders that
  # the stage lacks: one left empty, or holding only what was left out, still
  # sees a file added to it.
  file(REMOVE_RECURSE "${QUILLMAR_WATCH}")
  file(MAKE_DIRECTORY "${QUILLMAR_WATCH}")
  depfile_path(stamp "${QUILLMAR_STAMP}")
  if(stamp STREQUAL "")
    set(stamp "${QUILLMAR_STAMP_NAME}")
  endif()
  set(depfile "${stamp}:")
  set(unwatched "")
  set(watched_count ${entry_count})
  if(QUILLMAR_PREPARE)
    # The folder's own name is matched as it stands. The paths come as one
    # list: brackets and backslashes, which a list reads as syntax, are set
    # aside first, and a piece that does not begin with the folder is the
    # rest of a name that held a ';'. CMake takes a folder whose name ends in
    # a backslash for another, so such a folder goes unseen here.
    string(REGEX REPLACE "([][*?])" "[\\1]" pattern "${QUILLMAR_FOLDER}")
    file(GLOB_RECURSE folders FOLLOW_SYMLINKS LIST_DIRECTORIES true "${pattern}/*")
    string(ASCII 1 backslash)
    string(ASCII 2 open)
    string(ASCII 3 close)
    string(REPLACE "\\" "${backslash}" folders "${folders}")
    string(REPLACE "[" "${open}" folders "${folders}")
    string(REPLACE "]" "${close}" folders "${folders}")
    string(LENGTH "${QUILLMAR_FOLDER}" length)
    set(path "")
    # The empty piece at the end takes in the last path.
    foreach(piece IN LISTS folders ITEMS "")
      string(REPLACE "${backslash}" "\\" piece "${piece}")
      string(REPLACE "${open}" "[" piece "${piece}")
      string(REPLACE "${close}" "]" piece "${piece}")
      string(FIND "${piece}" "${QUILLMAR_FOLDER}/" start)
      if(NOT start EQUAL 0 AND NOT piece STREQUAL "")
        string(APPEND path ";${piece}")
        continue()
      endif()
      if(NOT path STREQUAL "")
        string(SUBSTRING "${path}" ${length} -1 below)
        if(IS_DIRECTORY "${path}" AND NOT IS_DIRECTORY "${QUILLMAR_STAGE}${below}")
          math(EXPR watched_count "${watched_count} + 1")
          set(entry_${watched_count} "${below}")
        endif()
      endif()
      set(path "${piece}")
    endforeach()
  endif()
  foreach(index RANGE 0 ${watched_count})
    if(index EQUAL 0)
      set(path "${QUILLMAR_FOLDER}")
    else()
      set(path "${QUILLMAR_FOLDER}${entry_${index}}")
      # A twin that the stage holds and the folder does not. (CMake reads a
      # name's last backslash as a separator, which no twin's name ends in.)
      if(QUILLMAR_PREPARE AND path MATCHES "[.](br|gz)$" AND NOT EXISTS "${path}")
        continue()
      endif()
    endif()
    depfile_path(name "${path}")
    if(name STREQUAL "")
      file(CREATE_LINK "${path}" "${QUILLMAR_WATCH}/${index}" SYMBOLIC RESULT linked)
      if(linked EQUAL 0)
        set(name "${QUILLMAR_WATCH_NAME}/${index}")
      elseif(unwatched STREQUAL "")
        set(unwatched "${path}")
      endif()
    endif()
    if(NOT name STREQUAL "")
      string(APPEND depfile " \\\n  ${name}")
    endif()
  endforeach()
  file(WRITE "${QUILLMAR_DEPFILE}" "${depfile}\n")
  # CMake's Makefile generators add a custom command's new depfile to what
  # they have read before, so a removed file would stay a dependency, missing
  # and never up to date: without the old record they read the new file alone.
  if(QUILLMAR_MAKE_DEPENDS)
    file(REMOVE "${QUILLMAR_MAKE_DEPENDS}")
  endif()
  if(NOT unwatched STREQUAL "")
    message(WARNING "quillmar_add_site: this system makes no symbolic links, so a change of ${unwatched}, and of other "
                    "entries whose names a depfile cannot hold, relinks the site only together with another change")
  endif()

  # The program is relinked only when its site has changed.
  if(EXISTS "${QUILLMAR_ARCHIVE}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${temporary}" "${QUILLMAR_ARCHIVE}"
                    RESULT_VARIABLE differs OUTPUT_QUIET ERROR_QUIET)
  else()
    set(differs 1)
  endif()
  if(differs EQUAL 0)
    file(REMOVE "${temporary}")
  else()
    file(RENAME "${temporary}" "${QUILLMAR_ARCHIVE}")
  endif()
  file(TOUCH "${QUILLMAR_STAMP}")
  return()
endif()

if(NOT QUILLMAR_STEP STREQUAL "carry")
  fail("unknown step ${QUILLMAR_STEP}")
endif()

set(temporary "${QUILLMAR_PROGRAM}.qsite.tmp")
file(REMOVE "${temporary}")
# Until the site is in, the linked program must not count as built.
function(give_up text)
  file(REMOVE "${temporary}" "${QUILLMAR_PROGRAM}")
  fail("${text}")
endfunction()

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(STRIP "${err}" err)
    give_up("${QUILLMAR_PROGRAM}: ${ARGV0} failed: ${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(QUILLMAR_FORMAT STREQUAL "ELF")
  # A section without the alloc flag is never loaded, and strip keeps it.
  run("${QUILLMAR_OBJCOPY}" --add-section ".qsite=${QUILLMAR_ARCHIVE}" "${QUILLMAR_PROGRAM}" "${temporary}")
elseif(QUILLMAR_FORMAT STREQUAL "PE")
  # objcopy puts a new PE section at address 0, below the image, where the
  # loader refuses it: it goes right after the image instead.
  run("${QUILLMAR_OBJDUMP}" -p "${QUILLMAR_PROGRAM}")
  set(headers "${run_output}")
  foreach(field ImageBase SizeOfImage)
    if(NOT headers MATCHES "\n${field}[ \t]+([0-9a-fA-F]+)")
      give_up("${QUILLMAR_PROGRAM}: objdump shows no ${field}")
    endif()
    set(${field} "0x${CMAKE_MATCH_1}")
  endforeach()
  math(EXPR address "${ImageBase} + ${SizeOfImage}" OUTPUT_FORMAT HEXADECIMAL)
  file(SIZE "${QUILLMAR_ARCHIVE}" size)
  if(headers MATCHES "\nMagic[ \t]+010b" AND size GREATER QUILLMAR_PE32_SITE_LIMIT)
    give_up("${QUILLMAR_PROGRAM}: a site of ${size} bytes is too large for a 32-bit Windows program, which \
carries at most ${QUILLMAR_PE32_SITE_LIMIT}")
  endif()
  run("${QUILLMAR_OBJCOPY}" --add-section ".qsite=${QUILLMAR_ARCHIVE}" --change-section-address ".qsite=${address}"
      "${QUILLMAR_PROGRAM}" "${temporary}")
else()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${QUILLMAR_PROGRAM}" "${QUILLMAR_ARCHIVE}"
                  OUTPUT_FILE "${temporary}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    give_up("${QUILLMAR_PROGRAM}: cannot append the site")
  endif()
  file(CHMOD "${temporary}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
       WORLD_EXECUTE)
endif()
file(RENAME "${temporary}" "${QUILLMAR_PROGRAM}")
