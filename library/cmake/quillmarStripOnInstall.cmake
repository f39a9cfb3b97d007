# quillmar_strip_on_install(TARGET DESTINATION COMPONENT OPTION...): a
# stripped install (cpack, `cmake --install --strip`) also runs strip with
# these options on the target's installed file, for what plain stripping
# leaves and Debian's packages leave out.
function(quillmar_strip_on_install target destination component)
  if(NOT CMAKE_STRIP OR WIN32)
    return()
  endif()
  list(JOIN ARGN " " options)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" ${options}
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
endfunction()
