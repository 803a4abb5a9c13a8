/*
 * Tests the configuration lookups of the library at MIRDEL_LIBRARY: which value a section and key
 * give, which file is read, and that it is read once. The fixture loads the library first, and a
 * test then writes its vornu.ini before the first lookup, since that lookup fixes what later ones
 * see. Values come back as pointers, so some tests compare addresses as well as text.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host_library.h"
#include "hostlib_api.h"
#include "start_gate.h"
#include "work_dir.h"

namespace {

using vornu_test::HostLibrary;
using vornu_test::ScopedEnv;
using vornu_test::WorkDir;
using vornu_test::WriteFileBytes;

class MirdelTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the variable is removed before the
  // library loads and comes back only after it is unloaded. The function pointers need library_
  // above them.
  WorkDir dir_;
  ScopedEnv no_config_{"VORNU_CONFIG", nullptr};
  HostLibrary library_{MIRDEL_LIBRARY};
  get_sys_cfg_fn get_sys_cfg_ = library_.Find<get_sys_cfg_fn>("get_sys_cfg");
  get_log_path_fn get_log_path_ = library_.Find<get_log_path_fn>("get_log_path");

  void SetUp() override {
    ASSERT_NE(get_sys_cfg_, nullptr);
    ASSERT_NE(get_log_path_, nullptr);
  }
};

// Expects the value text, or no value at all when expected is null.
void ExpectValue(const char* value, const char* expected) {
  if (expected == nullptr) {
    // The message is evaluated only when the check fails, and value is not null then.
    EXPECT_EQ(value, nullptr) << "got \"" << value << '"';
  } else {
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), expected);
  }
}

// 307 characters with a second '=' inside: a parser that took the rest of a cut line for a line of
// its own would find a key there. It must stay above kHostIni, which is built from it.
const std::string kTooLong = std::string(300, 'a') + " = tail";
const std::string kHostIni =
    "[vornu]\n"
    "; hidden = commented out\n"
    "log = D:\\host\\log\n"
    "log_path=/srv/host/log\n"
    "Mixed = Case Kept\n"
    "percent = 100%s%n\n"
    "gbk = \xD6\xD0\xCE\xC4\n"
    "empty =\n"
    "dup = first\n"
    "dup = second\n"
    "toolong = " +
    kTooLong + "\n" +
    "after = long line\n"
    "[Other]\r\n"
    "log = other\r\n"
    // A GBK section name whose second byte is 'A'.
    "[\xB0\x41]\n"
    "k = gbk section\n";

struct Lookup {
  const char* section;
  const char* key;
  const char* expected;  // null: no value
};

// GoogleTest finds this by the argument's namespace and uses it to show the parameter.
void PrintTo(const Lookup& lookup, std::ostream* out) {
  *out << '[' << ::testing::PrintToString(lookup.section) << "] "
       << ::testing::PrintToString(lookup.key);
}

class MirdelLookupTest : public MirdelTest, public ::testing::WithParamInterface<Lookup> {};

TEST_P(MirdelLookupTest, FindsValueOfKeyInSection) {
  WriteFileBytes("vornu.ini", kHostIni);
  const Lookup& lookup = GetParam();
  // The library takes the key first, while Lookup lists the section first.
  ExpectValue(get_sys_cfg_(lookup.key, lookup.section), lookup.expected);
}

// An empty value is expected as "", not null, so a key without text stays distinct from a missing
// key.
INSTANTIATE_TEST_SUITE_P(
    HostIni, MirdelLookupTest,
    ::testing::Values(Lookup{"vornu", "log", "D:\\host\\log"},
                      Lookup{"VORNU", "LOG", "D:\\host\\log"},  // names ignore case
                      Lookup{"vornu", "mixed", "Case Kept"},    // values keep it
                      Lookup{"Other", "log", "other"},          // CRLF lines
                      Lookup{"vornu", "percent", "100%s%n"},
                      Lookup{"vornu", "gbk", "\xD6\xD0\xCE\xC4"}, Lookup{"vornu", "empty", ""},
                      Lookup{"vornu", "dup", "first"},
                      // Longer than the POSIX parser's line: never cut.
                      Lookup{"vornu", "toolong", vornu_test::LongLineValue(kTooLong.c_str())},
                      Lookup{"vornu", "after", "long line"}, Lookup{"\xB0\x41", "k", "gbk section"},
                      // 0x41 there is half a character, not a letter to fold.
                      Lookup{"\xB0\x61", "k", nullptr}, Lookup{"other", "missing", nullptr},
                      Lookup{"nosuch", "log", nullptr}, Lookup{"vornu", "hidden", nullptr}));

TEST_F(MirdelTest, LogPathComesFromVornuSection) {
  WriteFileBytes("vornu.ini", kHostIni);
  ExpectValue(get_log_path_(), "/srv/host/log");
}

// The file is there and holds the key, so only the null argument can explain a null result.
TEST_F(MirdelTest, NullArgumentsGiveNoValue) {
  WriteFileBytes("vornu.ini", kHostIni);
  EXPECT_EQ(get_sys_cfg_(nullptr, "vornu"), nullptr);
  EXPECT_EQ(get_sys_cfg_("log", nullptr), nullptr);
}

TEST_F(MirdelTest, MissingFileGivesNoValues) {
  EXPECT_EQ(get_sys_cfg_("log", "vornu"), nullptr);
  EXPECT_EQ(get_log_path_(), nullptr);
}

TEST_F(MirdelTest, ConfigVariableNamesTheFile) {
  WriteFileBytes("vornu.ini", "[vornu]\nlog = current directory\n");
  std::filesystem::create_directory("etc");
  WriteFileBytes("etc/host.ini", "[vornu]\nlog = named file\n");
  // The file in the current directory is a decoy with the same key. The variable is set after the
  // library is loaded, so it has to be read at the first lookup.
  ScopedEnv config("VORNU_CONFIG", (dir_ / "etc/host.ini").c_str());
  ExpectValue(get_sys_cfg_("log", "vornu"), "named file");
}

TEST_F(MirdelTest, ValuesAreReadOnceAndStayPut) {
  WriteFileBytes("vornu.ini", "[vornu]\nlog = before\n");
  const char* first = get_sys_cfg_("log", "vornu");
  ASSERT_NE(first, nullptr);

  WriteFileBytes("vornu.ini", "[vornu]\nlog = after, and longer than before\nnew = x\n");
  // On char pointers EXPECT_EQ compares addresses: the second lookup must return the very same
  // storage, which EXPECT_STREQ below then checks for its old text.
  EXPECT_EQ(get_sys_cfg_("log", "vornu"), first);
  EXPECT_EQ(get_sys_cfg_("new", "vornu"), nullptr);
  EXPECT_STREQ(first, "before");
}

TEST_F(MirdelTest, ConcurrentFirstUseLoadsOnce) {
  WriteFileBytes("vornu.ini", kHostIni);
  constexpr int kThreads = 8;
  // Sized up front, so each thread writes its own element without a lock. The elements are read
  // only after the joins.
  std::vector<const char*> seen(kThreads);
  vornu_test::StartGate start(kThreads);
  std::vector<std::thread> threads;
  for (int index = 0; index < kThreads; ++index) {
    threads.emplace_back([&, index] {
      start.ArriveAndWait();
      seen[index] = get_sys_cfg_("log", "vornu");
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  // Equal addresses, not just equal text: a value served from a second load's copy would differ.
  for (const char* value : seen) EXPECT_EQ(value, seen[0]);
}

}  // namespace
