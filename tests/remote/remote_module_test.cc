// The module's remote procedures, called from this process on a service
// process that hosts the module, over the real socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote_support.h"
#include "trace_text.h"
#include "vornu.h"
#include "vornu_ext.h"
#include "work_dir.h"

namespace vornu_test {
namespace {

namespace fs = std::filesystem;

// What arrives through "TaskRecall" in this process. While held, the
// handler keeps the call it is given until released: a subscriber that
// does not take its messages.
class Recalls {
 public:
  // Static because the library takes a plain function pointer; the state is reached through
  // g_recalls, so the body is defined after that object.
  static int32_t VORNU_CALL Handler(tromvel_call_handle call);
  // Hands over the texts and empties the list under one lock, so a message that arrives meanwhile
  // is neither lost nor returned twice. Pollers must add each result to a list of their own.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(texts_, {});
  }
  // Hold(false) lets a waiting handler return; Hold(true) makes the handler stop at the next
  // message it is given.
  void Hold(bool held) {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = held;
    changed_.notify_all();
  }

  // Set by SetUp before the handler is registered. It points at the fixture's member, so each test
  // sets it again.
  const Tromvel* tromvel = nullptr;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  bool held_ = false;
};

Recalls g_recalls;

// What arrives through "TaskEvent": records of the size asked for.
struct EventRecords {
  // Pops exactly one parameter of the current size; the other five slots are passed as null and 0.
  // A failed pop still leaves an entry, so a waiting test sees a wrong record instead of silence.
  static int32_t VORNU_CALL Handler(tromvel_call_handle call) {
    std::string record(g_events.size, '\0');
    const int32_t status =
        g_events.tromvel->pop_param(call, record.data(), g_events.size, nullptr, 0, nullptr, 0,
                                    nullptr, 0, nullptr, 0, nullptr, 0);
    std::lock_guard<std::mutex> hold(g_events.mutex);
    g_events.records.push_back(status == 0 ? record : "<not one record of the size asked for>");
    return 0;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex);
    return std::exchange(records, {});
  }
  static EventRecords g_events;

  const Tromvel* tromvel = nullptr;
  // Must equal the size the test subscribes with, as the handler pops exactly that many bytes.
  uint32_t size = sizeof(VornuxEvent);
  std::mutex mutex;
  std::vector<std::string> records;
};
// Defined out here because the struct is still incomplete inside its own body, where the member
// can only be declared.
EventRecords EventRecords::g_events;

int32_t VORNU_CALL Recalls::Handler(tromvel_call_handle call) {
  // pop_string takes only one text with exactly one terminating zero.
  char text[1024];
  const int32_t length = g_recalls.tromvel->pop_string(call, text, sizeof text);
  std::unique_lock<std::mutex> hold(g_recalls.mutex_);
  // Stored before the wait below, so Take shows a message even while its handler is held.
  g_recalls.texts_.push_back(length >= 0 ? std::string(text, static_cast<size_t>(length))
                                         : "<not one text with its zero>");
  // The wait gives up the mutex, so Take and Hold can still get in while the handler is stopped
  // here.
  g_recalls.changed_.wait(hold, [] { return !g_recalls.held_; });
  return 0;
}

// The field is zeroed first so that whole records can be compared byte by byte. The strict limit
// leaves room for a terminating zero: an 8-byte field takes at most 7 characters.
template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
  ASSERT_LT(text.size(), N);
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
}

// Gives a zeroed record, with a test failure, when the reply lacks the value. A value of another
// size also fails, but no more bytes are copied than both sides have.
template <typename Record>
Record RecordOf(const Reply& reply, size_t index) {
  Record record{};
  EXPECT_LT(index, reply.values.size());
  if (index >= reply.values.size()) return record;
  EXPECT_EQ(reply.values[index].size(), sizeof record);
  std::memcpy(&record, reply.values[index].data(),
              std::min(sizeof record, reply.values[index].size()));
  return record;
}

