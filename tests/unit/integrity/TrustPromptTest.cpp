/*
 * Drives the trust prompt through its four callbacks without a real message thread or dialog. A
 * question about an unknown key is put to the user, the answer goes into the store, and the store
 * is then saved and broadcast. Only one question is open at a time; later ones wait and are looked
 * at again when their turn comes. A test answers by calling a recorded function and must then run
 * the queued calls before it checks the results.
 */
#include "integrity/TrustPrompt.h"

#include <gtest/gtest.h>

namespace vadezi
{
namespace
{
// The prompt with its message thread, user and workers played by the test.
struct PromptRig
{
    PromptRig()
        : prompt(store,
                 {[this](UniqueFunction call) { queued.push_back(std::move(call)); },
                  [this](std::function<void(int)> answer) {
                      // The answer function is recorded even when canAsk is false, so questions
                      // counts attempts to ask, not only questions that were shown.
                      questions.push_back(std::move(answer));
                      return canAsk;
                  },
                  [this](const juce::XmlElement& xml) { stored.push_back(xml.toString()); },
                  [this](const juce::XmlElement& xml) { broadcasts.push_back(xml.toString()); }})
    {
    }

    // A call may queue further calls, so this runs until nothing is left. Each call is moved out
    // and erased before it runs, because a push_back during the call could move the vector's
    // elements.
    void runQueued()
    {
        while (!queued.empty())
        {
            auto call = std::move(queued.front());
            queued.erase(queued.begin());
            call();
        }
    }

    StateIntegrity store{Bytes(32, 1)};
    std::vector<UniqueFunction> queued;
    std::vector<std::function<void(int)>> questions;
    std::vector<juce::String> stored;
    std::vector<juce::String> broadcasts;
    bool canAsk = true;
    // Declared last so that the store and the vectors its callbacks use are built before it and
    // destroyed after it.
    TrustPrompt prompt;
};

const Bytes keyA(32, 0xAA);
const Bytes keyB(32, 0xBB);

TEST(TrustPrompt, AsksOnceForTwoQuestionsAboutOneKeyAndBroadcastsTwice)
{
    PromptRig rig;
    rig.prompt.onTrustQuery(keyA);
    rig.prompt.onTrustQuery(keyA);
    ASSERT_EQ(rig.questions.size(), 1u);

    // An answer of 1 means yes and 0 means no. The second question waited behind this one; it now
    // finds the key decided and costs a broadcast but no new question, which makes two broadcasts.
    rig.questions[0](1);
    rig.runQueued();
    EXPECT_EQ(rig.store.getTrust(keyA), true);
    ASSERT_EQ(rig.stored.size(), 1u);
    EXPECT_TRUE(rig.stored[0].contains("trust=\"1\""));
    EXPECT_EQ(rig.questions.size(), 1u);
    EXPECT_EQ(rig.broadcasts.size(), 2u);

    // Idle again: a question about a decided key is answered by one more broadcast.
    rig.prompt.onTrustQuery(keyA);
    rig.runQueued();
    EXPECT_EQ(rig.broadcasts.size(), 3u);
    EXPECT_EQ(rig.questions.size(), 1u);
}

TEST(TrustPrompt, StoresNoAsDenylistedAndHandlesQueuedQuestionsInOrder)
{
    PromptRig rig;
    rig.prompt.onTrustQuery(keyA);
    // One byte short of a key, this gets neither a question nor a broadcast, so the total below is
    // two: one for each real key.
    rig.prompt.onTrustQuery(Bytes(31, 1));
    rig.prompt.onTrustQuery(keyB);
    rig.questions[0](0);
    rig.runQueued();
    EXPECT_EQ(rig.store.getTrust(keyA), false);
    // The malformed question was dropped; the one behind it is being asked.
    ASSERT_EQ(rig.questions.size(), 2u);
    rig.questions[1](1);
    rig.runQueued();
    EXPECT_EQ(rig.store.getTrust(keyB), true);
    EXPECT_EQ(rig.broadcasts.size(), 2u);
}

TEST(TrustPrompt, ClearingForgetsEveryDecisionEverywhere)
{
    PromptRig rig;
    rig.store.setTrust(keyA, true);
    rig.store.setTrust(keyB, false);
    rig.prompt.clearTrustStore();
    EXPECT_EQ(rig.store.getTrust(keyA), std::nullopt);
    EXPECT_EQ(rig.store.getTrust(keyB), std::nullopt);
    ASSERT_EQ(rig.stored.size(), 1u);
    // Two decisions are removed, yet the empty store is saved and broadcast just once.
    ASSERT_EQ(rig.broadcasts.size(), 1u);
    EXPECT_TRUE(rig.broadcasts[0].contains("<TrustStore/>"));
}

TEST(TrustPrompt, DropsAQuestionNobodyCanAnswer)
{
    PromptRig rig;
    rig.canAsk = false;
    rig.prompt.onTrustQuery(keyA);
    rig.canAsk = true;
    rig.prompt.onTrustQuery(keyB);
    // Had the failed question stayed open, keyB would be waiting behind it and the count would be
    // 1.
    EXPECT_EQ(rig.questions.size(), 2u);
}

TEST(TrustPrompt, QuestionsBeyondTheWaitingLimitAreDroppedAndTheRestAnswered)
{
    // As the README promises: 256 questions wait in the host.
    constexpr std::size_t waitingLimit = 256;
    PromptRig rig;
    // Left unanswered for now, so that everything after it has to wait.
    rig.prompt.onTrustQuery(keyA);
    // Decided keys need no question, so every waiting one comes back as a broadcast.
    rig.store.setTrust(keyB, true);
    for (std::size_t i = 0; i < waitingLimit + 10; ++i)
        rig.prompt.onTrustQuery(keyB);
    rig.questions[0](1);
    rig.runQueued();
    // Of the 266 questions sent, 256 wait and 10 are dropped. With the broadcast for keyA's answer
    // that makes 257.
    EXPECT_EQ(rig.broadcasts.size(), waitingLimit + 1);
    EXPECT_EQ(rig.questions.size(), 1u);
}
} // namespace
} // namespace vadezi
