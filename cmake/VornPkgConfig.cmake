# vorn_write_pc(OUTPUT): writes vorn.pc for an install under
# CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR. Relative folders are
# resolved from the .pc file's own folder, so the package works wherever it
# is installed, under lib/ or a multiarch lib/x86_64-linux-gnu/; absolute
# ones are written as they are.
function(vorn_write_pc output)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(VORN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(VORN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(VORN_PC_PREFIX "\${pcfiledir}/${up}")
    set(VORN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(VORN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/vorn")
  else()
    set(VORN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/vorn")
  endif()
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/vorn.pc.in ${output} @ONLY)
endfunction()