// Comparing records this way covers the padding and the bytes behind each text too, which is why
// the rules here start zeroed and are filled with SetText.
std::string Bytes(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

// The ints of a reply made of 4-byte values only.
std::vector<int32_t> Ints(const Reply& reply) {
  // Comparing the whole list checks the number of values as well: {0} does not match a reply of a
  // code followed by a record. Reply::Int reports values that are not 4 bytes long.
  std::vector<int32_t> ints;
  for (size_t i = 0; i < reply.values.size(); ++i) ints.push_back(reply.Int(i));
  return ints;
}

// Each test has its own work directory and its own service process. Serve must come before Call,
// since it sets the connection that Call uses.
class RemoteModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recalls.tromvel = &tromvel_;
    // The handler and its state outlive a test, so a hold left by an earlier one is ended here,
    // and its leftover messages are dropped below.
    g_recalls.Hold(false);
    ASSERT_EQ(tromvel_.proxy_regist_fun("TaskRecall", &Recalls::Handler), 0);
    g_recalls.Take();
    // Written before a service starts, as the service runs in this same directory. The token test
    // relies on the information lines this turns on.
    std::ofstream("vornu.ini") << "[vornu]\nlog=1\n";
  }

  void TearDown() override {
    // Released first, so that a handler still waiting can return before its connection is closed.
    g_recalls.Hold(false);
    for (tromvel_peer peer : peers_) tromvel_.close(peer);
    if (service_) {
      // The service exits with 0 only if its shutdown succeeded. The token test has already called
      // Finish by now, so a second call must give the same answer.
      EXPECT_EQ(service_->Finish(), 0);
    }
  }

  // Starts a service and connects to it.
  void Serve(const char* program = REMOTE_SERVICE, const std::string& library = TROMVEL_LIBRARY,
             const std::vector<std::string>& env = {}, const std::string& endpoint = "",
             const std::string& token_file = "") {
    // An ASSERT leaves only the function it stands in, so callers wrap Serve in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    std::vector<std::string> argv = {program, library,
                                     endpoint.empty() ? TestEndpoint() : endpoint};
    if (!token_file.empty()) argv.push_back(token_file);
    service_ = std::make_unique<ChildProcess>(argv, env);
    // The service prints this line after it has begun to listen, so connecting afterwards needs no
    // retry. On failure the line itself is shown, for example "listen failed N".
    const std::optional<std::string> line = service_->ReadLine();
    ASSERT_TRUE(line && line->rfind("ready ", 0) == 0) << line.value_or("no line");
    // Drops the 6 characters of "ready ". What remains is the endpoint as bound, which can differ
    // from the one asked for, as with "tcp:0".
    endpoint_ = line->substr(6);
    // With a token file the test connects by itself, so that it can try without the token first.
    if (token_file.empty()) peer_ = Connect();
  }

  // A refused connection gives null and is not recorded; the others are closed in TearDown.
  tromvel_peer Connect(const char* token_file = nullptr) {
    tromvel_peer peer = tromvel_.connect(endpoint_.c_str(), token_file);
    if (peer != nullptr) peers_.push_back(peer);
    return peer;
  }

  // Uses the connection made by Serve. Tests with further connections go through CallRemote
  // directly.
  Reply Call(const char* name, const std::vector<Param>& params = {}) {
    return CallRemote(tromvel_, peer_, name, params);
  }

  // A run is only started by the call that asks for it, so its files may be checked only after
  // this. A poll without an answer also reads as 0, but Reply::Int then fails the test.
  bool WaitIdle(int timeout_ms = 20000) {
    return Eventually([&] { return Call("vornu_is_run").Int(0) == 0; }, timeout_ms);
  }

  // The id stays 0 until the module assigns one. Equal arguments give equal bytes, so a test can
  // build the expected record with a second call.
  ClearRule MakeClearRule(const std::string& dir = "clean") {
    fs::create_directories(work_.path() / dir);
    ClearRule rule{};
    rule.enable = 1;
    rule.keep_days = 7;
    SetText(rule.desc, "tidy");
    SetText(rule.path, (work_.path() / dir).string());
    return rule;
  }

  // Creates both folders. The id is 0 here; take the stored record from the reply of
  // vornu_add_backup before updating or deleting the rule.
  BackupRule MakeBackupRule() {
    fs::create_directories(work_.path() / "source");
    fs::create_directories(work_.path() / "target");
    BackupRule rule{};
    rule.enable = 1;
    rule.schedule.time = 300;
    SetText(rule.desc, "logs");
    SetText(rule.source, (work_.path() / "source").string());
    SetText(rule.target, (work_.path() / "target").string());
    return rule;
  }

  // The second value of the reply is the record as stored, with its new id. Later calls need that
  // one, not the rule passed in.
  ClearRule AddClear(ClearRule rule) {
    const Reply reply = Call("vornu_add_clear", {{&rule, sizeof rule}});
    EXPECT_EQ(reply.Int(0), VORNU_OK);
    return RecordOf<ClearRule>(reply, 1);
  }

  // The default of 10 days is past the 7 days that MakeClearRule keeps, so a run removes the file.
  void MakeOldFile(const fs::path& path, int days = 10) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement. The time must be set after
    // that, or the write would renew it.
    std::ofstream(path) << "old";
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  }

  // Members are destroyed in reverse order, so the child process goes before the library wrapper,
  // and the directory goes last.
  WorkDir work_;
  Tromvel tromvel_;
  std::unique_ptr<ChildProcess> service_;
  std::string endpoint_;
  tromvel_peer peer_ = nullptr;
  std::vector<tromvel_peer> peers_;
};

// A shorter path is padded with zeros. One of 255 bytes keeps a single zero at the end; one of 256
// or more is cut and has none.
std::string PathBlock(const std::string& path) {
  std::string block(256, '\0');
  std::memcpy(block.data(), path.data(), std::min<size_t>(path.size(), 256));
  return block;
}

