// The remote procedures: one per export but vornu_init and vornu_deinit.
#ifndef VORNU_REMOTE_REMOTE_PROCS_H_
#define VORNU_REMOTE_REMOTE_PROCS_H_

#include <vector>

#include "hostlib_api.h"
#include "vornu.h"
#include "vornu_ext.h"

namespace vornu {

// The copies the two list procedures reply: every stored rule, the count and
// the records taken in one hold of the manager's lock; empty while the module
// is not initialised. May throw std::bad_alloc. Supplied by the module's top.
struct RuleSnapshots {
  void (*clear_rules)(std::vector<ClearRule>& out);
  void (*backup_rules)(std::vector<BackupRule>& out);
  // The same, and one rule as the export of its name answers it, only when
  // that needs no wait (the quick handlers run on the library's I/O thread):
  // false when it would wait, or when the list is long.
  bool (*try_clear_rules)(std::vector<ClearRule>& out);
  bool (*try_backup_rules)(std::vector<BackupRule>& out);
  bool (*try_clear_rule)(int32_t id, ClearRule* out, int32_t* result);
  bool (*try_backup_rule)(int32_t id, BackupRule* out, int32_t* result);
};

// Registers every procedure with proxy_regist_fun, which must be bound.
void RegisterRemoteProcedures(const RuleSnapshots& snapshots);

namespace remote {

struct Procedure {
  const char* name;
  RemoteHandler handler;
};

// The 18 operation handlers, in the order of registration; the list
// handlers reply the snapshots given.
const Procedure* OperationProcedures(const RuleSnapshots& snapshots, int* count);

// The quick handlers of the read procedures (proxy_regist_quick): they answer
// on the library's I/O thread when the rules can be read without waiting,
// else they defer to the procedure's own handler.
const Procedure* QuickProcedures(int* count);

// The subscription: a calling peer receives every message through its
// remote function "TaskRecall".
int32_t VORNU_CALL SubscribeHandler(tromvel_call_handle call);
void VORNU_CALL RemoteMsgSink(const char* text, void* peer);

// Each subscriber's messages and events go out from a sender thread of
// their own (outbox.h). What they hold is handed over, at most timeout_ms
// each, then the senders end; called when the manager is gone and before the
// remote library is released.
void CloseMessageOutboxes(uint32_t timeout_ms);
void CloseEventOutbox(uint32_t timeout_ms);

// The event subscription: a calling peer receives every event through its
// remote function "TaskEvent", one record of the size it asked for each.
int32_t VORNU_CALL EventSubscribeHandler(tromvel_call_handle call);
void VORNU_CALL RemoteEventSink(const VornuxEvent* event, void* peer);

// The plans (vornux_plan*, replied whole) and the rule extensions
// (vornux_*_ext), in the order of registration (docs/remote-protocol.md).
const Procedure* ExtensionProcedures(int* count);

}  // namespace remote
}  // namespace vornu

#endif  // VORNU_REMOTE_REMOTE_PROCS_H_
