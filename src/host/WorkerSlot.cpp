/*
 * Ties two shared worker counts to an object's lifetime: construction raises both, release lowers
 * those still held, and a move hands them on.
 */
#include "host/WorkerSlot.h"

#include <utility>

namespace vadezi
{
std::optional<WorkerSlot> WorkerSlot::take(const Count& total, int totalLimit,
                                           const Count& connection, int connectionLimit)
{
    // With a limit of 4, a count of 3 admits one more worker and a count of 4 does not.
    if (total->load() >= totalLimit || connection->load() >= connectionLimit)
        return std::nullopt;
    return WorkerSlot(total, connection);
}

WorkerSlot::WorkerSlot(Count totalCount, Count connectionCount)
    : total(std::move(totalCount)), connection(std::move(connectionCount))
{
    ++*total;
    ++*connection;
}

WorkerSlot& WorkerSlot::operator=(WorkerSlot&& other) noexcept
{
    if (this != &other)
    {
        // The old counts go back first; once overwritten, they would stay raised.
        release();
        total = std::move(other.total);
        connection = std::move(other.connection);
    }
    return *this;
}

WorkerSlot::~WorkerSlot()
{
    release();
}

// A moved-from slot holds no counts and gives nothing back.
void WorkerSlot::release()
{
    if (total != nullptr)
        --*std::exchange(total, nullptr);
    if (connection != nullptr)
        --*std::exchange(connection, nullptr);
}
} // namespace vadezi