// Replies start with a code or a count, followed by the records if there are any. Records are
// compared whole, so an unexpected change in any field is noticed.
TEST_F(RemoteModuleTest, RuleProceduresAnswerAsTheirExports) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const int32_t value = 5;
  EXPECT_EQ(Ints(Call("vornu_set_cfg", {{&value, 4}})), std::vector<int32_t>{0});
  EXPECT_EQ(Ints(Call("vornu_get_cfg")), (std::vector<int32_t>{0, 0}));

  EXPECT_EQ(Ints(Call("vornu_get_clear_list")), std::vector<int32_t>{0});
  ClearRule bad{};
  // A zeroed rule is refused and not stored: the list further down counts just the one rule added
  // next.
  EXPECT_EQ(Ints(Call("vornu_add_clear", {{&bad, sizeof bad}})), std::vector<int32_t>{-1000});
  const ClearRule added = AddClear(MakeClearRule());
  EXPECT_GT(added.id, 0);
  // Built anew with only the id taken over, so the comparison shows that adding changed nothing
  // else.
  ClearRule expected = MakeClearRule();
  expected.id = added.id;
  EXPECT_EQ(Bytes(&added, sizeof added), Bytes(&expected, sizeof expected));

  const Reply got = Call("vornu_get_clear", {{&added.id, 4}});
  ASSERT_EQ(got.values.size(), 2u);
  EXPECT_EQ(got.Int(0), 0);
  EXPECT_EQ(got.values[1], Bytes(&added, sizeof added));
  // Far enough above the ids in use to be still missing after the backup rule is added, as it is
  // asked for again there.
  const int32_t missing = added.id + 100;
  EXPECT_EQ(Ints(Call("vornu_get_clear", {{&missing, 4}})), std::vector<int32_t>{-988});

  ClearRule changed = added;
  SetText(changed.desc, "changed");
  EXPECT_EQ(Ints(Call("vornu_update_clear", {{&changed, sizeof changed}})),
            std::vector<int32_t>{0});
  const int32_t off = 0;
  EXPECT_EQ(Ints(Call("vornu_enable_rule", {{&added.id, 4}, {&off, 4}})), std::vector<int32_t>{0});
  // The local copy follows the change made by vornu_enable_rule, so that it can be compared with
  // the stored record.
  changed.enable = 0;
  const Reply list = Call("vornu_get_clear_list");
  // The count and one record: a list reply carries the count first.
  ASSERT_EQ(list.values.size(), 2u);
  EXPECT_EQ(list.Int(0), 1);
  EXPECT_EQ(list.values[1], Bytes(&changed, sizeof changed));

  BackupRule backup = MakeBackupRule();
  const Reply backup_added = Call("vornu_add_backup", {{&backup, sizeof backup}});
  ASSERT_EQ(backup_added.values.size(), 2u);
  EXPECT_EQ(backup_added.Int(0), 0);
  backup = RecordOf<BackupRule>(backup_added, 1);
  // Clear and backup rules draw their ids from one rising sequence.
  EXPECT_GT(backup.id, added.id);
  SetText(backup.desc, "other");
  EXPECT_EQ(Ints(Call("vornu_update_backup", {{&backup, sizeof backup}})), std::vector<int32_t>{0});
  EXPECT_EQ(Call("vornu_get_backup", {{&backup.id, 4}}).values.at(1),
            Bytes(&backup, sizeof backup));
  EXPECT_EQ(Ints(Call("vornu_get_backup", {{&missing, 4}})), std::vector<int32_t>{-988});
  const Reply backups = Call("vornu_get_backup_list");
  ASSERT_EQ(backups.values.size(), 2u);
  EXPECT_EQ(backups.values[1], Bytes(&backup, sizeof backup));

  EXPECT_EQ(Ints(Call("vornu_del_rule", {{&backup.id, 4}})), std::vector<int32_t>{0});
  // The first deletion removed the rule, so the second finds none and gives the code for an
  // unknown id.
  EXPECT_EQ(Ints(Call("vornu_del_rule", {{&backup.id, 4}})), std::vector<int32_t>{-988});
  EXPECT_EQ(Ints(Call("vornu_get_backup_list")), std::vector<int32_t>{0});

  // Parameters of the wrong size reach no operation: the pop's code is the status.
  const Reply short_rule = Call("vornu_add_clear", {{&added, 100}});
  EXPECT_EQ(short_rule.status, TROMVEL_SIZE_MISMATCH);
  EXPECT_TRUE(short_rule.values.empty());
  // Still the one clear rule: the short record added nothing, and the deletions above concerned
  // the backup rule.
  EXPECT_EQ(Call("vornu_get_clear_list").Int(0), 1);
}

