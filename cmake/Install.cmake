# `cmake --install BUILD --prefix DIR`: the four programs side by side in bin/ (the
# desktop program finds its helpers beside itself), dictation's sounds in
# share/tallowmere/sounds (installed with the program), the desktop entry and the
# application icon at its hicolor sizes.
set(_programs tallowmere tallowmere-cli tallowmere-apple-speech tallowmere-apple-llm tallowmere-system-audio)
foreach(program IN LISTS _programs)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()

if(TARGET tallowmere)
  install(FILES ${CMAKE_SOURCE_DIR}/config/org.tallowmere.Tallowmere.desktop DESTINATION share/applications)
  foreach(size 32x32 128x128 256x256)
    install(FILES ${CMAKE_SOURCE_DIR}/config/icons/app/${size}.png
      DESTINATION share/icons/hicolor/${size}/apps RENAME org.tallowmere.Tallowmere.png)
  endforeach()
endif()
