/*
 * Fills a buffer through libsodium, initialising it on each call because repeats are harmless.
 */
#include "platform/SecureRandom.h"

#include <sodium.h>

namespace vadezi::platform
{
bool fillSecureRandom(std::uint8_t* destination, std::size_t size)
{
    if (sodium_init() < 0)
        return false;
    randombytes_buf(destination, size);
    return true;
}
} // namespace vadezi::platform