// The read procedures answer on the library's I/O threads when the rules can
// be read at once. While another thread holds the rules (here the host's
// callback, called during a deletion), a read waits on a worker instead,
// and every connection is still read and answered meanwhile.
TEST_F(RemoteModuleTest, AReadThatWouldWaitForTheRulesHoldsUpNoConnection) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  // Two rules, so that one can be read while the other is being deleted; the list must hold one
  // afterwards.
  const ClearRule kept = AddClear(MakeClearRule());
  const ClearRule removed = AddClear(MakeClearRule());
  std::vector<tromvel_peer> readers;
  for (int i = 0; i < 4; ++i) {  // on every I/O thread of the service
    readers.push_back(Connect());
    ASSERT_NE(readers.back(), nullptr);
  }
  // Done once both rules are stored, so that the first "host-held" line comes from the deletion.
  // The answer is read before going on, which shows that the callback is in place.
  service_->WriteLine("host-hold");
  ASSERT_EQ(service_->ReadLine().value_or(""), "regist 0");
  tromvel_peer deleter = Connect();
  ASSERT_NE(deleter, nullptr);
  // Has its own thread and connection because the call returns only after host-release.
  std::thread deletion([&] {
    CallRemote(tromvel_, deleter, "vornu_del_rule", {{&removed.id, 4}});
  });
  // This line comes from inside the callback, so from here on the deletion is known to be holding
  // the rules.
  const std::optional<std::string> held = service_->ReadLine();
  ASSERT_TRUE(held && held->rfind("host-held ", 0) == 0) << held.value_or("no line");

  // One waiting read per connection, a rule and a list in turn: with the
  // deletion they hold fewer than the service's 8 workers.
  std::vector<std::future<Reply>> reads;
  for (size_t i = 0; i < readers.size(); ++i) {
    // The index and the peer are copied because the loop moves on while the task runs. Readers 0
    // and 2 ask for the rule, 1 and 3 for the list: 4 reads and the deletion take 5 workers.
    reads.push_back(std::async(std::launch::async, [this, i, reader = readers[i], &kept] {
      return i % 2 == 0 ? CallRemote(tromvel_, reader, "vornu_get_clear", {{&kept.id, 4}})
                        : CallRemote(tromvel_, reader, "vornu_get_clear_list");
    }));
  }
  for (tromvel_peer reader : readers) {
    // A second call on a connection whose first is still waiting. It could not be answered if that
    // read had blocked the thread serving the connection.
    EXPECT_EQ(Ints(CallRemote(tromvel_, reader, "vornu_is_run")), std::vector<int32_t>{0});
  }
  // Must follow the checks above, which mean something only while the rules are held, and precede
  // the join, which waits for the deletion's reply.
  service_->WriteLine("host-release");
  deletion.join();
  for (size_t i = 0; i < reads.size(); ++i) {
    const Reply reply = reads[i].get();
    ASSERT_TRUE(reply.answered) << i;
    if (i % 2 == 0) {
      ASSERT_EQ(reply.values.size(), 2u) << i;
      EXPECT_EQ(reply.values[1], Bytes(&kept, sizeof kept));
    } else {
      EXPECT_EQ(reply.Int(0), 1) << "read once the deletion was done";
    }
  }
  for (tromvel_peer reader : readers) tromvel_.close(reader);
  tromvel_.close(deleter);
}

// The 0 from a start call says only that the job began; WaitIdle comes before each look at the
// files.
TEST_F(RemoteModuleTest, WorkerProceduresRunTheRealJobs) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_EQ(Ints(Call("vornu_is_run")), std::vector<int32_t>{0});
  // The same code is expected further down for a manual run asked for while the automatic one is
  // on.
  EXPECT_EQ(Ints(Call("vornu_auto_run")), std::vector<int32_t>{-984});  // no rule at all
  MakeOldFile(work_.path() / "clean" / "old.log");
  const ClearRule rule = AddClear(MakeClearRule());
  EXPECT_EQ(Ints(Call("vornu_man_run", {{&rule.id, 4}})), std::vector<int32_t>{0});
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(fs::exists(work_.path() / "clean" / "old.log"));
  // The service holds one rule, so the next id is free.
  const int32_t missing = rule.id + 1;
  EXPECT_EQ(Ints(Call("vornu_man_run", {{&missing, 4}})), std::vector<int32_t>{-988});

  // A source path of exactly 255 bytes, sent with a 256th byte that is not
  // zero: the handler uses the first 255.
  const std::string dir = work_.path().string() + "/";
  // Fills the path up to 255 bytes: with a dir of 40 characters the file name has 215.
  const std::string source = dir + std::string(255 - dir.size(), 's');
  std::ofstream(source) << "payload";
  std::string source_block = PathBlock(source);
  // Replaces the terminating zero PathBlock left. A handler that took all 256 bytes would look for
  // a path ending in X, which does not exist.
  source_block[255] = 'X';
  const std::string archive = PathBlock(dir + "one.bkp");
  EXPECT_EQ(Ints(Call("vornu_backup", {{source_block.data(), 256}, {archive.data(), 256}})),
            std::vector<int32_t>{0});
  ASSERT_TRUE(WaitIdle());
  // An ASSERT, as the restore below needs this archive.
  ASSERT_TRUE(fs::exists(dir + "one.bkp"));

  fs::create_directories(dir + "restored");
  const std::string target = PathBlock(dir + "restored");
  EXPECT_EQ(Ints(Call("vornu_restore", {{archive.data(), 256}, {target.data(), 256}})),
            std::vector<int32_t>{0});
  ASSERT_TRUE(WaitIdle());
  // The file comes back under its bare name, directly in the target folder.
  EXPECT_TRUE(fs::exists(dir + "restored/" + std::string(255 - dir.size(), 's')));

  ClearRule interval = MakeClearRule("often");
  // With this rule vornu_auto_run has something to do and stays on until vornu_stop_run, so the
  // refusal of a manual run below does not depend on timing.
  interval.schedule.interval = 60;
  AddClear(interval);
  EXPECT_EQ(Ints(Call("vornu_auto_run")), std::vector<int32_t>{0});
  EXPECT_EQ(Ints(Call("vornu_is_run")), std::vector<int32_t>{1});
  EXPECT_EQ(Ints(Call("vornu_man_run", {{&rule.id, 4}})), std::vector<int32_t>{-984});
  EXPECT_EQ(Ints(Call("vornu_stop_run")), std::vector<int32_t>{0});
  // Asked without polling: vornu_stop_run returns with the running flag already cleared.
  EXPECT_EQ(Ints(Call("vornu_is_run")), std::vector<int32_t>{0});
}

