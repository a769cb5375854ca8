# JUCE modules are source-only CMake targets that compile into every target that links them.
# They are compiled once here, into a static library that the executable, the tests and the
# benchmarks share.
add_library(vadezi_juce STATIC)
target_link_libraries(vadezi_juce
    PRIVATE
        juce::juce_core juce::juce_events juce::juce_data_structures juce::juce_graphics
        juce::juce_gui_basics juce::juce_gui_extra juce::juce_audio_basics
        juce::juce_audio_processors
    PUBLIC
        juce::juce_recommended_config_flags juce::juce_recommended_lto_flags)
target_include_directories(vadezi_juce BEFORE PUBLIC ${VADEZI_VST2_INCLUDE_DIR})
target_compile_definitions(vadezi_juce PUBLIC
    JUCE_STANDALONE_APPLICATION=1
    JUCE_PLUGINHOST_VST=1 JUCE_PLUGINHOST_VST3=1 JUCE_PLUGINHOST_LADSPA=0 JUCE_PLUGINHOST_LV2=1
    JUCE_PLUGINHOST_AU=0 JUCE_WEB_BROWSER=0 JUCE_USE_CURL=0
    JUCE_CATCH_UNHANDLED_EXCEPTIONS=1 JUCE_DISPLAY_SPLASH_SCREEN=0 JUCE_REPORT_APP_USAGE=0 JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1 FST_DONT_DEPRECATE_UNKNOWN=1)
# Users see JUCE's headers as system headers, so our warning flags apply to our code only.
target_include_directories(vadezi_juce SYSTEM INTERFACE
    $<TARGET_PROPERTY:vadezi_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(vadezi_juce PUBLIC JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1)
foreach(_module core events data_structures graphics gui_basics gui_extra audio_basics audio_processors)
    target_compile_definitions(vadezi_juce PUBLIC JUCE_MODULE_AVAILABLE_juce_${_module}=1)
endforeach()
pkg_check_modules(JUCE_SYSTEM_LIBS REQUIRED IMPORTED_TARGET freetype2 libpng libjpeg zlib)
target_link_libraries(vadezi_juce PUBLIC PkgConfig::JUCE_SYSTEM_LIBS ${CMAKE_DL_LIBS} rt Threads::Threads)
# JUCE's own sources are not ours to keep warning-free.
target_compile_options(vadezi_juce PRIVATE -w)
