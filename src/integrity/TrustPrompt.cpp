/*
 * Runs trust questions as a chain: trustQueryOnce opens one, broadcastTrustStore ends it, and
 * handleNextQuestion takes the next or clears trustPromptOpen. The flag falls only once the queue
 * is empty, so a new question never overtakes a waiting one. Answers and broadcasts go through
 * callOnMessageThread, which keeps them out of the call that caused them.
 */
#include "integrity/TrustPrompt.h"

#include "base/Log.h"

namespace vadezi
{
TrustPrompt::TrustPrompt(StateIntegrity& store, Callbacks promptCallbacks)
    : trustStore(store), callbacks(std::move(promptCallbacks))
{
}

void TrustPrompt::onTrustQuery(Bytes publicKey)
{
    // With one question open and 256 waiting, the next is dropped; an open question is not
    // counted.
    if (trustPromptOpen && pendingTrustQueries.size() >= maxPendingQueries)
        logLine("WARNING: dropping a trust question: ", maxPendingQueries, " are already waiting");
    else if (trustPromptOpen)
        pendingTrustQueries.push_back(std::move(publicKey));
    else
        trustQueryOnce(std::move(publicKey));
}

void TrustPrompt::trustQueryOnce(Bytes publicKey)
{
    std::optional<bool> decision;
    try
    {
        decision = trustStore.getTrust(publicKey);
    }
    catch (const std::exception& error)
    {
        // A malformed question is dropped so that it cannot hold up the ones behind it.
        logLine(error.what());
        handleNextQuestion();
        return;
    }

    // Set before ask, so that a question arriving meanwhile is queued.
    trustPromptOpen = true;
    if (decision.has_value())
    {
        // A stored refusal takes this path too: has_value() asks whether a decision exists, not
        // which.
        callbacks.callOnMessageThread([this] { broadcastTrustStore(); });
        return;
    }
    const bool asked = callbacks.ask([this, key = std::move(publicKey)](int answer) {
        callbacks.callOnMessageThread([this, key, answer] { applyTrustDecision(key, answer); });
    });
    if (!asked)
        handleNextQuestion();
}

void TrustPrompt::applyTrustDecision(const Bytes& publicKey, int answer)
{
    logLine("User set trust value of public key ", toBase64(publicKey), " to ", answer);
    trustStore.setTrust(publicKey, answer != 0);
    callbacks.store(*trustStore.toXml());
    callbacks.callOnMessageThread([this] { broadcastTrustStore(); });
}

void TrustPrompt::broadcastTrustStore()
{
    callbacks.broadcast(*trustStore.toXml());
    handleNextQuestion();
}

void TrustPrompt::handleNextQuestion()
{
    if (pendingTrustQueries.empty())
    {
        trustPromptOpen = false;
        return;
    }
    auto next = std::move(pendingTrustQueries.front());
    // Removed before it is asked, because trustQueryOnce may come straight back here.
    pendingTrustQueries.pop_front();
    trustQueryOnce(std::move(next));
}

void TrustPrompt::clearTrustStore()
{
    trustStore.clearTrust();
    const auto empty = trustStore.toXml();
    callbacks.store(*empty);
    callbacks.broadcast(*empty);
}
} // namespace vadezi