// One entry per remote procedure, with sizes in parameter order. An empty list marks a procedure
// that takes none, which decides the expected answer in the test without pop_param.
struct Procedure {
  const char* name;
  std::vector<uint32_t> sizes;  // of its parameters
};

// Every procedure with parameters of the right sizes.
const Procedure kProcedures[] = {
    {"vornu_set_cfg", {4}},        {"vornu_get_cfg", {}},          {"vornu_auto_run", {}},
    {"vornu_man_run", {4}},        {"vornu_restore", {256, 256}},  {"vornu_backup", {256, 256}},
    {"vornu_stop_run", {}},        {"vornu_is_run", {}},           {"vornu_del_rule", {4}},
    {"vornu_enable_rule", {4, 4}}, {"vornu_get_clear", {4}},       {"vornu_add_clear", {440}},
    {"vornu_update_clear", {440}}, {"vornu_get_clear_list", {}},   {"vornu_get_backup", {4}},
    {"vornu_add_backup", {564}},   {"vornu_update_backup", {564}}, {"vornu_get_backup_list", {}},
    {"vornu_regist_msg", {4}},     {"vornux_regist_event", {4}},
};

// The buffer is static because the params keep pointers into it after the return. It is as long as
// the largest size in the table, 564; a larger record needs a larger buffer.
std::vector<Param> ZeroParams(const std::vector<uint32_t>& sizes) {
  static const char zeros[564] = {};
  std::vector<Param> params;
  for (uint32_t size : sizes) params.push_back({zeros, size});
  return params;
}

TEST_F(RemoteModuleTest, BeforeInitEveryProcedureGivesItsGuardAnswer) {
  ASSERT_NO_FATAL_FAILURE(Serve(REMOTE_SERVICE_UNINIT));
  for (const Procedure& procedure : kProcedures) {
    const Reply reply = Call(procedure.name, ZeroParams(procedure.sizes));
    ASSERT_TRUE(reply.answered) << procedure.name;
    EXPECT_EQ(reply.error, TROMVEL_ERROR_NONE) << procedure.name;
    EXPECT_EQ(reply.status, 0) << procedure.name;
    const std::string name = procedure.name;
    // These answer with a flag or a count, so their guard value is 0 and not an error code.
    const bool zero = name == "vornu_is_run" || name.ends_with("_list");
    EXPECT_EQ(Ints(reply), std::vector<int32_t>{zero ? 0 : VORNU_NOT_INIT}) << procedure.name;
  }
}

TEST_F(RemoteModuleTest, WithoutPopParamHandlersWithParametersGive992) {
  // The service opens this library and the module loads its own by name, so both the path and the
  // directory are given. This process keeps using the ordinary one.
  ASSERT_NO_FATAL_FAILURE(Serve(REMOTE_SERVICE, TROMVEL_NOPOP_LIBRARY,
                                {std::string("VORNU_LIBRARY_DIR=") + TROMVEL_NOPOP_DIR}));
  for (const Procedure& procedure : kProcedures) {
    const Reply reply = Call(procedure.name, ZeroParams(procedure.sizes));
    ASSERT_TRUE(reply.answered) << procedure.name;
    // Without parameters there is nothing to pop, so these still reach their operation and return
    // values.
    if (procedure.sizes.empty()) {
      EXPECT_EQ(reply.status, 0) << procedure.name;
      EXPECT_FALSE(reply.values.empty()) << procedure.name;
    } else {
      // The code arrives as the status of the reply, with no values, and not as a first value.
      EXPECT_EQ(reply.status, VORNU_NO_PARAM_FN) << procedure.name;
      EXPECT_TRUE(reply.values.empty()) << procedure.name;
    }
  }
}

