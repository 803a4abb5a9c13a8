// Every message format is the GBK form of its UTF-8 text, byte for byte.
#include <cstring>

#include "host_fixture.h"
#include "messages.h"

namespace vornu_test {
namespace {

struct MessageText {
  const char* name;
  const char* utf8;  // this file is compiled as UTF-8
  const char* gbk;   // the module's table, compiled to GBK
};

const MessageText kMessages[] = {
#define VORNU_MSG(name, text) {#name, text, vornu::msg::name},
#include "messages.def"
#undef VORNU_MSG
};

TEST(Messages, EveryFormatIsTheGbkFormOfItsText) {
  for (const MessageText& m : kMessages) {
    EXPECT_EQ(std::string(m.gbk), Utf8ToGbk(m.utf8)) << m.name;
  }
}

// A few texts pinned as they must read, so that the table itself is checked
// and not only its conversion.
TEST(Messages, KeyTextsReadAsTheSystemWritesThem) {
  EXPECT_EQ(GbkToUtf8(vornu::msg::kInterrupted), "手动中断执行.");
  EXPECT_EQ(GbkToUtf8(vornu::msg::kRestoreStart), "开始恢复：%s");
  EXPECT_EQ(GbkToUtf8(vornu::msg::kWkdayTooLarge), "wkday:%d must < %d .");
  EXPECT_EQ(GbkToUtf8(vornu::msg::kBadTime), "时间设置错误:%d 格式: HHMM (HH<24 MM<60)");
  EXPECT_EQ(std::strlen(vornu::msg::kWordBackup), 4u) << "two GBK characters";
}

}  // namespace
}  // namespace vornu_test
