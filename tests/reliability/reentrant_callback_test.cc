// A message callback that adds, deletes and updates rules (it runs inside
// the rule lock so that it may call back in) while a delete, an update, an
// enable and a run report their messages: the lists grow and shrink under
// the reporting call, which must touch no stale iterator, reference or
// pointer (run under AddressSanitizer too). The rules left are exactly
// those a model of every acknowledged call holds.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "task_fixture.h"

namespace vornu_test {
namespace {

constexpr int kAddsPerMessage = 9;  // enough to make either list grow

class ReentrantCallbackTest : public TaskTest {
 protected:
  // Every message: add rules of both kinds, delete one the callback added
  // before, update another. Messages of its own calls are not followed.
  static void VORNU_CALL Callback(const char* text, void* context) {
    auto* self = static_cast<ReentrantCallbackTest*>(context);
    thread_local int depth = 0;
    if (depth > 0) return;
    ++depth;
    self->Churn();
    --depth;
    if (text == Utf8ToGbk("手动执行完成.")) self->runs_done_.fetch_add(1);
  }

  // The model's lock is never held across a call into the module, so that
  // it never nests with the module's own.
  void Record(int32_t id, bool added) {
    std::lock_guard<std::mutex> hold(model_mutex_);
    if (added) {
      mine_.push_back(id);
      model_.insert(id);
    } else {
      std::erase(mine_, id);
      model_.erase(id);
    }
  }

  void Churn() {
    for (int i = 0; i < kAddsPerMessage; ++i) {
      ClearRule clear = clear_template_;
      if (vornu_add_clear(&clear) == VORNU_OK) Record(clear.id, true);
      BackupRule backup = backup_template_;
      if (vornu_add_backup(&backup) == VORNU_OK) Record(backup.id, true);
    }
    int32_t victim = 0;
    int32_t updated = 0;
    {
      std::lock_guard<std::mutex> hold(model_mutex_);
      if (mine_.size() <= 4) return;
      victim = mine_[mine_.size() / 3];
      updated = mine_.front();
    }
    if (vornu_del_rule(victim) == VORNU_OK) Record(victim, false);
    ClearRule update = clear_template_;
    update.id = updated;
    vornu_update_clear(&update);  // a backup id is no clear rule: refused, fine
  }

  std::set<int32_t> Model() {
    std::lock_guard<std::mutex> hold(model_mutex_);
    return model_;
  }

  std::set<int32_t> Listed() {
    std::vector<ClearRule> clear(static_cast<size_t>(vornu_get_clear_list(nullptr)) + 64);
    std::vector<BackupRule> backup(static_cast<size_t>(vornu_get_backup_list(nullptr)) + 64);
    std::set<int32_t> ids;
    const int32_t clear_count = vornu_get_clear_list(clear.data());
    for (int32_t i = 0; i < clear_count; ++i) ids.insert(clear[static_cast<size_t>(i)].id);
    const int32_t backup_count = vornu_get_backup_list(backup.data());
    for (int32_t i = 0; i < backup_count; ++i) ids.insert(backup[static_cast<size_t>(i)].id);
    return ids;
  }

  ClearRule clear_template_{};
  BackupRule backup_template_{};
  std::atomic<int> runs_done_{0};
  std::mutex model_mutex_;
  std::vector<int32_t> mine_;
  std::set<int32_t> model_;
};

TEST_F(ReentrantCallbackTest, RulesChangedFromTheCallbackNeverLeaveAStaleReference) {
  clear_template_ = MakeClearRule();
  backup_template_ = MakeBackupRule();
  MakeFile(Dir() / "old.log", 10, NoonDaysAgo(30));
  std::vector<int32_t> host;
  for (int i = 0; i < 6; ++i) {
    ClearRule clear = clear_template_;
    ASSERT_EQ(vornu_add_clear(&clear), VORNU_OK);
    BackupRule backup = backup_template_;
    ASSERT_EQ(vornu_add_backup(&backup), VORNU_OK);
    host.push_back(clear.id);
    host.push_back(backup.id);
  }
  model_.insert(host.begin(), host.end());
  ASSERT_EQ(vornu_regist_msg(&Callback, this), VORNU_OK);

  for (size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A delete of each kind reports while the callback grows that list.
    for (const int32_t victim : {host[1 + 4 * round], host[4 * round]}) {
      ASSERT_EQ(vornu_del_rule(victim), VORNU_OK);
      Record(victim, false);
    }
    // An enable reports; so does an update that is refused.
    ASSERT_EQ(vornu_enable_rule(host[2 + 4 * round], 0), VORNU_OK);
    ClearRule refused = clear_template_;
    refused.id = host[2 + 4 * round];
    refused.keep_days = 0;  // no condition left
    EXPECT_EQ(vornu_update_clear(&refused), VORNU_FAIL);
    // A run reports from its own thread.
    ASSERT_EQ(vornu_man_run(host[2 + 4 * round]), VORNU_OK);
    // Its end message churns too, after the run has left the slot.
    while (runs_done_.load() <= static_cast<int>(round)) std::this_thread::yield();
    ASSERT_TRUE(WaitIdle());
    const std::set<int32_t> listed = Listed();
    const std::set<int32_t> model = Model();
    std::vector<int32_t> extra;
    std::vector<int32_t> missing;
    std::set_difference(listed.begin(), listed.end(), model.begin(), model.end(),
                        std::back_inserter(extra));
    std::set_difference(model.begin(), model.end(), listed.begin(), listed.end(),
                        std::back_inserter(missing));
    EXPECT_EQ(extra, std::vector<int32_t>{}) << "listed, never acknowledged or deleted";
    EXPECT_EQ(missing, std::vector<int32_t>{}) << "acknowledged, not listed";
  }
  EXPECT_FALSE(fs::exists(Dir() / "old.log"));
}

}  // namespace
}  // namespace vornu_test