TEST_F(RemoteModuleTest, ASubscriberReceivesEveryMessageUntilReplaced) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const int32_t on = 1, off = 0;
  EXPECT_EQ(Ints(Call("vornu_regist_msg", {{&on, 4}})), std::vector<int32_t>{0});
  const ClearRule rule = AddClear(MakeClearRule());
  // A run deletes both files, so they are made again each time. Equal files and ages give equal
  // messages, which lets the two runs be compared.
  const auto run_once = [&] {
    // Distinct ages: the run goes oldest first, and equal ages have no order.
    MakeOldFile(work_.path() / "clean" / "a.log", 11);
    MakeOldFile(work_.path() / "clean" / "b.log", 10);
    EXPECT_EQ(Ints(Call("vornu_man_run", {{&rule.id, 4}})), std::vector<int32_t>{0});
    // A new registration is refused while a worker runs, so the run has to be over before the host
    // registers.
    EXPECT_TRUE(WaitIdle());
  };
  run_once();
  // The last message may follow the end of the running flag: wait for it.
  std::vector<std::string> remote;
  ASSERT_TRUE(Eventually([&] {
    for (std::string& text : g_recalls.Take()) remote.push_back(std::move(text));
    return !remote.empty() && remote.back() == Utf8ToGbk("手动执行完成.");
  }));
  ASSERT_GE(remote.size(), 4u);
  // The rule is the first one in a new service, so its id is 1.
  EXPECT_EQ(remote.front(), Utf8ToGbk("手动执行 ID:1"));
  EXPECT_EQ(remote.back(), Utf8ToGbk("手动执行完成."));

  // The host's own registration ends the delivery to the peer, and the host
  // then receives the same run message for message.
  service_->WriteLine("host-regist");
  EXPECT_EQ(service_->ReadLine().value_or(""), "regist 0");
  run_once();
  std::vector<std::string> host;
  // Takes as many lines as the peer had messages; reading on would block, as the service prints
  // nothing more until the next event.
  while (host.size() < remote.size()) {
    const std::optional<std::string> line = service_->ReadLine();
    ASSERT_TRUE(line && line->rfind("host-msg ", 0) == 0) << line.value_or("no line");
    host.push_back(line->substr(9));
  }
  EXPECT_EQ(host, remote);
  EXPECT_TRUE(g_recalls.Take().empty());

  EXPECT_EQ(Ints(Call("vornu_enable_rule", {{&rule.id, 4}, {&off, 4}})), std::vector<int32_t>{0});
  // Being the very next line, it also shows that the second run sent no more messages than the
  // first.
  EXPECT_EQ(service_->ReadLine().value_or(""), "host-msg " + Utf8ToGbk("禁用清理规则:1(tidy)"));
  EXPECT_TRUE(g_recalls.Take().empty());

  // Unsubscribing clears the callback, the host's included.
  EXPECT_EQ(Ints(Call("vornu_regist_msg", {{&off, 4}})), std::vector<int32_t>{0});
  EXPECT_EQ(Ints(Call("vornu_del_rule", {{&rule.id, 4}})), std::vector<int32_t>{0});
  EXPECT_TRUE(g_recalls.Take().empty());
  service_->WriteLine("host-regist");
  EXPECT_EQ(service_->ReadLine().value_or(""), "regist 0");  // no host-msg came before it
}

