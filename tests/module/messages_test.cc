// The message table: every text's GBK bytes are the GBK form of its UTF-8
// text, byte for byte, and the entries read as the system writes them.
#include <cstring>

#include "host_fixture.h"
#include "messages.h"

namespace vornu_test {
namespace {

namespace msg = vornu::msg;

TEST(Messages, EveryTextAndWordIsTheGbkFormOfItsUtf8Text) {
  for (const msg::Entry* entry : msg::kTable) {
    EXPECT_EQ(std::string(msg::GbkText(*entry)), Utf8ToGbk(entry->text)) << entry->id;
  }
  for (const msg::Word* word :
       {&msg::kWordBackup, &msg::kWordRestore, &msg::kWordEnabled, &msg::kWordDisabled}) {
    EXPECT_EQ(std::string(msg::GbkWord(*word)), Utf8ToGbk(word->text)) << word->english;
  }
}

// A few entries pinned as they must read, so that the table itself is checked
// and not only its conversion.
TEST(Messages, KeyEntriesReadAsTheSystemWritesThem) {
  EXPECT_EQ(GbkToUtf8(msg::GbkText(msg::kInterrupted)), "手动中断执行.");
  EXPECT_EQ(GbkToUtf8(msg::GbkText(msg::kRestoreStart)), "开始恢复：%s");
  EXPECT_EQ(GbkToUtf8(msg::GbkText(msg::kWkdayTooLarge)), "wkday:%d must < %d .");
  EXPECT_EQ(GbkToUtf8(msg::GbkText(msg::kBadTime)), "时间设置错误:%d 格式: HHMM (HH<24 MM<60)");
  EXPECT_EQ(std::strlen(msg::GbkWord(msg::kWordBackup)), 4u) << "two GBK characters";
  EXPECT_EQ(msg::Find(108), &msg::kCleaning);
  EXPECT_EQ(msg::kCleaning.kind, VORNUX_KIND_PROGRESS);
  EXPECT_STREQ(msg::kCleaning.english, "Deleting %d/%d %s");
  EXPECT_EQ(msg::Find(VORNUX_MSG_JOB_END), &msg::kJobEnd);
  EXPECT_EQ(msg::Find(999), nullptr);
}

}  // namespace
}  // namespace vornu_test
