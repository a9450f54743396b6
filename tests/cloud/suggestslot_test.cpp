// The cloud agent's worker delivers unsent suggestions through the
// suggestions feature's sender.
#include "cloud/shop.h"

namespace {

TEST(CloudSuggestionSlot, TheWorkerDeliversThroughTheSender) {
  cloudtest::Shop s;
  s.connect(s.cloud.url());
  // The fake cloud answers with id c-7, which the sender stores as the suggestion's cloud_id.
  s.cloud.ok("POST /api/agent/suggestions", R"({"id":"c-7"})");
  s.st.db.exec(s.ctx,
               "INSERT INTO suggestions (id, branch_id, block_code, text, created_at, updated_at) "
               "VALUES ('w1', ?, 'b', 'text', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
               s.st.branch);
  ASSERT_TRUE(s.agent->slots().suggestionSend);
  EXPECT_TRUE(s.agent->slots().suggestionSend(s.ctx, "w1"));
  // A second send of the same row returns false: only one request reaches the cloud, and the row
  // ends up with that id and a sent_at.
  EXPECT_FALSE(s.agent->slots().suggestionSend(s.ctx, "w1"));
  ASSERT_EQ(s.cloud.requests("POST /api/agent/suggestions").size(), 1u);
  EXPECT_EQ(s.cloud.requests("POST /api/agent/suggestions")[0].headers.get("X-Store-Key"), cloudtest::kStoreKey);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM suggestions WHERE cloud_id = 'c-7' AND sent_at IS NOT NULL"), 1);
}

}  // namespace