// A subscriber that does not take its messages holds up no run: the run
// ends while the subscriber still holds its first message, and every
// message is in the trace in order. Reading again, the subscriber gets the
// first messages, a notice of how many it lost, then the newest, in order.
TEST_F(RemoteModuleTest, ASubscriberThatDoesNotReadHoldsUpNoRun) {
  // The service's call timeout of 300 seconds exceeds both 45-second waits together, so the held
  // call does not end by timing out while the test looks on.
  ASSERT_NO_FATAL_FAILURE(
      Serve(REMOTE_SERVICE, TROMVEL_LIBRARY, {"VORNU_TEST_CALL_TIMEOUT_MS=300000"}));
  constexpr int kFiles = 3000;  // two messages each: more than a subscriber's queue holds
  const ClearRule rule = AddClear(MakeClearRule());
  for (int i = 0; i < kFiles; ++i) {
    // Ages from 10 to 16 days, all past the 7 that are kept. Many files share an age and so have
    // no fixed order, which is why the checks below go by item number and not by file name.
    MakeOldFile(work_.path() / "clean" / ("f" + std::to_string(i) + ".log"), 10 + i % 7);
  }
  const int32_t on = 1;
  EXPECT_EQ(Ints(Call("vornu_regist_msg", {{&on, 4}})), std::vector<int32_t>{0});
  // Set before the run starts, so that its first message is the one that gets stuck.
  g_recalls.Hold(true);
  EXPECT_EQ(Ints(Call("vornu_man_run", {{&rule.id, 4}})), std::vector<int32_t>{0});
  // Well within the service's call timeout, which a run that waited for
  // the subscriber would meet at its first message.
  ASSERT_TRUE(WaitIdle(45000)) << "the run waited for the subscriber";

  // The run's messages as the trace has them, in the order they came.
  std::vector<std::string> run;
  const std::string first = GbkAsLogged(Utf8ToGbk("手动执行 ID:" + std::to_string(rule.id)));
  const std::string last = GbkAsLogged(Utf8ToGbk("手动执行完成."));
  std::istringstream log(ReadFileBytes(work_.path() / "log" / "vornu.log"));
  for (std::string line; std::getline(log, line);) {
    // The order matters: the last text is part of "执行清理规则:", and if tried earlier it would match
    // inside such a line and cut off its beginning.
    for (const char* start : {"手动执行", "执行清理规则:", "正在扫描:", "正在清理 ", "清理规则:"}) {
      const size_t at = line.find(GbkAsLogged(Utf8ToGbk(start)));
      if (at == std::string::npos) continue;
      // Collecting begins at the run's start message, so lines from before it are left out. The
      // part of the line ahead of the message is dropped.
      if (!run.empty() || line.substr(at) == first) run.push_back(line.substr(at));
      break;
    }
  }
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run.back(), last);
  int cleaned = 0;
  // Counts an item only if it bears the next number: after 2, only "3/3000 " counts. A missing or
  // swapped item would stop the count short of 3000.
  for (const std::string& text : run) {
    const std::string item = GbkAsLogged(
        Utf8ToGbk("正在清理 " + std::to_string(cleaned + 1) + "/" + std::to_string(kFiles) + " "));
    if (text.rfind(item, 0) == 0) ++cleaned;
  }
  EXPECT_EQ(cleaned, kFiles) << "every item in the trace, in order";

  g_recalls.Hold(false);
  std::vector<std::string> received;
  ASSERT_TRUE(Eventually(
      [&] {
        // Converted to the form used in the trace, so that the two can be compared directly.
        for (std::string& text : g_recalls.Take()) received.push_back(GbkAsLogged(text));
        return !received.empty() && received.back() == last;
      },
      45000));
  const std::string notice = "vornu: ";
  const auto told = std::find_if(received.begin(), received.end(), [&](const std::string& text) {
    return text.rfind(notice, 0) == 0;
  });
  ASSERT_NE(told, received.end()) << "the subscriber is told what it lost";
  // Reads the digits up to the next space. The full sentence is rebuilt from the number below, so
  // its wording is checked too.
  const size_t lost = std::stoul(told->substr(notice.size()));
  EXPECT_EQ(*told,
            notice + std::to_string(lost) + " earlier messages lost (this watcher fell behind)");
  // What came before the notice is the start of the run, what came after
  // its end; the notice stands for the rest.
  const size_t before = static_cast<size_t>(told - received.begin());
  const size_t after = received.size() - before - 1;
  ASSERT_EQ(before + lost + after, run.size()) << "every message received or counted as lost";
  EXPECT_EQ(std::vector<std::string>(received.begin(), told),
            std::vector<std::string>(run.begin(), run.begin() + before));
  // Compared with the tail of the run, so the gap may lie only where the notice stands.
  EXPECT_EQ(std::vector<std::string>(told + 1, received.end()),
            std::vector<std::string>(run.end() - after, run.end()));
}

TEST_F(RemoteModuleTest, AnEventSubscriberReceivesRecordsOfTheSizeItAskedFor) {
  EventRecords& events = EventRecords::g_events;
  events.tromvel = &tromvel_;
  // Registered here and not in SetUp, as only this test receives events.
  ASSERT_EQ(tromvel_.proxy_regist_fun("TaskEvent", &EventRecords::Handler), 0);
  ASSERT_NO_FATAL_FAILURE(Serve());
  const ClearRule rule = AddClear(MakeClearRule());
  // Too small for the fixed fields: refused.
  const uint32_t tiny = 16;
  EXPECT_EQ(Ints(Call("vornux_regist_event", {{&tiny, 4}})), std::vector<int32_t>{VORNU_FAIL});
  for (const uint32_t size : {static_cast<uint32_t>(sizeof(VornuxEvent)), 200u, 4000u}) {
    SCOPED_TRACE(size);
    events.size = size;
    // Drops what is left of the round before, which had another size.
    events.Take();
    // Replaces the subscription of the round before; none is ended in between.
    EXPECT_EQ(Ints(Call("vornux_regist_event", {{&size, 4}})), std::vector<int32_t>{0});
    MakeOldFile(work_.path() / "clean" / "a.log", 11);
    EXPECT_EQ(Ints(Call("vornu_man_run", {{&rule.id, 4}})), std::vector<int32_t>{0});
    std::vector<VornuxEvent> received;
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& record : events.Take()) {
        EXPECT_EQ(record.size(), size);
        // Zeroed first, so fields beyond a shorter record read as 0. The extra bytes of a longer
        // one are not copied.
        VornuxEvent event{};
        std::memcpy(&event, record.data(), std::min(record.size(), sizeof event));
        received.push_back(event);
      }
      return !received.empty() && received.back().msg_id == VORNUX_MSG_JOB_END;
    }));
    // The next round subscribes again, which is refused while a worker runs.
    EXPECT_TRUE(WaitIdle());
    // Tells the module's own record size, whatever size the subscriber asked for.
    EXPECT_EQ(received.front().size, sizeof(VornuxEvent)) << "the size the module filled";
    EXPECT_EQ(received.front().msg_id, 104u);
    EXPECT_EQ(received.front().rule_id, rule.id);
    // A shorter record may end before the summary, so it is checked only when the whole struct
    // fits.
    if (size >= sizeof(VornuxEvent)) {
      EXPECT_EQ(received.back().summary.outcome, VORNUX_OUTCOME_DONE);
      EXPECT_EQ(received.back().summary.files_deleted, 1u);
    }
  }
  const uint32_t off = 0;
  // A size of 0 ends the subscription; the deletion that follows must bring no event.
  EXPECT_EQ(Ints(Call("vornux_regist_event", {{&off, 4}})), std::vector<int32_t>{0});
  EXPECT_EQ(Ints(Call("vornu_del_rule", {{&rule.id, 4}})), std::vector<int32_t>{0});
  EXPECT_TRUE(events.Take().empty());
}

