// The progress-message channel.
#ifndef VORNU_FRAME_REPORT_MSG_H_
#define VORNU_FRAME_REPORT_MSG_H_

namespace vornu {

class CFileManage;

// Formats one message into a 1,024-byte stack buffer and delivers it to the
// registered callback and, while the log switch is on, to the trace log.
// An empty message, or one longer than 1,023 bytes, is dropped whole.
void ReportMsg(CFileManage* manager, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vornu

#endif  // VORNU_FRAME_REPORT_MSG_H_
