#pragma once

#include <cstddef>

// Declares a file that the build put into the executable with vadezi_embed() (see
// cmake/EmbeddedFiles.cmake): vadezi::embedded::<symbol> and <symbol>Size. The argument is the
// name being declared, which parentheses would not leave a name.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VADEZI_EMBEDDED_FILE(symbol)                                                               \
    namespace vadezi::embedded                                                                     \
    {                                                                                              \
    extern const unsigned char symbol[];                                                           \
    extern const std::size_t symbol##Size;                                                         \
    }
// NOLINTEND(bugprone-macro-parentheses)
