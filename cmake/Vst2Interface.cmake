# JUCE hosts VST2 plug-ins through <pluginterfaces/vst2.x/aeffectx.h>. Debian's FST provides
# that header, but declares some structures shorter than the plug-ins (built against the
# original SDK) fill them in, and JUCE then writes past its heap blocks. We compile against a
# build-tree copy with the original sizes; src/platform/Vst2InterfaceChecks.cpp asserts them.
set(_fst_dir /usr/include/pluginterfaces/fst)
set(VADEZI_VST2_INCLUDE_DIR ${CMAKE_BINARY_DIR}/vst2-interface)
set(_out ${VADEZI_VST2_INCLUDE_DIR}/pluginterfaces/vst2.x)
file(READ ${_fst_dir}/fst.h _fst)

macro(_vadezi_fst_replace from to)
    string(FIND "${_fst}" "${from}" _at)
    if(_at EQUAL -1)
        message(FATAL_ERROR "fst.h no longer contains '${from}'")
    endif()
    string(REPLACE "${from}" "${to}" _fst "${_fst}")
endmacro()

_vadezi_fst_replace("t_fstEvent*events[];" "t_fstEvent*events[2];")
_vadezi_fst_replace("t_fstSpeakerProperties speakers[];" "t_fstSpeakerProperties speakers[8];")
_vadezi_fst_replace("  char shortLabel[8];\n} FST_UNKNOWN(t_fstPinProperties);"
                    "  char shortLabel[8];\n  char _reserved[48];\n} FST_UNKNOWN(t_fstPinProperties);")

file(WRITE ${_out}/fst.h.new "${_fst}")
configure_file(${_out}/fst.h.new ${_out}/fst.h COPYONLY)
configure_file(${_fst_dir}/aeffect.h ${_out}/aeffect.h COPYONLY)
configure_file(${_fst_dir}/aeffectx.h ${_out}/aeffectx.h COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_fst_dir}/fst.h)
