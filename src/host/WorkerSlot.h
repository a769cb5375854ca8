#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace vadezi
{
// A place among the running workers, held from "startWorker" until the worker is gone: it
// counts in the host's total and in the count of the connection that asked, and its
// destructor gives both back, whichever way the worker goes (a failed launch, a worker lost
// before it was added, one removed later). Move-only.
class WorkerSlot
{
public:
    using Count = std::shared_ptr<std::atomic<int>>;

    // A slot, or nullopt when either count has reached its limit. Takers must not race one
    // another: the host takes slots on its control thread only.
    static std::optional<WorkerSlot> take(const Count& total, int totalLimit,
                                          const Count& connection, int connectionLimit);

    WorkerSlot(WorkerSlot&& other) noexcept = default;
    WorkerSlot& operator=(WorkerSlot&& other) noexcept;
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;
    ~WorkerSlot();

private:
    WorkerSlot(Count totalCount, Count connectionCount);
    void release();

    Count total;
    Count connection;
};
} // namespace vadezi
