# Builds files into the executable as byte arrays: vadezi_embed(<target> <symbol> <file>) defines
# `const unsigned char vadezi::embedded::<symbol>[]` and `<symbol>Size` in a generated source.
function(vadezi_embed target symbol file)
    set(output "${CMAKE_BINARY_DIR}/embedded/${symbol}.cpp")
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    file(CONFIGURE OUTPUT "${output}" CONTENT
"#include <cstddef>
namespace vadezi::embedded
{
extern const unsigned char ${symbol}[] = {${bytes}};
extern const std::size_t ${symbol}Size = ${size};
}
")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    target_sources(${target} PRIVATE "${output}")
endfunction()
