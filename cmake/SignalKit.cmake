# The signal kit: synthetic reference/track pairs with a known alignment. The tests, the aligner's
# demo and the accuracy benchmark all build their pairs with it, so it is compiled once for all.
add_library(brisquel_signal_kit STATIC ${CMAKE_SOURCE_DIR}/tools/align/SignalKit.cpp)
# Included as "tools/align/SignalKit.h"; it takes pi from the engine's rules.
target_include_directories(brisquel_signal_kit PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(brisquel_signal_kit PUBLIC brisquel_engine)