TEST_F(RemoteModuleTest, SubscriptionIsRefusedWhileAWorkerRuns) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ClearRule rule = MakeClearRule();
  rule.schedule.interval = 60;
  AddClear(rule);
  // The automatic run lasts until it is stopped, so the refusal below cannot miss it.
  EXPECT_EQ(Ints(Call("vornu_auto_run")), std::vector<int32_t>{0});
  const int32_t on = 1;
  EXPECT_EQ(Ints(Call("vornu_regist_msg", {{&on, 4}})), std::vector<int32_t>{-984});
  EXPECT_EQ(Ints(Call("vornu_stop_run")), std::vector<int32_t>{0});
  EXPECT_TRUE(g_recalls.Take().empty());  // the refused subscription got nothing
  EXPECT_EQ(Ints(Call("vornu_regist_msg", {{&on, 4}})), std::vector<int32_t>{0});
}

TEST_F(RemoteModuleTest, AGoneSubscriberLosesMessagesAndTheServiceGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  tromvel_peer subscriber = Connect();
  ASSERT_NE(subscriber, nullptr);
  const int32_t on = 1;
  EXPECT_EQ(CallRemote(tromvel_, subscriber, "vornu_regist_msg", {{&on, 4}}).Int(0), 0);
  // Closed while still subscribed, so the deletion message below is meant for a peer that has
  // gone.
  tromvel_.close(subscriber);

  const ClearRule rule = AddClear(MakeClearRule());
  EXPECT_EQ(Ints(Call("vornu_del_rule", {{&rule.id, 4}})), std::vector<int32_t>{0});
  EXPECT_TRUE(g_recalls.Take().empty());
  // The new subscription takes the place of the lost one without any clean-up call.
  EXPECT_EQ(Ints(Call("vornu_regist_msg", {{&on, 4}})), std::vector<int32_t>{0});
  const ClearRule second = AddClear(MakeClearRule());
  EXPECT_EQ(Ints(Call("vornu_del_rule", {{&second.id, 4}})), std::vector<int32_t>{0});
  // Messages reach a subscriber from their own sender, after the call's reply.
  std::vector<std::string> remote;
  EXPECT_TRUE(Eventually([&] {
    for (std::string& text : g_recalls.Take()) remote.push_back(std::move(text));
    return !remote.empty();
  }));
  // Just the second deletion: the message about the first rule is not kept for a later subscriber.
  EXPECT_EQ(remote, std::vector<std::string>{
                        Utf8ToGbk("删除清理规则:" + std::to_string(second.id) + "(tidy)")});
}

TEST_F(RemoteModuleTest, TcpPeersNeedTheTokenAndItIsNeverTraced) {
  const std::string token = "tok-7d1f0c55e2b94a";
  // The file ends in a newline, while the search in the trace uses the bare token.
  WritePrivateFile("service.token", token + "\n");
  ASSERT_NO_FATAL_FAILURE(Serve(REMOTE_SERVICE, TROMVEL_LIBRARY, {}, "tcp:0", "service.token"));
  // Refused for want of the token, and therefore not entered in peers_.
  EXPECT_EQ(Connect(), nullptr);
  peer_ = Connect("service.token");
  ASSERT_NE(peer_, nullptr);
  BackupRule backup = MakeBackupRule();
  // Gives the trace an information line that is looked for below. Without it, a trace that was
  // never written would pass the token check too.
  EXPECT_EQ(Call("vornu_add_backup", {{&backup, sizeof backup}}).Int(0), 0);
  for (tromvel_peer peer : peers_) tromvel_.close(peer);
  // Emptied so that TearDown does not close these peers again.
  peers_.clear();
  // The process has ended before its trace is read, so nothing can be added afterwards.
  EXPECT_EQ(service_->Finish(), 0);
  const std::string log = ReadFileBytes(work_.path() / "log" / "vornu.log");
  EXPECT_NE(log.find("add backup rule"), std::string::npos);  // information lines are on
  EXPECT_EQ(log.find(token), std::string::npos);
}

}  // namespace
}  // namespace vornu_test
