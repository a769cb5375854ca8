#pragma once

#include "base/UniqueFunction.h"
#include "integrity/StateIntegrity.h"

#include <deque>
#include <functional>

namespace vadezi
{
// The host's handling of trust questions from workers: one question at a time, in arrival
// order. A key that already has a decision is answered by sending the whole trust store to
// every worker; an unknown one is put to the user first, and the answer is kept in the
// store and in the settings before the store goes out. Message thread only.
class TrustPrompt
{
public:
    struct Callbacks
    {
        // Runs a call later on the message thread.
        std::function<void(UniqueFunction)> callOnMessageThread;
        // Asks the user about an unknown signer without blocking; the answer (1 for yes, 0 for
        // no) arrives later on the message thread. False when nobody can be asked; the
        // question is then dropped.
        std::function<bool(std::function<void(int answer)>)> ask;
        // Keeps the store in the settings and saves them now.
        std::function<void(const juce::XmlElement& trustStore)> store;
        // Sends the store to every worker.
        std::function<void(const juce::XmlElement& trustStore)> broadcast;
    };

    // Questions waiting while one is open, at most: each worker asks about one key at a time,
    // so more than this comes only from workers gone wrong.
    static constexpr std::size_t maxPendingQueries = 256;

    TrustPrompt(StateIntegrity& trustStore, Callbacks callbacks);

    // A worker asks about a signer's key.
    void onTrustQuery(Bytes publicKey);
    // "Clear trust store": forgets every decision, here and in every worker.
    void clearTrustStore();

private:
    void trustQueryOnce(Bytes publicKey);
    void applyTrustDecision(const Bytes& publicKey, int answer);
    void broadcastTrustStore();
    void handleNextQuestion();

    StateIntegrity& trustStore;
    Callbacks callbacks;
    bool trustPromptOpen = false;
    std::deque<Bytes> pendingTrustQueries;
};
} // namespace vadezi
