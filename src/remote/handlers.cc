// The operation handlers. Each reads its parameters in one pop, runs the
// export of its name (guard included) and replies the result, then the
// values the result makes valid.
#include <atomic>
#include <cstring>
#include <vector>

#include "remote_io.h"
#include "remote_procs.h"
#include "vornu.h"

namespace vornu::remote {

namespace {

constexpr uint32_t kPathBytes = 256;

// A path parameter, at most 255 bytes whatever the peer sent.
struct PathParam {
  char text[kPathBytes] = {};
  const char* get() {
    // The pop may fill all 256 bytes and leave no terminator, so the last byte is overwritten
    // before the export reads the text as a C string: a text of 256 bytes loses its last one.
    text[kPathBytes - 1] = '\0';
    return text;
  }
};

using NoArgOperation = int32_t(VORNU_CALL*)(void);
using IdOperation = int32_t(VORNU_CALL*)(int32_t);
using PathsOperation = int32_t(VORNU_CALL*)(const char*, const char*);

// The export is a template argument, so each one gets a handler of its own with the plain
// signature the procedure table holds.
template <NoArgOperation Operation>
int32_t VORNU_CALL ResultOnly(tromvel_call_handle call) {
  PushInt(call, Operation());
  return 0;
}

template <IdOperation Operation>
int32_t VORNU_CALL WithId(tromvel_call_handle call) {
  int32_t id = 0;
  // A failed pop returns its status at once: the export does not run and no result is pushed.
  if (const int32_t status = PopParams(call, &id, 4)) return status;
  PushInt(call, Operation(id));
  return 0;
}

template <PathsOperation Operation>
int32_t VORNU_CALL WithPaths(tromvel_call_handle call) {
  PathParam first, second;
  if (const int32_t status = PopParams(call, first.text, kPathBytes, second.text, kPathBytes)) {
    return status;
  }
  // get() must come after the pop, which would otherwise write over the terminator it sets.
  PushInt(call, Operation(first.get(), second.get()));
  return 0;
}

int32_t VORNU_CALL SetCfg(tromvel_call_handle call) {
  int32_t value = 0;
  if (const int32_t status = PopParams(call, &value, 4)) return status;
  PushInt(call, vornu_set_cfg(&value));
  return 0;
}

int32_t VORNU_CALL GetCfg(tromvel_call_handle call) {
  int32_t value = 0;
  const int32_t result = vornu_get_cfg(&value);
  PushInt(call, result);
  // The value follows only VORNU_OK, so a peer has to look at the result before it reads on: two
  // values on success, one otherwise.
  if (result == VORNU_OK) PushValue(call, &value, 4);
  return 0;
}

int32_t VORNU_CALL EnableRule(tromvel_call_handle call) {
  int32_t id = 0, enable = 0;
  if (const int32_t status = PopParams(call, &id, 4, &enable, 4)) return status;
  PushInt(call, vornu_enable_rule(id, enable));
  return 0;
}

// The record travels as its raw bytes, so its size and layout are part of the protocol with the
// peer.
template <typename Record, int32_t(VORNU_CALL* Get)(int32_t, Record*)>
int32_t VORNU_CALL GetRecord(tromvel_call_handle call) {
  int32_t id = 0;
  if (const int32_t status = PopParams(call, &id, 4)) return status;
  Record record{};
  const int32_t result = Get(id, &record);
  PushInt(call, result);
  if (result == VORNU_OK) PushValue(call, &record, sizeof record);
  return 0;
}

// Add replies the record with its new id; update the result alone.
template <typename Record, int32_t(VORNU_CALL* Add)(Record*)>
int32_t VORNU_CALL AddRecord(tromvel_call_handle call) {
  Record record{};
  if (const int32_t status = PopParams(call, &record, sizeof record)) return status;
  // Add gets a writable record, and what it left there is what goes back to the peer.
  const int32_t result = Add(&record);
  PushInt(call, result);
  if (result == VORNU_OK) PushValue(call, &record, sizeof record);
  return 0;
}

template <typename Record, int32_t(VORNU_CALL* Update)(const Record*)>
int32_t VORNU_CALL UpdateRecord(tromvel_call_handle call) {
  Record record{};
  if (const int32_t status = PopParams(call, &record, sizeof record)) return status;
  PushInt(call, Update(&record));
  return 0;
}

template <typename Record>
using SnapshotCall = void (*)(std::vector<Record>&);

// Set at registration, read by the library's threads.
std::atomic<SnapshotCall<ClearRule>> g_clear_snapshot{nullptr};
// ListRecords takes this variable by reference as a template argument, so it loads the pointer on
// each call and the constant table below can name the handler before anything is stored.
std::atomic<SnapshotCall<BackupRule>> g_backup_snapshot{nullptr};

// The count and the records of one consistent snapshot.
template <typename Record, std::atomic<SnapshotCall<Record>>& Snapshot>
int32_t VORNU_CALL ListRecords(tromvel_call_handle call) {
  // Covers the copy and the pushes, so that no exception leaves the handler into the library that
  // called it.
  try {
    std::vector<Record> records;
    // With no function stored the list stays empty and the reply is a count of 0.
    if (const SnapshotCall<Record> snapshot = Snapshot.load()) snapshot(records);
    // The count goes first to tell how many records follow: three rules make four values, the 3
    // and then the records.
    PushInt(call, static_cast<int32_t>(records.size()));
    for (const Record& record : records) PushValue(call, &record, sizeof record);
    return 0;
  } catch (...) {
    return VORNU_FAIL;  // no memory for the copy: no reply rather than a wrong count
  }
}

// Set at registration, read by the library's I/O threads.
std::atomic<bool (*)(std::vector<ClearRule>&)> g_try_clear_rules{nullptr};
std::atomic<bool (*)(std::vector<BackupRule>&)> g_try_backup_rules{nullptr};
std::atomic<bool (*)(int32_t, ClearRule*, int32_t*)> g_try_clear_rule{nullptr};
std::atomic<bool (*)(int32_t, BackupRule*, int32_t*)> g_try_backup_rule{nullptr};

// GetRecord, answered only when the rule can be read at once.
template <typename Record, auto& TryGet>
int32_t VORNU_CALL QuickGetRecord(tromvel_call_handle call) {
  const auto get = TryGet.load();
  int32_t id = 0;
  // The pointer is tested before the pop, so without one no parameter is taken. A failed pop
  // defers as well, where GetRecord would return its status.
  if (get == nullptr || PopParams(call, &id, 4) != 0) return TROMVEL_DEFER;
  Record record{};
  int32_t result = 0;
  // False means that the rule could not be read now, not that the read failed: an uninitialised
  // module gives true with VORNU_NOT_INIT, which is pushed alone as the answer.
  if (!get(id, &record, &result)) return TROMVEL_DEFER;
  PushInt(call, result);
  if (result == VORNU_OK) PushValue(call, &record, sizeof record);
  return 0;
}

// ListRecords, answered only when the rules can be copied at once.
template <typename Record, auto& TrySnapshot>
int32_t VORNU_CALL QuickListRecords(tromvel_call_handle call) {
  try {
    const auto snapshot = TrySnapshot.load();
    std::vector<Record> records;
    // The copy is complete before the first push, so a refusal here leaves no partial reply. An
    // uninitialised module counts as success and gives a count of 0.
    if (snapshot == nullptr || !snapshot(records)) return TROMVEL_DEFER;
    PushInt(call, static_cast<int32_t>(records.size()));
    for (const Record& record : records) PushValue(call, &record, sizeof record);
    return 0;
  } catch (...) {
    // Running out of memory for the copy defers the call, where ListRecords fails it.
    return TROMVEL_DEFER;
  }
}

// Reads only. Each name stands in kOperations too, with the handler that may wait, so a name added
// here needs its entry there.
const Procedure kQuickReads[] = {
    {"vornu_get_clear", &QuickGetRecord<ClearRule, g_try_clear_rule>},
    {"vornu_get_clear_list", &QuickListRecords<ClearRule, g_try_clear_rules>},
    {"vornu_get_backup", &QuickGetRecord<BackupRule, g_try_backup_rule>},
    {"vornu_get_backup_list", &QuickListRecords<BackupRule, g_try_backup_rules>},
};

const Procedure kOperations[] = {
    {"vornu_set_cfg", &SetCfg},
    {"vornu_get_cfg", &GetCfg},
    {"vornu_auto_run", &ResultOnly<&vornu_auto_run>},
    {"vornu_man_run", &WithId<&vornu_man_run>},
    {"vornu_restore", &WithPaths<&vornu_restore>},
    {"vornu_backup", &WithPaths<&vornu_backup>},
    {"vornu_stop_run", &ResultOnly<&vornu_stop_run>},
    {"vornu_is_run", &ResultOnly<&vornu_is_run>},
    {"vornu_del_rule", &WithId<&vornu_del_rule>},
    {"vornu_enable_rule", &EnableRule},
    {"vornu_get_clear", &GetRecord<ClearRule, &vornu_get_clear>},
    {"vornu_add_clear", &AddRecord<ClearRule, &vornu_add_clear>},
    {"vornu_update_clear", &UpdateRecord<ClearRule, &vornu_update_clear>},
    {"vornu_get_clear_list", &ListRecords<ClearRule, g_clear_snapshot>},
    {"vornu_get_backup", &GetRecord<BackupRule, &vornu_get_backup>},
    {"vornu_add_backup", &AddRecord<BackupRule, &vornu_add_backup>},
    {"vornu_update_backup", &UpdateRecord<BackupRule, &vornu_update_backup>},
    {"vornu_get_backup_list", &ListRecords<BackupRule, g_backup_snapshot>},
};

}  // namespace

// The pointers are stored before the table is handed out, so a handler registered from it finds
// them in place. The six stores are separate: a handler running meanwhile may see some of them old
// and some new.
const Procedure* OperationProcedures(const RuleSnapshots& snapshots, int* count) {
  g_clear_snapshot.store(snapshots.clear_rules);
  g_backup_snapshot.store(snapshots.backup_rules);
  g_try_clear_rules.store(snapshots.try_clear_rules);
  g_try_backup_rules.store(snapshots.try_backup_rules);
  g_try_clear_rule.store(snapshots.try_clear_rule);
  g_try_backup_rule.store(snapshots.try_backup_rule);
  *count = static_cast<int>(sizeof kOperations / sizeof kOperations[0]);
  return kOperations;
}

// Takes no functions itself: until OperationProcedures has stored them, each of these handlers
// finds null and defers.
const Procedure* QuickProcedures(int* count) {
  *count = static_cast<int>(sizeof kQuickReads / sizeof kQuickReads[0]);
  return kQuickReads;
}

}  // namespace vornu::remote
